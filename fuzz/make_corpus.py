"""Writes the fuzzers' seed corpus: small recordings that the module itself made on small
pseudo-terminals, and the frame payloads inside them (prefixed by their rows and cols, and bare),
plus recordings with frames too costly to sharpen and payloads that no encoder writes. Seeds are
named by what they hold; other seeds in the folders (earlier takes, crafted cases) are kept as
they are.

    MARLUNE_BUILD_DIR=build /usr/bin/python3 fuzz/make_corpus.py
"""

import pathlib
import struct
import sys
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from child import run_child  # noqa: E402
from deflate_craft import one_symbol_distance_payload  # noqa: E402

RECORD = struct.Struct("<BIIiiI")

# Each take: the terminal it starts on, then the frames (width, height, seed) and terminal resizes
# ("resize", columns, rows) in order.
TAKES = {
    "still": ((20, 6), [(4, 3, 1), (4, 3, 1)]),
    "moving": ((20, 6), [(8, 6, 2), (8, 6, 3), (8, 6, 4)]),
    "resized": ((12, 4), [(5, 5, 5), ("resize", 7, 3), (5, 5, 6), (5, 5, 7)]),
    "tiny terminal": ((1, 1), [(3, 2, 8), (3, 2, 9)]),
    "odd sizes, sharpened": ((7, 3), [(5, 3, 10), ("resize", 11, 4), (9, 7, 11), (9, 7, 12)]),
}

SCRIPT = """
import random
from marlune_py import Pelmora
viewer = Pelmora()
viewer.start_recording({path!r})
for step in {steps!r}:
    if step[0] == "resize":
        resize_terminal(step[1], step[2])
        continue
    width, height, seed = step
    # Flat patches with a little noise: compressible, yet not all alike.
    rng = random.Random(seed)
    base = [rng.randrange(256) for _ in range(3)]
    viewer.render(bytes((base[i % 3] + (rng.randrange(8) if rng.random() < 0.2 else 0)) % 256
                        for i in range(width * height * 3)), width, height)
viewer.stop_recording()
"""


def records(recording):
    at = 4
    while at < len(recording):
        kind, _, _, rows, cols, length = RECORD.unpack_from(recording, at)
        at += RECORD.size
        yield kind, rows, cols, recording[at : at + length]
        at += length


def sharpened(recording):
    """The playback fuzzer sharpens inputs of odd length: one byte more (a record cut short after
    the last frame) makes an even one odd."""
    return recording if len(recording) % 2 == 1 else recording + b"\0"


def save(folder, name, data):
    """Writes the seed `name` (what it holds, in words joined by dashes)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def main():
    playback = HERE / "corpus" / "lzdx_playback"
    lossless = HERE / "corpus" / "lossless_decode"
    agreement = HERE / "corpus" / "inflate_agreement"
    save(playback, "magic-only", b"LZDX")
    save(playback, "wrong-magic", b"DZDX")
    with tempfile.TemporaryDirectory() as scratch:
        for name, (terminal, steps) in TAKES.items():
            path = pathlib.Path(scratch) / "take.lzdx"
            result = run_child(SCRIPT.format(path=str(path), steps=steps), terminal=terminal)
            if result.returncode != 0:
                sys.exit(f"{name}: {result.stderr.decode()}")
            recording = path.read_bytes()
            slug = name.replace(",", "").replace(" ", "-")
            save(playback, slug, sharpened(recording) if "sharpened" in name else recording)
            for index, (kind, rows, cols, payload) in enumerate(records(recording)):
                frame = "key" if kind == 0 else "difference"
                save(
                    lossless,
                    f"{slug}-{index}-{frame}-{rows}x{cols}",
                    struct.pack("<ii", rows, cols) + payload,
                )
                save(agreement, f"{slug}-{index}-{frame}", payload)
            print(f"{name}: {len(recording)} bytes")
    # A side whose prime factor is too large to transform: sharpening refuses it at once.
    prime_side = zlib.compress(bytes(4099 * 3), 9)
    save(
        playback,
        "prime-side-too-costly-to-sharpen",
        sharpened(b"LZDX" + RECORD.pack(0, 7, 3, 1, 4099, len(prime_side)) + prime_side),
    )
    # A frame too costly to transform as a whole: 4093 x 1024 pixels in 12 KB.
    wide = zlib.compress(bytes(4093 * 1024 * 3), 9)
    save(
        playback,
        "frame-too-costly-to-sharpen",
        sharpened(b"LZDX" + RECORD.pack(0, 7, 3, 1024, 4093, len(wide)) + wide),
    )
    # A distance code of one symbol, read at its codeword and at the unused one that zlib refuses
    # and libdeflate would read as the symbol; zlib's level-9 and stored streams besides.
    save(agreement, "one-symbol-distance-code", one_symbol_distance_payload(48, 0))
    save(agreement, "one-symbol-distance-code-unused-codeword", one_symbol_distance_payload(48, 1))
    for level, name in ((0, "stored"), (9, "zlib-level-9")):
        save(agreement, name, zlib.compress(bytes(range(256)) * 3 + bytes(300), level))


if __name__ == "__main__":
    main()
