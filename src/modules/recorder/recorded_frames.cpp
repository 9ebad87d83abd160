/*
 * Opens a recording for random access to its frames and answers restore() requests for any frame
 * index. open() checks that the file is a regular file with the right magic, then hands one shared
 * descriptor to both a ReadAhead and a cursor; each starts at the first record, just past the
 * magic. restore() keeps reading forward from the cursor while frames come in order. For a jump,
 * it restarts from the read-ahead's nearest checkpoint through start_at(). When a far frame has
 * not yet been passed by the read-ahead, it answers not_yet instead of reading a long way.
 */
#include "modules/recorder/recorded_frames.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <utility>

#include "modules/codec/video_codec.hpp"

namespace marlune {

Outcome<RecordedFrames> RecordedFrames::open(std::string_view path, ReadAheadLimits limits) {
    Outcome<UniqueFd> opened = open_for_reading(path);
    if (!opened) return std::move(opened).failure();
    auto file = std::make_shared<const UniqueFd>(std::move(opened).value());
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return Failure{codes::StsError, os_error_text(errno)};
    // Seeking needs a file that can be read at any offset, again and again.
    if (!S_ISREG(status.st_mode)) {
        return Failure{codes::StsError, os_error_text(S_ISDIR(status.st_mode) ? EISDIR : ESPIPE)};
    }
    LzdxReader magic(file, 0);
    if (Status read = magic.read_magic(); !read) return std::move(read).failure();
    return RecordedFrames(std::move(file), limits);
}

RecordedFrames::RecordedFrames(std::shared_ptr<const UniqueFd> file, ReadAheadLimits limits)
    : file_(std::move(file)), read_ahead_(std::make_unique<ReadAhead>(file_, lzdx::magic.size(), limits)) {
    cursor_.emplace(file_, lzdx::magic.size());
}

Outcome<FrameLookup> RecordedFrames::restore(std::size_t index) {
    const std::optional<RecordCount> count = read_ahead_->record_count();
    if (count && count->ends_cleanly && index >= count->records) return FrameLookup::past_end;
    // The cursor can only continue when the restorer holds frame next_ - 1, or nothing is read
    // yet, and it has not already gone past `index`. With next_ = 5 the restorer holds frame 4, so
    // asking for index 4 is answered by the next line without reading anything.
    const bool on_cursor = cursor_.has_value() && (next_ == 0 || restorer_.has_frame()) && next_ <= index + 1;
    if (on_cursor && next_ == index + 1) return FrameLookup::restored;

    // Where to start: going on from the cursor, or the nearest checkpoint when that is closer
    // (the start of the file is always one).
    const Checkpoint checkpoint = read_ahead_->checkpoint_at_or_before(index).value_or(
        Checkpoint{0, lzdx::magic.size(), nullptr, 0, 0});
    // A checkpoint ahead of the cursor is taken even when the cursor could continue. For example,
    // with next_ = 10, index 500 and a checkpoint at 480, only 21 records are read instead of 491.
    const bool from_checkpoint = !on_cursor || checkpoint.frame > next_;
    const std::size_t start = from_checkpoint ? checkpoint.frame : next_;
    const bool passed = read_ahead_->frames_passed() > index || read_ahead_->finished();
    // Far work is refused only while the read-ahead is behind. From start 0 to index 200, with 100
    // frames passed, the distance of 200 is at least 150, so the answer is not_yet; a later call
    // may find a closer checkpoint.
    if (!passed && index - start >= going_on_frames) return FrameLookup::not_yet;
    try {
        if (from_checkpoint) {
            if (Status started = start_at(checkpoint); !started) return std::move(started).failure();
        }
        while (next_ <= index) {
            std::optional<LzdxRecord> record = cursor_->next_record();
            // The file has no record for this frame, which is the end of the recording or a record
            // cut short.
            if (!record) return FrameLookup::past_end;
            if (Status restored = restorer_.restore(record->header, record->payload); !restored) {
                // Dropping the cursor makes on_cursor false next time, so the following call
                // starts again from a checkpoint.
                cursor_.reset();
                return std::move(restored).failure();
            }
            ++next_;
        }
    } catch (...) {
        // A damaged record: the cursor stays at the frame before it no longer.
        cursor_.reset();
        // The restorer may hold a half-restored frame, so it must not be resumed from.
        restorer_.forget();
        throw;
    }
    return FrameLookup::restored;
}

// The cursor's next record is the checkpoint's. A checkpoint without `previous` lies on a key
// frame, so the restorer starts empty; otherwise it resumes from the frame before, once
// decompressed. A failed decompression leaves no cursor.
Status RecordedFrames::start_at(const Checkpoint& checkpoint) {
    cursor_.emplace(file_, checkpoint.offset);
    next_ = checkpoint.frame;
    if (!checkpoint.previous) {
        restorer_.forget();
        return {};
    }
    Outcome<cv::Mat> previous = VideoCodec::decompress_lossless(
        *checkpoint.previous, checkpoint.previous_rows, checkpoint.previous_cols);
    if (!previous) {
        cursor_.reset();
        return std::move(previous).failure();
    }
    restorer_.resume_from(std::move(previous).value());
    return {};
}

}  // namespace marlune
