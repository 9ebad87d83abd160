// Reads an LZDX file record by record through an 8192-byte read buffer. The magic and the fixed
// fields come out of the buffer; a payload larger than the buffer is read straight into its own
// memory. A reader either reads on from the descriptor's own position (any file, a pipe too) or
// from an offset of its own in a regular file (pread), so that several readers can share one
// descriptor, also on different threads.
//
// Hostile lengths: a payload buffer is never allocated beyond what the file can still deliver
// (its size at opening for a regular file) and otherwise grows only as bytes actually arrive, so a
// stated payload_len of 4 GiB in a small file costs no more than the file itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/outcome.hpp"
#include "modules/recorder/lzdx_format.hpp"
#include "platform/posix_file.hpp"

namespace marlune {

inline constexpr std::size_t lzdx_read_buffer_capacity = 8192;

struct LzdxRecord {
    lzdx::RecordHeader header;
    std::vector<std::uint8_t> payload;
};

class LzdxReader {
public:
    // Opens `path` for reading. Failure (code -2): "{} (os error {})" or the NUL-byte text.
    static Outcome<LzdxReader> open(std::string_view path);
    // Reads from `file`, starting at its current position.
    explicit LzdxReader(UniqueFd file);
    // Reads the regular file `file` from `offset` on, leaving the descriptor's position alone.
    LzdxReader(std::shared_ptr<const UniqueFd> file, std::uint64_t offset);

    // Reads the four-byte magic: an internal fault when fewer than 4 bytes can be read, the
    // failure "Invalid Format" (code -2) when they are not "LZDX".
    Status read_magic();

    // The next record; nullopt when not even its kind byte can be read (the normal end). A file
    // that ends (or fails to read) inside the fixed fields or the payload is an internal fault.
    std::optional<LzdxRecord> next_record();

    // The next record's fixed fields, its payload skipped unread; nullopt at the normal end. A
    // file that ends inside them, or before the payload's end, is an internal fault as above.
    // Only for a reader with an offset of its own.
    std::optional<lzdx::RecordHeader> skip_record();

    // The file offset of the next byte to be read; only for a reader with an offset of its own.
    std::uint64_t offset() const noexcept { return *position_ - buffered(); }
    // The descriptor, to be shared with readers at other offsets.
    const std::shared_ptr<const UniqueFd>& file() const noexcept { return file_; }

private:
    // The kind byte and the fixed fields; nullopt when not even the kind byte can be read.
    std::optional<lzdx::RecordHeader> read_header();
    // Copies up to bytes.size() bytes into `bytes`, refilling the buffer as needed; stops early
    // only at the end of the file or on a read error. Returns the number of bytes copied.
    std::size_t read(std::span<std::uint8_t> bytes);
    std::vector<std::uint8_t> read_payload(std::uint32_t length);
    // One read() of the file into the emptied buffer; false at the end of the file or on error.
    bool refill();
    std::size_t buffered() const noexcept { return end_ - begin_; }
    // The internal fault for data that is missing: the read error's text when a read failed,
    // else `missing_data`.
    [[noreturn]] void fault(const char* missing_data) const;

    // One read of up to `count` bytes from the file (at position_ when set); 0 at the end or on
    // an error, whose number is kept in read_error_.
    std::size_t read_file(std::uint8_t* into, std::size_t count);

    std::shared_ptr<const UniqueFd> file_;
    std::optional<std::uint64_t> position_;  // the file offset of the next read, when reading by offset
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // Bytes the file can still deliver, as far as its size at opening tells; nullopt when the
    // file is not a regular file.
    std::optional<std::uint64_t> bytes_left_;
    int read_error_ = 0;  // errno of the last failed read, 0 while none failed
};

}  // namespace marlune
