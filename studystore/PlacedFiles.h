#pragma once

#include <string>

// Files placed in the store by ingests whose rows are not committed yet, by path: the sweeps of the
// store leave them alone. A path may be marked more than once (two ingests of one instance); it stays
// marked until each mark is taken back. Internal to studystore/.

void markPlacedInFlight(const std::string& path);
void unmarkPlacedInFlight(const std::string& path);
bool isPlacedInFlight(const std::string& path);
