#pragma once

#include <string>

class DcmItem;
class DcmTagKey;

// Attribute values of a DICOM dataset read as UTF-8 text, and the values of an index row read from
// a file. Internal to studystore/ (loadDicomDictionary, defined beside them, is in ZuvIngestStore.h).

// The first value of one top-level attribute as UTF-8, "" when missing or unreadable. Bytes that
// are not UTF-8 (or hold ISO 2022 escapes) are converted from the dataset's Specific Character
// Set; when that fails the value reads as "".
std::string datasetTagString(DcmItem& dataset, const DcmTagKey& key);

// The values of an instance's index row that come from its file, read as ingest reads them: an
// empty Study or Series Instance UID becomes "UNKNOWN_STUDY" or "UNKNOWN_SERIES", an empty Number of
// Frames "1"; an empty SOP Instance UID stays empty (the caller decides what stands for it).
struct InstanceAttributes {
    std::string sopUID, studyUID, seriesUID, patientID, patientName, modality, studyDate, instanceNumber,
        numberOfFrames;
};
InstanceAttributes readInstanceAttributes(DcmItem& dataset);

// A value read from dataset as UTF-8: valid UTF-8 without escape bytes is returned unchanged,
// anything else is converted from the dataset's Specific Character Set (personName: keep PN
// component delimiters apart), "" when that fails.
std::string datasetValueAsUTF8(DcmItem& dataset, const std::string& bytes, bool personName);
