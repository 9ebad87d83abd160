"""The bytes a picture must have, computed here from the frame with OpenCV's resize and the
cell format, independently of the module."""

import cv2
import numpy as np

HIDE = b"\x1b[?25l\x1b[?1049h\x1b[H"
SHOW = b"\x1b[?1049l\x1b[?25h"


def display_height(rows):
    return max(2 * rows - 2, 2)


def expected_picture(frame, columns, rows):
    """frame: height x width x 3 uint8, channels in the caller's order (drawn as B, G, R)."""
    height = display_height(rows)
    cells = cv2.resize(np.ascontiguousarray(frame), (columns, height), interpolation=cv2.INTER_AREA)
    parts = [b"\x1b[H"]
    for y in range(0, height, 2):
        for x in range(columns):
            upper = cells[y, x]
            lower = cells[y + 1, x] if y + 1 < height else (0, 0, 0)
            parts.append(
                b"\x1b[38;2;%d;%d;%d;48;2;%d;%d;%dm\xe2\x96\x80"
                % (upper[2], upper[1], upper[0], lower[2], lower[1], lower[0])
            )
        parts.append(b"\r\n")  # the row reaches the last column: no erase to the line's end
    parts.append(b"\x1b[0m")
    return b"".join(parts)


def split_pictures(output):
    """Terminal output as a list of pictures (each starts with the cursor-home sequence)."""
    return [b"\x1b[H" + part for part in output.split(b"\x1b[H")[1:]]
