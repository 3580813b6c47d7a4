// Connections whose reply is written, kept open a little on one thread of
// their own until the peer closes. Closing a socket that still has unread
// input answers the peer with a reset, and a reset can destroy a reply the
// peer has not read yet; so the write side is shut down (the reply ends with
// a FIN) and whatever the peer still sends (trailing or pipelined bytes, the
// rest of a refused body) is read and dropped until it closes or the budget
// runs out. Worker threads hand a connection over and go straight back to
// accepting; a peer that never closes costs one descriptor for the budget,
// and at most `capacity` of them are kept (beyond that one is closed at once).
//
// A worker may also hand over the last bytes of a reply that the peer has not
// taken yet (at most RelayConnection::kFinalWriteBytes each), on a place it
// reserved before giving its connection slot back: this thread writes them as
// the peer reads, until the reply's own deadline, and resets the connection
// if they are still not taken by then. At most `capacity` such tails are
// kept, counted apart from the connections that only wait for a close, and
// no worker waits on a reader that has no slot.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace krelo::service {

// Makes closing `fd` drop what is still queued for the peer with a reset:
// a plain close would leave an unread reply in the kernel for as long as
// the peer keeps its window shut.
void reset_on_close(int fd);

class RelayLinger {
public:
    RelayLinger(std::chrono::milliseconds budget, std::size_t capacity);
    ~RelayLinger();
    RelayLinger(const RelayLinger&) = delete;
    RelayLinger& operator=(const RelayLinger&) = delete;

    // Shuts down the write side of `fd` and takes it over; it is closed when
    // the peer closes, fails or the budget has passed.
    void adopt(int fd);

    // Takes one of the `capacity` places for reply tails, for a later
    // adopt_reserved; false when none is free (or the thread does not run).
    bool reserve();
    // Gives a reserved place back unused.
    void cancel_reservation();
    // Takes `fd` over on a reserved place: writes `pending` as the peer
    // takes it, until `deadline`, then goes on as adopt does (closing at
    // once when `peer_closed` says the peer has ended its side already).
    void adopt_reserved(int fd, std::string pending, std::chrono::steady_clock::time_point deadline, bool peer_closed);

    // Closes every connection still kept and ends the thread.
    void stop();

    // Connections kept now (for tests).
    std::size_t kept() const;

    struct State;

private:
    // adopt, on a reserved place when `reserved`.
    void wait_for_close(int fd, bool reserved);

    std::shared_ptr<State> state_;
};

}  // namespace krelo::service
