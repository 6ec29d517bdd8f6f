// Names in the ISO 2022 character sets (Japanese, Korean, a Latin set combined with Japanese), which
// DCMTK cannot convert through the C library's iconv: read right everywhere, and edited into UTF-8.

#include <string>

#include <gtest/gtest.h>

#include "studystore/StoreTestSupport.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/RowName.h"
#include "support/TestSupport.h"

namespace {

// The expected patient name, written as UTF-8. The ingest result, the study list and the tag dump
// must all give back this same string.
struct CharsetCase {
    const char* name;
    const char* fixture;
    const char* studyUID;
    const char* patientName;  // as UTF-8
};

// Each fixture carries one study whose UID is given here, so the dump and the edits can name it
// directly.
const CharsetCase kCharsetCases[] = {
    {"Japanese", "ir87.dcm", "1.2.826.0.1.3680043.10.1137.1.8",
     "Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046"},
    {"Korean", "ir149.dcm", "1.2.826.0.1.3680043.10.1137.1.9", "Hong^Gildong=\u6d2a^\u5409\u6d1e=\ud64d^\uae38\ub3d9"},
    {"Latin1WithJapanese", "ir100-87.dcm", "1.2.826.0.1.3680043.10.1137.1.10",
     "M\u00fcller^J\u00f6rg=\u5c71\u7530^\u592a\u90ce"},
};

class CharacterSetTest : public testing::TestWithParam<CharsetCase> {
protected:
    ScopedTemporaryHome home_;
};

TEST_P(CharacterSetTest, NameReadsRightInIndexStudyListAndDump) {
    const CharsetCase& c = GetParam();
    const nlohmann::json ingested = ingestCopy(fixturePath(c.fixture));
    EXPECT_EQ(ingested.value("patientName", ""), c.patientName);

    ZuvIngestStore& store = ZuvIngestStore::shared();
    const std::optional<nlohmann::json> studies = store.fetchStudies(nullptr);
    // The temporary home starts empty, so the list must hold exactly the one ingested study.
    ASSERT_TRUE(studies && studies->size() == 1);
    EXPECT_EQ((*studies)[0].value("patientName", ""), c.patientName);

    Error error;
    const std::optional<nlohmann::json> tags = store.fetchTagsForStudyUID(c.studyUID, &error);
    ASSERT_TRUE(tags) << error.message;
    // The sentinel tells a missing (0010,0010) row apart from an empty value.
    std::string dumped = "<absent>";
    for (const auto& row : *tags) {
        if (row.value("tag", "") == "(0010,0010)") dumped = row.value("value", "");
    }
    EXPECT_EQ(dumped, c.patientName);
}

TEST_P(CharacterSetTest, NonASCIIEditMovesTheFileToUTF8KeepingTheOtherValues) {
    const CharsetCase& c = GetParam();
    const std::string stored = ingestCopy(fixturePath(c.fixture)).value("storedPath", "");
    Error error;
    // A non-ASCII patient ID cannot stay in the file's old character set. The checks below expect
    // (0008,0005) to become ISO_IR 192, while the name written in the old set still reads the
    // same.
    ASSERT_TRUE(ZuvIngestStore::shared().updateStudyPatientIDWithUID(c.studyUID, "\u60a3\u8005-1", nullptr, &error))
        << error.message;
    EXPECT_EQ(dumpedValue(stored, "0008,0005"), "ISO_IR 192");
    EXPECT_EQ(dumpedValue(stored, "0010,0020"), "\u60a3\u8005-1");
    EXPECT_EQ(dumpedValue(stored, "0010,0010"), c.patientName);

    // The second edit replaces the name itself. It is read back from the file, and then from the
    // index together with the earlier ID.
    ASSERT_TRUE(ZuvIngestStore::shared().updateStudyPatientNameWithUID(c.studyUID, "\u5c71\u7530^\u82b1\u5b50", nullptr,
                                                                       &error))
        << error.message;
    EXPECT_EQ(dumpedValue(stored, "0010,0010"), "\u5c71\u7530^\u82b1\u5b50");
    // A single row shows that the index was updated in place, not given a second instance.
    EXPECT_EQ(queryIndex("SELECT patient_name, patient_id FROM dicom_instances;"),
              (std::vector<std::vector<std::string>>{{"\u5c71\u7530^\u82b1\u5b50", "\u60a3\u8005-1"}}));
}

INSTANTIATE_TEST_SUITE_P(Charsets, CharacterSetTest, testing::ValuesIn(kCharsetCases), RowName());

}  // namespace
