// The background pass over a recording that makes every frame it has gone past quick to reach.
//
// The format has no index and one key frame per size change, so frame K can only be restored by
// restoring every frame since the last key frame. The pass runs on a thread of its own: it first
// counts the records (reading only their fixed fields), then restores every frame in order and
// keeps checkpoints, places where restoring can start: at a key frame (nothing to keep) or after
// a restored frame, kept compressed. A checkpoint is made whenever restoring from the last one
// would take more than `spacing` of work; when the checkpoints outgrow the memory limit, the
// spacing doubles and every other one goes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/posix_file.hpp"

namespace marlune {

// Where restoring can start: the record of `frame` at file offset `offset`, after the frame
// before it (none when that record is a key frame).
struct Checkpoint {
    std::size_t frame = 0;
    std::uint64_t offset = 0;
    // The frame before, restored, as a frame payload (zlib) of previous_rows x previous_cols.
    std::shared_ptr<const std::vector<std::uint8_t>> previous;
    std::int32_t previous_rows = 0;
    std::int32_t previous_cols = 0;
};

// The records of a recording as counted by their fixed fields: `records` whole ones, and whether
// the file ends right after the last (false: the next record is cut short).
struct RecordCount {
    std::size_t records = 0;
    bool ends_cleanly = true;
};

struct ReadAheadLimits {
    std::size_t memory = std::size_t{64} << 20;  // bytes the checkpoints may hold
    // Work between checkpoints, in bytes of restored frames (each record also counts
    // record_overhead): 2 MiB is about 27 frames of a 200-column terminal, some 10 ms.
    std::uint64_t first_spacing = std::uint64_t{2} << 20;
    static constexpr std::uint64_t record_overhead = 4096;
};

class ReadAhead {
public:
    // Starts the pass over the records of the regular file `file` from `first_record` on.
    ReadAhead(std::shared_ptr<const UniqueFd> file, std::uint64_t first_record, ReadAheadLimits limits = {});
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Stops the pass (it checks between records) and waits for it.
    ~ReadAhead();

    // Known once the records are counted (the pass's first, quick part).
    std::optional<RecordCount> record_count() const;
    // Frames the pass has restored: every frame below this is a short way from a checkpoint.
    std::size_t frames_passed() const;
    // Whether the pass is over: at the end of the recording, at a damaged record, or stopped.
    bool finished() const;
    // The last checkpoint at or before `frame`; none before the pass has made its first.
    std::optional<Checkpoint> checkpoint_at_or_before(std::size_t frame) const;
    // Bytes the checkpoints hold now.
    std::size_t checkpoint_bytes() const;

    // Waits until the pass is over (for tests and benchmarks).
    void wait_until_finished() const;
    // Ends the pass now (it checks between records) and waits for its thread; what it has
    // found so far stays.
    void stop();

private:
    void run(const std::stop_token& stop);
    void count_records(const std::stop_token& stop);
    void restore_frames(const std::stop_token& stop);
    void add_checkpoint(Checkpoint checkpoint, std::uint64_t work_before);
    // Drops every other compressed checkpoint and doubles the spacing until the limit holds.
    void thin_out();
    void set_finished();

    struct Kept {
        Checkpoint checkpoint;
        std::uint64_t work_before;  // work from the start of the pass to this checkpoint
        std::size_t bytes;          // memory it holds
    };

    std::shared_ptr<const UniqueFd> file_;
    std::uint64_t first_record_;
    ReadAheadLimits limits_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable finished_changed_;
    std::optional<RecordCount> count_;
    std::size_t frames_passed_ = 0;
    bool finished_ = false;
    std::vector<Kept> checkpoints_;  // in frame order
    std::size_t checkpoint_bytes_ = 0;
    std::uint64_t spacing_;

    std::jthread thread_;  // last: started once everything above exists, stopped and joined first
};

}  // namespace marlune
