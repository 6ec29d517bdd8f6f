// Writes studies x series x instances synthetic DICOM files: the one generator of the benchmarks'
// DICOM data (the in-process benchmarks call the same SyntheticInstanceWriter).
//
//   write_instances [--flat] [--first-study N] [--list] OUT STUDIES SERIES INSTANCES [PIXELS]
//
// By default the files are laid out as a CD often is: OUT/ST<study>/SE<series>/IM<instance>, names
// without an extension. --flat writes OUT/0000.dcm, OUT/0001.dcm... instead, numbered in the order
// written. --first-study N numbers the studies from N (0 by default), so that runs into one store
// make distinct UIDs. --list prints one line per file: its path, Study, Series and SOP Instance UID.
// PIXELS is the image's side (16-bit MONOCHROME2), 128 by default (about 33 KB per file).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "SyntheticInstanceWriter.h"

namespace {

std::string numbered(const char* prefix, int n, int width) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%0*d", prefix, width, n);
    return text;
}

struct Options {
    bool flat = false;
    bool list = false;
    int firstStudy = 0;
    std::filesystem::path out;
    int studies = 0;
    int series = 0;
    int instances = 0;
    int pixels = 128;
};

bool parse(int argc, char** argv, Options& options) {
    int at = 1;
    for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
        if (std::strcmp(argv[at], "--flat") == 0) {
            options.flat = true;
        } else if (std::strcmp(argv[at], "--list") == 0) {
            options.list = true;
        } else if (std::strcmp(argv[at], "--first-study") == 0 && at + 1 < argc) {
            options.firstStudy = std::atoi(argv[++at]);
        } else {
            return false;
        }
    }
    if (argc - at < 4) return false;
    options.out = argv[at];
    options.studies = std::atoi(argv[at + 1]);
    options.series = std::atoi(argv[at + 2]);
    options.instances = std::atoi(argv[at + 3]);
    if (argc - at > 4) options.pixels = std::atoi(argv[at + 4]);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--flat] [--first-study N] [--list] OUT STUDIES SERIES INSTANCES [PIXELS]\n",
                     argv[0]);
        return 2;
    }
    // 16384 x 16384 16-bit pixels are 512 MiB, held twice while written: enough for the largest image.
    if (options.studies < 1 || options.series < 1 || options.instances < 1 || options.pixels < 1 ||
        options.pixels > 16384 || options.firstStudy < 0) {
        std::fprintf(stderr, "counts must be positive and PIXELS at most 16384\n");
        return 2;
    }
    int written = 0;
    for (int s = options.firstStudy; s < options.firstStudy + options.studies; ++s) {
        for (int r = 0; r < options.series; ++r) {
            const std::filesystem::path folder =
                options.flat ? options.out : options.out / numbered("ST", s + 1, 5) / numbered("SE", r + 1, 5);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < options.instances; ++i) {
                SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(s, r, i);
                instance.rows = static_cast<unsigned>(options.pixels);
                instance.columns = static_cast<unsigned>(options.pixels);
                std::string error;
                const std::string path =
                    (folder / (options.flat ? numbered("", written, 4) + ".dcm" : numbered("IM", i + 1, 5))).string();
                if (!SyntheticInstanceWriter::write(path, instance, &error)) {
                    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
                    return 1;
                }
                ++written;
                if (options.list) {
                    std::printf("%s %s %s %s\n", path.c_str(), instance.studyUID.c_str(), instance.seriesUID.c_str(),
                                instance.sopUID.c_str());
                }
            }
        }
    }
    return 0;
}
