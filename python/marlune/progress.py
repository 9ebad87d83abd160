"""The progress bar of long commands (export, record): on standard error, only on a terminal."""

from __future__ import annotations

import sys


def progress_bar(total: int | None, description: str):
    """A tqdm bar counting frames up to `total` (None: unknown) on standard error when it is a
    terminal; None otherwise, or without tqdm."""
    if not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        print(
            "marlune: no progress bar: tqdm is not installed (Debian: python3-tqdm)",
            file=sys.stderr,
        )
        return None
    return tqdm(total=total, desc=description, unit="frame", file=sys.stderr, leave=False)
