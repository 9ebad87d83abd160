"""zlib payloads written bit by bit, for streams that no encoder writes."""

import struct
import zlib

# Length symbols 257..285: (base length, extra bits).
_LENGTHS = [
    (3, 0),
    (4, 0),
    (5, 0),
    (6, 0),
    (7, 0),
    (8, 0),
    (9, 0),
    (10, 0),
    (11, 1),
    (13, 1),
    (15, 1),
    (17, 1),
    (19, 2),
    (23, 2),
    (27, 2),
    (31, 2),
    (35, 3),
    (43, 3),
    (51, 3),
    (59, 3),
    (67, 4),
    (83, 4),
    (99, 4),
    (115, 4),
    (131, 5),
    (163, 5),
    (195, 5),
    (227, 5),
    (258, 0),
]
_CODE_LENGTH_ORDER = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15]


class _Bits:
    def __init__(self):
        self.bits = []

    def field(self, value, count):  # least significant bit first
        self.bits += [(value >> i) & 1 for i in range(count)]

    def code(self, value, length):  # most significant bit first
        self.bits += [(value >> i) & 1 for i in reversed(range(length))]

    def zlib_stream(self, content):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        data = bytes(
            sum(bit << j for j, bit in enumerate(padded[i : i + 8]))
            for i in range(0, len(padded), 8)
        )
        return b"\x78\x9c" + data + struct.pack(">I", zlib.adler32(content))


def _canonical(lengths):
    """{symbol: (code, length)} of a canonical Huffman code."""
    codes, code = {}, 0
    for length in range(1, 16):
        for symbol, symbol_length in enumerate(lengths):
            if symbol_length == length:
                codes[symbol] = (code, length)
                code += 1
        code <<= 1
    return codes


def one_symbol_distance_payload(size, codeword):
    """A payload of `size` (4..259) bytes "A": a literal, then one match at distance 1, in a
    dynamic block whose distance code has a single symbol. Its codeword is 0; 1 is left unused,
    and zlib refuses it ("invalid distance code") where libdeflate reads it as the symbol."""
    match = size - 1
    symbol = max(s for s, (base, _) in enumerate(_LENGTHS) if base <= match) + 257
    base, extra = _LENGTHS[symbol - 257]
    literal_lengths = [0] * 286
    filler = 257 if symbol != 257 else 258  # a fourth symbol makes the code complete
    for s in (ord("A"), 256, symbol, filler):
        literal_lengths[s] = 2
    bits = _Bits()
    bits.field(1, 1)  # final
    bits.field(2, 2)  # dynamic
    bits.field(len(literal_lengths) - 257, 5)
    bits.field(1 - 1, 5)  # one distance code
    bits.field(19 - 4, 4)
    code_length_lengths = [4] * 16 + [0, 0, 0]  # code lengths 0..15 sent as they are
    for s in _CODE_LENGTH_ORDER:
        bits.field(code_length_lengths[s], 3)
    code_length_code = _canonical(code_length_lengths)
    for length in literal_lengths + [1]:
        bits.code(*code_length_code[length])
    literals = _canonical(literal_lengths)
    bits.code(*literals[ord("A")])
    bits.code(*literals[symbol])
    bits.field(match - base, extra)
    bits.code(codeword, 1)
    bits.code(*literals[256])
    return bits.zlib_stream(b"A" * size)
