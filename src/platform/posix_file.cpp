#include "platform/posix_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace marlune {
namespace {

Outcome<UniqueFd> open_path(std::string_view path, int flags) {
    if (path.find('\0') != std::string_view::npos) {
        return Failure{codes::StsError, std::string(nul_in_path_text)};
    }
    const std::string terminated(path);
    int fd;
    do {
        fd = ::open(terminated.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Failure{codes::StsError, os_error_text(errno)};
    if (fd <= STDERR_FILENO) {
        // Never a standard descriptor: with standard output closed, a recording opened as
        // descriptor 1 would receive every picture drawn.
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        ::close(fd);
        if (moved < 0) return Failure{codes::StsError, os_error_text(error)};
        fd = moved;
    }
    return UniqueFd(fd);
}

}  // namespace

bool UniqueFd::close() noexcept {
    if (fd_ < 0) return true;
    // Linux releases the descriptor even when close() is interrupted, so it is never retried.
    const bool closed = ::close(std::exchange(fd_, -1)) == 0 || errno == EINTR;
    return closed;
}

std::string os_error_text(int error_number) {
    char text[256];
    // GNU strerror_r returns the message, which may or may not live in `text`.
    const char* message = ::strerror_r(error_number, text, sizeof text);
    return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

Outcome<UniqueFd> create_for_writing(std::string_view path) {
    return open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
}

Outcome<UniqueFd> open_for_reading(std::string_view path) {
    return open_path(path, O_RDONLY);
}

}  // namespace marlune
