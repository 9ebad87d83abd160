// Colours of a GIF image: the distinct colours of a set of pixels, a palette of at most 256 of
// them chosen to keep the squared error small, and the nearest palette entry of any colour.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace marlune::gif {

using Rgb = std::uint32_t;  // 0xRRGGBB

struct CountedColour {
    Rgb colour;
    std::uint32_t count;
};

// Squared Euclidean distance of two colours in R, G, B.
inline int squared_distance(Rgb a, Rgb b) noexcept {
    const int dr = static_cast<int>(a >> 16 & 0xFF) - static_cast<int>(b >> 16 & 0xFF);
    const int dg = static_cast<int>(a >> 8 & 0xFF) - static_cast<int>(b >> 8 & 0xFF);
    const int db = static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}

// A map from colours to one 32-bit value each (a count, then a palette index), filled anew for
// every image; it keeps its memory from image to image.
class ColourTable {
public:
    // Empties the table, with room for `most` distinct colours.
    void reset(std::size_t most);
    // The value of `colour`, inserted as 0 when new.
    std::uint32_t& operator[](Rgb colour);
    // Every colour held with its value, in no particular order.
    template <class Visit>
    void for_each(Visit&& visit) {
        for (std::size_t slot = 0; slot < keys_.size(); ++slot) {
            if (keys_[slot] != empty_slot) visit(static_cast<Rgb>(keys_[slot] - 1), values_[slot]);
        }
    }
    std::size_t size() const noexcept { return size_; }

private:
    static constexpr std::uint32_t empty_slot = 0;
    std::vector<std::uint32_t> keys_;  // colour + 1, or empty_slot
    std::vector<std::uint32_t> values_;
    std::size_t size_ = 0;
    int slot_bits_ = 0;
};

// At most `most` (1..256) colours standing for `colours` (distinct, each with its number of
// pixels): the colours themselves when there are no more, else the means of boxes cut where
// the squared error falls most, refined by Lloyd iterations. Cutting stops early once the mean
// squared error per pixel is at most `enough_error`.
std::vector<Rgb> choose_palette(std::span<const CountedColour> colours, int most, double enough_error = 0);

// The nearest entry of a palette to any colour: its index and squared distance.
class NearestColour {
public:
    explicit NearestColour(std::span<const Rgb> palette);
    std::pair<int, int> find(Rgb colour) const noexcept;

private:
    struct Entry {
        int key;  // the colour's component along the sorting axis
        Rgb colour;
        int index;
    };
    std::vector<Entry> sorted_;  // by key
    int shift_ = 8;              // the sorting axis: 16 red, 8 green, 0 blue
};

}  // namespace marlune::gif
