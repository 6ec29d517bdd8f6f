#pragma once

#include <chrono>
#include <functional>

// Runs the Qt event loop of the test's QApplication until predicate() holds or timeout passes;
// returns predicate()'s last value.
bool processEventsUntil(const std::function<bool()>& predicate,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the Qt event loop for a while.
void processEventsFor(std::chrono::milliseconds duration);
