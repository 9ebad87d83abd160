/*
 * Runs a low-priority background pass that first counts the records and then restores every frame,
 * keeping checkpoints from which playback can start restoring midway. Other threads read the
 * count, the progress and the checkpoints under one mutex. Checkpoints are spaced by estimated
 * restoring work. When their memory passes the limit, the spacing doubles and about half of them
 * are dropped.
 */
#include "modules/recorder/read_ahead.hpp"

#include <algorithm>
#include <utility>

#include "core/internal_fault.hpp"
#include "modules/codec/video_codec.hpp"
#include "modules/recorder/frame_restorer.hpp"
#include "modules/recorder/lzdx_reader.hpp"
#include "platform/background_thread.hpp"

namespace marlune {
namespace {

// Estimates restoring cost as rows times cols times 3 plus a fixed overhead, with negative sizes
// counted as 0; for example, 100 by 200 gives 60000 plus record_overhead.
std::uint64_t restoring_work(const lzdx::RecordHeader& header) {
    const std::uint64_t rows = header.frame_rows > 0 ? static_cast<std::uint64_t>(header.frame_rows) : 0;
    const std::uint64_t cols = header.frame_cols > 0 ? static_cast<std::uint64_t>(header.frame_cols) : 0;
    return rows * cols * 3 + ReadAheadLimits::record_overhead;
}

}  // namespace

ReadAhead::ReadAhead(std::shared_ptr<const UniqueFd> file, std::uint64_t first_record, ReadAheadLimits limits)
    : file_(std::move(file)),
      first_record_(first_record),
      limits_(limits),
      spacing_(std::max<std::uint64_t>(limits.first_spacing, 1)),
      thread_(start_background_thread([this](std::stop_token stop) { run(stop); })) {}

ReadAhead::~ReadAhead() = default;

std::optional<RecordCount> ReadAhead::record_count() const {
    const std::lock_guard lock(mutex_);
    return count_;
}

std::size_t ReadAhead::frames_passed() const {
    const std::lock_guard lock(mutex_);
    return frames_passed_;
}

bool ReadAhead::finished() const {
    const std::lock_guard lock(mutex_);
    return finished_;
}

std::size_t ReadAhead::checkpoint_bytes() const {
    const std::lock_guard lock(mutex_);
    return checkpoint_bytes_;
}

// Checkpoints are kept in ascending frame order, so the one before upper_bound is the latest at or
// before `frame`; nullopt when none exist or the first comes later.
std::optional<Checkpoint> ReadAhead::checkpoint_at_or_before(std::size_t frame) const {
    const std::lock_guard lock(mutex_);
    const auto after =
        std::upper_bound(checkpoints_.begin(), checkpoints_.end(), frame,
                         [](std::size_t wanted, const Kept& kept) { return wanted < kept.checkpoint.frame; });
    if (after == checkpoints_.begin()) return std::nullopt;
    return std::prev(after)->checkpoint;
}

void ReadAhead::wait_until_finished() const {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a notify sent before this call began waiting.
    finished_changed_.wait(lock, [this] { return finished_; });
}

// The pass checks the token once per record, so join waits only for the record in progress.
void ReadAhead::stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::run(const std::stop_token& stop) {
    lower_own_priority();
    // The pass only helps: a damaged record or any other fault ends it, and playback meets the
    // same damage itself when it gets there.
    try {
        count_records(stop);
        restore_frames(stop);
    } catch (const InternalFault&) {
    } catch (const std::exception&) {
    }
    // Reached after a normal end, a stop, or a caught fault, so waiters are released in each of
    // these cases.
    set_finished();
}

void ReadAhead::count_records(const std::stop_token& stop) {
    LzdxReader reader(file_, first_record_);
    RecordCount count;
    try {
        while (reader.skip_record()) {
            ++count.records;
            if (stop.stop_requested()) return;
        }
    } catch (const InternalFault&) {
        // A truncated or unreadable record ends counting; it keeps the whole records counted so
        // far, and the count is marked as not ending cleanly.
        count.ends_cleanly = false;
    }
    const std::lock_guard lock(mutex_);
    count_ = count;
}

void ReadAhead::restore_frames(const std::stop_token& stop) {
    LzdxReader reader(file_, first_record_);
    FrameRestorer restorer;
    std::uint64_t work = 0;             // from the start of the pass
    std::uint64_t last_checkpoint = 0;  // `work` at the last checkpoint
    bool any_checkpoint = false;
    for (std::size_t frame = 0; !stop.stop_requested(); ++frame) {
        const std::uint64_t offset = reader.offset();
        std::optional<LzdxRecord> record = reader.next_record();
        if (!record) return;
        // Read under the mutex, because thin_out doubles spacing_ while holding it.
        const std::uint64_t spacing = [&] {
            const std::lock_guard lock(mutex_);
            return spacing_;
        }();
        const std::uint64_t step = restoring_work(record->header);
        const std::uint64_t since = work - last_checkpoint;
        // A key frame costs nothing to keep: one is taken already at an eighth of the spacing.
        const bool key = record->header.is_key_frame();
        // A checkpoint is taken at the first record, when this record would carry the work past
        // the spacing, or at a key frame once an eighth has passed; for example, with spacing 800,
        // a key frame 100 past the last checkpoint qualifies.
        if (!any_checkpoint || since + step > spacing || (key && since >= spacing / 8)) {
            Checkpoint checkpoint{frame, offset, nullptr, 0, 0};
            // A difference record's checkpoint stores the preceding frame, compressed, because
            // restoring the record needs it as its base.
            if (!key) {
                if (!restorer.has_frame()) return;  // a difference frame first: nothing to go on from
                Outcome<std::vector<std::uint8_t>> kept =
                    VideoCodec::compress_lossless_fast(restorer.frame());
                if (!kept) return;
                checkpoint.previous =
                    std::make_shared<const std::vector<std::uint8_t>>(std::move(kept).value());
                checkpoint.previous_rows = restorer.frame().rows;
                checkpoint.previous_cols = restorer.frame().cols;
            }
            // Added before this record is restored, so work_before counts only the earlier
            // records.
            add_checkpoint(std::move(checkpoint), work);
            last_checkpoint = work;
            any_checkpoint = true;
        }
        // A failed restore ends the pass, and frames_passed_ stays at this frame's index.
        if (!restorer.restore(record->header, record->payload)) return;
        work += step;
        const std::lock_guard lock(mutex_);
        frames_passed_ = frame + 1;
    }
}

void ReadAhead::add_checkpoint(Checkpoint checkpoint, std::uint64_t work_before) {
    const std::size_t bytes = sizeof(Kept) + (checkpoint.previous ? checkpoint.previous->capacity() : 0);
    const std::lock_guard lock(mutex_);
    checkpoints_.push_back(Kept{std::move(checkpoint), work_before, bytes});
    checkpoint_bytes_ += bytes;
    if (checkpoint_bytes_ > limits_.memory) thin_out();
}

void ReadAhead::thin_out() {
    // Loops because one halving may leave the bytes above the limit; the first checkpoint is
    // always kept.
    while (checkpoint_bytes_ > limits_.memory && checkpoints_.size() > 1) {
        spacing_ *= 2;
        // Keep the first, and after it only those at least half the new spacing from the last
        // kept one: about every other one goes.
        std::vector<Kept> kept;
        std::size_t bytes = 0;
        for (Kept& entry : checkpoints_) {
            if (!kept.empty() && entry.work_before - kept.back().work_before < spacing_ / 2) continue;
            bytes += entry.bytes;
            kept.push_back(std::move(entry));
        }
        if (kept.size() == checkpoints_.size()) break;  // nothing more to drop
        // spacing_ stays doubled, so restore_frames takes its later checkpoints farther apart.
        checkpoints_ = std::move(kept);
        checkpoint_bytes_ = bytes;
    }
}

void ReadAhead::set_finished() {
    {
        const std::lock_guard lock(mutex_);
        finished_ = true;
    }
    finished_changed_.notify_all();
}

}  // namespace marlune
