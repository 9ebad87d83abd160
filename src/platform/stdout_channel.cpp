#include "platform/stdout_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <cerrno>

#include "core/internal_fault.hpp"
#include "platform/posix_file.hpp"
#include "platform/sigpipe_block.hpp"

namespace marlune {
namespace {

// The hold each write operation takes for its duration; on another thread's channel it is a fault
// rather than a wait.
ChannelHold hold_for_writing(StdoutChannel& channel) {
    ChannelHold hold(channel);
    if (!hold.held()) MARLUNE_FAULT("standard output is held by another thread");
    return hold;
}

iovec as_iovec(std::string_view bytes) {
    return {const_cast<char*>(bytes.data()), bytes.size()};
}

// For a descriptor in non-blocking mode (another program sharing the terminal may have set it):
// waits as a blocking write would. Whatever poll reports, the next write tells what it means.
void wait_until_writable(int fd) noexcept {
    pollfd entry{fd, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

// A write gives EBADF both for a closed descriptor and for one open without write access (a
// program started with `1</dev/null`); only the first may swallow bytes.
bool is_open(int fd) noexcept {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

}  // namespace

StdoutChannel& StdoutChannel::standard_output() {
    static StdoutChannel channel(1);
    return channel;
}

bool StdoutChannel::try_acquire() {
    const std::lock_guard guard(lock_state_);
    const std::uint64_t caller = current_thread_token();
    if (holds_ != 0 && owner_ != caller) return false;
    owner_ = caller;
    ++holds_;
    return true;
}

void StdoutChannel::release() {
    const std::lock_guard guard(lock_state_);
    if (holds_ == 0 || owner_ != current_thread_token()) return;
    if (--holds_ == 0) owner_ = no_thread_token;
}

void StdoutChannel::write(std::string_view bytes) {
    const ChannelHold hold = hold_for_writing(*this);
    const std::size_t last_line_feed = bytes.rfind('\n');
    const std::size_t complete = last_line_feed == std::string_view::npos ? 0 : last_line_feed + 1;
    const std::string_view tail = bytes.substr(complete);

    if (complete == 0 && held_.size() + tail.size() <= line_buffer_capacity) {
        held_ += tail;
        return;
    }
    if (complete == 0 || tail.size() > line_buffer_capacity) {
        write_held_and(bytes);
        return;
    }
    write_held_and(bytes.substr(0, complete));
    held_ += tail;
}

void StdoutChannel::flush() {
    const ChannelHold hold = hold_for_writing(*this);
    write_held_and({});
}

void StdoutChannel::write_and_flush(std::string_view bytes) {
    const ChannelHold hold = hold_for_writing(*this);
    write_held_and(bytes);
}

void StdoutChannel::write_held_and(std::string_view bytes) {
    // The held bytes count as written even when the write fails: a failed write to the terminal
    // is not repeated, since part of it may have gone out already.
    struct DropHeld {
        std::string& held;
        ~DropHeld() { held.clear(); }
    } drop_held{held_};
    write_fully(held_, bytes);
}

void StdoutChannel::write_fully(std::string_view first, std::string_view second) {
    iovec parts[2];
    int count = 0;
    if (!first.empty()) parts[count++] = as_iovec(first);
    if (!second.empty()) parts[count++] = as_iovec(second);
    iovec* next = parts;

    SigpipeBlock sigpipe_block;
    while (count > 0) {
        const ssize_t written = ::writev(fd_, next, count);
        if (written < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                wait_until_writable(fd_);
                continue;
            }
            if (error == EBADF && !is_open(fd_)) return;  // standard output closed: the bytes vanish
            if (error == EPIPE) sigpipe_block.note_broken_pipe();
            // Python callers see these fault texts (test_hostile_process.py); keep them exactly.
            MARLUNE_FAULT("write to standard output failed: " + os_error_text(error));
        }
        if (written == 0) {
            MARLUNE_FAULT("write to standard output failed: the descriptor accepted no bytes");
        }
        auto remaining = static_cast<std::size_t>(written);
        while (count > 0 && remaining >= next->iov_len) {
            remaining -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + remaining;
            next->iov_len -= remaining;
        }
    }
}

}  // namespace marlune
