/*
 * Builds GIF palettes from counted colours and maps colours onto them. ColourTable is an
 * open-addressed hash from colour to a 32-bit value; reset sizes and clears it before operator[]
 * adds colours. choose_palette returns the colours unchanged when they fit, else splits boxes of
 * colours where the summed squared error falls most (cut_boxes, using Moments sums) and then moves
 * each entry to the mean of its nearest colours (refine). NearestColour sorts the palette along
 * its widest component and searches outwards from the colour's key.
 */
#include "modules/gif/palette.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>

#include "core/internal_fault.hpp"

namespace marlune::gif {
namespace {

// refine runs this many k-means passes, each rebuilding the nearest-colour search from the palette
// the pass before moved.
constexpr int lloyd_iterations = 1;

// Takes one 8-bit component; for example, shift 8 of 0x123456 gives 0x34.
int component(Rgb colour, int shift) noexcept {
    return static_cast<int>(colour >> shift & 0xFF);
}

constexpr std::array<int, 3> shifts{16, 8, 0};  // red, green, blue

// Sums over a set of counted colours, enough for its mean and squared error per component.
struct Moments {
    // Kept in doubles because every colour is weighted by its count.
    double count = 0;
    std::array<double, 3> sum{};
    std::array<double, 3> squares{};

    void add(const CountedColour& item) noexcept {
        const double n = item.count;
        count += n;
        for (std::size_t c = 0; c < 3; ++c) {
            const double value = component(item.colour, shifts[c]);
            sum[c] += n * value;
            squares[c] += n * value * value;
        }
    }
    Moments minus(const Moments& part) const noexcept {
        Moments rest = *this;
        rest.count -= part.count;
        for (std::size_t c = 0; c < 3; ++c) {
            rest.sum[c] -= part.sum[c];
            rest.squares[c] -= part.squares[c];
        }
        return rest;
    }
    // The count-weighted sum of squared deviations from the mean, as squares minus sum²/count;
    // values 0 and 10 once each give 100 − 100/2 = 50, which is 25 + 25.
    double error(std::size_t c) const noexcept {
        return count > 0 ? squares[c] - sum[c] * sum[c] / count : 0;
    }
    double error() const noexcept { return error(0) + error(1) + error(2); }
    Rgb mean() const noexcept {
        Rgb colour = 0;
        for (std::size_t c = 0; c < 3; ++c) {
            // Rounds to the nearest level. The count must be above zero; refine checks this before
            // calling.
            const int value = static_cast<int>(sum[c] / count + 0.5);
            colour |= static_cast<Rgb>(std::clamp(value, 0, 255)) << shifts[c];
        }
        return colour;
    }
};

// A run [begin, end) of the working items and the moments of that run.
struct Box {
    std::size_t begin;
    std::size_t end;
    Moments moments;
};

Moments moments_of(std::span<const CountedColour> items) noexcept {
    Moments moments;
    for (const CountedColour& item : items) moments.add(item);
    return moments;
}

// Orders `items` by one component with a counting sort (stable).
void sort_by_component(std::span<CountedColour> items, int shift, std::vector<CountedColour>& scratch) {
    // Counts are stored one slot up, so after the prefix sums starts[v] is the first position of
    // value v. Values 3, 1, 3 give starts[1] = 0 and starts[3] = 1, placing 1 first and then both
    // 3s in their original order.
    std::array<std::size_t, 257> starts{};
    for (const CountedColour& item : items) ++starts[component(item.colour, shift) + 1];
    for (std::size_t v = 1; v < starts.size(); ++v) starts[v] += starts[v - 1];
    scratch.resize(items.size());
    for (const CountedColour& item : items) scratch[starts[component(item.colour, shift)]++] = item;
    std::copy(scratch.begin(), scratch.end(), items.begin());
}

// Cuts `box` in two where the summed squared error of the halves is least, along the
// component whose error is largest; returns the second half and shrinks `box` to the first.
Box cut(Box& box, std::vector<CountedColour>& items, std::vector<CountedColour>& scratch) {
    // Cuts across the component with the largest error. On a tie the earlier component wins
    // because the comparison is strict.
    std::size_t axis = 0;
    for (std::size_t c = 1; c < 3; ++c) {
        if (box.moments.error(c) > box.moments.error(axis)) axis = c;
    }
    const std::span<CountedColour> range(items.data() + box.begin, box.end - box.begin);
    sort_by_component(range, shifts[axis], scratch);
    Moments first;
    double best_error = -1;
    std::size_t best_end = 1;
    Moments best_first;
    // Every split leaves both halves non-empty. Only the first half is summed; the rest comes from
    // minus, so each cut costs one pass after the sort. The range must hold at least two items,
    // which cut_boxes checks.
    for (std::size_t end = 1; end < range.size(); ++end) {
        first.add(range[end - 1]);
        const double error = first.error() + box.moments.minus(first).error();
        if (best_error < 0 || error < best_error) {
            best_error = error;
            best_end = end;
            best_first = first;
        }
    }
    Box second{box.begin + best_end, box.end, box.moments.minus(best_first)};
    box.end = second.begin;
    box.moments = best_first;
    return second;
}

std::vector<Rgb> cut_boxes(std::span<const CountedColour> colours, std::size_t most, double enough_error) {
    std::vector<CountedColour> items(colours.begin(), colours.end());
    std::vector<CountedColour> scratch;
    std::vector<Box> boxes{{0, items.size(), moments_of(items)}};
    // The error is a sum over pixels, so the limit is scaled by the pixel count: a mean error of
    // 12 over 1000 pixels allows a total of 12000.
    const double enough = enough_error * boxes.front().moments.count;
    double error = boxes.front().moments.error();
    while (boxes.size() < most && error > enough) {
        Box* widest = nullptr;
        for (Box& box : boxes) {
            if (box.end - box.begin > 1 &&
                (widest == nullptr || box.moments.error() > widest->moments.error())) {
                widest = &box;
            }
        }
        // Stops early when no box has two colours left to separate, or the widest box is already
        // exact.
        if (widest == nullptr || widest->moments.error() <= 0) break;
        // The running total swaps the cut box's error for the sum of its two halves' errors
        // instead of adding up every box again.
        error -= widest->moments.error();
        const Box second = cut(*widest, items, scratch);
        error += widest->moments.error() + second.moments.error();
        boxes.push_back(second);
    }
    std::vector<Rgb> palette;
    palette.reserve(boxes.size());
    for (const Box& box : boxes) palette.push_back(box.moments.mean());
    return palette;
}

// Moves every entry to the mean of the colours nearest to it (k-means); an entry nearest to
// none stays.
void refine(std::vector<Rgb>& palette, std::span<const CountedColour> colours) {
    std::vector<Moments> groups(palette.size());
    for (int iteration = 0; iteration < lloyd_iterations; ++iteration) {
        const NearestColour nearest(palette);
        std::fill(groups.begin(), groups.end(), Moments{});
        for (const CountedColour& item : colours) groups[nearest.find(item.colour).first].add(item);
        for (std::size_t entry = 0; entry < palette.size(); ++entry) {
            if (groups[entry].count > 0) palette[entry] = groups[entry].mean();
        }
    }
}

}  // namespace

// Starts at 16 slots and doubles until there are at least twice `most`; 100 colours give 256
// slots. The arrays are reallocated only when more bits are needed, otherwise only the keys are
// cleared. Values need no clearing because operator[] zeroes each value when it inserts its key.
void ColourTable::reset(std::size_t most) {
    int bits = 4;
    while ((std::size_t{1} << bits) < 2 * most) ++bits;
    if (bits > slot_bits_) {
        slot_bits_ = bits;
        keys_.assign(std::size_t{1} << bits, empty_slot);
        values_.assign(std::size_t{1} << bits, 0);
    } else {
        std::fill(keys_.begin(), keys_.end(), empty_slot);
    }
    size_ = 0;
}

std::uint32_t& ColourTable::operator[](Rgb colour) {
    const std::uint32_t key = colour + 1;
    const std::size_t mask = keys_.size() - 1;
    // Multiplicative hashing: the top slot_bits_ bits of the product choose the first slot, and
    // collisions probe linearly with wraparound.
    std::size_t slot = (key * 2654435761u) >> (32 - slot_bits_);
    while (keys_[slot] != empty_slot && keys_[slot] != key) slot = (slot + 1) & mask;
    if (keys_[slot] == empty_slot) {
        // No insert may fill more than half the slots, so probing always reaches a free slot. For
        // example, 256 slots hold at most 128 colours.
        if (2 * (size_ + 1) > keys_.size()) MARLUNE_FAULT("colour table overfilled");
        keys_[slot] = key;
        values_[slot] = 0;
        ++size_;
    }
    return values_[slot];
}

std::vector<Rgb> choose_palette(std::span<const CountedColour> colours, int most, double enough_error) {
    if (most < 1 || most > 256) MARLUNE_FAULT("palette size out of 1..256");
    // When the colours fit, the palette is those colours in the given order, with no error.
    if (colours.size() <= static_cast<std::size_t>(most)) {
        std::vector<Rgb> palette;
        for (const CountedColour& item : colours) palette.push_back(item.colour);
        return palette;
    }
    std::vector<Rgb> palette = cut_boxes(colours, static_cast<std::size_t>(most), enough_error);
    refine(palette, colours);
    return palette;
}

NearestColour::NearestColour(std::span<const Rgb> palette) {
    if (palette.empty()) MARLUNE_FAULT("nearest colour in an empty palette");
    int widest = -1;
    // shift_ becomes the component whose values spread widest in the palette. Because the
    // comparison is strict, red wins ties, then green.
    for (int shift : shifts) {
        int low = 255, high = 0;
        for (Rgb colour : palette) {
            low = std::min(low, component(colour, shift));
            high = std::max(high, component(colour, shift));
        }
        if (high - low > widest) {
            widest = high - low;
            shift_ = shift;
        }
    }
    sorted_.reserve(palette.size());
    for (std::size_t index = 0; index < palette.size(); ++index) {
        sorted_.push_back({component(palette[index], shift_), palette[index], static_cast<int>(index)});
    }
    // Stable, so entries with equal keys stay in palette order.
    std::stable_sort(sorted_.begin(), sorted_.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

std::pair<int, int> NearestColour::find(Rgb colour) const noexcept {
    const int key = component(colour, shift_);
    const auto start = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                                        [](const Entry& entry, int value) { return entry.key < value; });
    // start is the first entry whose key is not below the colour's key; up scans from it and down
    // from the entry before it.
    std::ptrdiff_t up = start - sorted_.begin();
    std::ptrdiff_t down = up - 1;
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sorted_.size());
    int best = INT_MAX;
    int best_index = sorted_.front().index;
    // Outwards along the sorting axis until its distance alone exceeds the best found.
    while (up < size || down >= 0) {
        if (up < size) {
            const Entry& entry = sorted_[static_cast<std::size_t>(up)];
            const int along = entry.key - key;
            // Keys only move further from the colour in this direction, so once the axis gap alone
            // reaches the best distance, the scan stops on this side.
            if (along * along >= best) {
                up = size;
            } else {
                // Only a strictly smaller distance replaces the best, so on equal distances the
                // entry found first is kept.
                if (const int distance = squared_distance(entry.colour, colour); distance < best) {
                    best = distance;
                    best_index = entry.index;
                }
                ++up;
            }
        }
        if (down >= 0) {
            const Entry& entry = sorted_[static_cast<std::size_t>(down)];
            const int along = key - entry.key;
            if (along * along >= best) {
                down = -1;
            } else {
                if (const int distance = squared_distance(entry.colour, colour); distance < best) {
                    best = distance;
                    best_index = entry.index;
                }
                --down;
            }
        }
    }
    // Returns the palette index and its squared distance; encode_nearly packs the two into one
    // table value.
    return {best_index, best};
}

}  // namespace marlune::gif
