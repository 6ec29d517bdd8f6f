/*
 * Stresses the upload route against concurrent listing polls. Eight curl processes each upload 100
 * test files, one request at a time, while eight pollers repeatedly fetch the studies and
 * instances listings. Afterwards every status must be 200, and the final listings must hold each
 * uploaded instance exactly once.
 */
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "WebServiceTestSupport.h"

namespace {

// Status codes curl printed, one per line.
std::vector<int> statusLines(const std::string& output) {
    // Parses curl's -w output into status codes, one per non-empty line; a line that is not a
    // number gives 0 through atoi.
    std::vector<int> statuses;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) statuses.push_back(std::atoi(line.c_str()));
    }
    return statuses;
}

TEST(AppWebServerConcurrencyTest, UploadsWhilePollingLoseNothingAndNeverFail) {
    constexpr int kUploaders = 8;
    constexpr int kFilesPerUploader = 100;
    constexpr int kPollers = 8;

    ScopedTemporaryFolder files;
    std::set<std::string> expectedSOPs;
    // All 800 files are written before the server starts. SOP UIDs are unique because they include
    // u, f mod 10 and f; for example, u = 3, f = 27 gives study ...66.3.7 and SOP ...66.3.7.1.27.
    for (int u = 0; u < kUploaders; ++u) {
        for (int f = 0; f < kFilesPerUploader; ++f) {
            TestDicomSpec spec;
            // Ten studies per uploader, so uploads of one study overlap with listings of it.
            spec.studyUID = "1.2.826.0.1.3680043.10.1137.66." + std::to_string(u) + "." + std::to_string(f % 10);
            spec.seriesUID = spec.studyUID + ".1";
            spec.sopUID = spec.seriesUID + "." + std::to_string(f);
            spec.instanceNumber = f;
            ASSERT_TRUE(
                writeTestDicom(files.path() + "/" + std::to_string(u) + "-" + std::to_string(f) + ".dcm", spec));
            expectedSOPs.insert(spec.sopUID);
        }
    }

    WebServiceHarness harness;
    ASSERT_TRUE(harness.started());
    const std::string base = harness.baseURL();

    // Pollers keep running until this counter reaches zero, so polling overlaps the whole upload
    // phase.
    std::atomic<int> uploadersLeft{kUploaders};
    std::vector<std::vector<int>> uploadStatuses(kUploaders);
    std::vector<std::vector<int>> pollStatuses(kPollers);
    std::vector<std::thread> threads;
    for (int u = 0; u < kUploaders; ++u) {
        threads.emplace_back([&, u] {
            // One curl process, one request (and connection) per file.
            std::string command = "curl -q -sS --max-time 120";
            for (int f = 0; f < kFilesPerUploader; ++f) {
                // --next starts a new request within the same curl process, so each file is a
                // separate upload with its own status line.
                if (f > 0) command += " --next";
                command +=
                    " -o /dev/null -w '%{http_code}\\n' -F " +
                    shellQuote("file=@" + files.path() + "/" + std::to_string(u) + "-" + std::to_string(f) + ".dcm") +
                    " " + base + "/upload/dicom";
            }
            uploadStatuses[u] = statusLines(runCommand(command).output);
            --uploadersLeft;
        });
    }
    for (int p = 0; p < kPollers; ++p) {
        threads.emplace_back([&, p] {
            const std::string target = base + (p % 2 == 0 ? "/api/studies" : "/api/instances");
            std::string command = "curl -q -sS --max-time 120 -w '%{http_code}\\n'";
            // One batch is 20 requests to the same target. A poller runs batches back to back only
            // while some uploader is still working, so it may run none; the later check needs at
            // least one poll across all pollers.
            for (int i = 0; i < 20; ++i) command += " -o /dev/null " + target;
            while (uploadersLeft > 0) {
                const std::vector<int> statuses = statusLines(runCommand(command).output);
                pollStatuses[p].insert(pollStatuses[p].end(), statuses.begin(), statuses.end());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (int u = 0; u < kUploaders; ++u) {
        ASSERT_EQ(uploadStatuses[u].size(), static_cast<std::size_t>(kFilesPerUploader)) << "uploader " << u;
        for (int status : uploadStatuses[u]) EXPECT_EQ(status, 200) << "uploader " << u;
    }
    std::size_t polls = 0;
    for (int p = 0; p < kPollers; ++p) {
        polls += pollStatuses[p].size();
        for (int status : pollStatuses[p]) EXPECT_EQ(status, 200) << "poller " << p;
    }
    EXPECT_GT(polls, 0u);

    const nlohmann::json instances = curlGet(base + "/api/instances").json();
    ASSERT_TRUE(instances.contains("instances"));
    // A multiset keeps duplicates, so the size check catches an instance listed twice, and the set
    // comparison catches missing or extra ones.
    std::multiset<std::string> listed;
    for (const auto& record : instances["instances"]) listed.insert(record["sopUID"].get<std::string>());
    EXPECT_EQ(listed.size(), expectedSOPs.size());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expectedSOPs);

    const nlohmann::json studies = curlGet(base + "/api/studies").json();
    ASSERT_TRUE(studies.contains("studies"));
    // Each uploader used ten studies, giving 80, and the per-study instanceCount values must add
    // up to the 800 uploaded files.
    EXPECT_EQ(studies["studies"].size(), static_cast<std::size_t>(kUploaders * 10));
    std::size_t instanceTotal = 0;
    for (const auto& study : studies["studies"]) instanceTotal += study["instanceCount"].get<std::size_t>();
    EXPECT_EQ(instanceTotal, expectedSOPs.size());
}

}  // namespace
