// Writes to a pipe or FIFO whose reader has gone must fail with EPIPE, never end the process:
// a program may have SIGPIPE at its default, as command-line tools often do.
#pragma once

#include <csignal>

namespace marlune {

// Keeps SIGPIPE blocked in the calling thread while it lives, so that a write to a pipe without
// a reader fails with EPIPE instead of ending the process (whatever the signal's disposition).
// A SIGPIPE raised by our own write is consumed before the old mask comes back. When the caller
// had SIGPIPE blocked already, nothing is touched: it then sees exactly what a plain write gives.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();

    // Call when a write failed with EPIPE: its SIGPIPE is then pending and is consumed.
    void note_broken_pipe() noexcept { broken_pipe_ = true; }

private:
    sigset_t sigpipe_;
    bool was_blocked_ = false;
    bool broken_pipe_ = false;
};

}  // namespace marlune
