// The GIF LZW coder against a strict decoder written here from GIF89a's appendix F: every code
// must arrive at the width the decoder is at (the end code and clear codes included), sub-blocks
// hold 1..255 bytes and end in an empty one, and nothing follows the end code but the padding of
// its last byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "modules/gif/lzw_writer.hpp"

namespace marlune::gif {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    Bytes indices;
    int clears = 0;  // clear codes after the first
};

// Decodes `data` (minimum code size, sub-blocks, terminator) or fails the test.
Decoded decode(const Bytes& data) {
    Decoded decoded;
    EXPECT_FALSE(data.empty());
    const int min_code_size = data.at(0);
    Bytes stream;
    std::size_t at = 1;
    while (true) {
        const std::size_t length = data.at(at++);
        if (length == 0) break;
        EXPECT_LE(at + length, data.size());
        stream.insert(stream.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    EXPECT_EQ(at, data.size()) << "bytes after the terminator";

    std::size_t bit = 0;
    const auto read = [&](int width) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit) {
            if (bit / 8 >= stream.size()) throw std::string("codes run past the data");
            code |= (stream[bit / 8] >> (bit % 8) & 1) << i;
        }
        return code;
    };
    const int clear = 1 << min_code_size;
    const int end = clear + 1;
    std::vector<Bytes> table;
    int width = 0;
    int previous = -1;
    const auto start_table = [&] {
        table.assign(static_cast<std::size_t>(end + 1), {});
        for (int i = 0; i < clear; ++i) table[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i)};
        width = min_code_size + 1;
        previous = -1;
    };
    start_table();
    try {
        EXPECT_EQ(read(width), clear) << "the data starts with a clear code";
        while (true) {
            const int code = read(width);
            if (code == clear) {
                ++decoded.clears;
                start_table();
                continue;
            }
            if (code == end) break;
            const int next = static_cast<int>(table.size());
            Bytes entry;
            if (previous < 0) {
                if (code >= clear) throw std::string("the first code after a clear is no index");
                entry = table[static_cast<std::size_t>(code)];
            } else {
                if (code > next || (code == next && next >= 4096)) throw std::string("unknown code");
                const Bytes& before = table[static_cast<std::size_t>(previous)];
                entry = code < next ? table[static_cast<std::size_t>(code)] : before;
                if (code == next) entry.push_back(before.front());
                if (next < 4096) {
                    Bytes added = before;
                    added.push_back(entry.front());
                    table.push_back(added);
                    if (static_cast<int>(table.size()) == 1 << width && width < 12) ++width;
                }
            }
            decoded.indices.insert(decoded.indices.end(), entry.begin(), entry.end());
            previous = code;
        }
    } catch (const std::string& problem) {
        ADD_FAILURE() << problem << " at bit " << bit;
    }
    EXPECT_EQ((bit + 7) / 8, stream.size()) << "bytes after the end code";
    return decoded;
}

Bytes encode(const Bytes& indices, int min_code_size, std::size_t piece) {
    Bytes data;
    LzwWriter writer(min_code_size, data);
    for (std::size_t at = 0; at < indices.size(); at += piece) {
        writer.write(std::span(indices).subspan(at, std::min(piece, indices.size() - at)));
    }
    writer.finish();
    return data;
}

Bytes random_indices(std::size_t count, int min_code_size, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> index(0, (1 << min_code_size) - 1);
    Bytes indices(count);
    for (auto& value : indices) value = static_cast<std::uint8_t>(index(random));
    return indices;
}

// Every length up to 700 puts the last code (and the end code after it) at every point of the
// table's growth, across each width the codes pass through.
TEST(GifLzwWriter, RoundTripsEveryLengthAtEveryMinimumCodeSize) {
    for (int min_code_size = 2; min_code_size <= 8; ++min_code_size) {
        for (std::size_t count = 0; count <= 700; ++count) {
            const Bytes indices = random_indices(count, min_code_size, static_cast<unsigned>(count));
            ASSERT_EQ(decode(encode(indices, min_code_size, count + 1)).indices, indices)
                << "minimum code size " << min_code_size << ", " << count << " indices";
        }
    }
}

// Enough codes to fill the table many times over: random indices (short strings) and runs of
// one index (long strings), each table starting over with a clear code at 12 bits.
TEST(GifLzwWriter, StartsTheTableOverWhenFull) {
    Bytes runs;
    for (int run = 0; run < 30000; ++run)
        runs.insert(runs.end(), static_cast<std::size_t>(run % 97 + 1), run % 5);
    for (const auto& [indices, min_code_size] :
         {std::pair{random_indices(60000, 8, 7), 8}, std::pair{random_indices(90000, 2, 8), 2},
          std::pair{runs, 3}}) {
        const Decoded decoded = decode(encode(indices, min_code_size, indices.size()));
        EXPECT_EQ(decoded.indices, indices);
        EXPECT_GE(decoded.clears, 3) << indices.size() << " indices";
    }
    const Bytes one_index(1'000'000, 1);
    EXPECT_EQ(decode(encode(one_index, 2, one_index.size())).indices, one_index);
}

TEST(GifLzwWriter, PiecesGiveTheSameBytesAsOneWrite) {
    const Bytes indices = random_indices(20000, 4, 3);
    const Bytes whole = encode(indices, 4, indices.size());
    for (std::size_t piece : {1, 2, 255, 4097}) EXPECT_EQ(encode(indices, 4, piece), whole) << piece;
}

}  // namespace
}  // namespace marlune::gif
