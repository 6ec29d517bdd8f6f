#include "httpserver/HttpServerConnectionRegistry.h"

#include <cerrno>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/UniqueFd.h"

namespace {

// A connected pair of stream sockets: the registry's entry names the first, the test reads the second.
struct SocketPair {
    SocketPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        local = UniqueFd(fds[0]);
        peer = UniqueFd(fds[1]);
    }
    // True when the peer sees the end of the stream (the local side was shut down).
    bool peerSeesEnd() const {
        char byte = 0;
        return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    UniqueFd local;
    UniqueFd peer;
};

TEST(HttpServerConnectionRegistryTest, ShutsDownTheSocketsOfLinkedEntriesOnly) {
    // Unlinking the oldest, a middle and the newest entry each keeps the rest of the list intact.
    for (size_t removed = 0; removed < 4; ++removed) {
        SocketPair sockets[4];
        HttpServerConnectionRegistry::Entry entries[4];
        HttpServerConnectionRegistry registry;
        for (size_t i = 0; i < 4; ++i) {
            entries[i].fd = sockets[i].local.get();
            registry.add(entries[i]);
        }
        registry.remove(entries[removed]);
        registry.shutDownAll();
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sockets[i].peerSeesEnd(), i != removed) << removed << " " << i;
        for (size_t i = 0; i < 4; ++i) {
            if (i != removed) registry.remove(entries[i]);
        }
    }
    HttpServerConnectionRegistry empty;
    empty.shutDownAll();
    EXPECT_FALSE(empty.anyAwaitingHead());
    EXPECT_EQ(empty.takeOldestAwaitingHead(), nullptr);
}

TEST(HttpServerConnectionRegistryTest, ConnectionsThatAreGoneAreNotTakenButLeaveTheWaitingOnes) {
    HttpServerConnectionRegistry registry;
    HttpServerConnectionRegistry::Entry headSent, waiting1, waiting2;
    headSent.awaitingHead = false;
    registry.add(headSent);
    EXPECT_FALSE(registry.anyAwaitingHead());
    registry.add(waiting1);
    registry.add(waiting2);
    EXPECT_TRUE(registry.anyAwaitingHead());
    // Neither entry has a connection any more: nothing is taken, and both stop counting as waiting.
    EXPECT_EQ(registry.takeOldestAwaitingHead(), nullptr);
    EXPECT_FALSE(waiting1.awaitingHead);
    EXPECT_FALSE(waiting2.awaitingHead);
    EXPECT_FALSE(registry.anyAwaitingHead());
    for (HttpServerConnectionRegistry::Entry* entry : {&headSent, &waiting1, &waiting2}) registry.remove(*entry);
}

}  // namespace
