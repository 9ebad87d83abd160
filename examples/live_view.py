#!/usr/bin/env python3
"""Shows a camera or a video file live in the terminal.

    python3 examples/live_view.py            # camera 0
    python3 examples/live_view.py clip.mp4   # a video file
    python3 examples/live_view.py clip.mp4 --frames 100

Ctrl-C stops. Needs OpenCV's Python bindings (Debian: python3-opencv).
"""

import argparse
import sys

import cv2
from marlune_py import Pelmora


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", nargs="?", default="0", help="camera index or video file")
    parser.add_argument("--frames", type=int, default=None, help="stop after this many frames")
    args = parser.parse_args()

    capture = cv2.VideoCapture(int(args.source) if args.source.isdigit() else args.source)
    if not capture.isOpened():
        sys.exit(f"cannot open {args.source!r}")

    viewer = Pelmora()
    sys.stdout.flush()  # Python's buffered text must not land inside a picture
    viewer.hide_cursor()
    try:
        shown = 0
        while args.frames is None or shown < args.frames:
            ok, frame = capture.read()  # BGR, height x width x 3: the viewer's channel order
            if not ok:
                break
            height, width = frame.shape[:2]
            viewer.render(frame.tobytes(), width, height)  # scaled to the terminal, every frame
            shown += 1
    except KeyboardInterrupt:
        pass
    finally:
        viewer.show_cursor()
        capture.release()
    info = viewer.get_mapping_info()
    print(f"{shown} frames of {info['frame_w']}x{info['frame_h']} shown on a "
          f"{info['term_w']}x{info['term_h']} terminal")


if __name__ == "__main__":
    main()
