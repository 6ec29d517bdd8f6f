#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>

class HttpServerConnection;

// The deadlines of the connections of one event loop, served by one timer. A connection arms and
// disarms its deadline without touching a timer of its own; the loop's timer is moved only when a
// deadline comes before the one it waits for, and a deadline taken away is left for the timer to find
// gone. When the timer fires, each connection whose deadline has passed is told (on the loop, through
// HttpServerConnection::deadlinePassed) and the timer waits for the earliest deadline left.
//
// One instance per event loop, made on first use (an Asio service of the loop's context).
class HttpServerConnectionDeadlines : public asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;

    // One connection's place in the set: linked while its deadline is armed.
    struct Entry {
        HttpServerConnection* connection = nullptr;
        Clock::time_point deadline;
        Entry* previous = nullptr;
        Entry* next = nullptr;
        bool linked = false;
    };

    static asio::execution_context::id id;

    explicit HttpServerConnectionDeadlines(asio::execution_context& context);
    ~HttpServerConnectionDeadlines() override;

    // The deadlines of the loop that runs executor.
    static HttpServerConnectionDeadlines& of(const asio::any_io_executor& executor);

    // Sets entry's deadline, replacing one already armed. On the loop that runs executor.
    void arm(Entry& entry, Clock::time_point deadline, const asio::any_io_executor& executor);

    // Takes entry's deadline away, if it has one. Any thread.
    void disarm(Entry& entry);

private:
    void shutdown() override;
    // Makes the timer fire at until (on the loop).
    void waitUntil(Clock::time_point until);
    // Tells the connections whose deadlines have passed and waits for the next deadline.
    void fire();
    void unlink(Entry& entry);

    // The list of armed entries; the timer and waitingUntil_ are touched on the loop only.
    std::mutex mutex_;
    Entry* first_ = nullptr;
    std::optional<asio::steady_timer> timer_;
    Clock::time_point waitingUntil_ = Clock::time_point::max();  // max: the timer waits for nothing
    bool shutDown_ = false;  // the loop's context is going away: the timer is gone and stays so
};
