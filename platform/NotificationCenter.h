#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One posted notification: its name and user info (a JSON object, or null when none).
struct Notification {
    std::string name;
    nlohmann::json userInfo;
};

// In-process notifications. Observers are called synchronously on the posting thread.
// Removing an observer waits for a callback of that observer running on another thread,
// so no callback runs after removeObserver returns.
class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    // The process-wide center.
    static NotificationCenter& defaultCenter();

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Observes notifications with this name (an empty name observes all); returns a token for removal.
    Token addObserver(std::string name, Callback callback);

    // Stops an observer. Safe to call from inside its own callback.
    void removeObserver(Token token);

    // Calls every matching observer in the order they were added.
    void post(const std::string& name, nlohmann::json userInfo = nullptr);

private:
    struct Observer {
        Token token = 0;
        std::string name;
        Callback callback;
        std::recursive_mutex callMutex;  // held while the callback runs
        bool active = true;
    };

    std::mutex mutex_;
    std::vector<std::shared_ptr<Observer>> observers_;
    Token nextToken_ = 1;
};
