"""Soak run: many render and play calls in one process must keep its memory flat.

In rounds, the worker renders frames (with a recording open, restarted every round) and plays a
small recording (every other call sharpened). It reports the peak resident memory (ru_maxrss) and
the current resident memory after the first round (the warm-up), half-way and at the end, and
fails when either grew by more than --allowed-growth-kib after the warm-up.

The worker runs in a session of its own whose controlling terminal is a pseudo-terminal of
80 x 24 cells (so every size query is one ioctl), with its standard output on /dev/null.

    MARLUNE_BUILD_DIR=build /usr/bin/python3 bench/soak.py [--renders 100000] [--plays 1000]

With --valgrind a short run (--renders 200 --plays 4 suit it) goes under valgrind's memcheck,
which fails it on any definite leak outside the interpreter's own blocks (valgrind_python.supp).
Build the module with debug information (RelWithDebInfo) so that its frames are named.
"""

import argparse
import fcntl
import os
import pathlib
import resource
import struct
import subprocess
import sys
import tempfile
import termios
import time

ROUNDS = 100


def resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def worker(arguments):
    sys.path.insert(
        0, os.environ.get("MARLUNE_BUILD_DIR", str(pathlib.Path(__file__).parents[1] / "build"))
    )
    from marlune_py import Pelmora

    def share(total, round_number):  # this round's part of `total`, spread evenly
        return total * round_number // ROUNDS - total * (round_number - 1) // ROUNDS

    frames = [os.urandom(160 * 120 * 3) for _ in range(4)] + [bytes(160 * 120 * 3)] * 4
    viewer = Pelmora()
    with tempfile.TemporaryDirectory() as scratch:
        clip = os.path.join(scratch, "clip.lzdx")
        viewer.start_recording(clip)
        viewer.render(frames[0], 160, 120)
        viewer.stop_recording()
        take = os.path.join(scratch, "take.lzdx")

        samples = []
        started = time.monotonic()
        for round_number in range(1, ROUNDS + 1):
            viewer.start_recording(take)
            for index in range(share(arguments.renders, round_number)):
                viewer.render(frames[index % len(frames)], 160, 120)
            viewer.stop_recording()
            for index in range(share(arguments.plays, round_number)):
                viewer.play(clip, 0.5 if index % 2 else 0.0)
            if round_number in (1, ROUNDS // 2, ROUNDS):
                peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                samples.append((round_number, peak, resident_kib()))
        elapsed = time.monotonic() - started

    print(
        f"{arguments.renders} renders and {arguments.plays} plays in {elapsed:.1f} s",
        file=sys.stderr,
    )
    print(f"{'after round':>12} {'ru_maxrss KiB':>14} {'resident KiB':>13}", file=sys.stderr)
    for round_number, peak, resident in samples:
        print(f"{round_number:>12} {peak:>14} {resident:>13}", file=sys.stderr)
    (_, warm_peak, warm_resident), (_, end_peak, end_resident) = samples[0], samples[-1]
    growth = max(end_peak - warm_peak, end_resident - warm_resident)
    print(f"growth after the warm-up: {growth} KiB", file=sys.stderr)
    if arguments.valgrind:
        return 0  # memcheck's own figures decide; its heap makes these meaningless
    return 0 if growth <= arguments.allowed_growth_kib else 1


def make_controlling_terminal():
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--renders", type=int, default=100_000)
    parser.add_argument("--plays", type=int, default=1_000)
    parser.add_argument("--allowed-growth-kib", type=int, default=2048)
    parser.add_argument(
        "--valgrind", action="store_true", help="run the worker under valgrind's memcheck"
    )
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.worker:
        return worker(arguments)

    command = [sys.executable, __file__, "--worker", *sys.argv[1:]]
    environment = None
    if arguments.valgrind:
        suppressions = pathlib.Path(__file__).with_name("valgrind_python.supp")
        command = [
            "valgrind",
            "--tool=memcheck",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--error-exitcode=3",
            f"--suppressions={suppressions}",
            *command,
        ]
        environment = dict(os.environ, PYTHONMALLOC="malloc")  # every object a block memcheck sees
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    with open(os.devnull, "wb") as devnull:
        done = subprocess.run(
            command,
            stdin=slave,
            stdout=devnull,
            env=environment,
            preexec_fn=make_controlling_terminal,
        )
    os.close(slave)
    os.close(master)
    return done.returncode


if __name__ == "__main__":
    sys.exit(main())
