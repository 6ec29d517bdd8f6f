// Ingest benchmark of the study store. Two modes (HOME must point at a fresh folder; bench/ingest does
// that and runs both):
//
//   --prefill N --measure M --threads 1,8   fills the store with N instances (8 threads, not part of the
//       figures), then ingests M new instances with each thread count in turn: files/s, mean cost of
//       one ingest call, and how that cost splits into phases. --prefill-shape S,I makes the prefill's
//       studies of S series of I instances (default 5,10); --measure 0 only fills the store (bench/scale).
//   --series N --threads 1,8 --block B      ingests N instances into one series (fresh series per
//       thread count): files/s and cost per block of B, so a cost growing with the series shows.
//
// Files are 64x64 16-bit images (about 8.7 KB), written before timing on the store's file system.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "SyntheticInstanceWriter.h"
#include "platform/FileSystem.h"
#include "studystore/IngestTiming.h"
#include "studystore/ZuvIngestStore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Values used for any flag that is not given.
struct Options {
    long prefill = 0;
    long measure = 1000;
    long series = 0;
    long block = 1000;
    std::vector<int> threads = {1, 8};
    int prefillThreads = 8;
    int prefillSeries = 5;      // per study
    int prefillInstances = 10;  // per series
    int queryRepeats = 20;
};

// Splits on commas, and atoi turns a non-numeric item into 0: "1,,8" gives {1, 0, 8}, and an empty
// text gives an empty list.
std::vector<int> parseList(const std::string& text) {
    std::vector<int> values;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) values.push_back(std::atoi(item.c_str()));
    return values;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    // Reads flags as name-value pairs. An unknown name is skipped together with its value. A last
    // flag with no value is ignored, because i + 1 must be below argc.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--prefill")
            options.prefill = std::atol(value.c_str());
        else if (name == "--measure")
            options.measure = std::atol(value.c_str());
        else if (name == "--series")
            options.series = std::atol(value.c_str());
        else if (name == "--block")
            options.block = std::atol(value.c_str());
        else if (name == "--threads")
            options.threads = parseList(value);
        else if (name == "--prefill-threads")
            options.prefillThreads = std::atoi(value.c_str());
        else if (name == "--prefill-shape") {
            const std::vector<int> shape = parseList(value);
            // Anything other than two positive numbers leaves the default 5 x 10 shape in place.
            if (shape.size() == 2 && shape[0] > 0 && shape[1] > 0) {
                options.prefillSeries = shape[0];
                options.prefillInstances = shape[1];
            }
        } else if (name == "--query-repeats")
            options.queryRepeats = std::atoi(value.c_str());
    }
    return options;
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

SyntheticInstanceWriter::Instance benchInstance(int study, int series, int instance) {
    SyntheticInstanceWriter::Instance out = SyntheticInstanceWriter::numbered(study, series, instance);
    out.rows = 64;
    out.columns = 64;
    return out;
}

// Writes the source files of instances numbered by make(index), using every core.
std::vector<std::string> writeSources(const std::string& folder, long count,
                                      SyntheticInstanceWriter::Instance (*make)(long)) {
    fs::create_directories(folder);
    std::vector<std::string> paths(static_cast<size_t>(count));
    std::atomic<long> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> writers;
    // Starts one writer per hardware thread, and at least one when hardware_concurrency reports 0.
    // Each writer takes the next index from the shared counter, so every index is written once and
    // each paths slot has a single writer.
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
        writers.emplace_back([&] {
            for (long i; (i = next++) < count;) {
                const std::string path = folder + "/" + std::to_string(i) + ".dcm";
                // A failed write only raises the flag; the other writes go on, and the process
                // exits with status 1 after the join.
                if (!SyntheticInstanceWriter::write(path, make(i))) failed = true;
                paths[static_cast<size_t>(i)] = path;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    if (failed) {
        std::fprintf(stderr, "cannot write sources under %s\n", folder.c_str());
        std::exit(1);
    }
    return paths;
}

struct RunResult {
    double seconds = 0;
    double meanCallMs = 0;
    size_t failures = 0;
    std::vector<double> blockCallMs;  // mean call cost per block
    std::vector<double> blockFilesPerSecond;
};

// Ingests every source with the given number of threads.
RunResult ingestAll(const std::vector<std::string>& sources, int threadCount, long block) {
    RunResult result;
    const size_t total = sources.size();
    // One slot per source, written only by the thread that took that index, so no lock is needed;
    // the slots are read after the join.
    std::vector<double> callMs(total, 0);
    std::vector<Clock::time_point> finishedAt(total);
    std::atomic<size_t> next{0};
    std::atomic<size_t> failures{0};
    const auto start = Clock::now();
    auto worker = [&] {
        // All threads take sources from one counter in index order, so a run of consecutive
        // indices is a run of calls started in that order.
        for (size_t index; (index = next++) < total;) {
            Error error;
            const auto callStart = Clock::now();
            if (!ZuvIngestStore::shared().ingestIncomingFileAtPath(sources[index], "bench.dcm", nullptr, &error)) {
                ++failures;
                std::fprintf(stderr, "ingest failed: %ld %s\n", error.code, error.message.c_str());
            }
            finishedAt[index] = Clock::now();
            callMs[index] = milliseconds(finishedAt[index] - callStart);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) threads.emplace_back(worker);
    for (auto& thread : threads) thread.join();
    result.seconds = milliseconds(Clock::now() - start) / 1000.0;
    double sum = 0;
    for (double ms : callMs) sum += ms;
    // An empty source list gives a mean of 0 instead of a division by zero.
    result.meanCallMs = total ? sum / static_cast<double>(total) : 0;
    result.failures = failures;
    // Blocks in the order calls were taken (index order), timed by their last and first finish.
    auto blockStart = start;
    // A block of 0 skips the per-block figures; the prefill and measure runs pass 0. Each block's
    // time runs from the previous block's latest finish, or from the start, to its own latest
    // finish. For example, 2500 sources in blocks of 1000 make 0-999, 1000-1999 and 2000-2499, and
    // the last is averaged over 500 calls.
    for (size_t from = 0; block > 0 && from < total; from += static_cast<size_t>(block)) {
        const size_t to = std::min(total, from + static_cast<size_t>(block));
        double blockSum = 0;
        auto blockEnd = blockStart;
        for (size_t i = from; i < to; ++i) {
            blockSum += callMs[i];
            blockEnd = std::max(blockEnd, finishedAt[i]);
        }
        result.blockCallMs.push_back(blockSum / static_cast<double>(to - from));
        result.blockFilesPerSecond.push_back(static_cast<double>(to - from) /
                                             (milliseconds(blockEnd - blockStart) / 1000.0));
        blockStart = blockEnd;
    }
    return result;
}

void printSplit(size_t files) {
    const auto totals = IngestTiming::totals();
    const char* names[] = {"parse (DCMTK load + attributes)",      "folder + placement (rename)",
                           "fsync of the file (and a new folder)", "queue + group commit (own row committed)",
                           "tidy (earlier file, source, size)",    "orphan sweep of written folders (writer)"};
    // The labels pair with IngestTiming's phases by index; the static_assert stops the build if
    // the phase count changes.
    static_assert(std::size(names) == static_cast<size_t>(IngestTiming::Phase::Count));
    std::printf("    split of one ingest (mean over %zu):", files);
    for (size_t i = 0; i < totals.size(); ++i) {
        // Each phase total, in nanoseconds, is divided by 1e6 into milliseconds and then by the
        // file count into a mean per ingest.
        std::printf("%s%s %.3f ms", i ? ", " : " ", names[i], totals[i] / 1e6 / static_cast<double>(files));
    }
    std::printf("\n");
}

template <typename Call>
void measureQuery(const char* name, int repeats, Call call) {
    std::vector<double> samples;
    size_t items = 0;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        // Only the last call's record count is printed; the timings come from every call.
        items = call();
        samples.push_back(milliseconds(Clock::now() - start));
    }
    std::sort(samples.begin(), samples.end());
    // With the samples sorted, the median is at index size/2 and p95 at size*95/100, capped at the
    // last index. For 20 repeats these are indices 10 and 19.
    std::printf("    %-24s %7zu records   median %8.2f ms   p95 %8.2f ms\n", name, items, samples[samples.size() / 2],
                samples[std::min(samples.size() - 1, samples.size() * 95 / 100)]);
}

// Instances of the prefill: studies of prefillSeries series x prefillInstances instances.
int prefillSeries = 5;
// These are globals because writeSources takes a plain function pointer, which cannot capture;
// main copies them from the options before the prefill.
int prefillInstances = 10;
SyntheticInstanceWriter::Instance prefillInstance(long i) {
    // With the default 5 x 10 shape, index 123 falls in study 2 (123 / 50), series 2 (123 / 10 %
    // 5) and instance 3.
    const long perStudy = static_cast<long>(prefillSeries) * prefillInstances;
    return benchInstance(static_cast<int>(i / perStudy), static_cast<int>(i / prefillInstances % prefillSeries),
                         static_cast<int>(i % prefillInstances));
}

// Measured instances: new studies, apart from the prefill's (10 instances per series).
long measureRound = 0;
SyntheticInstanceWriter::Instance measuredInstance(long i) {
    // Studies start at 1000000 and each round moves 10000 further on, so each thread count ingests
    // studies not yet in the store. The shape here is fixed at 5 series of 10, whatever
    // --prefill-shape says. For example, round 1, index 123 gives study 1010002, series 2,
    // instance 3.
    return benchInstance(static_cast<int>(1000000 + measureRound * 10000 + i / 50), static_cast<int>(i / 10 % 5),
                         static_cast<int>(i % 10));
}

// One series growing: all instances share study and series.
SyntheticInstanceWriter::Instance seriesInstance(long i) {
    // Study 2000000 plus the round, so each thread count grows a fresh series from instance 0.
    return benchInstance(static_cast<int>(2000000 + measureRound), 0, static_cast<int>(i));
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    loadDicomDictionary();
    if (homeDirectory().empty()) {
        std::fprintf(stderr, "HOME must be set to a fresh folder\n");
        return 2;
    }
    const std::string root = storeDataRoot();
    const std::string uploads = root + "/incoming/bench-sources";
    size_t failures = 0;

    // Series mode returns on its own and runs neither a prefill nor the query timings.
    if (options.series > 0) {
        std::printf("one series growing to %ld instances, store under %s\n", options.series, root.c_str());
        for (int threads : options.threads) {
            // Raised before the sources are written, so this round's UIDs differ from every
            // earlier round's.
            ++measureRound;
            const auto sources =
                writeSources(uploads + "/series-" + std::to_string(threads), options.series, seriesInstance);
            // Cleared here so the split counts only this run's ingests and not the writing of
            // sources.
            IngestTiming::reset();
            const RunResult run = ingestAll(sources, threads, options.block);
            failures += run.failures;
            std::printf("  %d thread%s: %.0f files/s, mean cost %.3f ms per ingest call\n", threads,
                        threads == 1 ? "" : "s", sources.size() / run.seconds, run.meanCallMs);
            for (size_t b = 0; b < run.blockCallMs.size(); ++b) {
                // Ranges are 1-based: with a block of 1000, block 1 prints 1001-2000, and the last
                // block stops at the source count.
                std::printf("    instances %6zu-%6zu: %8.0f files/s  %7.3f ms per call\n", b * options.block + 1,
                            std::min(sources.size(), (b + 1) * options.block), run.blockFilesPerSecond[b],
                            run.blockCallMs[b]);
            }
            if (!run.blockCallMs.empty()) {
                // A ratio above 1 means a call costs more as the series grows.
                std::printf("    last block / first block cost: %.2fx\n",
                            run.blockCallMs.back() / run.blockCallMs.front());
            }
            printSplit(sources.size());
        }
        fs::remove_all(uploads);
        return failures == 0 ? 0 : 1;
    }

    // Set before any prefillInstance call, including the query below that rebuilds the first
    // prefill study's UID.
    prefillSeries = options.prefillSeries;
    prefillInstances = options.prefillInstances;
    if (options.prefill > 0) {
        const auto sources = writeSources(uploads + "/prefill", options.prefill, prefillInstance);
        const RunResult run = ingestAll(sources, options.prefillThreads, 0);
        failures += run.failures;
        std::printf("store filled with %ld instances (%d threads, %.0f files/s)\n", options.prefill,
                    options.prefillThreads, sources.size() / run.seconds);
        // The prefill's sources are removed once ingested, so only the store keeps that data.
        fs::remove_all(uploads + "/prefill");
    }
    // With --measure 0 the run only fills the store, skipping the measured rounds and the query
    // timings.
    if (options.measure <= 0) {
        fs::remove_all(uploads);
        return failures == 0 ? 0 : 1;
    }
    for (int threads : options.threads) {
        ++measureRound;
        const auto sources =
            writeSources(uploads + "/measure-" + std::to_string(threads), options.measure, measuredInstance);
        // The prefill and the sources just written are still being written back: a measured fsync would wait
        // for that too. Start each measurement from a settled disk.
        ::sync();
        IngestTiming::reset();
        const RunResult run = ingestAll(sources, threads, 0);
        failures += run.failures;
        std::printf("  %ld stored, %d thread%s: %.0f files/s, mean cost %.3f ms per ingest call\n", options.prefill,
                    threads, threads == 1 ? "" : "s", sources.size() / run.seconds, run.meanCallMs);
        printSplit(sources.size());
    }

    ZuvIngestStore& store = ZuvIngestStore::shared();
    std::printf("  query latency on the full store (%d calls each):\n", options.queryRepeats);
    measureQuery("fetchStudies", options.queryRepeats, [&] {
        auto studies = store.fetchStudies(nullptr);
        return studies ? studies->size() : 0;
    });
    // The UID is recomputed from the same numbering as the prefill, not looked up, so it names a
    // stored study only when a prefill ran.
    const std::string studyUID = prefillInstance(0).studyUID;
    measureQuery("fetchSeriesForStudyUID", options.queryRepeats, [&] {
        auto series = store.fetchSeriesForStudyUID(studyUID, nullptr);
        return series ? series->size() : 0;
    });
    measureQuery("filePathForSOPUID", options.queryRepeats,
                 [&] { return store.filePathForSOPUID(measuredInstance(0).sopUID, nullptr) ? size_t{1} : size_t{0}; });
    fs::remove_all(uploads);
    return failures == 0 ? 0 : 1;
}
