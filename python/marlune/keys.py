"""The players' keys: what the bytes a terminal sends for a key press mean to `play` and `view`."""

from __future__ import annotations

import enum


class Key(enum.Enum):
    PAUSE = "space"
    QUIT = "q"
    BACK = "left"
    FORWARD = "right"
    STEP_BACK = ","
    STEP_FORWARD = "."
    FASTER = "up"
    SLOWER = "down"
    HELP = "h"


# The status line's reminder of the keys, as `h` or `?` shows it.
HELP_TEXT = "space pause   q/Esc quit   <- -> 5 s   , . one frame   up/down or +/- speed   h/? keys"

_PLAIN = {
    b" ": Key.PAUSE,
    b"q": Key.QUIT,
    b"Q": Key.QUIT,
    b",": Key.STEP_BACK,
    b".": Key.STEP_FORWARD,
    b"+": Key.FASTER,
    b"=": Key.FASTER,
    b"-": Key.SLOWER,
    b"h": Key.HELP,
    b"?": Key.HELP,
}
# The final byte of an arrow key's sequence: ESC [ X in the normal cursor mode, ESC O X in the
# application mode that some shells leave behind.
_ARROWS = {b"A": Key.FASTER, b"B": Key.SLOWER, b"C": Key.FORWARD, b"D": Key.BACK}
_ESC = 0x1B


def decode(data: bytes) -> list[Key]:
    """The keys in `data`, in order; bytes and sequences that are no key of the players are
    skipped. An ESC that ends `data` is the Esc key itself: terminals send a key's whole
    sequence in one write, so a lone ESC at the end of a read is no sequence's start."""
    keys: list[Key] = []
    at = 0
    while at < len(data):
        if data[at] != _ESC:
            key = _PLAIN.get(data[at : at + 1])
            if key is not None:
                keys.append(key)
            at += 1
            continue
        kind = data[at + 1 : at + 2]
        if kind == b"":
            keys.append(Key.QUIT)
            at += 1
        elif kind == b"O":  # ESC O X
            key = _ARROWS.get(data[at + 2 : at + 3])
            if key is not None:
                keys.append(key)
            at += 3
        elif kind == b"[":  # ESC [ parameters intermediates final
            end = at + 2
            while end < len(data) and not 0x40 <= data[end] <= 0x7E:
                end += 1
            parameters = data[at + 2 : end]
            key = _ARROWS.get(data[end : end + 1]) if not parameters else None
            if key is not None:
                keys.append(key)
            at = end + 1
        elif kind == b"\x1b":  # Esc pressed twice, or Esc before another sequence
            keys.append(Key.QUIT)
            at += 1
        else:  # Alt with a key: no key of ours
            at += 2
    return keys
