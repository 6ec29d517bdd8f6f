// The application's server under pressure: a gzip bomb sent as an upload, hundreds of thumbnails of
// a large image at once, and the render queue that bounds them. Memory figures are this process's
// resident size (the server runs in it); sanitizer builds skip those bounds.

#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "httpserver/ServerHarness.h"
#include "server/ThumbnailRenderQueue.h"
#include "WebServiceTestSupport.h"
#include "studystore/ZuvIngestStore.h"

namespace {

// The resident size of a server of its own when idle (bench/api-pressure measures about 22 MiB). The
// tests bound what the process gains over its size before the load, as earlier tests in the same
// process may have left memory behind, and add this to compare with the bounds a server must keep.
constexpr uint64_t kIdleServerBytes = 24ull * 1024 * 1024;

// Files under folder (recursively); 0 when it does not exist.
size_t fileCount(const std::string& folder) {
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) return 0;
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        if (entry.is_regular_file()) ++count;
    }
    return count;
}

// Samples the resident size every few milliseconds while it lives and keeps the largest.
class ResidentSampler {
public:
    ResidentSampler()
        : thread_([this] {
              while (!done_) {
                  const uint64_t now = residentBytes();
                  if (now > peak_) peak_ = now;
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~ResidentSampler() { stop(); }
    uint64_t stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

// A multipart upload of one file of `size` zero bytes, gzip-compressed as a whole.
std::string gzipMultipartOfZeros(uint64_t size, const std::string& boundary) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string compressed;
    std::string out(1 << 20, '\0');
    auto deflateSome = [&](std::string_view in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            compressed.append(out.data(), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    deflateSome("--" + boundary +
                    "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"zeros.dcm\"\r\n"
                    "Content-Type: application/dicom\r\n\r\n",
                Z_NO_FLUSH);
    const std::string zeros(1 << 20, '\0');
    for (uint64_t done = 0; done < size; done += zeros.size()) deflateSome(zeros, Z_NO_FLUSH);
    deflateSome("\r\n--" + boundary + "--\r\n", Z_FINISH);
    deflateEnd(&z);
    return compressed;
}

TEST(AppWebServerPressureTest, AGzipBombUploadIsRefusedAtOnceAndLeavesNothingBehind) {
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const std::string boundary = "zuvbomb";
    const std::string body = gzipMultipartOfZeros(1ull << 30, boundary);  // about 1 MiB
    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    ResidentSampler sampler;
    const auto started = std::chrono::steady_clock::now();
    harness::ClientSocket client = harness::connectTo(harness.port());
    ASSERT_TRUE(client.valid());
    std::thread sender([&] {
        harness::sendAll(client.fd(),
                         "POST /upload/dicom HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
                         "Content-Type: multipart/form-data; boundary=" +
                             boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        harness::sendAll(client.fd(), body);
    });
    const std::string answer = harness::readUntil(client.fd(), "\r\n\r\n", std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(harness::statusOf(answer), 413) << answer;
    EXPECT_LT(took, std::chrono::seconds(1));
    harness::readUntilClose(client.fd(), std::chrono::seconds(5));
    client.reset();
    sender.join();
    const uint64_t peak = std::max(sampler.stop(), peakResidentBytes());
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak - before + kIdleServerBytes, 64ull * 1024 * 1024) << "before: " << before;
    }
    // Nothing was stored: no file on its way in, none in the store, no row in the index.
    EXPECT_EQ(fileCount(harness.dataRoot() + "/incoming"), 0u);
    EXPECT_EQ(fileCount(harness.dataRoot() + "/store"), 0u);
    Error error;
    std::optional<nlohmann::json> studies = ZuvIngestStore::shared().fetchStudies(&error);
    ASSERT_TRUE(studies) << error.message;
    EXPECT_TRUE(studies->empty());
}

// Writes a side x side 16-bit image into the harness's store; its SOP Instance UID, "" on failure.
std::string storeSquareImage(const WebServiceHarness& harness, unsigned side, const std::string& study) {
    const std::string path = harness.home() + "/" + study + ".dcm";
    TestDicomSpec spec;
    spec.studyUID = "1.2.826.0.1.3680043.10.1137.88." + study;
    spec.seriesUID = spec.studyUID + ".1";
    spec.sopUID = spec.seriesUID + ".1";
    spec.rows = side;
    spec.columns = side;
    spec.bitsAllocated = 16;
    nlohmann::json result;
    Error error;
    if (!writeTestDicom(path, spec) ||
        !ZuvIngestStore::shared().ingestIncomingFileAtPath(path, study + ".dcm", &result, &error)) {
        ADD_FAILURE() << "storing a " << side << "-pixel image failed: " << error.message;
        return {};
    }
    return spec.sopUID;
}

// A stored 7168 x 7168 16-bit image: 49 Mi pixels, whose render (about 245 MiB) is near the largest
// allowed.
class LargeImageTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.started());
        sopUID_ = storeSquareImage(harness_, 7168, "1");
        ASSERT_FALSE(sopUID_.empty());
    }
    // Later tests in this process that bound the peak resident size must not see this test's.
    void TearDown() override { resetPeakResidentBytes(); }

    WebServiceHarness harness_;
    std::string sopUID_;
};

TEST_F(LargeImageTest, FiveHundredThumbnailsAtOnceStayUnderOneGiBAndTheStudyListStaysQuick) {
    // One render first: the image is rendered, not refused.
    const HttpAnswer first = curlGet(harness_.baseURL() + "/api/thumbnail?sopUID=" + sopUID_);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.contentType, "image/jpeg");

    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    ResidentSampler sampler;
    const std::string request = "GET /api/thumbnail?sopUID=" + sopUID_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<harness::ClientSocket> clients;
    for (int i = 0; i < 500; ++i) {
        clients.push_back(harness::connectTo(harness_.port()));
        ASSERT_TRUE(clients.back().valid()) << i;
        ASSERT_TRUE(harness::sendAll(clients.back().fd(), request));
    }
    // While they render, the study list answers within 100 ms, again and again (the machine is shared
    // with other builds and tests: a rare sample may be late, never by much).
    std::vector<long> times;
    for (int i = 0; i < 20; ++i) {
        const auto started = std::chrono::steady_clock::now();
        const std::string answer =
            harness::roundTrip(harness_.port(), "GET /api/studies HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        times.push_back(static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
        EXPECT_EQ(harness::statusOf(answer), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::sort(times.begin(), times.end());
    EXPECT_LT(times[17], 100) << testing::PrintToString(times);
    EXPECT_LT(times.back(), 1000) << testing::PrintToString(times);
    // Some renders are done by now; the first answers are whole thumbnails. Which request renders
    // first is the order the event loops handed them over in, not the order they were sent: the
    // answer read is the first that arrives.
    std::vector<pollfd> waiting;
    for (const harness::ClientSocket& client : clients) waiting.push_back({client.fd(), POLLIN, 0});
    int firstAnswered = -1;
    if (::poll(waiting.data(), waiting.size(), 30000) > 0) {
        for (const pollfd& entry : waiting) {
            if (entry.revents != 0) {
                firstAnswered = entry.fd;
                break;
            }
        }
    }
    const std::string answer =
        firstAnswered >= 0 ? harness::readUntilClose(firstAnswered, std::chrono::seconds(30)) : std::string();
    EXPECT_EQ(harness::statusOf(answer), 200);
    EXPECT_EQ(harness::headerOf(answer, "Content-Type"), "image/jpeg");
    const uint64_t peak = std::max(sampler.stop(), peakResidentBytes());
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peak - before + kIdleServerBytes, 1024ull * 1024 * 1024) << "before: " << before;
    }
    // Stopping drops the renders still waiting: it waits for the two running ones at most (bounded by
    // its 5 s), never for the hundreds behind them.
    const auto stopping = std::chrono::steady_clock::now();
    harness_.server().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(7));
    // The renders already running finish on their own (slowly under sanitizers); the test process must
    // not exit under them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (harness_.server().thumbnailRenders().running() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(harness_.server().thumbnailRenders().running(), 0u);
}

TEST(AppWebServerPressureTest, AnImageOverSixtyFourMegapixelsIsRefusedWithoutRendering) {
    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const std::string sopUID = storeSquareImage(harness, 8200, "2");
    ASSERT_FALSE(sopUID.empty());
    resetPeakResidentBytes();
    const uint64_t before = residentBytes();
    const HttpAnswer answer = curlGet(harness.baseURL() + "/api/thumbnail?sopUID=" + sopUID);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.json().value("detail", ""), "thumbnail render failed: image larger than 64 megapixels");
    // The pixel data (128 MiB) was never loaded.
    if (kResidentMemoryIsMeaningful) {
        EXPECT_LT(peakResidentBytes(), before + 32ull * 1024 * 1024);
    }
}

TEST(ThumbnailRenderQueueTest, RunsAtMostItsLimitAtOnceAndEveryRenderOnce) {
    ThumbnailRenderQueue queue(2);
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
        callers.emplace_back([&] {
            queue.submit([&] {
                const int now = ++running;
                int seen = mostAtOnce.load();
                while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {}
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                --running;
                ++done;
            });
        });
    }
    for (std::thread& caller : callers) caller.join();
    // Callers return at once when the queue is full; the running renders take the waiting ones on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (done.load() < 16 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(done.load(), 16);
    EXPECT_EQ(mostAtOnce.load(), 2);
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
}

TEST(ThumbnailRenderQueueTest, DroppedRendersNeverRun) {
    ThumbnailRenderQueue queue(1);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    std::thread first([&] {
        queue.submit([&] {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ran;
        });
    });
    while (queue.running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue.submit([&ran, token] { ++ran; });
    token.reset();
    EXPECT_EQ(queue.waiting(), 1u);
    queue.dropWaiting();
    EXPECT_TRUE(watch.expired());  // what the dropped render held is let go at once
    release = true;
    first.join();
    EXPECT_EQ(ran.load(), 1);
}

}  // namespace
