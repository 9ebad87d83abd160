"""The project's scripts as a new user meets them."""

import subprocess

import pytest

from cli_support import ROOT

# A shell script, not the module: nothing for the sanitizer run to check, and a shell run with the
# runtime preloaded reports its own leaks.
pytestmark = pytest.mark.plain


def test_demo_script_help_answers_at_once_without_installing_or_building(tmp_path):
    # Every tool the script would install or build with leaves a trace when it is run.
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("apt-get", "sudo", "dpkg-query", "cmake", "make"):
        (tools / tool).write_text(f"#!/bin/sh\necho {tool} >> {tmp_path}/ran\nexit 1\n")
        (tools / tool).chmod(0o755)
    done = subprocess.run(
        ["bash", str(ROOT / "scripts" / "demo.sh"), "--help"],
        env={"PATH": f"{tools}:/usr/bin:/bin"},
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: bash scripts/demo.sh")
    assert "--seconds N" in done.stdout and "--sharpen AMOUNT" in done.stdout
    assert not (tmp_path / "ran").exists()


FIND_REPORTS = ROOT / "scripts" / "sanitizers" / "find-reports.sh"
REFUSED = "==4711==WARNING: AddressSanitizer failed to allocate 0x10000000000 bytes\n"
TRACER_CRASH = """Tracer caught signal 11: addr=0x18 pc=0x7effbdae80f0 sp=0x7effbb7ffd10
==4712==LeakSanitizer has encountered a fatal error.
==4712==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1
==4712==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)
"""
LEAK = """
=================================================================
==4713==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 777 byte(s) in 1 object(s) allocated from:
    #0 0x7f8b2d6b89cf in __interceptor_malloc
    #1 0x7f8b2a1c2a3e in leak

SUMMARY: AddressSanitizer: 777 byte(s) leaked in 1 allocation(s).
"""
RUNTIME_ERROR = (
    "src/modules/codec/lossless_codec.cpp:41:17: runtime error: signed integer overflow\n"
)
CHECK_FAILED = (
    '==4714==AddressSanitizer: CHECK failed: sanitizer_common.cpp:61 "((0)) != (0)" (0x0, 0x0)\n'
)
UNKNOWN_WARNING = (
    "==4715==WARNING: ASan is ignoring requested __asan_handle_no_return: stack type: default\n"
)


@pytest.mark.parametrize(
    "files, reported",
    [
        ([], None),
        ([REFUSED, REFUSED + "\n"], None),
        ([REFUSED, TRACER_CRASH], TRACER_CRASH),
        ([LEAK], LEAK),
        ([RUNTIME_ERROR], RUNTIME_ERROR),
        ([CHECK_FAILED], CHECK_FAILED),
        ([UNKNOWN_WARNING], UNKNOWN_WARNING),  # a line nobody has looked at yet is not let through
        ([REFUSED + TRACER_CRASH], REFUSED + TRACER_CRASH),
    ],
    ids=[
        "none",
        "refused-allocations",
        "tracer-crash",
        "leak",
        "ubsan",
        "check-failed",
        "unknown-warning",
        "crash-after-a-refusal",
    ],
)
def test_find_reports_shows_every_sanitizer_message_but_a_refused_allocation(
    tmp_path, files, reported
):
    folder = tmp_path / "sanitizer-reports"
    folder.mkdir()
    for number, text in enumerate(files):
        (folder / f"asan.{1000 + number}").write_text(text)
    done = subprocess.run(
        ["bash", str(FIND_REPORTS), str(folder)], capture_output=True, text=True, timeout=30
    )
    if reported is None:
        assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    else:
        assert done.returncode == 1, done.stdout
        assert reported in done.stdout  # the runtime's own words, whole
        assert done.stdout.endswith(f"1 sanitizer report file(s) above, kept in {folder}\n")
        assert sorted(p.name for p in folder.iterdir()) == sorted(
            f"asan.{1000 + n}" for n in range(len(files))
        )  # nothing removed


# A library loaded by dlopen keeps a pointer in its thread_local data (dynamic TLS), as the module
# does with its thread token. The program first takes small blocks until the allocator's next one
# of that size lies 16 bytes past a page boundary, so that the library's TLS block lands there:
# the place where GCC 12's runtime, watching __tls_get_addr, takes it for an old glibc's header and
# LeakSanitizer's tracer crashes at exit.
TLS_LIBRARY = r"""
#include <cstdint>
#include <cstdlib>
thread_local void* held = nullptr;
extern "C" void hold(std::size_t size) { held = std::malloc(size); }
extern "C" void leak(std::size_t size) { void* volatile lost = std::malloc(size); lost = nullptr; }
extern "C" std::uintptr_t held_at() { return reinterpret_cast<std::uintptr_t>(&held); }
"""
TLS_PROGRAM = r"""
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
void* taken[1024];
int main(int argc, char** argv) {
    void* library = dlopen("./libtls.so", RTLD_NOW);
    auto hold = reinterpret_cast<void (*)(std::size_t)>(dlsym(library, "hold"));
    auto leak = reinterpret_cast<void (*)(std::size_t)>(dlsym(library, "leak"));
    auto held_at = reinterpret_cast<std::uintptr_t (*)()>(dlsym(library, "held_at"));
    for (void*& block : taken) {   // 8-byte blocks come in 32-byte chunks, one after the other
        block = std::malloc(8);
        if ((reinterpret_cast<std::uintptr_t>(block) + 32) % 4096 == 16) break;
    }
    hold(1000);                    // the first use of the TLS allocates its 8-byte block
    if (argc > 1 && std::strcmp(argv[1], "leak") == 0) leak(777);
    std::fprintf(stderr, "TLS block at page offset %zu\n", std::size_t(held_at() % 4096));
    return 0;
}
"""


@pytest.fixture(scope="module")
def tls_program(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    (folder / "library.cpp").write_text(TLS_LIBRARY)
    (folder / "program.cpp").write_text(TLS_PROGRAM)
    for command in (
        ["g++", "-O1", "-fsanitize=address", "-fPIC", "-shared", "library.cpp", "-o", "libtls.so"],
        ["g++", "-O1", "-fsanitize=address", "program.cpp", "-o", "program", "-ldl"],
    ):
        subprocess.run(command, cwd=folder, check=True, timeout=120)
    return folder


def sanitize_run_asan_options() -> str:
    options = ROOT / "scripts" / "sanitizers" / "options.sh"
    return subprocess.run(
        ["bash", "-c", f'. "{options}" && printf %s "$asan_common"'],
        capture_output=True,
        text=True,
        check=True,
        timeout=30,
    ).stdout


@pytest.mark.parametrize("leaks", [False, True], ids=["held-in-tls", "leaked"])
def test_sanitize_run_survives_dynamic_tls_where_the_runtime_misreads_it_and_still_finds_leaks(
    tls_program, tmp_path, leaks
):
    reports = tmp_path / "reports"
    reports.mkdir()
    env = {
        "PATH": "/usr/bin:/bin",
        "ASAN_OPTIONS": f"{sanitize_run_asan_options()}:log_path={reports}/asan",
    }
    done = subprocess.run(
        ["./program", "leak" if leaks else "hold"],
        cwd=tls_program,
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.stderr == "TLS block at page offset 16\n"  # where the runtime misreads it
    found = subprocess.run(
        ["bash", str(FIND_REPORTS), str(reports)], capture_output=True, text=True, timeout=30
    )
    if leaks:
        assert done.returncode != 0
        assert found.returncode == 1
        assert "SUMMARY: AddressSanitizer: 777 byte(s) leaked in 1 allocation(s)." in found.stdout
    else:
        # The 1000 bytes reachable only through the TLS block are no leak, and nothing crashed.
        assert (done.returncode, found.returncode, found.stdout) == (0, 0, "")
