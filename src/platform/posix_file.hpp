// POSIX files as owned descriptors. Every descriptor is opened close-on-exec and is never one of
// the standard descriptors 0, 1 and 2, even while those are closed.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/outcome.hpp"

namespace marlune {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { close(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Closes now; returns false when close() reported an error.
    bool close() noexcept;

private:
    int fd_ = -1;
};

// The text of an operating-system error as users see it: "{strerror} (os error {errno})".
std::string os_error_text(int error_number);

inline constexpr std::string_view nul_in_path_text = "file name contained an unexpected NUL byte";

// Create or truncate for writing, permission bits 0o666 before the umask. Failures carry code -2
// and the I/O error's text.
Outcome<UniqueFd> create_for_writing(std::string_view path);
// Open for reading. Failures as above.
Outcome<UniqueFd> open_for_reading(std::string_view path);

}  // namespace marlune
