#pragma once

// A worker's plain senders, watched for bytes to read in an edge-triggered epoll set of the worker's own, and
// for room to write while a control frame to one could not go at once.
//
// Read through the worker's reactor, every packet of a sender cost two reads: the reactor tries a read before it
// waits, and learns that a socket is empty only when that read fails. Here a read shorter than the buffer says
// the socket is empty, and the set says when it is not any more: one read a packet, and one wait on the set for
// every sender that had bytes meanwhile. A socket watched here is out of the reactor (its owner released it from
// Asio), or every packet would also wake the reactor for a socket nobody reads through it. Linux only, like the
// relay.

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace corvane::relay {

class ReadPoller {
public:
    // Told on the worker's thread when its socket has something new to read: bytes, its end, or an error. It reads
    // until a read comes back short or fails, or it is told again only after yet more comes in; a reader that
    // stops sooner, to let the worker's other work go on, asks for another turn with again().
    class Reader {
    public:
        virtual void readable() = 0;
        // Told when the socket takes bytes again, while the reader asks for it (again() with `write`).
        virtual void writable() {}

    protected:
        ~Reader() = default;
    };

    // Throws std::system_error when no epoll set can be made.
    explicit ReadPoller(boost::asio::io_context& ctx);

    // Watches `fd` for `reader` (told at once if it already has bytes). False when the set refuses the socket:
    // the caller reads it the usual way then. Both calls on the worker's thread.
    bool add(int fd, Reader& reader);
    // Before the socket closes, or a later socket with the same number could be taken for it.
    void remove(int fd, Reader& reader);
    // Looks at the socket afresh: the reader is told again in a later batch if it still has bytes, and, while
    // `write`, when it has room to write. A reader with bytes of its own to write asks with `write` until they are
    // out.
    void again(int fd, Reader& reader, bool write = false);

    std::size_t watched() const { return watched_; }

    // Where a reader reads during readable(). Readers are told one at a time, so the worker's readers share one
    // buffer, which stays in the cache, rather than each holding one; nothing in it lasts past readable().
    std::span<char> buffer() { return {buffer_.get(), kBuffer}; }
    static constexpr std::size_t kBuffer = 64 * 1024;

private:
    void wait();
    void ready();
    bool removed(const Reader* reader) const;

    boost::asio::posix::stream_descriptor set_;  // the epoll set, in the worker's reactor
    std::size_t watched_ = 0;
    bool waiting_ = false;
    bool telling_ = false;          // in ready(): readers told
    std::vector<Reader*> removed_;  // meanwhile, whose events in hand are not told
    const std::unique_ptr<char[]> buffer_;
};

}  // namespace corvane::relay
