#include "platform/terminal_size.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace marlune {

void PrintTo(const TerminalSize& size, std::ostream* out) {
    *out << size.columns << " x " << size.rows;
}

namespace {

TEST(ParseTputOutput, AppendsEveryDigitModulo65536) {
    const struct {
        std::string_view output;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"132\n", 132},
        {"", std::nullopt},
        {"0\n", std::nullopt},
        {"cols\n", std::nullopt},
        {"1a2\n3", 123},
        {"-7", 7},
        {"000042", 42},
        {"65535", 65535},
        {"65536", std::nullopt},  // 0 after the modulo
        {"65537", 1},
        {"12345678901234567890", 2770},
        {"99999999999999999999999999999999999999999999", 65535},
        {std::string_view("4\0"
                          "2",
                          3),
         42},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_tput_output(c.output), c.value) << c.output;
}

// Runs the query in a child process, in a session of its own (no controlling terminal), after
// `arrange` has set the child up. Standard output and standard error of the child are captured:
// nothing may reach them. Standard input holds a line, which "tput" must never see.
struct ChildAnswer {
    std::optional<TerminalSize> size;
    std::string leaked;
};

ChildAnswer query_in_child(const std::function<void()>& arrange) {
    int answer_pipe[2];
    int leak_pipe[2];
    int input_pipe[2];
    if (::pipe(answer_pipe) != 0 || ::pipe(leak_pipe) != 0 || ::pipe(input_pipe) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    (void)!::write(input_pipe[1], "5\n", 2);
    ::close(input_pipe[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        ::dup2(input_pipe[0], 0);
        ::dup2(leak_pipe[1], 1);
        ::dup2(leak_pipe[1], 2);
        ::close(leak_pipe[0]);
        ::close(answer_pipe[0]);
        arrange();
        const auto size = query_terminal_size();
        int status;
        if (::waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) ::_exit(4);  // a child left over
        const unsigned char answer[5] = {
            static_cast<unsigned char>(size.has_value()),
            static_cast<unsigned char>(size ? size->columns & 0xFF : 0),
            static_cast<unsigned char>(size ? size->columns >> 8 : 0),
            static_cast<unsigned char>(size ? size->rows & 0xFF : 0),
            static_cast<unsigned char>(size ? size->rows >> 8 : 0),
        };
        (void)!::write(answer_pipe[1], answer, sizeof answer);
        ::_exit(0);
    }
    ::close(answer_pipe[1]);
    ::close(leak_pipe[1]);
    ::close(input_pipe[0]);
    ChildAnswer result;
    unsigned char answer[5] = {};
    // A query that hangs must fail the test, not stall it: no answer within 20 s ends the child.
    pollfd answer_ready{answer_pipe[0], POLLIN, 0};
    if (::poll(&answer_ready, 1, 20'000) != 1) {
        ADD_FAILURE() << "the query did not answer within 20 s";
        ::kill(child, SIGKILL);
    }
    EXPECT_EQ(::read(answer_pipe[0], answer, sizeof answer), 5);
    char chunk[256];
    for (ssize_t n; (n = ::read(leak_pipe[0], chunk, sizeof chunk)) > 0;) result.leaked.append(chunk, n);
    ::close(answer_pipe[0]);
    ::close(leak_pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (answer[0] != 0) {
        result.size = TerminalSize{static_cast<std::uint16_t>(answer[1] | answer[2] << 8),
                                   static_cast<std::uint16_t>(answer[3] | answer[4] << 8)};
    }
    return result;
}

// A pseudo-terminal of the given size, opened in the child as its controlling terminal or, with
// as_controlling false, only as standard output.
void open_pseudo_terminal(unsigned short columns, unsigned short rows, bool as_controlling) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(2);
    const int slave = ::open(::ptsname(master), as_controlling ? O_RDWR : O_RDWR | O_NOCTTY);
    const winsize size{rows, columns, 0, 0};
    if (slave < 0 || ::ioctl(slave, TIOCSWINSZ, &size) != 0) ::_exit(3);
    if (!as_controlling) ::dup2(slave, 1);
}

class TerminalSizeQuery : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tput-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        with_tput_ = name;
        without_tput_ = with_tput_ / "empty";
        std::filesystem::create_directory(without_tput_);
        // Answers from the environment (which must reach it unchanged); a wrong argument count or
        // any standard input would add digits; standard error must go nowhere. Every run is logged.
        const auto script = with_tput_ / "tput";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo \"$1\" >> \"${0%/*}/runs\"\n"
                                 "echo 'tput: noise 999' >&2\n"
                                 "[ $# -eq 1 ] || echo 9\n"
                                 "read -r line && echo \"$line\"\n"
                                 "case \"$1\" in\n"
                                 "  cols) printf \"$TEST_COLS\" ;;\n"
                                 "  lines) printf \"$TEST_LINES\" ;;\n"
                                 "esac\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    void TearDown() override { std::filesystem::remove_all(with_tput_); }

    std::function<void()> tput_answering(const char* cols, const char* lines) const {
        return [this, cols, lines] {
            ::setenv("PATH", with_tput_.c_str(), 1);
            ::setenv("TEST_COLS", cols, 1);
            ::setenv("TEST_LINES", lines, 1);
        };
    }

    // The capabilities "tput" was run with since the last call.
    std::string runs() const {
        std::ifstream log(with_tput_ / "runs");
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        std::filesystem::remove(with_tput_ / "runs");
        return text;
    }

    std::filesystem::path with_tput_;
    std::filesystem::path without_tput_;
};

TEST_F(TerminalSizeQuery, ConsultsWindowSizeThenTput) {
    const struct {
        const char* name;
        std::function<void()> arrange;
        std::optional<TerminalSize> size;
        const char* runs;
    } cases[] = {
        {"controlling terminal", [] { open_pseudo_terminal(300, 7, true); }, TerminalSize{300, 7}, ""},
        {"controlling terminal of 0 x 0", [] { open_pseudo_terminal(0, 0, true); }, TerminalSize{0, 0}, ""},
        {"standard output a terminal", [] { open_pseudo_terminal(120, 40, false); }, TerminalSize{120, 40},
         ""},
        {"controlling terminal ahead of another terminal on standard output",
         [] {
             open_pseudo_terminal(300, 7, true);
             open_pseudo_terminal(120, 40, false);
         },
         TerminalSize{300, 7}, ""},
        {"tput answers both", tput_answering("132\\n", "43\\n"), TerminalSize{132, 43}, "cols\nlines\n"},
        {"tput silent for lines", tput_answering("132\\n", ""), std::nullopt, "cols\nlines\n"},
        {"tput gives 0 columns", tput_answering("0\\n", "43\\n"), std::nullopt, "cols\nlines\n"},
        {"no tput", [this] { ::setenv("PATH", without_tput_.c_str(), 1); }, std::nullopt, ""},
        {"standard descriptors closed",
         [answer = tput_answering("132\\n", "43\\n")] {
             answer();
             ::close(0);
             ::close(1);
             ::close(2);
         },
         TerminalSize{132, 43}, "cols\nlines\n"},
    };
    for (const auto& c : cases) {
        const ChildAnswer answer = query_in_child(c.arrange);
        EXPECT_EQ(answer.size, c.size) << c.name;
        EXPECT_EQ(answer.leaked, "") << c.name;
        EXPECT_EQ(runs(), c.runs) << c.name;
    }
}

// True once process `pid` has ended: gone, or a zombie that its parent has yet to reap.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t name_end = line.rfind(')');
    return name_end != std::string::npos && line.substr(name_end + 2, 1) == "Z";
}

// A "tput" that never finishes: each run is ended at its deadline and counts as failed, so the
// query gives nothing (the caller's 80 x 24 applies) instead of waiting forever; the query's
// process is left with no child to reap (the harness checks), and whatever "tput" started is
// ended with it.
TEST_F(TerminalSizeQuery, TputThatNeverFinishesIsEndedAndFails) {
    const struct {
        const char* name;
        const char* body;  // after the line that logs the run
    } cases[] = {
        {"sleeps with its output open", "echo 132; exec /bin/sleep 600\n"},
        {"leaves a child holding its output", "/bin/sleep 600 &\necho $! >> \"${0%/*}/started\"\necho 132\n"},
        {"closes its output, then sleeps", "echo 132; exec >&-; exec /bin/sleep 600\n"},
    };
    const auto script = with_tput_ / "tput";
    for (const auto& c : cases) {
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> \"${0%/*}/runs\"\n" << c.body;
        const ChildAnswer answer = query_in_child([this] { ::setenv("PATH", with_tput_.c_str(), 1); });
        EXPECT_EQ(answer.size, std::nullopt) << c.name;
        EXPECT_EQ(runs(), "cols\nlines\n") << c.name;
        std::ifstream started(with_tput_ / "started");
        for (pid_t pid; started >> pid;) {
            for (int wait = 0; wait < 200 && !process_ended(pid); ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_TRUE(process_ended(pid)) << c.name << ": process " << pid << " still runs";
        }
        std::filesystem::remove(with_tput_ / "started");
    }
}

}  // namespace
}  // namespace marlune
