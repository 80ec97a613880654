#include "relay/read_poller.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

using namespace corvane::relay;

namespace {

// One end of a socket pair, read as the relay reads a sender: `per_turn` bytes at most, then again().
struct Reader final : ReadPoller::Reader {
    Reader(ReadPoller& p, std::size_t turn = 4096) : poller(p), per_turn(turn) {
        int fds[2];
        // EXPECT rather than ASSERT, since ASSERT returns from the function and a constructor does
        // not allow that.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        fd = fds[0];
        peer = fds[1];
    }
    ~Reader() {
        ::close(fd);
        if (peer >= 0) ::close(peer);
    }
    void send(const std::string& s) const {
        ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void hang_up() {
        ::close(peer);
        // Marks the end as closed so that the destructor does not close the same number twice.
        peer = -1;
    }

    void readable() override {
        ++told;
        // Runs before the read, and the reader goes on using its own members afterwards, so the
        // callback may destroy another reader but not this one.
        if (on_told) on_told();
        char buf[4096];
        for (;;) {
            const auto n = ::recv(fd, buf, per_turn, 0);
            if (n == 0) ended = true;
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
            // A full turn may have left bytes behind. With per_turn 1 and "12345", five calls read
            // one byte each and ask for another turn.
            if (static_cast<std::size_t>(n) == per_turn) {
                poller.again(fd, *this);
                return;
            }
        }
    }

    void writable() override { ++room; }

    // Writes until the socket takes no more.
    void fill() const {
        const std::string chunk(4096, 'w');
        while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {}
    }
    void drain() const {
        char buf[4096];
        while (::recv(peer, buf, sizeof buf, MSG_DONTWAIT) > 0) {}
    }

    ReadPoller& poller;
    const std::size_t per_turn;
    int fd = -1, peer = -1;
    int told = 0;
    int room = 0;  // told it may write again
    std::string got;
    bool ended = false;
    std::function<void()> on_told;
};

class ReadPollerTest : public ::testing::Test {
protected:
    void run_until(const std::function<bool()>& done) {
        while (!done()) ctx.run_one();
    }

    // Declared before the poller, which is built on it and so is destroyed first.
    boost::asio::io_context ctx;
    ReadPoller poller{ctx};
};

TEST_F(ReadPollerTest, AReaderIsToldOfWhatWasThereWhatComesAndItsEndAndNothingElse) {
    Reader r(poller);
    r.send("ab");
    ASSERT_TRUE(poller.add(r.fd, r));
    run_until([&] { return r.told == 1; });
    EXPECT_EQ(r.got, "ab");
    // Runs whatever is ready without blocking, so a needless second call would show up in told.
    ctx.poll();
    EXPECT_EQ(r.told, 1);  // read to the end: nothing new, no word

    r.send("c");
    run_until([&] { return r.told == 2; });
    EXPECT_EQ(r.got, "abc");
    r.hang_up();
    run_until([&] { return r.ended; });

    poller.remove(r.fd, r);
    EXPECT_EQ(poller.watched(), 0u);
    EXPECT_FALSE(poller.add(-1, r));
}

TEST_F(ReadPollerTest, AReaderThatStopsEarlyIsToldAgainWhileBytesAreLeft) {
    Reader slow(poller, 1), other(poller);
    ASSERT_TRUE(poller.add(slow.fd, slow));
    ASSERT_TRUE(poller.add(other.fd, other));
    slow.send("12345");
    other.send("x");
    run_until([&] { return slow.got == "12345"; });
    EXPECT_GE(slow.told, 5);  // a byte a turn, with nothing new coming in
    EXPECT_EQ(other.got, "x");
    poller.remove(slow.fd, slow);
    poller.remove(other.fd, other);
}

TEST_F(ReadPollerTest, AReaderThatAsksForRoomIsToldWhenItsSocketTakesBytesAgainAndOnlyThen) {
    Reader r(poller);
    ASSERT_TRUE(poller.add(r.fd, r));
    r.fill();
    r.drain();  // room again, but nobody asked: no word
    r.fill();
    ctx.poll();
    EXPECT_EQ(r.room, 0);

    poller.again(r.fd, r, true);
    ctx.poll();
    EXPECT_EQ(r.room, 0);  // still full
    r.drain();
    run_until([&] { return r.room == 1; });
    EXPECT_EQ(r.told, 0);  // nothing to read came

    // Bytes to read meanwhile reach it as well, and asking no more ends the word on room.
    r.send("x");
    run_until([&] { return r.got == "x"; });
    poller.again(r.fd, r);
    const int room = r.room;
    r.fill();
    r.drain();
    r.send("y");
    run_until([&] { return r.got == "xy"; });
    EXPECT_EQ(r.room, room);
    poller.remove(r.fd, r);
}

TEST_F(ReadPollerTest, AReaderRemovedByAnotherInTheSameBatchIsNotToldAfterwards) {
    // Whichever is told first removes and destroys the other; the other's event in hand must not reach it.
    auto a = std::make_unique<Reader>(poller);
    auto b = std::make_unique<Reader>(poller);
    int told = 0;
    auto drop = [&](std::unique_ptr<Reader>& other) {
        // Counted before the null check, so a call to the second reader would be noticed even with
        // the first one gone.
        ++told;
        if (!other) return;
        poller.remove(other->fd, *other);
        other.reset();
    };
    a->on_told = [&] { drop(b); };
    b->on_told = [&] { drop(a); };
    ASSERT_TRUE(poller.add(a->fd, *a));
    ASSERT_TRUE(poller.add(b->fd, *b));
    // Both sockets have bytes before the context runs, so both events can arrive in one batch.
    a->send("1");
    b->send("2");
    run_until([&] { return told > 0; });
    ctx.poll();
    EXPECT_EQ(told, 1);
    EXPECT_EQ(poller.watched(), 1u);
    auto& left = a ? a : b;
    poller.remove(left->fd, *left);
}

}  // namespace
