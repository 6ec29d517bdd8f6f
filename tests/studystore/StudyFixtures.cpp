/*
 * Makes DICOM inputs for the study tests by running DCMTK's command-line tools through runCommand,
 * then ingests copies into the store of the current HOME. Files are read back either as dcmdump
 * text or by loading them with DcmFileFormat. A tool that fails fails the test through EXPECT_EQ,
 * but the helper still returns its path so the test can go on and report more.
 */
#include "studystore/StudyFixtures.h"

#include <filesystem>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "studystore/StorePaths.h"
#include "studystore/ZuvIngestStore.h"
#include "studystore/StoreTestSupport.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

std::string fixturePath(const std::string& name) { return fixturesFolder() + "/" + name; }

std::string fixtureVariant(const std::string& name, const std::string& folder, const std::string& newName,
                           const std::vector<std::pair<std::string, std::string>>& modifications) {
    const std::string path = copyFixture(name, folder, newName);
    // -q quiets dcmodify and -nb stops it from leaving a backup file beside the variant.
    std::string command = "dcmodify -q -nb";
    for (const auto& [tag, value] : modifications) {
        // A tag starting with "-" becomes an erase of the rest of the tag and its value is
        // ignored. For example, {"-(0010,0010)", ""} adds -e '(0010,0010)', while {"(0010,0010)",
        // "A^B"} adds -i '(0010,0010)=A^B'.
        if (!tag.empty() && tag[0] == '-') {
            command += " -e " + shellQuote(tag.substr(1));
        } else {
            command += " -i " + shellQuote(tag + "=" + value);
        }
    }
    // 2>&1 folds the tool's error text into output, so a failure message appears in the test log.
    const CommandResult result = runCommand(command + " " + shellQuote(path) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return path;
}

std::string dicomFromDump(const std::string& dumpText, const std::string& folder, const std::string& newName) {
    // The dump text is written beside the output as newName plus ".dump" and left there.
    const std::string dumpPath = folder + "/" + newName + ".dump";
    const std::string path = folder + "/" + newName;
    writeFile(dumpPath, dumpText);
    const CommandResult result =
        runCommand("dump2dcm -q --write-xfer-little " + shellQuote(dumpPath) + " " + shellQuote(path) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return path;
}

nlohmann::json ingestCopy(const std::string& path) {
    // Ingest takes its source file away, so it is given a copy under a unique name in the
    // temporary folder and the fixture itself stays reusable.
    const std::string copy = temporaryDirectory() + "/zuv-ingest-" + makeUUIDString() + ".dcm";
    std::error_code ec;
    fs::copy_file(path, copy, ec);
    EXPECT_FALSE(ec) << ec.message();
    nlohmann::json result;
    Error error;
    // The original file name, not the temporary one, is passed as the second argument.
    const bool ok = ZuvIngestStore::shared().ingestIncomingFileAtPath(copy, fs::path(path).filename(), &result, &error);
    EXPECT_TRUE(ok) << error.code << " " << error.message;
    // Removal errors go into ec and are ignored, since ingest may already have moved the copy.
    fs::remove(copy, ec);
    return result;
}

std::string dumpedValue(const std::string& path, const std::string& tag) {
    const CommandResult result = runCommand("dcmdump -q -s +L +P " + shellQuote(tag) + " " + shellQuote(path));
    const std::string& out = result.output;
    if (out.empty()) return "<absent>";
    // The value is taken from the first '[' to the last ']'. For example, "... [ABC] # ..." gives
    // "ABC", and a ']' inside the value stays in the result.
    const auto open = out.find('[');
    const auto close = out.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "<no value: " + out + ">";
    return out.substr(open + 1, close - open - 1);
}

std::string storedPixelBytes(const std::string& path) {
    // The dictionary is loaded before loadFile so tags can be resolved.
    loadDicomDictionary();
    DcmFileFormat file;
    if (file.loadFile(path.c_str()).bad()) return "<unreadable>";
    DcmDataset* dataset = file.getDataset();
    DcmElement* element = nullptr;
    if (dataset->findAndGetElement(DCM_PixelData, element).bad() || !element) return "<no pixel data>";
    auto* pixels = static_cast<DcmPixelData*>(element);
    // The original transfer syntax decides whether the pixel data is read as fragments or as one
    // native value.
    const E_TransferSyntax syntax = dataset->getOriginalXfer();
    std::string bytes;
    if (DcmXfer(syntax).isEncapsulated()) {
        DcmPixelSequence* sequence = nullptr;
        if (pixels->getEncapsulatedRepresentation(syntax, nullptr, sequence).bad() || !sequence)
            return "<no fragments>";
        // Items are appended from index 0, so the basic offset table item comes first, followed by
        // the fragments in order. Items that cannot be read are skipped.
        for (unsigned long i = 0; i < sequence->card(); ++i) {
            DcmPixelItem* item = nullptr;
            Uint8* data = nullptr;
            if (sequence->getItem(item, i).good() && item->getUint8Array(data).good() && data) {
                bytes.append(reinterpret_cast<const char*>(data), item->getLength());
            }
        }
    } else {
        Uint8* data = nullptr;
        // Native data returns the whole element value, getLength() bytes of it.
        if (pixels->getUint8Array(data).good() && data)
            bytes.assign(reinterpret_cast<const char*>(data), pixels->getLength());
    }
    return bytes;
}

std::string transferSyntaxOf(const std::string& path) { return dumpedValue(path, "0002,0010"); }

std::string storeFolder() { return storeFilesDirectory(storeDataRoot()); }
