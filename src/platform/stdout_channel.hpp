// The module's one output stream to file descriptor 1: a small line buffer of its own and a
// reentrant lock that a renderer holds for its whole life.
//
// Write rules: a write interrupted by a signal is repeated; a descriptor that is not open (EBADF)
// swallows the bytes; any other error, or a write that accepts nothing, is an InternalFault.
// A broken pipe never raises SIGPIPE in the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

namespace marlune {

class StdoutChannel {
public:
    explicit StdoutChannel(int fd) : fd_(fd) {}
    StdoutChannel(const StdoutChannel&) = delete;
    StdoutChannel& operator=(const StdoutChannel&) = delete;

    // The process-wide channel on descriptor 1.
    static StdoutChannel& standard_output();

    // Reentrant lock. try_acquire succeeds when the lock is free or already owned by the calling
    // thread (each hold is counted); it never waits: while another thread owns it, it returns false.
    bool try_acquire();
    void release();

    // Line-buffered write: everything up to and including the last '\n' leaves at once, the rest is
    // held until the next write or flush. Throws InternalFault on a failed write.
    void write(std::span<const char> bytes);
    // Writes whatever is held. Throws InternalFault on a failed write.
    void flush();
    // write(bytes) followed by flush(), in as few system calls as possible.
    void write_and_flush(std::span<const char> bytes);

private:
    void write_fully(std::span<const char> first, std::span<const char> second);

    int fd_;
    std::mutex lock_state_;
    std::thread::id owner_{};
    std::size_t holds_ = 0;
    std::string held_;  // bytes after the last line feed, not yet written
};

// One counted hold of a channel's lock for the lifetime of this object.
class ChannelHold {
public:
    ChannelHold() = default;
    // Check held() afterwards: false when another thread owns the channel.
    explicit ChannelHold(StdoutChannel& channel)
        : channel_(channel.try_acquire() ? &channel : nullptr) {}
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
