// Start-up check and re-index of a store of N instances: the files are written straight into the
// store's layout (as ingest leaves them), the index is built by a re-index, then the start-up check
// of the sound store and a forced re-index are timed.
//
// Usage: HOME=<empty folder> startup_bench [--instances N]   (default 20000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "platform/SystemLog.h"
#include "studystore/UidPathComponent.h"
#include "studystore/ZuvIngestStore.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int instances = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--instances") instances = std::atoi(argv[++i]);
    }
    loadDicomDictionary();
    // The store's own log lines would drown the figures.
    setSystemLogSink([](const std::string&) {});
    const std::string root = storeDataRoot();
    if (root.empty()) {
        std::fprintf(stderr, "startup_bench: no data root (set HOME)\n");
        return 1;
    }

    // 200 studies x 10 series, written on every core.
    const auto writing = std::chrono::steady_clock::now();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> writers;
    for (unsigned t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = static_cast<int>(t); i < instances; i += static_cast<int>(threads)) {
                const auto instance = SyntheticInstanceWriter::numbered(i / 100, (i / 10) % 10, i);
                const std::string folder =
                    root + "/store/" + uidPathComponent(instance.studyUID) + "/" + uidPathComponent(instance.seriesUID);
                createPrivateDirectories(folder);
                SyntheticInstanceWriter::write(folder + "/" + uidPathComponent(instance.sopUID) + ".dcm", instance);
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    std::printf("store of %d instances written in %.1f s\n", instances, secondsSince(writing));

    ZuvIngestStore& store = ZuvIngestStore::shared();
    std::size_t indexed = 0;
    Error error;
    if (!store.rebuildIndexFromStoredFiles("bench", &indexed, &error)) {
        std::fprintf(stderr, "startup_bench: first index failed: %s\n", error.description().c_str());
        return 1;
    }

    const auto checking = std::chrono::steady_clock::now();
    store.recoverAtStart(false);
    const double check = secondsSince(checking);

    const auto reindexing = std::chrono::steady_clock::now();
    if (!store.rebuildIndexFromStoredFiles("bench", &indexed, &error)) {
        std::fprintf(stderr, "startup_bench: re-index failed: %s\n", error.description().c_str());
        return 1;
    }
    const double reindex = secondsSince(reindexing);
    const auto studies = store.fetchStudies(nullptr);

    std::printf("%-34s %10s %12s\n", "", "measured", "target");
    std::printf("%-34s %8.3f s %12s\n", "start-up check (sound store)", check, "< 1 s");
    std::printf("%-34s %8.1f s %12s\n", "full re-index", reindex, "");
    std::printf("%-34s %8.0f /s %12s\n", "re-index rate (files)", indexed / reindex, ">= 500 /s");
    std::printf("studies listed after re-index: %zu, files indexed: %zu\n", studies ? studies->size() : 0, indexed);
    return 0;
}
