/*
 * Reads DICOM attribute values as UTF-8 strings through DCMTK. datasetTagString takes the first
 * value of a tag and hands it to datasetValueAsUTF8. That passes on bytes that are already UTF-8
 * and hold no escapes, else tries DCMTK's conversion from the Specific Character Set, else
 * decodeDicomText. readInstanceAttributes reads the index columns this way. loadDicomDictionary
 * points DCMTK at the bundled dictionary, which the VR lookup in datasetTagString relies on.
 */
#include "studystore/DatasetText.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "platform/Utf8.h"
#include "studystore/DicomCharacterSet.h"
#include "studystore/ZuvIngestStore.h"

namespace {

// ESC (0x1B) starts an ISO 2022 escape sequence; such bytes pass UTF-8 validation but are not
// plain text.
bool containsEscape(const std::string& bytes) { return bytes.find('\x1b') != std::string::npos; }

}  // namespace

void loadDicomDictionary() {
    static std::once_flag once;
    // call_once sets DCMDICTPATH once even when several threads get here together; it must happen
    // before the first dictionary access, which reads the variable.
    std::call_once(once, [] {
        const std::string path = resourcePath("dicom.dic");
        if (!path.empty()) {
            ::setenv("DCMDICTPATH", path.c_str(), 1);
        } else {
            const char* existing = std::getenv("DCMDICTPATH");
            systemLogf("[DCMTK] dicom.dic not found in bundle; using existing DCMDICTPATH=%s",
                       existing ? existing : "<unset>");
        }
        // The first question loads the dictionary from DCMDICTPATH.
        if (!dcmDataDict.isDictionaryLoaded()) systemLog("[DCMTK] data dictionary is NOT loaded");
    });
}

std::string datasetValueAsUTF8(DcmItem& dataset, const std::string& bytes, bool personName) {
    if (isValidUTF8(bytes) && !containsEscape(bytes)) return bytes;
    DcmSpecificCharacterSet converter;
    if (converter.selectCharacterSet(dataset).good()) {
        OFString converted;
        // The delimiters are kept out of conversion: "\" separates values, and in person names "^"
        // and "=" separate components and groups.
        if (converter.convertString(OFString(bytes.data(), bytes.size()), converted, personName ? "\\^=" : "\\")
                .good()) {
            std::string result(converted.c_str(), converted.length());
            // An unchanged copy (the declared set was ASCII or UTF-8 already) is still not text.
            if (isValidUTF8(result) && !containsEscape(result)) return result;
        }
    }
    // DCMTK refuses the ISO 2022 code extensions when it converts through the C library's iconv.
    OFString declared;
    dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    const std::optional<std::string> decoded =
        decodeDicomText(bytes, characterSetTerms(std::string(declared.c_str(), declared.length())), personName);
    // A value that no route turns into clean UTF-8 reads as "", so callers never receive undecoded
    // bytes.
    if (!decoded || !isValidUTF8(*decoded) || containsEscape(*decoded)) return {};
    return *decoded;
}

std::string datasetTagString(DcmItem& dataset, const DcmTagKey& key) {
    OFString value;
    // OFFalse keeps the search at the top level, not inside sequences; position 0 is the first
    // value.
    if (dataset.findAndGetOFString(key, value, 0, OFFalse).bad()) return {};
    // The VR comes from the dictionary entry for the key, not from the element in the file.
    const bool personName = DcmTag(key).getEVR() == EVR_PN;
    return datasetValueAsUTF8(dataset, std::string(value.c_str(), value.length()), personName);
}

InstanceAttributes readInstanceAttributes(DcmItem& dataset) {
    InstanceAttributes values;
    values.studyUID = datasetTagString(dataset, DCM_StudyInstanceUID);
    values.seriesUID = datasetTagString(dataset, DCM_SeriesInstanceUID);
    values.sopUID = datasetTagString(dataset, DCM_SOPInstanceUID);
    values.patientID = datasetTagString(dataset, DCM_PatientID);
    values.patientName = datasetTagString(dataset, DCM_PatientName);
    values.modality = datasetTagString(dataset, DCM_Modality);
    values.studyDate = datasetTagString(dataset, DCM_StudyDate);
    values.instanceNumber = datasetTagString(dataset, DCM_InstanceNumber);
    values.numberOfFrames = datasetTagString(dataset, DCM_NumberOfFrames);
    // Applied after every read, so a UID that fails to convert to UTF-8 also becomes a
    // placeholder.
    if (values.studyUID.empty()) values.studyUID = "UNKNOWN_STUDY";
    if (values.seriesUID.empty()) values.seriesUID = "UNKNOWN_SERIES";
    if (values.numberOfFrames.empty()) values.numberOfFrames = "1";
    return values;
}
