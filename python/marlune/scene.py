"""The demo's animation: colour plasma, orbiting discs and a caption, generated with numpy.

Frames come out in the viewer's channel order (blue, green, red), `height` x `width` x 3 uint8,
so a frame made at the terminal's columns by display height is drawn without any scaling.
"""

from __future__ import annotations

import functools

import numpy as np

# 5 x 7 bitmaps of the caption's letters, one string per row.
_GLYPHS = {
    "M": ("10001", "11011", "10101", "10101", "10001", "10001", "10001"),
    "A": ("01110", "10001", "10001", "11111", "10001", "10001", "10001"),
    "R": ("11110", "10001", "10001", "11110", "10100", "10010", "10001"),
    "L": ("10000", "10000", "10000", "10000", "10000", "10000", "11111"),
    "U": ("10001", "10001", "10001", "10001", "10001", "10001", "01110"),
    "N": ("10001", "11001", "10101", "10011", "10001", "10001", "10001"),
    "E": ("11111", "10000", "10000", "11110", "10000", "10000", "11111"),
}
CAPTION = "MARLUNE"


def _caption_mask(text: str) -> np.ndarray:
    """Boolean bitmap of `text`, one blank column between letters."""
    columns = []
    for letter in text:
        glyph = np.array([[bit == "1" for bit in row] for row in _GLYPHS[letter]])
        columns.extend([glyph, np.zeros((7, 1), dtype=bool)])
    return np.hstack(columns[:-1])


_CAPTION_MASK = _caption_mask(CAPTION)


@functools.lru_cache(maxsize=4)
def _grid(width: int, height: int) -> tuple[np.ndarray, np.ndarray]:
    """Pixel coordinates scaled so that the shorter side spans -1..1 (cells are square pixels)."""
    scale = 2.0 / max(1, min(width, height))
    x = (np.arange(width, dtype=np.float32) - width / 2) * scale
    y = (np.arange(height, dtype=np.float32) - height / 2) * scale
    return x[np.newaxis, :], y[:, np.newaxis]


def frame(t: float, width: int, height: int) -> np.ndarray:
    """The picture at time `t` seconds, `height` rows by `width` columns, BGR uint8."""
    x, y = _grid(width, height)
    rgb = _plasma(x, y, t)
    _draw_discs(rgb, x, y, t)
    _draw_caption(rgb, width, height, t)
    return np.ascontiguousarray(np.clip(rgb[..., ::-1], 0, 255).astype(np.uint8))


def _plasma(x: np.ndarray, y: np.ndarray, t: float) -> np.ndarray:
    """Interfering sine waves mapped through a cycling palette; float32 RGB, 0..255."""
    value = (
        np.sin(x * 3.0 + t)
        + np.sin(y * 4.0 - t * 1.3)
        + np.sin((x + y) * 2.5 + t * 0.7)
        + np.sin(np.sqrt(x * x + y * y) * 6.0 - t * 2.0)
    )
    phase = value * (np.pi / 2)
    rgb = np.empty(value.shape + (3,), dtype=np.float32)
    for channel, shift in enumerate((0.0, 2.1, 4.2)):
        rgb[..., channel] = 110 + 90 * np.sin(phase + shift + t * 0.5)
    return rgb


_DISC_COLOURS = np.array([(255, 90, 60), (70, 220, 120), (80, 140, 255)], dtype=np.float32)


def _draw_discs(rgb: np.ndarray, x: np.ndarray, y: np.ndarray, t: float) -> None:
    """Three discs on Lissajous orbits, with a soft halo, blended over the background."""
    for index, colour in enumerate(_DISC_COLOURS):
        angle = t * (0.9 + 0.35 * index) + index * 2.1
        cx = 0.9 * np.sin(angle * 1.3)
        cy = 0.6 * np.sin(angle * 0.8 + index)
        distance = np.sqrt((x - cx) ** 2 + (y - cy) ** 2)
        alpha = np.clip((0.34 - distance) / 0.12, 0.0, 1.0)[..., np.newaxis]
        rgb *= 1.0 - alpha
        rgb += alpha * colour


def _draw_caption(rgb: np.ndarray, width: int, height: int, t: float) -> None:
    """The caption near the bottom, bobbing gently, white with a dark shadow."""
    scale = max(1, min(width // 60, height // 24))
    mask = np.kron(_CAPTION_MASK, np.ones((scale, scale), dtype=bool))
    rows, cols = mask.shape
    if rows + 2 > height or cols + 2 > width:
        return
    top = int(height - rows - height // 8 + np.sin(t * 2.0) * scale)
    top = min(max(top, 0), height - rows - 1)
    left = (width - cols) // 2
    shadow = rgb[top + 1 : top + 1 + rows, left + 1 : left + 1 + cols]
    shadow[mask] *= 0.25
    rgb[top : top + rows, left : left + cols][mask] = 250.0
