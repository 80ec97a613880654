#include "relay/read_poller.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvane::relay {

namespace {

// Senders told in one go before the worker looks at the rest of its work again.
constexpr int kBatch = 256;

int make_set() {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    return fd;
}

// What the set watches a socket for: new bytes or its end, and room to write when asked, each told once
// (edge-triggered).
int watch(int set, int op, int fd, ReadPoller::Reader& reader, bool write = false) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (write ? EPOLLOUT : 0u);
    ev.data.ptr = &reader;
    return ::epoll_ctl(set, op, fd, &ev);
}

}  // namespace

ReadPoller::ReadPoller(boost::asio::io_context& ctx) : set_(ctx, make_set()), buffer_(new char[kBuffer]) {}

bool ReadPoller::add(int fd, Reader& reader) {
    if (watch(set_.native_handle(), EPOLL_CTL_ADD, fd, reader) != 0) return false;
    ++watched_;
    wait();
    return true;
}

void ReadPoller::again(int fd, Reader& reader, bool write) {
    // Changing the watch makes the set look at the socket afresh: bytes still there make a new event.
    watch(set_.native_handle(), EPOLL_CTL_MOD, fd, reader, write);
}

void ReadPoller::remove(int fd, Reader& reader) {
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_DEL, fd, nullptr) != 0) return;
    --watched_;
    if (telling_) removed_.push_back(&reader);
}

void ReadPoller::wait() {
    if (waiting_) return;
    waiting_ = true;
    // One wait stays out while anything is watched; the reactor re-arms the set's descriptor for it, so events
    // that came while the last batch was told are not missed.
    set_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
        if (ec) return;  // the set is going, and maybe gone: nothing of it is touched
        waiting_ = false;
        ready();
        if (watched_ > 0) wait();
    });
}

// A reader removed by one told before it in this batch may be gone: its event must not reach it.
bool ReadPoller::removed(const Reader* reader) const {
    return !removed_.empty() && std::find(removed_.begin(), removed_.end(), reader) != removed_.end();
}

void ReadPoller::ready() {
    epoll_event events[kBatch];
    const int n = ::epoll_wait(set_.native_handle(), events, kBatch, 0);
    telling_ = true;
    for (int i = 0; i < n; ++i) {
        auto* reader = static_cast<Reader*>(events[i].data.ptr);
        // With thousands of readers, each is out of the cache by its turn: fetching the next one's first line
        // meanwhile saves waiting for it (the reader fetches the rest of what it needs itself).
        if (i + 1 < n) __builtin_prefetch(events[i + 1].data.ptr);
        if (removed(reader)) continue;
        // Room to write first: a reader told of its end hangs up, and what it still had to say would be lost.
        if (events[i].events & EPOLLOUT) reader->writable();
        if ((events[i].events & ~EPOLLOUT) && !removed(reader)) reader->readable();
    }
    telling_ = false;
    removed_.clear();
}

}  // namespace corvane::relay
