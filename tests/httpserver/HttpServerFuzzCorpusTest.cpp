// Replays the committed fuzz seed corpora through the same checks the libFuzzer targets run.
#include <filesystem>

#include <gtest/gtest.h>

#include "../fuzz/FuzzChecks.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Lists the regular files of one corpus folder under the source tree. They are sorted because
// directory iteration order is unspecified, so each run reports seeds in the same order.
std::vector<fs::path> corpus(const char* name) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(fs::path(ZUV_SOURCE_DIR) / "tests/fuzz/corpus" / name)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Runs check over every seed of the named corpus (at least minimum of them).
void expectSeedsHold(const char* name, size_t minimum, std::string (*check)(const uint8_t*, size_t)) {
    const auto files = corpus(name);
    // Fewer seeds than minimum fails at once, which catches an emptied or misnamed corpus folder.
    ASSERT_GE(files.size(), minimum);
    for (const auto& file : files) {
        const std::string bytes = readFile(file.string());
        // A check returns an empty string when its invariants hold and a message otherwise, shown
        // with the seed's file name.
        EXPECT_EQ(check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "") << file.filename();
    }
}

class FuzzCorpusTest : public ::testing::Test {
protected:
    void SetUp() override { fuzzchecks::silenceServerLog(); }
    // Resets the built-in logger to nullptr and removes the private temporary folder, so no test
    // leaves files or a silenced log behind.
    void TearDown() override {
        HttpServerSetBuiltInLogger(nullptr);
        removePrivateTemporaryFolder();
    }
};

TEST_F(FuzzCorpusTest, RequestHeadSeeds) { expectSeedsHold("request_head", 10, fuzzchecks::checkRequestHead); }

TEST_F(FuzzCorpusTest, RequestHeadSeedsGiveTheExpectedOutcome) {
    auto outcome = [](const char* name) {
        const std::string bytes =
            readFile((fs::path(ZUV_SOURCE_DIR) / "tests/fuzz/corpus/request_head" / name).string());
        // The seed's first byte is skipped, and only the rest is parsed.
        return fuzzchecks::parseHead(std::string_view(bytes).substr(1), 5);
    };
    EXPECT_EQ(outcome("get").status, HttpRequestHeadStatus::Complete);
    EXPECT_EQ(outcome("chunked").status, HttpRequestHeadStatus::Complete);
    EXPECT_EQ(outcome("obs_fold").failureStatus, 400);
    EXPECT_EQ(outcome("dup_length").failureStatus, 400);
    EXPECT_EQ(outcome("http2").failureStatus, 505);
}

TEST_F(FuzzCorpusTest, MultiPartSeeds) {
    expectSeedsHold("multipart", 5, fuzzchecks::checkMultipart);
    const std::string simple = readFile((fs::path(ZUV_SOURCE_DIR) / "tests/fuzz/corpus/multipart/simple").string());
    const std::string summary = fuzzchecks::multipartSummary(std::string_view(simple).substr(1), 7, nullptr);
    // rfind with position 0 matches only at the start, so this checks that the summary begins with
    // the expected lines.
    EXPECT_EQ(summary.rfind("ok\nA a|text/plain|hello\nF f|application/dicom|x.dcm|DICM", 0), 0u) << summary;
}

TEST_F(FuzzCorpusTest, GZipSeeds) {
    expectSeedsHold("gzip", 5, fuzzchecks::checkGZip);
    // A bomb stops at a hundred times its compressed size; text decodes whole.
    auto outcome = [](const char* name, size_t piece) {
        const std::string bytes = readFile((fs::path(ZUV_SOURCE_DIR) / "tests/fuzz/corpus/gzip" / name).string());
        // These seeds skip two leading bytes, and the limit passed is 1 << 32, that is 4294967296.
        return fuzzchecks::decodeGZip(std::string_view(bytes).substr(2), piece, uint64_t(1) << 32);
    };
    EXPECT_FALSE(outcome("zeros_bomb", 64).ok);
    EXPECT_TRUE(outcome("text", 3).ok);
    // Two gzip members in a row decode into one body, here with piece 1.
    EXPECT_EQ(outcome("two_members", 1).body, "first, second");
}

}  // namespace
