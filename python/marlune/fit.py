"""Keeping a frame's shape on the terminal: black bars instead of stretching."""

from __future__ import annotations


def fitted_size(width: int, height: int, columns: int, display_height: int,
                pixel_aspect: float = 1.0) -> tuple[int, int]:
    """(width, height) of the frame padded with bars to the picture's shape.

    The picture is `columns` x `display_height` pixels, each `pixel_aspect` times as wide as it
    is tall; the frame's own pixels are square. One of the two stays as it is.
    """
    if columns <= 0 or display_height <= 0 or not pixel_aspect > 0:
        return width, height  # no picture to fit into: the renderer reports it
    picture_shape = columns * pixel_aspect / display_height
    if width >= height * picture_shape:  # wider than the picture: bars above and below
        return width, max(height, round(width / picture_shape))
    return max(width, round(height * picture_shape)), height


def fit_frame(frame, columns: int, display_height: int, pixel_aspect: float = 1.0):
    """The frame centred between black bars so that `Pelmora.render` keeps its shape.

    `frame` is a height x width x 3 uint8 numpy array; `columns` and `display_height` are the
    picture's size in pixels, as `Pelmora.get_mapping_info()` reports them (`term_w`,
    `display_h`); `pixel_aspect` is the width over height of one of its pixels (half a
    cell: 1.0 for cells twice as tall as wide; `marlune.terminal.pixel_aspect()` asks the
    terminal). The bars are added at the frame's own resolution, in one copy; a frame that
    already has the picture's shape is returned as it is. Draw the result with
    `viewer.render(fitted.reshape(-1), fitted.shape[1], fitted.shape[0])`.
    """
    import numpy as np

    height, width = frame.shape[:2]
    padded_width, padded_height = fitted_size(width, height, columns, display_height, pixel_aspect)
    if (padded_width, padded_height) == (width, height):
        return frame
    padded = np.zeros((padded_height, padded_width) + frame.shape[2:], frame.dtype)
    top, left = (padded_height - height) // 2, (padded_width - width) // 2
    padded[top:top + height, left:left + width] = frame
    return padded
