#include "platform/terminal_size.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <string>

#include "platform/posix_file.hpp"

extern char** environ;

namespace marlune {
namespace {

// The running value of a "tput" output: decimal digits appended, everything else skipped, kept
// modulo 65536 at every step so that no output is long enough to overflow it.
class TputValue {
public:
    void feed(std::string_view bytes) noexcept {
        for (const char byte : bytes) {
            if (byte >= '0' && byte <= '9') {
                value_ = static_cast<std::uint16_t>(value_ * 10u + static_cast<unsigned>(byte - '0'));
            }
        }
    }
    std::optional<std::uint16_t> answer() const noexcept {
        if (value_ == 0) return std::nullopt;
        return value_;
    }

private:
    std::uint16_t value_ = 0;
};

int open_retrying(const char* path, int flags) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A posix_spawn parameter object, initialised and destroyed by the given functions.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() { Init(&object_); }
    ~SpawnObject() { Destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &object_; }

private:
    T object_;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// How long one "tput" run may take from start to exit: a run takes a few milliseconds (under 25
// ms on a loaded machine); one that is not done by then is ended and counts as failed.
constexpr std::chrono::milliseconds tput_deadline{500};

using Clock = std::chrono::steady_clock;

int milliseconds_until(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Feeds what arrives on `fd` to `value` until end of file (true) or the deadline (false).
bool read_until_end(int fd, Clock::time_point deadline, TputValue& value) {
    char chunk[512];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
        if (ready == 0) return false;
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        const ssize_t received = ::read(fd, chunk, sizeof chunk);
        if (received == 0) return true;
        if (received > 0) {
            value.feed(std::string_view(chunk, static_cast<std::size_t>(received)));
        } else if (errno != EINTR) {
            return false;
        }
    }
}

// Reaps `child` if it exits before the deadline (true); checks at growing intervals.
bool reap_until(pid_t child, Clock::time_point deadline) {
    for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds{16})) {
        int status;
        const pid_t reaped = ::waitpid(child, &status, WNOHANG);
        // ECHILD: already reaped for us (SIGCHLD ignored by the program).
        if (reaped == child || (reaped < 0 && errno == ECHILD)) return true;
        const int left = milliseconds_until(deadline);
        if (left == 0) return false;
        const timespec nap{0, std::min<long>(pause.count(), left) * 1'000'000L};
        ::nanosleep(&nap, nullptr);
    }
}

// Ends the child and everything in its process group (what it started and left holding the
// pipe), then reaps it so that no zombie is left.
void end_child_group(pid_t child) noexcept {
    ::kill(-child, SIGKILL);
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs "tput {capability}" without a shell, in a process group of its own: empty standard input,
// standard output read through a pipe, standard error discarded (so nothing reaches the
// terminal), exit status ignored. A run that has not closed its output and exited by the
// deadline is ended and gives nullopt.
std::optional<std::uint16_t> run_tput(std::string capability) {
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(pipe_ends[0]);
    UniqueFd write_end(pipe_ends[1]);
    const UniqueFd discard(open_retrying("/dev/null", O_WRONLY));
    if (!discard.valid()) return std::nullopt;

    // With standard descriptors closed, the pipe and /dev/null may already be numbered 1 or 2: a
    // dup2 onto the same number then only clears close-on-exec, as POSIX requires (glibc >= 2.29).
    SpawnActions actions;
    if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
        posix_spawn_file_actions_adddup2(actions.get(), discard.get(), 2) != 0) {
        return std::nullopt;
    }
    // The child starts with no signal blocked and SIGPIPE at its default, whatever the caller
    // (an interpreter ignores SIGPIPE) has set.
    SpawnAttributes attributes;
    sigset_t no_signals;
    sigset_t sigpipe;
    sigemptyset(&no_signals);
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    if (posix_spawnattr_setsigmask(attributes.get(), &no_signals) != 0 ||
        posix_spawnattr_setsigdefault(attributes.get(), &sigpipe) != 0 ||
        posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
        posix_spawnattr_setflags(
            attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP) != 0) {
        return std::nullopt;
    }

    char program[] = "tput";
    char* const argv[] = {program, capability.data(), nullptr};
    pid_t child;
    const Clock::time_point deadline = Clock::now() + tput_deadline;
    if (posix_spawnp(&child, program, actions.get(), attributes.get(), argv, environ) != 0) {
        return std::nullopt;
    }
    write_end.close();  // the child's copy is the only writer left: end of file when it exits

    TputValue value;
    const bool finished = read_until_end(read_end.get(), deadline, value) && reap_until(child, deadline);
    read_end.close();
    if (!finished) {
        end_child_group(child);
        return std::nullopt;
    }
    return value.answer();
}

std::optional<TerminalSize> window_size() {
    const UniqueFd tty(open_retrying("/dev/tty", O_RDONLY));
    winsize size{};
    if (::ioctl(tty.valid() ? tty.get() : 1, TIOCGWINSZ, &size) != 0) return std::nullopt;
    return TerminalSize{size.ws_col, size.ws_row};
}

}  // namespace

std::optional<TerminalSize> query_terminal_size() {
    if (const auto size = window_size()) return size;
    const auto columns = run_tput("cols");
    const auto lines = run_tput("lines");
    if (!columns || !lines) return std::nullopt;
    return TerminalSize{*columns, *lines};
}

std::optional<std::uint16_t> parse_tput_output(std::string_view output) {
    TputValue value;
    value.feed(output);
    return value.answer();
}

}  // namespace marlune
