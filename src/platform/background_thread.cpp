#include "platform/background_thread.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace marlune {
namespace {

// Every signal blocked in the calling thread while it lives; the old mask comes back after.
class AllSignalsBlocked {
public:
    AllSignalsBlocked() noexcept {
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
    ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

constexpr int background_niceness = 5;

}  // namespace

std::jthread start_background_thread(std::function<void(std::stop_token)> work) {
    // A new thread inherits the mask of the thread that creates it.
    const AllSignalsBlocked blocked;
    return std::jthread(std::move(work));
}

void lower_own_priority() noexcept {
    errno = 0;
    const auto thread = static_cast<id_t>(::gettid());
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (current == -1 && errno != 0) return;
    // On Linux the priority of PRIO_PROCESS with the thread's own id is the thread's alone.
    ::setpriority(PRIO_PROCESS, thread, current + background_niceness);
}

}  // namespace marlune
