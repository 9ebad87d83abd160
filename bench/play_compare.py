#!/usr/bin/python3
"""Playback's preparation per frame in this build against another (main before a change).

Runs build/bench/recorder_play_bench of both builds in turns, BM_PlayFrame without sharpening
(drawn as recorded, and rescaled from a 160-column recording), on a pseudo-terminal of 200x60
whose size the player asks for every frame; pictures go to /dev/null. Prints every round and the
median of each build's per-frame time with their ratio. Goal: at most 0.8 of today's.

Usage: /usr/bin/python3 bench/play_compare.py TODAY_BUILD_DIR [BUILD_DIR] [--rounds N]
"""

import argparse
import fcntl
import json
import os
import statistics
import struct
import subprocess
import tempfile
import termios

FILTER = "BM_PlayFrame/sharpen_tenths:0/"


def per_frame_ms(build_dir):
    """{benchmark name: milliseconds per frame} from one run of the build's play benchmark."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 60, 200, 0, 0))
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        subprocess.run(
            [
                os.path.join(build_dir, "bench", "recorder_play_bench"),
                f"--benchmark_filter={FILTER}",
                "--benchmark_min_time=1",
                f"--benchmark_out={out.name}",
                "--benchmark_out_format=json",
            ],
            stdin=slave,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=True,
            start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0),
        )
        results = json.load(open(out.name))
    os.close(slave)
    os.close(master)
    return {b["name"]: 1e3 * b["per_frame"] for b in results["benchmarks"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("today")
    parser.add_argument(
        "build", nargs="?", default=os.path.join(os.path.dirname(__file__), "..", "build")
    )
    parser.add_argument("--rounds", type=int, default=5)
    arguments = parser.parse_args()
    runs = {"today": [], "this build": []}
    for round_number in range(arguments.rounds):
        for label, build in (("today", arguments.today), ("this build", arguments.build)):
            runs[label].append(per_frame_ms(build))
            print(
                f"round {round_number + 1} {label:<10} "
                + "  ".join(f"{name}: {ms:.3f} ms" for name, ms in runs[label][-1].items()),
                flush=True,
            )
    for name in runs["today"][0]:
        today = statistics.median(run[name] for run in runs["today"])
        ours = statistics.median(run[name] for run in runs["this build"])
        verdict = "met" if ours <= 0.8 * today else "MISSED"
        print(
            f"{name}: today {today:.3f} ms, this build {ours:.3f} ms per frame "
            f"= {ours / today:.3f} of today's [{verdict}: <= 0.8]"
        )


if __name__ == "__main__":
    main()
