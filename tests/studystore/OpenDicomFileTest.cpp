// Reads of a stored file while another file is renamed over its path: each read sees one file.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "studystore/StudyFixtures.h"
#include "studystore/ZuvIngestStore.h"
#include "support/TestSupport.h"

namespace {

const char* kStudy = "1.2.826.0.1.3680043.10.1137.1.1";
const char* kInstance = "1.2.826.0.1.3680043.10.1137.1.1.1.1";

// A text over 4 KiB that differs at every offset, so reading it two bytes off shows.
std::string longComment() {
    std::string text;
    for (int i = 0; text.size() < 6000; ++i) text += std::to_string(i) + ",";
    return text;
}

struct Answers {
    std::string tags;
    std::string thumbnail;
};

Answers answersNow() {
    ZuvIngestStore& store = ZuvIngestStore::shared();
    Answers answers;
    const auto tags = store.fetchTagsForStudyUID(kStudy, nullptr);
    answers.tags = tags ? tags->dump() : "<failed>";
    const auto jpeg = store.thumbnailJPEGDataForSOPUID(kInstance, 240, nullptr);
    answers.thumbnail = jpeg ? std::string(jpeg->begin(), jpeg->end()) : "<failed>";
    return answers;
}

TEST(OpenDicomFile, DumpAndThumbnailNeverMixTwoFilesRenamedOverThePath) {
    ScopedTemporaryHome home;
    ScopedTemporaryFolder folder;
    // Two versions of one instance: the second's longer name moves every later value by two bytes,
    // the long comment and the pixel data (both read after parsing) among them.
    const std::string comment = longComment();
    const std::string first = fixtureVariant("mono16.dcm", folder.path(), "first.dcm",
                                             {{"(0010,0010)", "Old^Name"}, {"(0032,4000)", comment}});
    const std::string second = fixtureVariant("mono16.dcm", folder.path(), "second.dcm",
                                              {{"(0010,0010)", "Newer^Name"}, {"(0032,4000)", comment}});
    const std::string stored = ingestCopy(first).value("storedPath", "");
    ASSERT_FALSE(stored.empty());

    auto replaceWith = [&](const std::string& source) {
        // A hard link of the new file is renamed over the stored path, as a re-upload or an edit does.
        const std::string link = stored + ".next";
        ::unlink(link.c_str());
        ASSERT_EQ(::link(source.c_str(), link.c_str()), 0);
        ASSERT_EQ(::rename(link.c_str(), stored.c_str()), 0);
    };
    replaceWith(first);
    const Answers expectedFirst = answersNow();
    replaceWith(second);
    const Answers expectedSecond = answersNow();
    ASSERT_NE(expectedFirst.tags, expectedSecond.tags);
    ASSERT_NE(expectedFirst.thumbnail.substr(0, 9), "<failed>");
    ASSERT_NE(expectedFirst.tags.find(comment), std::string::npos);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> mixedTags{0};
    std::atomic<int> mixedThumbnails{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                const Answers now = answersNow();
                if (now.tags != expectedFirst.tags && now.tags != expectedSecond.tags) ++mixedTags;
                if (now.thumbnail != expectedFirst.thumbnail && now.thumbnail != expectedSecond.thumbnail) {
                    ++mixedThumbnails;
                }
                ++reads;
            }
        });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (bool useFirst = true; std::chrono::steady_clock::now() < until || reads < 80; useFirst = !useFirst) {
        replaceWith(useFirst ? first : second);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(mixedTags, 0) << "of " << reads << " reads";
    EXPECT_EQ(mixedThumbnails, 0) << "of " << reads << " reads";
}

}  // namespace
