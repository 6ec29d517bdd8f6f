// Ingest benchmark: generates studies x series x instances small DICOM files, ingests them through the
// store with one or more threads, prints files/s per block of 1,000, the query latencies on the full
// store and how an ingest's time splits. HOME must point at a fresh folder (bench/ingest does that).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/IngestTiming.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int studies = 100;
    int series = 5;
    int instances = 10;
    int threads = 1;
    int block = 1000;
    int queryRepeats = 20;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--studies") options.studies = value;
        else if (name == "--series") options.series = value;
        else if (name == "--instances") options.instances = value;
        else if (name == "--threads") options.threads = value;
        else if (name == "--block") options.block = value;
        else if (name == "--query-repeats") options.queryRepeats = value;
    }
    return options;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename Call>
void measureQuery(const char* name, int repeats, Call call) {
    std::vector<double> samples;
    size_t items = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        items = call();
        samples.push_back(milliseconds(Clock::now() - start));
    }
    std::sort(samples.begin(), samples.end());
    std::printf("  %-24s %6zu records   median %8.2f ms   p95 %8.2f ms   min %8.2f ms\n", name, items,
                samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 95 / 100)],
                samples.front());
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    loadDicomDictionary();
    const std::string home = homeDirectory();
    if (home.empty()) {
        std::fprintf(stderr, "HOME must be set to a fresh folder\n");
        return 2;
    }
    const std::string root = storeDataRoot();
    const std::string uploads = root + "/incoming/bench-sources";
    fs::create_directories(uploads);

    // Sources are written first (not timed) on the data root's file system, as uploads would be.
    std::vector<std::string> sources;
    for (int s = 0; s < options.studies; ++s) {
        for (int r = 0; r < options.series; ++r) {
            for (int i = 0; i < options.instances; ++i) {
                const std::string path = uploads + "/" + std::to_string(sources.size()) + ".dcm";
                if (!SyntheticInstanceWriter::write(path, SyntheticInstanceWriter::numbered(s, r, i))) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                sources.push_back(path);
            }
        }
    }
    const size_t total = sources.size();
    std::printf("ingest of %zu instances (%d studies x %d series x %d instances), %d ingesting thread%s, "
                "store under %s\n",
                total, options.studies, options.series, options.instances, options.threads,
                options.threads == 1 ? "" : "s", root.c_str());

    IngestTiming::reset();
    std::atomic<size_t> next{0};
    std::atomic<size_t> done{0};
    std::atomic<size_t> failures{0};
    std::mutex printMutex;
    const auto start = Clock::now();
    auto blockStart = start;
    auto worker = [&] {
        for (size_t index; (index = next++) < total;) {
            Error error;
            if (!ZuvIngestStore::shared().ingestIncomingFileAtPath(sources[index], "bench.dcm", nullptr, &error)) {
                ++failures;
                std::lock_guard lock(printMutex);
                std::fprintf(stderr, "ingest failed: %ld %s\n", error.code, error.message.c_str());
            }
            const size_t finished = ++done;
            if (finished % static_cast<size_t>(options.block) == 0 || finished == total) {
                std::lock_guard lock(printMutex);
                const auto now = Clock::now();
                const size_t inBlock = finished % options.block ? finished % options.block : options.block;
                std::printf("  files %5zu-%5zu: %8.1f files/s\n", finished - inBlock + 1, finished,
                            inBlock / (milliseconds(now - blockStart) / 1000.0));
                std::fflush(stdout);
                blockStart = now;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t) threads.emplace_back(worker);
    for (auto& thread : threads) thread.join();
    const double seconds = milliseconds(Clock::now() - start) / 1000.0;
    std::printf("  all %zu files: %.1f s, %.1f files/s, %zu failures\n", total, seconds, total / seconds,
                failures.load());

    const auto totals = IngestTiming::totals();
    const char* names[] = {"parse (DCMTK load + attributes)", "folder + placement (rename)",
                           "fsync of the file (and a new folder)", "queue + group commit (own row committed)",
                           "tidy (earlier file, source, size)", "orphan sweep of written folders (writer)"};
    static_assert(std::size(names) == static_cast<size_t>(IngestTiming::Phase::Count));
    std::printf("cost split of one ingest, mean over all %zu:\n", total);
    for (size_t i = 0; i < totals.size(); ++i) {
        std::printf("  %-48s %8.3f ms\n", names[i], totals[i] / 1e6 / static_cast<double>(total));
    }

    std::printf("query latency on the full store (%d calls each):\n", options.queryRepeats);
    ZuvIngestStore& store = ZuvIngestStore::shared();
    measureQuery("fetchStudies", options.queryRepeats, [&] {
        auto studies = store.fetchStudies(nullptr);
        return studies ? studies->size() : 0;
    });
    const std::string studyUID = SyntheticInstanceWriter::numbered(0, 0, 0).studyUID;
    measureQuery("fetchSeriesForStudyUID", options.queryRepeats, [&] {
        auto series = store.fetchSeriesForStudyUID(studyUID, nullptr);
        return series ? series->size() : 0;
    });
    measureQuery("fetchInstances", options.queryRepeats, [&] {
        auto instances = store.fetchInstances(nullptr);
        return instances ? instances->size() : 0;
    });
    measureQuery("filePathForSOPUID", options.queryRepeats, [&] {
        return store.filePathForSOPUID(SyntheticInstanceWriter::numbered(0, 0, 0).sopUID, nullptr) ? size_t{1}
                                                                                                  : size_t{0};
    });
    fs::remove_all(uploads);
    return failures == 0 ? 0 : 1;
}
