#include "modules/recorder/lzdx_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/internal_fault.hpp"

namespace marlune {
namespace {

// First payload allocation when the file's size says nothing (a pipe, a character device).
constexpr std::size_t unknown_size_first_chunk = std::size_t{1} << 16;

// Python callers see these fault texts (test_hostile_files.py); keep them exactly.
constexpr const char* cut_record_text = "Truncated recording: the file ends inside a frame record";

// The bytes a regular file holds from `offset` on, as far as its size now tells; nullopt for
// anything else.
std::optional<std::uint64_t> regular_file_bytes_from(int fd, std::uint64_t offset) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    return size >= offset ? size - offset : 0;
}

}  // namespace

Outcome<LzdxReader> LzdxReader::open(std::string_view path) {
    Outcome<UniqueFd> file = open_for_reading(path);
    if (!file) return std::move(file).failure();
    return LzdxReader(std::move(file).value());
}

LzdxReader::LzdxReader(UniqueFd file)
    : file_(std::make_shared<const UniqueFd>(std::move(file))),
      buffer_(std::make_unique<std::uint8_t[]>(lzdx_read_buffer_capacity)) {
    const off_t position = ::lseek(file_->get(), 0, SEEK_CUR);
    if (position >= 0)
        bytes_left_ = regular_file_bytes_from(file_->get(), static_cast<std::uint64_t>(position));
}

LzdxReader::LzdxReader(std::shared_ptr<const UniqueFd> file, std::uint64_t offset)
    : file_(std::move(file)),
      position_(offset),
      buffer_(std::make_unique<std::uint8_t[]>(lzdx_read_buffer_capacity)),
      bytes_left_(regular_file_bytes_from(file_->get(), offset)) {}

Status LzdxReader::read_magic() {
    std::array<std::uint8_t, lzdx::magic.size()> bytes{};
    if (read(bytes) != bytes.size()) fault("Truncated recording: the file is shorter than its 4-byte magic");
    if (bytes != lzdx::magic) return Failure{codes::StsError, "Invalid Format"};
    return {};
}

std::optional<lzdx::RecordHeader> LzdxReader::read_header() {
    std::uint8_t kind = 0;
    if (read(std::span(&kind, 1)) != 1) return std::nullopt;
    std::array<std::uint8_t, lzdx::header_fields_size> fields{};
    if (read(fields) != fields.size()) fault(cut_record_text);
    return lzdx::decode_record_header(kind, fields);
}

std::optional<LzdxRecord> LzdxReader::next_record() {
    const std::optional<lzdx::RecordHeader> header = read_header();
    if (!header) return std::nullopt;
    return LzdxRecord{*header, read_payload(header->payload_len)};
}

std::optional<lzdx::RecordHeader> LzdxReader::skip_record() {
    const std::optional<lzdx::RecordHeader> found = read_header();
    if (!found) return std::nullopt;
    const lzdx::RecordHeader& header = *found;
    const std::uint64_t payload_end = offset() + header.payload_len;
    const std::uint64_t known_end = *position_ + bytes_left_.value_or(0);  // the file's end at opening
    begin_ = end_ = 0;
    if (payload_end > known_end) {  // not known to be there: its last byte must be readable
        std::uint8_t last = 0;
        position_ = payload_end - 1;
        if (read_file(&last, 1) != 1) fault(cut_record_text);
    }
    position_ = payload_end;
    if (bytes_left_) bytes_left_ = known_end > payload_end ? known_end - payload_end : 0;
    return header;
}

std::vector<std::uint8_t> LzdxReader::read_payload(std::uint32_t length) {
    // Start at the stated length only as far as the file can back it; beyond that, grow only
    // after the file has shown more bytes, so memory follows the data rather than the header.
    const std::uint64_t available =
        bytes_left_ ? *bytes_left_ + buffered() : buffered() + unknown_size_first_chunk;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(std::min<std::uint64_t>(length, available)));
    std::size_t filled = 0;
    for (;;) {
        filled += read(std::span(payload).subspan(filled));
        if (filled == length) return payload;
        if (filled < payload.size() || (buffered() == 0 && !refill())) fault(cut_record_text);
        const std::size_t grown = std::max(payload.size() * 2, payload.size() + buffered());
        payload.resize(std::min<std::size_t>(length, grown));
    }
}

std::size_t LzdxReader::read(std::span<std::uint8_t> bytes) {
    std::size_t copied = 0;
    while (copied < bytes.size()) {
        const std::size_t wanted = bytes.size() - copied;
        if (buffered() > 0) {
            const std::size_t count = std::min(buffered(), wanted);
            std::memcpy(bytes.data() + copied, buffer_.get() + begin_, count);
            begin_ += count;
            copied += count;
        } else if (wanted >= lzdx_read_buffer_capacity) {
            const std::size_t got = read_file(bytes.data() + copied, wanted);
            if (got == 0) break;
            if (bytes_left_) *bytes_left_ -= std::min<std::uint64_t>(*bytes_left_, got);
            copied += got;
        } else if (!refill()) {
            break;
        }
    }
    return copied;
}

bool LzdxReader::refill() {
    begin_ = 0;
    end_ = read_file(buffer_.get(), lzdx_read_buffer_capacity);
    if (bytes_left_) *bytes_left_ -= std::min<std::uint64_t>(*bytes_left_, end_);
    return end_ > 0;
}

// A read error ends the data just as the end of the file does; its number is kept for the fault
// that a missing piece then causes.
std::size_t LzdxReader::read_file(std::uint8_t* into, std::size_t count) {
    for (;;) {
        const ssize_t got = position_ ? ::pread(file_->get(), into, count, static_cast<off_t>(*position_))
                                      : ::read(file_->get(), into, count);
        if (got >= 0) {
            if (position_) *position_ += static_cast<std::uint64_t>(got);
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            read_error_ = errno;
            return 0;
        }
    }
}

void LzdxReader::fault(const char* missing_data) const {
    if (read_error_ != 0) MARLUNE_FAULT("Cannot read the recording: " + os_error_text(read_error_));
    MARLUNE_FAULT(missing_data);
}

}  // namespace marlune
