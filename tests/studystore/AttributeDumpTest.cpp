/*
 * Checks fetchTagsForStudyUID, which gives one {tag, name, vr, value} object per top-level element
 * of the file it picks for a study. One test builds a file from a text dump and compares the
 * complete row list. Another ingests three files of one study and checks which file's SOP Instance
 * UID is reported, plus the shape of every row. A parameterised suite checks error domain, code
 * and message for empty, blank, unknown and vanished-file cases. Each fixture owns a temporary
 * home, and the shared store works inside it.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A small dataset with what the dump must handle: Latin-1 text, several values, an empty and a
// one-item sequence, a private creator and a private element the dictionary does not know, and
// pixel data (never listed).
const char* kDumpDataset =
    "(0008,0005) CS [ISO_IR 100]\n"
    "(0008,0008) CS [ORIGINAL\\PRIMARY]\n"
    "(0008,0016) UI =SecondaryCaptureImageStorage\n"
    "(0008,0018) UI [1.2.3.9.1.1.1]\n"
    "(0008,1110) SQ (Sequence with undefined length #=0)\n"
    "(fffe,e0dd) na (SequenceDelimitationItem)\n"
    "(0008,1140) SQ (Sequence with undefined length #=1)\n"
    "  (fffe,e000) na (Item with undefined length #=2)\n"
    "    (0008,1150) UI =CTImageStorage\n"
    "    (0008,1155) UI [1.2.3.4]\n"
    "  (fffe,e00d) na (ItemDelimitationItem)\n"
    "(fffe,e0dd) na (SequenceDelimitationItem)\n"
    "(0009,0010) LO [ZUVTEST]\n"
    "(0009,1001) LO [private value]\n"
    "(0010,0010) PN [M\xfcller^J\xf6rg]\n"
    "(0010,0020) LO [PID-DUMP]\n"
    "(0020,000d) UI [1.2.3.9]\n"
    "(0020,000e) UI [1.2.3.9.1]\n"
    "(0028,0010) US 2\n"
    "(0028,0011) US 2\n"
    "(7fe0,0010) OB 00\\01\\02\\03\n";

// nlohmann::json objects compare by key and value, so the key order here does not matter for
// equality.
nlohmann::json row(const char* tag, const char* name, const char* vr, const char* value) {
    return {{"tag", tag}, {"name", name}, {"vr", vr}, {"value", value}};
}

class AttributeDumpTest : public testing::Test {
protected:
    ScopedTemporaryHome home_;
    ScopedTemporaryFolder folder_;
};

TEST_F(AttributeDumpTest, ListsEveryTopLevelElementButPixelData) {
    ingestCopy(dicomFromDump(kDumpDataset, folder_.path(), "dump.dcm"));
    Error error;
    // The UID is given with a trailing newline and the lookup is still expected to succeed. The
    // blank-UID failure case below reports "required" for whitespace alone.
    const auto tags = ZuvIngestStore::shared().fetchTagsForStudyUID("1.2.3.9\n", &error);
    ASSERT_TRUE(tags.has_value()) << error.code << " " << error.message;
    // Tags come back in upper-case hex, and sequences are summed up by item count ("1 item", "0
    // items"). Delimitation items and pixel data are absent. The unknown private element is named
    // "Unknown Tag & Data", and the Latin-1 name is expected as UTF-8.
    const nlohmann::json expected = {
        row("(0008,0005)", "SpecificCharacterSet", "CS", "ISO_IR 100"),
        row("(0008,0008)", "ImageType", "CS", "ORIGINAL\\PRIMARY"),
        row("(0008,0016)", "SOPClassUID", "UI", "1.2.840.10008.5.1.4.1.1.7"),
        row("(0008,0018)", "SOPInstanceUID", "UI", "1.2.3.9.1.1.1"),
        row("(0008,1110)", "ReferencedStudySequence", "SQ", "Sequence (0 items)"),
        row("(0008,1140)", "ReferencedImageSequence", "SQ", "Sequence (1 item)"),
        row("(0009,0010)", "PrivateCreator", "LO", "ZUVTEST"),
        row("(0009,1001)", "Unknown Tag & Data", "LO", "private value"),
        row("(0010,0010)", "PatientName", "PN", "Müller^Jörg"),
        row("(0010,0020)", "PatientID", "LO", "PID-DUMP"),
        row("(0020,000D)", "StudyInstanceUID", "UI", "1.2.3.9"),
        row("(0020,000E)", "SeriesInstanceUID", "UI", "1.2.3.9.1"),
        row("(0028,0010)", "Rows", "US", "2"),
        row("(0028,0011)", "Columns", "US", "2"),
    };
    // dump(1) prints the actual rows when they differ.
    EXPECT_EQ(*tags, expected) << tags->dump(1);
}

TEST_F(AttributeDumpTest, ChoosesTheFirstFileBySeriesThenInstance) {
    ingestCopy(fixturePath("mono16.dcm"));  // series ...1.1
    ingestCopy(fixturePath("rle.dcm"));
    // The variant takes a series UID ending in .0 and its own SOP Instance UID. The check below
    // expects that file to be the one dumped, not mono16.dcm or rle.dcm.
    ingestCopy(fixtureVariant("mono16.dcm", folder_.path(), "early.dcm",
                              {{"(0020,000e)", "1.2.826.0.1.3680043.10.1137.1.1.0"},
                               {"(0008,0018)", "1.2.826.0.1.3680043.10.1137.1.1.0.9"}}));
    const auto tags = ZuvIngestStore::shared().fetchTagsForStudyUID("1.2.826.0.1.3680043.10.1137.1.1", nullptr);
    ASSERT_TRUE(tags.has_value());
    std::string sop;
    // Every row must have exactly four string fields. No row may be pixel data or part of the
    // group 0002 meta header.
    for (const auto& r : *tags) {
        EXPECT_EQ(r.size(), 4u);
        for (const auto& [key, value] : r.items()) EXPECT_TRUE(value.is_string()) << key;
        EXPECT_NE(r["tag"], "(7FE0,0010)");
        EXPECT_NE(r["tag"].get<std::string>().substr(0, 6), "(0002,");
        if (r["tag"] == "(0008,0018)") sop = r["value"];
    }
    EXPECT_EQ(sop, "1.2.826.0.1.3680043.10.1137.1.1.0.9");
}

struct FailureCase {
    const char* name;
    const char* study;
    long code;
    const char* message;  // exact, or a prefix when it ends with ": "
};

// Every case first ingests mono8.dcm. Only FileRemoved then deletes the stored copy, so the study
// stays indexed but its file cannot be loaded.
const FailureCase kFailureCases[] = {
    {"EmptyUID", "", 1115, "studyUID is required"},
    {"BlankUID", " \t\r\n", 1115, "studyUID is required"},
    {"UnknownStudy", "1.2.3.404", 1119, "study not found"},
    {"FileRemoved", "1.2.826.0.1.3680043.10.1137.1.2", 1128, "DICOM load failed: "},
};

class AttributeDumpFailureTest : public testing::TestWithParam<FailureCase> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(AttributeDumpFailureTest, ReportsItsCode) {
    const FailureCase& c = GetParam();
    // storedPath is the store's own copy of the file, and an empty string when the key is absent.
    const std::string stored = ingestCopy(fixturePath("mono8.dcm")).value("storedPath", "");
    if (std::string(c.name) == "FileRemoved") fs::remove(stored);
    Error error;
    EXPECT_FALSE(ZuvIngestStore::shared().fetchTagsForStudyUID(c.study, &error).has_value());
    EXPECT_EQ(error.domain, "ZuvIngestStore");
    EXPECT_EQ(error.code, c.code);
    const std::string message = c.message;
    // For a prefix, rfind(message, 0) == 0 means "starts with". The size check then requires
    // DCMTK's reason to follow the prefix.
    if (message.ends_with(": ")) {
        EXPECT_EQ(error.message.rfind(message, 0), 0u) << error.message;
        EXPECT_GT(error.message.size(), message.size()) << "DCMTK's text is missing";
    } else {
        EXPECT_EQ(error.message, message);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AttributeDumpFailureTest, testing::ValuesIn(kFailureCases), RowName());

}  // namespace
