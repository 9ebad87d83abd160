#!/usr/bin/env python3
"""Shows a camera or a video file live in the terminal.

    python3 examples/live_view.py            # camera 0
    python3 examples/live_view.py clip.mp4   # a video file
    python3 examples/live_view.py clip.mp4 --frames 100
    python3 examples/live_view.py clip.mp4 --stretch     # fill the terminal, shape not kept

A file plays at its own frame rate: frame i is due i frame intervals after the first, and a
frame whose turn has passed is skipped. The video keeps its shape between black bars.
Ctrl-C stops. Needs OpenCV's Python bindings (Debian: python3-opencv).
"""

import argparse
import os
import sys

import cv2
from marlune import fit_frame
from marlune.terminal import FrameSchedule, pixel_aspect
from marlune_py import Pelmora


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", nargs="?", default="0", help="camera index or video file")
    parser.add_argument("--frames", type=int, default=None, help="stop after this many frames")
    parser.add_argument("--stretch", action="store_true", help="fill the whole terminal")
    args = parser.parse_args()

    capture = cv2.VideoCapture(int(args.source) if args.source.isdigit() else args.source)
    if not capture.isOpened():
        sys.exit(f"cannot open {args.source!r}")

    fps = capture.get(cv2.CAP_PROP_FPS)
    # Cameras deliver frames at their own pace; a file is paced here.
    schedule = FrameSchedule(1 / fps) if os.path.isfile(args.source) and 0 < fps < 1000 else None
    viewer = Pelmora()
    sys.stdout.flush()  # Python's buffered text must not land inside a picture
    viewer.hide_cursor()
    try:
        shown = index = 0
        while args.frames is None or shown < args.frames:
            if schedule is not None and schedule.missed(index):  # behind: skip, don't decode
                index += 1
                if not capture.grab():
                    break
                continue
            ok, frame = capture.read()  # BGR, height x width x 3: the viewer's channel order
            if not ok:
                break
            if not args.stretch:
                info = viewer.get_mapping_info()  # asked every frame: follows a resized window
                frame = fit_frame(frame, info["term_w"], info["display_h"], pixel_aspect())
            if schedule is not None:
                schedule.wait(index)
            height, width = frame.shape[:2]
            viewer.render(frame.reshape(-1), width, height)  # read in place, scaled to the terminal
            shown += 1
            index += 1
    except KeyboardInterrupt:
        pass
    finally:
        viewer.show_cursor()
        capture.release()
    info = viewer.get_mapping_info()
    print(
        f"{shown} frames of {info['frame_w']}x{info['frame_h']} shown on a "
        f"{info['term_w']}x{info['term_h']} terminal"
    )


if __name__ == "__main__":
    main()
