// libFuzzer target: the request head parser, the target split, body framing and request facts.
#include <cstdio>
#include <cstdlib>

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = (fuzzchecks::silenceServerLog(), true);
    (void)once;
    const std::string problem = fuzzchecks::checkRequestHead(data, size);
    if (!problem.empty()) {
        std::fprintf(stderr, "invariant broken: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
