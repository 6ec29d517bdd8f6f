/*
 * Keeps one execution context's armed connection deadlines in a linked list under a mutex, served
 * by one steady timer created on the first arm. arm links or updates an entry and moves the timer
 * only for an earlier deadline, while disarm only unlinks. fire unlinks every due entry, re-waits
 * for the earliest one left, and then tells each live connection. After shutdown, nothing rearms.
 */
#include "httpserver/HttpServerConnectionDeadlines.h"

#include <memory>
#include <vector>

#include <asio/query.hpp>

#include "httpserver/HttpServerConnection.h"

asio::execution_context::id HttpServerConnectionDeadlines::id;

HttpServerConnectionDeadlines::HttpServerConnectionDeadlines(asio::execution_context& context)
    : asio::execution_context::service(context) {}

HttpServerConnectionDeadlines::~HttpServerConnectionDeadlines() = default;

HttpServerConnectionDeadlines& HttpServerConnectionDeadlines::of(const asio::any_io_executor& executor) {
    // use_service creates the service on the first call for a context, and later calls return that
    // same instance.
    return asio::use_service<HttpServerConnectionDeadlines>(asio::query(executor, asio::execution::context));
}

void HttpServerConnectionDeadlines::arm(Entry& entry, Clock::time_point deadline,
                                        const asio::any_io_executor& executor) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry.deadline = deadline;
        // Re-arming a linked entry only changes its deadline, so an entry is never in the list
        // twice.
        if (!entry.linked) {
            entry.previous = nullptr;
            entry.next = first_;
            if (first_) first_->previous = &entry;
            first_ = &entry;
            entry.linked = true;
        }
    }
    // Example: if the timer waits until 10s, a deadline of 12s leaves it alone, while 8s moves it
    // to 8s.
    if (deadline >= waitingUntil_) return;  // the timer fires first and then finds this deadline
    if (shutDown_) return;                  // the loop is going away: nothing fires any more
    if (!timer_) timer_.emplace(executor);
    waitUntil(deadline);
}

void HttpServerConnectionDeadlines::disarm(Entry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entry.linked) unlink(entry);
}

void HttpServerConnectionDeadlines::shutdown() {
    // The loop is going away: its pending wait is dropped with it, and the timer goes while the
    // services it uses still exist.
    shutDown_ = true;
    timer_.reset();
    waitingUntil_ = Clock::time_point::max();
}

void HttpServerConnectionDeadlines::waitUntil(Clock::time_point until) {
    waitingUntil_ = until;
    timer_->expires_at(until);  // a wait already pending ends as cancelled
    timer_->async_wait([this](const std::error_code& error) {
        // A wait cancelled by expires_at or by shutdown must not fire.
        if (error != asio::error::operation_aborted) fire();
    });
}

void HttpServerConnectionDeadlines::fire() {
    std::vector<std::shared_ptr<HttpServerConnection>> passed;
    Clock::time_point next = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (Entry* entry = first_; entry;) {
            // This is saved first because unlink clears entry->next.
            Entry* following = entry->next;
            if (entry->deadline <= now) {
                unlink(*entry);
                // A connection whose last reference is gone is ending: nothing is left to cancel.
                if (std::shared_ptr<HttpServerConnection> connection = entry->connection->weak_from_this().lock()) {
                    passed.push_back(std::move(connection));
                }
            } else if (entry->deadline < next) {
                next = entry->deadline;
            }
            entry = following;
        }
    }
    waitingUntil_ = Clock::time_point::max();
    if (next != Clock::time_point::max() && !shutDown_) waitUntil(next);
    // These are called after the lock is released, so deadlinePassed can arm or disarm again
    // without deadlocking on mutex_.
    for (const std::shared_ptr<HttpServerConnection>& connection : passed) connection->deadlinePassed();
}

void HttpServerConnectionDeadlines::unlink(Entry& entry) {
    if (entry.previous) {
        entry.previous->next = entry.next;
    } else {
        first_ = entry.next;
    }
    if (entry.next) entry.next->previous = entry.previous;
    entry.previous = nullptr;
    entry.next = nullptr;
    entry.linked = false;
}
