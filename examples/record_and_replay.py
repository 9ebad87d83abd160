#!/usr/bin/env python3
"""Records what the viewer draws to an LZDX file, describes the file, then plays it back.

    python3 examples/record_and_replay.py                    # to a temporary file
    python3 examples/record_and_replay.py --keep sweep.lzdx  # keep the recording
    marlune play sweep.lzdx --sharpen 0.5                    # play it again later

The picture is a colour wheel sweeping across the screen; the recording stores the first frame
whole and every following one as its difference to the frame before.
"""

import argparse
import os
import sys
import tempfile

import numpy as np
from marlune.lzdx import inspect_recording
from marlune.terminal import FrameSchedule
from marlune_py import Pelmora


def sweep(t: float, width: int, height: int) -> np.ndarray:
    """A hue wheel turning around a point that moves from left to right (BGR bytes)."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    angle = np.arctan2(y - height / 2, x - width * (0.2 + 0.6 * (t % 1.0))) + t * 3
    bgr = [127 + 127 * np.cos(angle + shift) for shift in (4.19, 2.09, 0.0)]
    return np.dstack(bgr).astype(np.uint8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=90, help="frames to record")
    parser.add_argument("--sharpen", type=float, default=0.5, help="sharpening of the replay")
    parser.add_argument("--keep", metavar="FILE", help="record to FILE and keep it")
    args = parser.parse_args()

    path = args.keep or tempfile.mkstemp(suffix=".lzdx")[1]
    viewer = Pelmora()
    viewer.start_recording(path)
    sys.stdout.flush()
    viewer.hide_cursor()
    played = False
    try:
        try:
            schedule = FrameSchedule(0.033)  # the player's pace
            for index in range(args.frames):
                info = viewer.get_mapping_info()  # asked every frame: follows a resized window
                width, height = max(info["term_w"], 1), info["display_h"]
                schedule.wait(index)
                viewer.render(sweep(index / 30, width, height).reshape(-1), width, height)
        finally:
            viewer.stop_recording()  # writes out the last buffered bytes
        viewer.play(path, args.sharpen)  # leaves the alternate screen at its normal end
        played = True
    except KeyboardInterrupt:
        pass
    finally:
        if not played:
            viewer.show_cursor()
    report = inspect_recording(path)
    if not args.keep:
        os.unlink(path)
    print(
        f"{report.frames} frames ({report.key_frames} key, {report.difference_frames} "
        f"difference), {report.stored_bytes} bytes stored for {report.raw_bytes} raw "
        f"({report.compression_ratio or 0:.0f}:1)"
    )


if __name__ == "__main__":
    main()
