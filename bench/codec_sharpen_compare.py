#!/usr/bin/python3
"""Times sharpen_with_dft (through codec_sharpen_bench) against a numpy reference of the same
computation on the same 200 x 118 map, in one run, and checks that both give the same pixels.

Usage: /usr/bin/python3 bench/codec_sharpen_compare.py [path/to/codec_sharpen_bench]
Without a path, $MARLUNE_BUILD_DIR/bench/codec_sharpen_bench is used, else build/ of this checkout.
"""
import json
import os
import subprocess
import sys
import tempfile
import timeit
from pathlib import Path

import numpy as np

AMOUNT = np.float32(0.5)  # the amount the benchmark binary uses
ROWS, COLS = 118, 200


def find_binary():
    if len(sys.argv) > 1:
        return sys.argv[1]
    build = Path(os.environ.get("MARLUNE_BUILD_DIR", Path(__file__).resolve().parents[1] / "build"))
    binary = build / "bench" / "codec_sharpen_bench"
    if not binary.exists():
        sys.exit(f"{binary} not found; build it or pass its path")
    return str(binary)


def wrapped_distance(n):
    """Distance of each index from 0 on a wrapped axis: i below n // 2, else n - i."""
    i = np.arange(n)
    return np.where(i < n // 2, i, n - i).astype(np.float32)


def gain_table(rows, cols, amount):
    dy = wrapped_distance(rows)[:, None]
    dx = wrapped_distance(cols)[None, :]
    d = np.sqrt(dx * dx + dy * dy)
    return (d / np.float32(rows * 0.5)) * amount + np.float32(1.0)


def numpy_sharpen(frame, amount):
    """The same steps with numpy.fft: per plane forward transform, gains, inverse, round, clamp."""
    gains = gain_table(frame.shape[0], frame.shape[1], amount)
    out = np.empty_like(frame)
    for k in range(3):
        spectrum = np.fft.fft2(frame[:, :, k].astype(np.float32))
        restored = np.fft.ifft2(spectrum * gains).real
        out[:, :, k] = np.clip(np.rint(restored), 0, 255)
    return out


def numpy_sharpen_batched(frame, amount):
    """All three planes in one fft2 call over the first two axes: numpy's fastest form here."""
    gains = gain_table(frame.shape[0], frame.shape[1], amount)
    spectrum = np.fft.fft2(frame.astype(np.float32), axes=(0, 1))
    restored = np.fft.ifft2(spectrum * gains[:, :, None], axes=(0, 1)).real
    return np.clip(np.rint(restored), 0, 255).astype(np.uint8)


def per_frame_ms(function, frame):
    timer = timeit.Timer(lambda: function(frame, AMOUNT))
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number * 1e3


def main():
    binary = find_binary()
    with tempfile.TemporaryDirectory() as folder:
        dump = os.path.join(folder, "maps.raw")
        subprocess.run([binary, f"--dump={dump}"], check=True)
        raw = np.fromfile(dump, dtype=np.uint8)
    frame = raw[: ROWS * COLS * 3].reshape(ROWS, COLS, 3)
    ours = raw[ROWS * COLS * 3 :].reshape(ROWS, COLS, 3)

    reference = numpy_sharpen(frame, AMOUNT)
    difference = np.abs(reference.astype(int) - ours.astype(int))
    if not np.array_equal(reference, numpy_sharpen_batched(frame, AMOUNT)):
        sys.exit("the two numpy forms disagree")

    # Both sides report the best of five timed runs, the figure least disturbed by other load.
    report = subprocess.run(
        [
            binary,
            "--benchmark_filter=BM_SharpenWithDft$",
            "--benchmark_format=json",
            "--benchmark_repetitions=5",
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    runs = [
        run for run in json.loads(report.stdout)["benchmarks"] if run.get("run_type") == "iteration"
    ]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[runs[0]["time_unit"]]
    cpp_ms = min(run["real_time"] for run in runs) * scale
    cpp_cpu_ms = min(run["cpu_time"] for run in runs) * scale

    numpy_ms = per_frame_ms(numpy_sharpen, frame)
    batched_ms = per_frame_ms(numpy_sharpen_batched, frame)
    best_numpy = min(numpy_ms, batched_ms)

    print(f"map {ROWS} x {COLS} x 3, amount {AMOUNT}")
    print(f"sharpen_with_dft (C++)      {cpp_ms:7.2f} ms per frame  (cpu {cpp_cpu_ms:.2f} ms)")
    print(f"numpy.fft, plane by plane   {numpy_ms:7.2f} ms per frame")
    print(f"numpy.fft, batched planes   {batched_ms:7.2f} ms per frame")
    print(f"speed-up over the faster numpy form: {best_numpy / cpp_ms:.2f}x")
    print(
        f"pixels differing from numpy: {int(np.count_nonzero(difference))} of {difference.size}, "
        f"largest difference {int(difference.max())}"
    )


if __name__ == "__main__":
    main()
