// libFuzzer target: the gzip request-body decoder, fed whole and in pieces, with its decoded-size bounds.
#include <cstdio>
#include <cstdlib>

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (fuzzchecks::silenceServerLog(), true);
    (void)once;
    const std::string problem = fuzzchecks::checkGZip(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
