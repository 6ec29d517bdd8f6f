#pragma once

#include <chrono>
#include <functional>
#include <string>

// Runs the Qt event loop of the test's QApplication until predicate() holds or timeout passes;
// returns predicate()'s last value.
bool processEventsUntil(const std::function<bool()>& predicate,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Runs the Qt event loop for a while.
void processEventsFor(std::chrono::milliseconds duration);

// The folder that holds the test binary and the zuvarin executable (<build>/bin).
std::string binaryFolder();

// A folder in the build tree for files that tests leave behind for people to look at.
std::string artifactsFolder();

// Copies source to destination with a new SOP Instance UID (DCMTK's dcmodify), so the copy is
// stored as an instance of its own.
void copyWithNewInstanceUID(const std::string& source, const std::string& destination);
