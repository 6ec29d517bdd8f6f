// Start-up check and re-index of a store of N instances: the files are written straight into the
// store's layout (as ingest leaves them), the index is built by a re-index, then the start-up check
// of the sound store, a forced re-index, and a start with the index missing (the database deleted:
// found at start and rebuilt from the files, then the sweep of the store) are timed.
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
#include "studystore/Sqlite.h"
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

    // The index lost: the database and its log deleted, as a user restoring a backup of store/ might.
    const std::string database = root + "/db/zuvarin.db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(database + suffix);
    const auto starting = std::chrono::steady_clock::now();
    store.recoverAtStart(false);
    const double missing = secondsSince(starting);
    const auto sweeping = std::chrono::steady_clock::now();
    const StoreSweepResult swept = store.sweepStore();
    const double sweep = secondsSince(sweeping);
    const auto studies = store.fetchStudies(nullptr);
    const auto instancesListed = store.fetchInstances(nullptr);

    // An older index restored: the rows of half the store are missing, and the sweep indexes their
    // files where they lie.
    {
        SqliteConnection db;
        db.open(database);
        db.exec(("DELETE FROM dicom_instances WHERE rowid IN (SELECT rowid FROM dicom_instances ORDER BY "
                 "file_path LIMIT " +
                 std::to_string(instances / 2) + ");")
                    .c_str());
    }
    const auto adopting = std::chrono::steady_clock::now();
    const StoreSweepResult adopted = store.sweepStore();
    const double adopt = secondsSince(adopting);

    std::printf("%-40s %10s %12s\n", "", "measured", "target");
    std::printf("%-40s %8.3f s %12s\n", "start-up check (sound store)", check, "< 1 s");
    std::printf("%-40s %8.1f s %12s\n", "full re-index (--reindex)", reindex, "");
    std::printf("%-40s %8.0f /s %12s\n", "re-index rate (files)", indexed / reindex, ">= 1000 /s");
    std::printf("%-40s %8.1f s %12s\n", "start-up, index missing (re-index)", missing, "");
    std::printf("%-40s %8.0f /s %12s\n", "start-up rate, index missing (files)", instances / missing, ">= 1000 /s");
    std::printf("%-40s %8.3f s %12s\n", "store sweep after it (in the background)", sweep, "");
    std::printf("%-40s %8.1f s %12s\n", "sweep, half the rows missing", adopt, "");
    std::printf("%-40s %8.0f /s %12s\n", "sweep rate, files without a row", adopted.indexed / adopt, "");
    std::printf(
        "after the start with the index missing: %zu studies, %zu instances listed; its sweep indexed %zu; "
        "with half the rows missing the sweep indexed %zu\n",
        studies ? studies->size() : 0, instancesListed ? instancesListed->size() : 0, swept.indexed, adopted.indexed);
    return 0;
}
