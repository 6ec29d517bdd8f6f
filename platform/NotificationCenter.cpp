/*
 * Observers live as shared_ptrs in a list guarded by mutex_. post calls the matching ones from a
 * snapshot taken under that lock. Each observer's recursive callMutex and active flag let
 * removeObserver wait out a callback running on another thread and stop any later call.
 */
#include "platform/NotificationCenter.h"

#include <algorithm>

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Callback callback) {
    auto observer = std::make_shared<Observer>();
    observer->name = std::move(name);
    observer->callback = std::move(callback);
    std::lock_guard lock(mutex_);
    observer->token = nextToken_++;
    observers_.push_back(observer);
    return observer->token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(observers_.begin(), observers_.end(), [token](const auto& o) { return o->token == token; });
        if (it == observers_.end()) return;
        removed = *it;
        observers_.erase(it);
    }
    // Waits for a callback in progress on another thread; re-entrant for the observer's own thread.
    std::lock_guard callLock(removed->callMutex);
    removed->active = false;
}

void NotificationCenter::post(const std::string& name, nlohmann::json userInfo) {
    std::vector<std::shared_ptr<Observer>> snapshot;
    {
        std::lock_guard lock(mutex_);
        // Copying the list lets callbacks add or remove observers while mutex_ is not held. An
        // observer added meanwhile misses this post; one removed meanwhile stays alive through the
        // snapshot and is skipped through active.
        snapshot = observers_;
    }
    const Notification notification{name, std::move(userInfo)};
    for (const auto& observer : snapshot) {
        if (!observer->name.empty() && observer->name != name) continue;
        std::lock_guard callLock(observer->callMutex);
        if (observer->active) observer->callback(notification);
    }
}
