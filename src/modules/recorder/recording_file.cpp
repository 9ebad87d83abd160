#include "modules/recorder/recording_file.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "core/internal_fault.hpp"
#include "modules/recorder/lzdx_format.hpp"
#include "platform/sigpipe_block.hpp"

namespace marlune {

// Besides the buffer, the state tracks where complete records end in the byte stream, so that
// after a failed write the file can be cut back to a whole number of records.
struct RecordingFile::State {
    explicit State(UniqueFd descriptor) : fd(std::move(descriptor)) {
        std::copy(lzdx::magic.begin(), lzdx::magic.end(), buffer.begin());
        used = lzdx::magic.size();
        appended = used;
        // The file is complete after the magic; ~390 is the most records the buffer can hold.
        unwritten_ends.reserve(recording_buffer_capacity / lzdx::record_header_size + 2);
        unwritten_ends.push_back(appended);
    }

    // 0, or the errno of the failed write (EIO for a write that accepted nothing).
    int append(std::span<const std::uint8_t> piece) {
        if (piece.size() <= buffer.size() - used) {
            std::copy(piece.begin(), piece.end(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
            used += piece.size();
            appended += piece.size();
            return 0;
        }
        if (const int error = write_out()) return error;
        appended += piece.size();
        if (piece.size() >= buffer.size()) return write_fully(piece);
        std::copy(piece.begin(), piece.end(), buffer.begin());
        used = piece.size();
        return 0;
    }

    int write_out() {
        const int error = write_fully(std::span(buffer.data(), used));
        if (error == 0) used = 0;
        return error;
    }

    int write_fully(std::span<const std::uint8_t> bytes) {
        SigpipeBlock sigpipe_block;  // a pipe or FIFO whose reader has gone gives EPIPE
        while (!bytes.empty()) {
            const ssize_t count = ::write(fd.get(), bytes.data(), bytes.size());
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EPIPE) sigpipe_block.note_broken_pipe();
            if (count <= 0) return count < 0 ? errno : EIO;
            bytes = bytes.subspan(static_cast<std::size_t>(count));
            written += static_cast<std::uint64_t>(count);
            while (next_end < unwritten_ends.size() && unwritten_ends[next_end] <= written) {
                complete_on_disk = unwritten_ends[next_end++];
            }
            if (next_end == unwritten_ends.size()) {
                unwritten_ends.clear();
                next_end = 0;
            }
        }
        return 0;
    }

    void mark_record_end() { unwritten_ends.push_back(appended); }

    // After a failed write: drop the torn record (and any complete one that did not reach the
    // file in full), so that what stays on disk is still a playable recording.
    void cut_back_to_complete_records() noexcept {
        if (written > complete_on_disk) {
            // Fails for files that cannot be truncated (pipes, devices); nothing more can be done.
            [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), static_cast<off_t>(complete_on_disk));
        }
    }

    UniqueFd fd;
    std::array<std::uint8_t, recording_buffer_capacity> buffer;
    std::size_t used = 0;
    std::uint64_t appended = 0;                 // stream offset after the last byte handed in
    std::uint64_t written = 0;                  // bytes that reached the file
    std::uint64_t complete_on_disk = 0;         // end of the last whole record (or magic) in the file
    std::vector<std::uint64_t> unwritten_ends;  // later record ends, ascending, from next_end on
    std::size_t next_end = 0;
};

RecordingFile::RecordingFile(UniqueFd fd) : state_(std::make_unique<State>(std::move(fd))) {}

RecordingFile::RecordingFile(RecordingFile&&) noexcept = default;

RecordingFile& RecordingFile::operator=(RecordingFile&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

RecordingFile::~RecordingFile() {
    close();
}

Outcome<RecordingFile> RecordingFile::create(std::string_view path) {
    Outcome<UniqueFd> fd = create_for_writing(path);
    if (!fd) return std::move(fd).failure();
    return RecordingFile(std::move(fd).value());
}

void RecordingFile::append_record(std::span<const std::uint8_t> header,
                                  std::span<const std::uint8_t> payload) {
    if (!state_) MARLUNE_FAULT("Cannot append to a recording that is closed");
    if (header.size() != lzdx::record_header_size) MARLUNE_FAULT("A record header is 21 bytes");
    // Each field is a piece of its own for the buffer, so where the buffer is written out (and
    // so what a file whose recording is still open holds) follows the field boundaries.
    int error = 0;
    for (const std::size_t width : lzdx::record_field_widths) {
        if (error == 0) error = state_->append(header.first(width));
        header = header.subspan(width);
    }
    if (error == 0) error = state_->append(payload);
    if (error != 0) {
        state_->cut_back_to_complete_records();
        state_.reset();
        // Python callers see this fault text (test_hostile_files.py); keep it exactly.
        MARLUNE_FAULT("Failed to write the recording: " + os_error_text(error));
    }
    state_->mark_record_end();
}

void RecordingFile::close() noexcept {
    if (!state_) return;
    if (state_->write_out() != 0) state_->cut_back_to_complete_records();
    state_.reset();  // UniqueFd closes; a failed close is ignored
}

void RecordingFile::abandon() noexcept {
    state_.reset();
}

bool RecordingFile::is_open() const noexcept {
    return state_ != nullptr;
}

bool RecordingFile::same_file_as(const RecordingFile& other) const noexcept {
    if (!state_ || !other.state_) return false;
    struct stat mine {
    }, theirs{};
    if (::fstat(state_->fd.get(), &mine) != 0 || ::fstat(other.state_->fd.get(), &theirs) != 0) return false;
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace marlune
