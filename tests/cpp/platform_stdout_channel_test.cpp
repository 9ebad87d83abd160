#include "platform/stdout_channel.hpp"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/internal_fault.hpp"
#include "platform/posix_file.hpp"

namespace marlune {
namespace {

UniqueFd memory_file() {
    return UniqueFd(::memfd_create("channel", MFD_CLOEXEC));
}

std::string contents(int fd) {
    std::string bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

bool sigpipe_blocked() {
    sigset_t set;
    pthread_sigmask(SIG_BLOCK, nullptr, &set);
    return sigismember(&set, SIGPIPE) == 1;
}

bool sigpipe_pending() {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
}

TEST(StdoutChannel, WritesCompleteLinesAndHoldsTheRest) {
    enum class Op { write, flush, write_and_flush };
    const std::string long_line(StdoutChannel::line_buffer_capacity + 1, 'L');
    const std::string full_line(StdoutChannel::line_buffer_capacity, 'F');
    const struct {
        Op op;
        std::string bytes;
        std::string reaches_descriptor;  // what this step adds to the descriptor
    } steps[] = {
        {Op::write, "ab", ""},
        {Op::write, "c\nd", "abc\n"},
        {Op::write, "e", ""},
        {Op::flush, "", "de"},
        {Op::flush, "", ""},
        {Op::write, "x\ny\n", "x\ny\n"},
        {Op::write, "p", ""},
        {Op::write_and_flush, "q\nr", "pq\nr"},
        {Op::write, full_line, ""},                         // a full line buffer is still held
        {Op::write, "s", full_line + "s"},                  // one byte more is not
        {Op::write, "t\n" + long_line, "t\n" + long_line},  // an over-long tail leaves at once
        {Op::write, long_line, long_line},
        {Op::write, "u\n\nv", "u\n\n"},
        {Op::write_and_flush, "", "v"},
    };
    const UniqueFd file = memory_file();
    StdoutChannel channel(file.get());
    std::string expected;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bytes.substr(0, 8));
        switch (step.op) {
            case Op::write:
                channel.write(step.bytes);
                break;
            case Op::flush:
                channel.flush();
                break;
            case Op::write_and_flush:
                channel.write_and_flush(step.bytes);
                break;
        }
        expected += step.reaches_descriptor;
        ASSERT_EQ(contents(file.get()), expected);
    }
}

TEST(StdoutChannel, ClosedDescriptorDiscardsEverything) {
    const UniqueFd file = memory_file();
    const int closed = ::dup(file.get());
    ASSERT_EQ(::close(closed), 0);
    StdoutChannel channel(closed);

    channel.write("gone\nheld");
    channel.flush();
    channel.write("held again");
    channel.write_and_flush("gone too");
    channel.write("held at the end");

    // With the descriptor open again, nothing of the earlier bytes comes back but the last hold.
    ASSERT_EQ(::dup2(file.get(), closed), closed);
    channel.flush();
    EXPECT_EQ(contents(file.get()), "held at the end");
    ::close(closed);
}

// Only a closed descriptor discards: one that is open but refuses writes (EBADF as well) is a
// fault like any other failed write.
TEST(StdoutChannel, OpenDescriptorThatRefusesWritesIsAFault) {
    const struct {
        const char* name;
        int flags;
    } cases[] = {
        {"opened for reading only", O_RDONLY},
        {"opened as a path only", O_PATH},
    };
    for (const auto& open_case : cases) {
        SCOPED_TRACE(open_case.name);
        const UniqueFd unwritable(::open("/dev/null", open_case.flags | O_CLOEXEC));
        ASSERT_TRUE(unwritable.valid());
        StdoutChannel channel(unwritable.get());
        channel.write("held");
        try {
            channel.flush();
            ADD_FAILURE() << "the write was taken as done";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "write to standard output failed: Bad file descriptor (os error 9)");
        }
        EXPECT_THROW(channel.write_and_flush("picture"), InternalFault);
    }
}

// A pipe whose reader is gone: the write is a fault, never a SIGPIPE that ends the process, and
// the caller's signal mask and pending signals are as they were (a caller that blocked SIGPIPE
// itself finds it pending, as after a plain write).
TEST(StdoutChannel, BrokenPipeIsAFaultAndNeverKillsTheProcess) {
    const auto previous_action = std::signal(SIGPIPE, SIG_DFL);
    for (const bool caller_blocks : {false, true}) {
        SCOPED_TRACE(caller_blocks ? "SIGPIPE blocked by the caller" : "SIGPIPE at its default");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const UniqueFd write_end(ends[1]);
        ::close(ends[0]);
        sigset_t sigpipe;
        sigemptyset(&sigpipe);
        sigaddset(&sigpipe, SIGPIPE);
        if (caller_blocks) pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

        StdoutChannel channel(write_end.get());
        channel.write("no line feed yet");  // held, nothing is written
        try {
            channel.write_and_flush("picture");
            ADD_FAILURE() << "the write to a broken pipe succeeded";
        } catch (const InternalFault& fault) {
            EXPECT_STREQ(fault.what(), "write to standard output failed: Broken pipe (os error 32)");
        }
        EXPECT_THROW(channel.write("line\n"), InternalFault);

        EXPECT_EQ(sigpipe_blocked(), caller_blocks);
        EXPECT_EQ(sigpipe_pending(), caller_blocks);
        if (caller_blocks) {
            const timespec no_wait{0, 0};
            sigtimedwait(&sigpipe, nullptr, &no_wait);
            pthread_sigmask(SIG_UNBLOCK, &sigpipe, nullptr);
        }
    }
    std::signal(SIGPIPE, previous_action);
}

// Writes into a full pipe, interrupted again and again by a signal whose handler does not
// restart system calls: every byte arrives once, in order.
TEST(StdoutChannel, InterruptedAndPartialWritesAreCompleted) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 % 251);

    std::string received;
    const pthread_t writer = pthread_self();
    std::thread reader([&] {
        char chunk[4096];
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            pthread_kill(writer, SIGUSR1);
            const ssize_t n = ::read(read_end.get(), chunk, i % 2 == 0 ? 100 : sizeof chunk);
            if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
        }
        for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) != 0;) {
            if (n > 0) received.append(chunk, static_cast<std::size_t>(n));
        }
    });
    std::string fault;
    try {
        StdoutChannel channel(write_end.get());
        channel.write(std::string_view(payload).substr(0, 1000));
        channel.write_and_flush(std::string_view(payload).substr(1000));
    } catch (const InternalFault& error) {
        fault = error.what();
    }
    write_end.close();
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(fault, "");
    EXPECT_TRUE(received == payload) << received.size() << " of " << payload.size() << " bytes";
}

TEST(StdoutChannel, LockIsReentrantAndNeverWaits) {
    const UniqueFd file = memory_file();
    StdoutChannel channel(file.get());
    const auto other_thread = [&](auto body) { std::thread(body).join(); };
    const auto acquired_elsewhere = [&] {
        bool acquired = false;
        other_thread([&] {
            acquired = channel.try_acquire();
            if (acquired) channel.release();
        });
        return acquired;
    };

    ASSERT_TRUE(channel.try_acquire());
    ASSERT_TRUE(channel.try_acquire());
    EXPECT_FALSE(acquired_elsewhere());
    bool refused = false;
    other_thread([&] {
        try {
            channel.write_and_flush("from elsewhere\n");
        } catch (const InternalFault&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    channel.write_and_flush("mine\n");  // the owner's own writes take the lock again

    channel.release();
    EXPECT_FALSE(acquired_elsewhere());
    channel.release();
    EXPECT_TRUE(acquired_elsewhere());
    EXPECT_EQ(contents(file.get()), "mine\n");
}

// The C library gives a finished thread's id to the next thread it starts: a thread that ended
// holding the lock must not pass it on to a stranger that happens to get the same id.
TEST(StdoutChannel, LockOfAFinishedThreadIsNotPassedOnWithItsId) {
    const UniqueFd file = memory_file();
    StdoutChannel channel(file.get());
    std::thread::id finished_id;
    std::thread([&] {
        finished_id = std::this_thread::get_id();
        ASSERT_TRUE(channel.try_acquire());  // never released
    }).join();

    bool id_reused = false;
    bool acquired = false;
    for (int attempt = 0; attempt < 100 && !id_reused; ++attempt) {
        std::thread([&] {
            id_reused = std::this_thread::get_id() == finished_id;
            if (id_reused) acquired = channel.try_acquire();
        }).join();
    }
    if (!id_reused) GTEST_SKIP() << "no new thread got the finished thread's id";
    EXPECT_FALSE(acquired);
    EXPECT_FALSE(channel.try_acquire());
}

}  // namespace
}  // namespace marlune
