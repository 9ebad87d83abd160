// An open recording: a file created for writing with an 8192-byte write buffer in front of it.
// The buffer starts out holding the LZDX magic; the file stays empty until bytes first leave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/outcome.hpp"
#include "platform/posix_file.hpp"

namespace marlune {

inline constexpr std::size_t recording_buffer_capacity = 8192;

class RecordingFile {
public:
    // Creates or truncates `path` (0o666 before the umask). Failure text: "{} (os error {})" or
    // the NUL-byte text.
    static Outcome<RecordingFile> create(std::string_view path);

    RecordingFile(RecordingFile&&) noexcept;
    RecordingFile& operator=(RecordingFile&&) noexcept;
    // Writes out the buffer and closes, ignoring errors.
    ~RecordingFile();

    // Appends one whole record: the 21-byte header field by field, then the payload, each a
    // piece for the buffer (pieces that do not fit write the buffer out first; pieces of 8192
    // bytes or more then go straight to the file). A failed write throws InternalFault after
    // cutting the file back to the end of the last complete record and closing it: is_open() is
    // false from then on, and appending to a closed recording is an InternalFault too.
    void append_record(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);

    // Writes out the buffer and closes; errors are ignored and unwritten bytes are lost (a failed
    // write-out still cuts the file back to its last complete record). Closing twice is harmless.
    void close() noexcept;
    // Closes without writing out the buffer (used when a new recording replaced this file).
    void abandon() noexcept;

    bool is_open() const noexcept;
    // True when both are open on the same file (device and inode), however it was named.
    bool same_file_as(const RecordingFile& other) const noexcept;

private:
    RecordingFile(UniqueFd fd);
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace marlune
