/*
 * Tests uidPathComponent, which turns a UID into a single path component. Letters, digits, '.',
 * '-' and '_' pass through, other bytes are percent-encoded and a leading dot is encoded. A result
 * longer than 200 bytes is replaced by a 65-character hashed form. The later tests check the
 * length cut-off and that distinct UIDs, including ones spelled like encoded or hashed results,
 * never map to the same component.
 */
#include "studystore/UidPathComponent.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/RowName.h"

namespace {

struct UidCase {
    const char* name;
    std::string uid;
    std::string expected;
};

class UidPathComponentTest : public testing::TestWithParam<UidCase> {};

TEST_P(UidPathComponentTest, MapsToExpectedComponent) {
    EXPECT_EQ(uidPathComponent(GetParam().uid), GetParam().expected);
}

// Only the first dot is encoded, so '..' becomes '%2E.' and can never name a parent directory. '%'
// itself becomes '%25', so input that looks already encoded stays distinct. An empty UID becomes a
// lone '%', so it still yields a non-empty name.
const UidCase kUidCases[] = {
    {"PlainDicomUid", "1.2.840.113619.2.55.3", "1.2.840.113619.2.55.3"},
    {"LettersDashUnderscore", "abc-DEF_9", "abc-DEF_9"},
    {"ParentTraversal", "../../x", "%2E.%2F..%2Fx"},
    {"Slash", "a/b", "a%2Fb"},
    {"DotDot", "..", "%2E."},
    {"SingleDot", ".", "%2E"},
    {"Space", "1 2", "1%202"},
    {"Percent", "1%2F", "1%252F"},
    {"NonAscii", "\xC3\xBC", "%C3%BC"},
    {"Empty", "", "%"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UidPathComponentTest, testing::ValuesIn(kUidCases), RowName());

TEST(UidPathComponent, LongValuesAreHashedAndStaySafe) {
    const std::string plain(200, '1');
    EXPECT_EQ(uidPathComponent(plain), plain);
    // 200 encoded bytes is the longest result kept as it is; at 201 the result switches to 'x'
    // plus 64 characters.
    const std::string tooLong(201, '1');
    const std::string hashed = uidPathComponent(tooLong);
    EXPECT_EQ(hashed.size(), 65u);
    EXPECT_EQ(hashed[0], 'x');
    EXPECT_NE(uidPathComponent(std::string(201, '2')), hashed);
    // 67 slashes encode to 201 bytes and must be hashed too.
    EXPECT_EQ(uidPathComponent(std::string(67, '/')).size(), 65u);
}

TEST(UidPathComponent, DistinctUidsNeverCollide) {
    const std::string tooLong(201, '1');
    const std::string hashedForm = uidPathComponent(tooLong);
    // A short UID spelled exactly like a long UID's hashed component must not land on it.
    const std::vector<std::string> uids = {"a/b",
                                           "a%2Fb",
                                           "a%252Fb",
                                           ".",
                                           "%2E",
                                           "..",
                                           "%2E.",
                                           "x",
                                           "",
                                           "%",
                                           tooLong,
                                           hashedForm,
                                           "%78" + hashedForm.substr(1)};
    std::set<std::string> seen;
    for (const auto& uid : uids) EXPECT_TRUE(seen.insert(uidPathComponent(uid)).second) << uid;
    // A short UID spelled exactly like a hashed result has its leading 'x' encoded as %78, which
    // moves it off the hashed component.
    EXPECT_EQ(uidPathComponent(hashedForm), "%78" + hashedForm.substr(1));
    // Only that exact form is encoded: upper-case hex or another length stays as it is.
    const std::string upper = "x" + std::string(64, 'A');
    EXPECT_EQ(uidPathComponent(upper), upper);
    EXPECT_EQ(uidPathComponent(hashedForm.substr(0, 64)), hashedForm.substr(0, 64));
}

}  // namespace
