// Writes studies x series x instances synthetic DICOM files laid out as a CD often is:
// OUT/ST<study>/SE<series>/IM<instance>, names without an extension.
//
//   write_instances OUT STUDIES SERIES INSTANCES [PIXELS]
//
// PIXELS is the image's side (16-bit MONOCHROME2), 128 by default (about 33 KB per file).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "SyntheticInstanceWriter.h"

namespace {

std::string numbered(const char* prefix, int n) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05d", prefix, n);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s OUT STUDIES SERIES INSTANCES [PIXELS]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    const int studies = std::atoi(argv[2]);
    const int series = std::atoi(argv[3]);
    const int instances = std::atoi(argv[4]);
    const int pixels = argc > 5 ? std::atoi(argv[5]) : 128;
    if (studies < 1 || series < 1 || instances < 1 || pixels < 1 || pixels > 4096) {
        std::fprintf(stderr, "counts must be positive and PIXELS at most 4096\n");
        return 2;
    }
    for (int s = 0; s < studies; ++s) {
        for (int r = 0; r < series; ++r) {
            const std::filesystem::path folder = out / numbered("ST", s + 1) / numbered("SE", r + 1);
            std::filesystem::create_directories(folder);
            for (int i = 0; i < instances; ++i) {
                SyntheticInstanceWriter::Instance instance = SyntheticInstanceWriter::numbered(s, r, i);
                instance.rows = static_cast<unsigned>(pixels);
                instance.columns = static_cast<unsigned>(pixels);
                std::string error;
                const std::string path = (folder / numbered("IM", i + 1)).string();
                if (!SyntheticInstanceWriter::write(path, instance, &error)) {
                    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), error.c_str());
                    return 1;
                }
            }
        }
    }
    return 0;
}
