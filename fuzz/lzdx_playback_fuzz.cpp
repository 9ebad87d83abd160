// Plays each input as an LZDX file: magic, records, payload decoding, the XOR chain, sharpening,
// rescaling and drawing, up to the bytes for the terminal, which go to /dev/null.
//
// The terminal size comes from the real query. At startup the fuzzer makes a pseudo-terminal of
// 20 x 6 cells its controlling terminal, so /dev/tty answers at once and always the same; run it
// without a controlling terminal of its own (as a job of a script, or under setsid) for that.
// Inputs of odd length are played sharpened, the others plain, so both paths stay in the corpus.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "core/internal_fault.hpp"
#include "modules/recorder/video_recorder.hpp"
#include "platform/stdout_channel.hpp"
#include "platform/terminal_size.hpp"

namespace {

constexpr unsigned short terminal_columns = 20;
constexpr unsigned short terminal_rows = 6;

int recording_fd = -1;
int sink_fd = -1;

void give_up(const char* what) {
    std::perror(what);
    std::_Exit(2);
}

void make_small_controlling_terminal() {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = terminal_columns;
    size.ws_row = terminal_rows;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) give_up("openpty");
    (void)::setsid();  // fails for a process group leader: then it must be a session leader already
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) {
        std::fprintf(stderr,
                     "lzdx_playback_fuzz: cannot take a pseudo-terminal as controlling "
                     "terminal; the terminal size is whatever /dev/tty reports\n");
    }
    // Both ends stay open for the life of the process.
    const auto answer = marlune::query_terminal_size();
    if (!answer || answer->columns != terminal_columns || answer->rows != terminal_rows) {
        std::fprintf(stderr,
                     "lzdx_playback_fuzz: the terminal is not %ux%u; playback rescales to "
                     "whatever it is\n",
                     terminal_columns, terminal_rows);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_small_controlling_terminal();
    recording_fd = ::memfd_create("recording", MFD_CLOEXEC);
    if (recording_fd < 0) give_up("memfd_create");
    sink_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink_fd < 0) give_up("/dev/null");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(recording_fd, 0) != 0 ||
        ::pwrite(recording_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        give_up("writing the recording");
    }
    const std::string path = "/proc/self/fd/" + std::to_string(recording_fd);
    const float amount = size % 2 == 1 ? 0.75f : 0.0f;

    marlune::StdoutChannel sink(sink_fd);
    marlune::Outcome<marlune::TerminalRenderer> renderer = marlune::TerminalRenderer::create(sink);
    if (!renderer) give_up("creating the renderer");
    try {
        // Ordinary failures and internal faults are both answers for hostile files; anything
        // else escaping (a crash, a sanitizer report, another exception) is a finding.
        (void)marlune::VideoRecorder::play(path, renderer.value(), amount, [] {});
    } catch (const marlune::InternalFault&) {
    }
    return 0;
}
