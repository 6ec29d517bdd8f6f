#include "studystore/ZuvIngestStore.h"

ZuvIngestStore& ZuvIngestStore::shared() {
    // Created on first use (thread-safe); it holds no state, so its end at exit costs nothing.
    static ZuvIngestStore instance;
    return instance;
}
