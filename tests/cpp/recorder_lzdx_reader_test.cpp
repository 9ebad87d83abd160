/*
 * Tests that LzdxReader sizes its payload memory by the bytes actually present, not by the length
 * a record header states. A replaced global operator new records the largest single request. Each
 * case builds a magic, one header and some payload bytes, and serves them from a regular file or
 * through a pipe. The counter is reset after read_magic, so only next_record is measured. A
 * complete file must give back its exact header and payload and then no further record, while an
 * incomplete one must throw InternalFault; either way the largest allocation must stay within a
 * bound.
 */
#include "modules/recorder/lzdx_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "core/internal_fault.hpp"
#include "recorder_test_files.hpp"

// Every allocation through operator new passes here, so that a test can see the largest one.
namespace {
// Reset to 0 right before the read under test, so allocations made during setup do not count
// against the bound.
std::size_t largest_allocation = 0;
}  // namespace

// A zero-size request goes to malloc as 1 byte so that a usable pointer comes back; a failed
// malloc throws bad_alloc, as operator new must.
void* operator new(std::size_t size) {
    largest_allocation = std::max(largest_allocation, size);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
// The sized form ignores its size; both deletes free what the replaced operator new got from
// malloc.
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace marlune {
namespace {

using testing::Bytes;

// The stated payload_len and the bytes actually appended are independent, so a header can promise
// more than the file holds; e.g. (0xFFFFFFFF, 100) states about 4 GiB but carries 100 bytes.
Bytes file_with_record(std::uint32_t payload_len, std::size_t payload_present, std::uint8_t kind = 0) {
    Bytes file{lzdx::magic.begin(), lzdx::magic.end()};
    testing::append(file, lzdx::encode_record_header({kind, 80, 24, 46, 80, payload_len}));
    for (std::size_t i = 0; i < payload_present; ++i)
        file.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
    return file;
}

// The file's bytes through a pipe, written by a thread of their own; or as a regular file.
class Source {
public:
    Source(const Bytes& bytes, bool through_pipe) {
        if (!through_pipe) {
            testing::write_bytes(folder_.file("f.lzdx"), bytes);
            read_end_ = UniqueFd(::open(folder_.file("f.lzdx").c_str(), O_RDONLY | O_CLOEXEC));
            return;
        }
        std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not kill the test
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end_ = UniqueFd(ends[0]);
        // bytes is captured by reference and must outlive the thread, which the destructor's join
        // ensures; the moved-in write end closes when the thread ends, which gives the reader
        // end-of-file.
        writer_ = std::thread([&bytes, write_end = UniqueFd(ends[1])] {
            std::span<const std::uint8_t> rest(bytes);
            while (!rest.empty()) {
                const ssize_t count = ::write(write_end.get(), rest.data(), rest.size());
                // A failed write (EPIPE once the reader's end is closed) ends the loop instead of
                // retrying forever.
                if (count <= 0) break;
                rest = rest.subspan(static_cast<std::size_t>(count));
            }
        });
    }
    ~Source() {
        if (writer_.joinable()) writer_.join();
    }
    UniqueFd take() { return std::move(read_end_); }

private:
    testing::ScratchFolder folder_;
    UniqueFd read_end_;
    std::thread writer_;
};

TEST(LzdxReader, PayloadMemoryFollowsTheBytesInTheFileNotTheStatedLength) {
    const struct {
        const char* what;
        Bytes file;
        bool complete;
    } cases[] = {
        {"payload larger than the read buffer", file_with_record(300000, 300000), true},
        {"empty payload", file_with_record(0, 0, 7), true},
        {"payload_len 0xFFFFFFFF", file_with_record(0xFFFFFFFF, 100), false},
        {"payload cut at a third", file_with_record(3000000, 1000000), false},
    };
    for (const bool through_pipe : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = std::string(c.what) + (through_pipe ? ", pipe" : ", file");
            Source source(c.file, through_pipe);
            // reader is declared after source and so destroyed first; that closes the read end
            // before ~Source joins, so a writer with bytes left fails instead of blocking.
            LzdxReader reader(source.take());
            ASSERT_TRUE(reader.read_magic().ok()) << label;
            largest_allocation = 0;
            try {
                const std::optional<LzdxRecord> record = reader.next_record();
                // Reaching this line for an incomplete case means the reader returned a record the
                // file does not hold.
                ASSERT_TRUE(c.complete) << label << ": read a record that the file does not hold";
                ASSERT_TRUE(record.has_value()) << label;
                EXPECT_EQ(record->header,
                          lzdx::decode_record_header(c.file[4], std::span(c.file).subspan<5, 20>()));
                EXPECT_TRUE(std::equal(record->payload.begin(), record->payload.end(), c.file.begin() + 25,
                                       c.file.end()) &&
                            record->payload.size() == c.file.size() - 25)
                    << label;
                EXPECT_FALSE(reader.next_record().has_value()) << label;
            } catch (const InternalFault& fault) {
                EXPECT_FALSE(c.complete) << label << ": " << fault.what();
            }
            // A regular file's size bounds the payload buffer; a pipe's grows by doubling.
            const std::size_t bound = through_pipe ? 2 * c.file.size() + (1 << 16) : c.file.size();
            // E.g. the 300000-byte payload makes a 300025-byte file: a regular file may use 300025
            // bytes, a pipe 2 * 300025 + 65536 = 665586.
            EXPECT_LE(largest_allocation, bound) << label;
        }
    }
}

}  // namespace
}  // namespace marlune
