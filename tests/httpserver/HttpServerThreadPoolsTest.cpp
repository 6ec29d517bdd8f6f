#include "httpserver/HttpServerThreadPools.h"

#include <chrono>
#include <future>
#include <memory>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace {

// An object with I/O objects on two loops, as a listener has (it accepts on every loop).
struct OnTwoLoops {
    OnTwoLoops(asio::io_context& first, asio::io_context& second) : onFirst(first), onSecond(second) {}
    asio::steady_timer onFirst;
    asio::steady_timer onSecond;
};

// The pools go away while a handler pending on the second loop holds the last reference to an object
// with a timer on the first: dropping that handler destroys the timer, which needs the first loop's
// services. The loops are destroyed first to last, so this reads freed memory unless every loop drops
// its pending handlers before any loop is destroyed (AddressSanitizer reports it).
TEST(HttpServerThreadPoolsTest, AHandlerPendingAtShutdownMayOwnIOObjectsOfAnotherLoop) {
    auto pools = std::make_unique<HttpServerThreadPools>(2, 1, 1);
    ASSERT_EQ(pools->loopCount(), 2u);
    auto object = std::make_shared<OnTwoLoops>(pools->loop(0), pools->loop(1));
    std::promise<void> waiting;
    asio::post(pools->loop(1), [object, &waiting] {
        object->onSecond.expires_after(std::chrono::hours(1));
        object->onSecond.async_wait([object](const std::error_code&) {});
        waiting.set_value();
    });
    waiting.get_future().wait();
    object.reset();
    pools.reset();
}

}  // namespace
