#!/usr/bin/env python3
"""A Gray-Scott reaction-diffusion simulation in numpy, drawn frame by frame.

    python3 examples/reaction_diffusion.py
    python3 examples/reaction_diffusion.py --frames 300

The grid has one cell per pixel of the picture: the terminal's columns by its display height
(get_mapping_info), so nothing is scaled. Ctrl-C stops.
"""

import argparse
import sys

import numpy as np
from marlune_py import Pelmora

# Diffusion rates, feed and kill rates: a pattern of dividing spots.
DU, DV, FEED, KILL = 0.16, 0.08, 0.035, 0.065
STEPS_PER_FRAME = 10


def laplacian(field: np.ndarray) -> np.ndarray:
    return (
        np.roll(field, 1, 0)
        + np.roll(field, -1, 0)
        + np.roll(field, 1, 1)
        + np.roll(field, -1, 1)
        - 4 * field
    )


def seeded_grid(height: int, width: int) -> tuple[np.ndarray, np.ndarray]:
    rng = np.random.default_rng(7)
    u = np.ones((height, width), dtype=np.float32)
    v = np.zeros((height, width), dtype=np.float32)
    for _ in range(max(3, width * height // 600)):
        y, x = rng.integers(0, height - 4), rng.integers(0, width - 4)
        u[y : y + 4, x : x + 4], v[y : y + 4, x : x + 4] = 0.5, 0.25
    return u, v


def step(u: np.ndarray, v: np.ndarray) -> None:
    reaction = u * v * v
    u += DU * laplacian(u) - reaction + FEED * (1 - u)
    v += DV * laplacian(v) + reaction - (FEED + KILL) * v


def colour(v: np.ndarray) -> np.ndarray:
    """v (0..~0.4) through a deep blue -> teal -> cream ramp, as BGR bytes."""
    t = np.clip(v * 3.0, 0.0, 1.0)[..., np.newaxis]
    dark, light = np.array([60, 20, 10]), np.array([190, 235, 250])  # BGR
    return (dark + (light - dark) * t).astype(np.uint8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=2000, help="frames to draw")
    args = parser.parse_args()

    viewer = Pelmora()
    info = viewer.get_mapping_info()
    width, height = max(info["term_w"], 8), max(info["display_h"], 8)
    u, v = seeded_grid(height, width)
    sys.stdout.flush()
    viewer.hide_cursor()
    try:
        for _ in range(args.frames):
            for _ in range(STEPS_PER_FRAME):
                step(u, v)
            viewer.render(colour(v).reshape(-1), width, height)
    except KeyboardInterrupt:
        pass
    finally:
        viewer.show_cursor()


if __name__ == "__main__":
    main()
