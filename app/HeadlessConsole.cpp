/*
 * Wraps a LogFeed whose sink writes each line and a line feed to standard output, flushed at once,
 * unless another writer is given.
 */
#include "app/HeadlessConsole.h"

#include <cstdio>

namespace {

void writeToStandardOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

HeadlessConsole::HeadlessConsole(LineWriter writer)
    : feed_(writer ? std::move(writer) : LineWriter(writeToStandardOutput)) {}
