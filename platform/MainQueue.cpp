/*
 * Holds the process's main queue in an atomic pointer so any thread can read it; main() aborts
 * with a message when none is set.
 */
#include "platform/MainQueue.h"

#include <atomic>
#include <cstdlib>
#include <cstdio>

namespace {
std::atomic<MainQueue*> gMainQueue{nullptr};
}

MainQueue& MainQueue::main() {
    MainQueue* queue = gMainQueue.load();
    if (!queue) {
        std::fprintf(stderr, "MainQueue::main() used before a main queue was set\n");
        std::abort();
    }
    return *queue;
}

void MainQueue::setMain(MainQueue* queue) { gMainQueue.store(queue); }

bool MainQueue::hasMain() { return gMainQueue.load() != nullptr; }
