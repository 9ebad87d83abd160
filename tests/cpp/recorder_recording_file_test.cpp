#include "modules/recorder/recording_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "core/internal_fault.hpp"
#include "recorder_test_files.hpp"

namespace marlune {
namespace {

using testing::Bytes;

const Bytes magic{'L', 'Z', 'D', 'X'};

// A record of a 21-byte header and `payload_size` bytes, every byte telling the record apart.
struct FakeRecord {
    Bytes header;
    Bytes payload;
};

FakeRecord fake_record(std::size_t payload_size, std::uint8_t tag) {
    return {Bytes(21, tag), Bytes(payload_size, static_cast<std::uint8_t>(tag + 1))};
}

std::uintmax_t size_on_disk(const std::string& path) {
    return std::filesystem::file_size(path);
}

TEST(RecordingFile, CreateEmptiesTheFileAndReportsOsErrors) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("old.lzdx");
    testing::write_bytes(path, Bytes(100, 7));
    {
        Outcome<RecordingFile> created = RecordingFile::create(path);
        ASSERT_TRUE(created.ok());
        EXPECT_TRUE(created.value().is_open());
        EXPECT_EQ(size_on_disk(path), 0u);  // the magic waits in the buffer
    }
    EXPECT_EQ(testing::read_bytes(path), magic);

    // A new file gets the permission bits 0666 that the umask leaves.
    const mode_t saved_umask = ::umask(0);
    const bool created_new = RecordingFile::create(folder.file("new.lzdx")).ok();
    ::umask(saved_umask);
    ASSERT_TRUE(created_new);
    EXPECT_EQ(std::filesystem::status(folder.file("new.lzdx")).permissions(), std::filesystem::perms(0666));

    const struct {
        std::string path;
        std::string message;
    } refusals[] = {
        {folder.file("missing/x.lzdx"), "No such file or directory (os error 2)"},
        {folder.file("missing") + std::string("/nul\0.lzdx", 10),
         "file name contained an unexpected NUL byte"},
    };
    for (const auto& refusal : refusals) {
        Outcome<RecordingFile> created = RecordingFile::create(refusal.path);
        ASSERT_FALSE(created.ok()) << refusal.path;
        EXPECT_EQ(created.failure().code, -2);
        EXPECT_EQ(created.failure().message, refusal.message);
    }
}

TEST(RecordingFile, BuffersUpTo8192BytesAndWritesLargePiecesDirectly) {
    const struct {
        std::vector<std::size_t> payload_sizes;
        std::uintmax_t on_disk_after_last;
    } cases[] = {
        {{10, 100}, 0},       {{8167}, 0},  // 4 + 21 + 8167 fills the buffer exactly
        {{8168}, 25},          // the payload does not fit: magic and header leave, the payload stays
        {{8192}, 8217},        // as large as the buffer: written straight through
        {{8167, 0}, 8192},     // the next header does not fit a full buffer
        {{5000, 5000}, 5046},  // the second header fits, its payload does not
        {{8160, 0}, 8190},     // fields are pieces of their own: kind and term_cols still fit
    };
    testing::ScratchFolder folder;
    for (const auto& c : cases) {
        const std::string path = folder.file("rules.lzdx");
        Bytes expected = magic;
        {
            RecordingFile file = RecordingFile::create(path).value();
            std::uint8_t tag = 0;
            for (const std::size_t size : c.payload_sizes) {
                const FakeRecord record = fake_record(size, tag += 2);
                file.append_record(record.header, record.payload);
                testing::append(expected, record.header);
                testing::append(expected, record.payload);
            }
            EXPECT_EQ(size_on_disk(path), c.on_disk_after_last) << c.payload_sizes.front();
            file.close();
            EXPECT_FALSE(file.is_open());
            file.close();
        }
        EXPECT_EQ(testing::read_bytes(path), expected) << c.payload_sizes.front();
    }
}

// Reopening the open recording's own path: the old buffer must never land in the new file.
TEST(RecordingFile, SameFileAsSeesThroughNamesSoTheOldRecordingCanBeAbandoned) {
    testing::ScratchFolder folder;
    const std::string path = folder.file("a.lzdx");
    const FakeRecord old_record = fake_record(50, 1), new_record = fake_record(60, 3);

    RecordingFile old_file = RecordingFile::create(path).value();
    old_file.append_record(old_record.header, old_record.payload);
    std::filesystem::create_hard_link(path, folder.file("link.lzdx"));
    RecordingFile other = RecordingFile::create(folder.file("b.lzdx")).value();
    RecordingFile new_file = RecordingFile::create(folder.file("link.lzdx")).value();

    EXPECT_TRUE(new_file.same_file_as(old_file));
    EXPECT_FALSE(new_file.same_file_as(other));
    old_file.abandon();
    EXPECT_FALSE(old_file.is_open());
    EXPECT_FALSE(new_file.same_file_as(old_file));

    new_file.append_record(new_record.header, new_record.payload);
    new_file.close();
    Bytes expected = magic;
    testing::append(expected, new_record.header);
    testing::append(expected, new_record.payload);
    EXPECT_EQ(testing::read_bytes(path), expected);
}

// Lowers the file-size limit for the scope, so that writes beyond it fail with EFBIG.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = nullptr;
};

TEST(RecordingFile, FailedWriteCutsTheFileBackToItsLastCompleteRecordAndCloses) {
    const std::vector<std::size_t> payload_sizes{30, 40, 9000, 50, 5000, 4000, 3000, 60};
    Bytes stream = magic;
    std::vector<std::size_t> record_ends{0, stream.size()};
    std::vector<FakeRecord> records;
    for (std::size_t i = 0; i < payload_sizes.size(); ++i) {
        records.push_back(fake_record(payload_sizes[i], static_cast<std::uint8_t>(2 * i + 10)));
        testing::append(stream, records.back().header);
        testing::append(stream, records.back().payload);
        record_ends.push_back(stream.size());
    }

    // Limits inside the magic, inside buffered records, inside a payload written directly, and
    // exactly at record ends.
    const std::size_t limits[] = {2, 4, 30, 60, 100, 5000, 9100, 9200, 9300, 15000, 19000, record_ends[3]};
    testing::ScratchFolder folder;
    for (const std::size_t limit : limits) {
        const std::string path = folder.file("limited.lzdx");
        RecordingFile file = RecordingFile::create(path).value();
        bool faulted = false;
        {
            FileSizeLimit size_limit(limit);
            for (const FakeRecord& record : records) {
                try {
                    file.append_record(record.header, record.payload);
                } catch (const InternalFault& fault) {
                    EXPECT_NE(std::string(fault.what()).find("(os error 27)"), std::string::npos)
                        << fault.what();
                    faulted = true;
                    break;
                }
            }
            // Whatever did not reach the file stays buffered until the close (and fails there).
            file.close();
        }
        EXPECT_FALSE(file.is_open()) << limit;
        const std::size_t expected_length =
            *std::prev(std::upper_bound(record_ends.begin(), record_ends.end(), limit));
        const Bytes on_disk = testing::read_bytes(path);
        EXPECT_EQ(on_disk, Bytes(stream.begin(), stream.begin() + expected_length))
            << "limit " << limit << ", " << on_disk.size() << " bytes on disk, faulted " << faulted;
        if (faulted) {
            EXPECT_THROW(file.append_record(records[0].header, records[0].payload), InternalFault);
        }
    }
}

TEST(RecordingFile, FailedAppendReportsTheOsErrorAndClosesTheRecording) {
    RecordingFile file = RecordingFile::create("/dev/full").value();
    const FakeRecord large = fake_record(10000, 1);
    try {
        file.append_record(large.header, large.payload);
        ADD_FAILURE() << "appending to a full device succeeded";
    } catch (const InternalFault& fault) {
        EXPECT_STREQ(fault.what(), "Failed to write the recording: No space left on device (os error 28)");
    }
    EXPECT_FALSE(file.is_open());
}

// A FIFO whose reader has gone, with SIGPIPE at its default (as command-line tools have it): a
// failed append is a fault, and a write-out at close or destruction fails quietly; the process
// lives on in every case.
TEST(RecordingFile, FifoWithoutAReaderNeverKillsTheProcess) {
    enum class Step { append_large_record, close_with_buffered_bytes, destroy_with_buffered_bytes };
    const Step steps[] = {Step::append_large_record, Step::close_with_buffered_bytes,
                          Step::destroy_with_buffered_bytes};
    const auto previous_action = std::signal(SIGPIPE, SIG_DFL);
    testing::ScratchFolder folder;
    const std::string path = folder.file("fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const Step step : steps) {
        SCOPED_TRACE(static_cast<int>(step));
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::optional<RecordingFile> file(RecordingFile::create(path).value());
        ::close(reader);
        const FakeRecord record = fake_record(step == Step::append_large_record ? 10000 : 10, 3);
        std::string fault;
        try {
            file->append_record(record.header, record.payload);
        } catch (const InternalFault& error) {
            fault = error.what();
        }
        if (step == Step::close_with_buffered_bytes) file->close();
        file.reset();
        EXPECT_EQ(fault, step == Step::append_large_record
                             ? "Failed to write the recording: Broken pipe (os error 32)"
                             : "");
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
    }
    std::signal(SIGPIPE, previous_action);
}

}  // namespace
}  // namespace marlune
