/*
 * Blocks SIGPIPE for the calling thread's scope. When it was not blocked before, a SIGPIPE noted
 * as pending is consumed, and the signal is unblocked on exit.
 */
#include "platform/sigpipe_block.hpp"

#include <pthread.h>
#include <cerrno>
#include <ctime>

namespace marlune {

SigpipeBlock::SigpipeBlock() noexcept {
    sigemptyset(&sigpipe_);
    sigaddset(&sigpipe_, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous);
    was_blocked_ = sigismember(&previous, SIGPIPE) == 1;
}

SigpipeBlock::~SigpipeBlock() {
    if (was_blocked_) return;
    if (broken_pipe_) {
        const timespec no_wait{0, 0};
        // With a zero timeout, sigtimedwait takes the pending SIGPIPE or fails at once. Only EINTR
        // makes it try again.
        while (sigtimedwait(&sigpipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_UNBLOCK, &sigpipe_, nullptr);
}

}  // namespace marlune
