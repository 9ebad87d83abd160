// The module's one output stream to file descriptor 1: a small line buffer of its own and a
// reentrant lock that a renderer holds for its whole life.
//
// Write rules: a write interrupted by a signal is repeated; on a non-blocking descriptor that is
// full the write waits until it takes bytes again; a descriptor that is not open swallows the
// bytes; any other error (an open descriptor without write access included), or a write that
// accepts nothing, is an InternalFault.
// A broken pipe never raises SIGPIPE in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/thread_token.hpp"

namespace marlune {

class StdoutChannel {
public:
    // The most bytes after the last line feed that the line buffer holds back; a longer
    // unfinished line is written at once.
    static constexpr std::size_t line_buffer_capacity = 8192;

    // The channel writes to `fd` without owning it (tests use a pipe or a file).
    explicit StdoutChannel(int fd) : fd_(fd) {}
    StdoutChannel(const StdoutChannel&) = delete;
    StdoutChannel& operator=(const StdoutChannel&) = delete;

    // The process-wide channel on descriptor 1.
    static StdoutChannel& standard_output();

    // Reentrant lock. try_acquire succeeds when the lock is free or already owned by the calling
    // thread (each hold is counted); it never waits: while another thread owns it, it returns false.
    bool try_acquire();
    void release();

    // The write operations take a hold of their own for their duration; called on a thread
    // other than the owner they throw InternalFault rather than wait.

    // Line-buffered write: everything up to and including the last '\n' leaves at once, the rest is
    // held until the next write or flush. Throws InternalFault on a failed write.
    void write(std::string_view bytes);
    // Writes whatever is held. Throws InternalFault on a failed write.
    void flush();
    // write(bytes) followed by flush(): held bytes and `bytes` leave in one system call.
    void write_and_flush(std::string_view bytes);

private:
    // Writes the held bytes followed by `bytes`, and empties the line buffer.
    void write_held_and(std::string_view bytes);
    // Writes `first` then `second` completely (one writev where the kernel takes it all).
    void write_fully(std::string_view first, std::string_view second);

    int fd_;
    std::mutex lock_state_;
    std::uint64_t owner_ = no_thread_token;  // a thread token, never a reusable thread id
    std::size_t holds_ = 0;
    std::string held_;  // bytes after the last line feed, not yet written
};

// One counted hold of a channel's lock for the lifetime of this object.
class ChannelHold {
public:
    ChannelHold() = default;
    // Check held() afterwards: false when another thread owns the channel.
    explicit ChannelHold(StdoutChannel& channel) : channel_(channel.try_acquire() ? &channel : nullptr) {}
    ChannelHold(ChannelHold&& other) noexcept : channel_(std::exchange(other.channel_, nullptr)) {}
    ChannelHold& operator=(ChannelHold&& other) noexcept {
        if (this != &other) {
            reset();
            channel_ = std::exchange(other.channel_, nullptr);
        }
        return *this;
    }
    ~ChannelHold() { reset(); }

    bool held() const noexcept { return channel_ != nullptr; }
    StdoutChannel* channel() const noexcept { return channel_; }

private:
    void reset() noexcept {
        if (channel_ != nullptr) std::exchange(channel_, nullptr)->release();
    }
    StdoutChannel* channel_ = nullptr;
};

}  // namespace marlune
