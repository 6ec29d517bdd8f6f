#pragma once

#include <string>

// Room kept free beside the index (db/zuvarin.reserve), so that a deletion, which frees space, can
// still commit on a full disk. Internal to studystore/.

// Makes the reserve of dataRoot when it is missing (at start); a reserve that cannot be made whole is
// not left behind.
void makeIndexReserve(const std::string& dataRoot);

// Removes the room kept free beside the index (made at start), so a deletion can commit on a full
// disk. True when there was a reserve to release.
bool releaseIndexReserve();
