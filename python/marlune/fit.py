"""Keeping a frame's shape on the terminal: black bars instead of stretching."""

from __future__ import annotations

import math

# Width over height of one picture pixel (half a cell) that a terminal can have: cells from
# eight times as tall as wide to four times as wide as tall. A terminal reporting a pixel size
# outside this range reports nonsense.
PIXEL_ASPECT_RANGE = (1 / 8, 8.0)
# The bars make a padded frame of at most this many pixels (48 MB in B, G, R), or twice the
# frame's own when that is more; beyond, the frame itself is thinned first. A frame's picture is
# a few hundred pixels across, so only a sliver of a frame in a very narrow or very tall picture
# gets there (a 4K frame in a one-column terminal would be padded to 17 GB).
MAX_PADDED_PIXELS = 1 << 24


def _check_aspect(pixel_aspect: float) -> None:
    low, high = PIXEL_ASPECT_RANGE
    if not low <= pixel_aspect <= high:  # also false for NaN
        raise ValueError(
            f"pixel_aspect must be between {low:g} and {high:g} (the width over "
            f"height of half a cell), not {pixel_aspect!r}"
        )


def fitted_size(
    width: int, height: int, columns: int, display_height: int, pixel_aspect: float = 1.0
) -> tuple[int, int]:
    """(width, height) of the frame padded with bars to the picture's shape.

    The picture is `columns` x `display_height` pixels, each `pixel_aspect` times as wide as it
    is tall; the frame's own pixels are square. One of the two stays as it is. Raises
    ValueError for a `pixel_aspect` outside PIXEL_ASPECT_RANGE (or NaN).
    """
    _check_aspect(pixel_aspect)
    if columns <= 0 or display_height <= 0:
        return width, height  # no picture to fit into: the renderer reports it
    picture_shape = columns * pixel_aspect / display_height
    if width >= height * picture_shape:  # wider than the picture: bars above and below
        return width, max(height, round(width / picture_shape))
    return max(width, round(height * picture_shape)), height


def thinning(
    width: int, height: int, columns: int, display_height: int, pixel_aspect: float = 1.0
) -> int:
    """The step k (1 or more) such that every k-th row and column of the frame, padded, stays
    within MAX_PADDED_PIXELS or twice the frame's own pixels, whichever is more.

    Raises ValueError when the picture is so far from square that not even one pixel fits.
    """
    allowed = max(MAX_PADDED_PIXELS, 2 * width * height)
    padded_width, padded_height = fitted_size(width, height, columns, display_height, pixel_aspect)
    if padded_width * padded_height <= allowed:
        return 1
    # The padded area shrinks with the square of the step; rounding may ask for one more.
    step = math.isqrt(padded_width * padded_height // allowed)
    while True:
        thin_width, thin_height = -(-width // step), -(-height // step)
        padded_width, padded_height = fitted_size(
            thin_width, thin_height, columns, display_height, pixel_aspect
        )
        if padded_width * padded_height <= allowed:
            return step
        if thin_width == thin_height == 1:
            raise ValueError(
                f"a frame cannot be fitted into a picture of {columns}x"
                f"{display_height} pixels: the bars alone would exceed "
                f"{allowed} pixels"
            )
        step += 1


def fit_frame(frame, columns: int, display_height: int, pixel_aspect: float = 1.0):
    """The frame centred between black bars so that `Pelmora.render` keeps its shape.

    `frame` is a height x width x 3 uint8 numpy array; `columns` and `display_height` are the
    picture's size in pixels, as `Pelmora.get_mapping_info()` reports them (`term_w`,
    `display_h`); `pixel_aspect` is the width over height of one of its pixels (half a
    cell: 1.0 for cells twice as tall as wide; `marlune.terminal.pixel_aspect()` asks the
    terminal), between 1/8 and 8, else ValueError. The bars are added at the frame's own
    resolution, in one copy; a frame that already has the picture's shape is returned as it is.
    Only where the padded frame would exceed MAX_PADDED_PIXELS (and twice the frame), in a
    picture far narrower or taller than the frame, every k-th row and column of the frame is
    kept. Draw the result with `viewer.render(fitted.reshape(-1), fitted.shape[1],
    fitted.shape[0])`.
    """
    import numpy as np

    height, width = frame.shape[:2]
    padded_width, padded_height = fitted_size(width, height, columns, display_height, pixel_aspect)
    if (padded_width, padded_height) == (width, height):
        return frame
    step = thinning(width, height, columns, display_height, pixel_aspect)
    if step > 1:
        frame = frame[::step, ::step]
        height, width = frame.shape[:2]
        padded_width, padded_height = fitted_size(
            width, height, columns, display_height, pixel_aspect
        )
    padded = np.zeros((padded_height, padded_width) + frame.shape[2:], frame.dtype)
    top, left = (padded_height - height) // 2, (padded_width - width) // 2
    padded[top : top + height, left : left + width] = frame
    return padded
