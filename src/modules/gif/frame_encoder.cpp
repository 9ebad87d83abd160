#include "modules/gif/frame_encoder.hpp"

#include <algorithm>
#include <limits>

#include "core/internal_fault.hpp"
#include "modules/gif/lzw_writer.hpp"

namespace marlune::gif {
namespace {

constexpr int screen_limit = 0xFFFF;  // the logical screen's sides are 16-bit
constexpr int never_shown = std::numeric_limits<int>::max();
// A colour's value in the table once the palette is chosen: its nearest entry in the low byte,
// the squared distance to it above.
constexpr int distance_shift = 8;

// The bounding rectangle of a set of pixels, and how many there are.
struct Bounds {
    int left = std::numeric_limits<int>::max();
    int top = std::numeric_limits<int>::max();
    int right = -1;
    int bottom = -1;
    std::size_t count = 0;

    void add(int x, int y) noexcept {
        left = std::min(left, x);
        right = std::max(right, x + 1);
        top = std::min(top, y);
        bottom = std::max(bottom, y + 1);
        ++count;
    }
    bool fills_rect() const noexcept {
        return count == static_cast<std::size_t>(right - left) * static_cast<std::size_t>(bottom - top);
    }
};

int bits_for(std::size_t entries) noexcept {
    int bits = 1;
    while ((std::size_t{1} << bits) < entries) ++bits;
    return bits;
}

}  // namespace

FrameEncoder::FrameEncoder(int cols, int rows, int scale, int tolerance, double target)
    : cols_(cols), rows_(rows), scale_(scale), tolerance_(tolerance), target_(target) {
    if (cols < 1 || rows < 1 || scale < 1 || cols > screen_limit / scale || rows > screen_limit / scale) {
        MARLUNE_FAULT("GIF screen size out of range");
    }
    const std::size_t pixels = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    shown_.assign(pixels, 0);
    frame_.assign(pixels, 0);
    chosen_.assign(pixels, -1);
    row_.resize(static_cast<std::size_t>(cols) * static_cast<std::size_t>(scale));
}

std::optional<Image> FrameEncoder::encode(std::span<const std::uint8_t> bgr) {
    if (bgr.size() != frame_.size() * 3) MARLUNE_FAULT("GIF frame of the wrong size");
    for (std::size_t i = 0; i < frame_.size(); ++i) {
        frame_[i] =
            static_cast<Rgb>(bgr[3 * i + 2]) << 16 | static_cast<Rgb>(bgr[3 * i + 1]) << 8 | bgr[3 * i];
    }
    // The pixels that differ from what is shown, and their colours.
    colours_.reset(frame_.size());
    Bounds changed;
    for (int y = 0; y < rows_; ++y) {
        for (int x = 0; x < cols_; ++x) {
            if (shown(at(x, y))) continue;
            ++colours_[frame_[at(x, y)]];
            changed.add(x, y);
        }
    }
    if (changed.count == 0) return std::nullopt;
    const Rect rect{changed.left, changed.top, changed.right, changed.bottom};
    const bool holes = !changed.fills_rect();
    if (colours_.size() <= (holes ? 255u : 256u)) return encode_exactly(rect, holes);
    return encode_nearly(rect);
}

std::optional<Image> FrameEncoder::encode_exactly(const Rect& rect, bool holes) {
    std::vector<Rgb> palette;
    colours_.for_each([&](Rgb colour, std::uint32_t& value) {
        value = static_cast<std::uint32_t>(palette.size());
        palette.push_back(colour);
    });
    for (int y = rect.top; y < rect.bottom; ++y) {
        for (int x = rect.left; x < rect.right; ++x) {
            const std::size_t i = at(x, y);
            chosen_[i] = shown(i) ? -1 : static_cast<int>(colours_[frame_[i]]);
        }
    }
    return draw(rect, palette, holes);
}

// A palette is made for the changed pixels. Those shown within the tolerance of their colour
// may stay as they are, and a drawn pixel may take its left neighbour's index within the
// tolerance, since runs code shorter. The squared error these choices add over drawing each
// pixel in its nearest colour is budgeted, the smallest additions first, so that the changed
// pixels' mean squared error stays within max(target, what drawing them all gives).
std::optional<Image> FrameEncoder::encode_nearly(const Rect& rect) {
    // colours_ holds the changed pixels' colours and counts.
    std::vector<CountedColour> counted;
    counted.reserve(colours_.size());
    colours_.for_each([&](Rgb colour, std::uint32_t count) { counted.push_back({colour, count}); });
    // A later image keeps one index for the transparent pixels.
    const std::vector<Rgb> palette = choose_palette(counted, started_ ? 255 : 256, target_);
    const NearestColour nearest(palette);
    colours_.for_each([&](Rgb colour, std::uint32_t& value) {
        const auto [index, distance] = nearest.find(colour);
        value = static_cast<std::uint32_t>(index) | static_cast<std::uint32_t>(distance) << distance_shift;
    });

    // How many pixels would add each squared error 1..tolerance by staying as they are.
    std::vector<std::size_t> staying(static_cast<std::size_t>(tolerance_) + 1, 0);
    double least_error = 0;
    std::size_t changed = 0;
    for_each_changed(rect, [&](std::size_t i) {
        const int kept = started_ ? squared_distance(frame_[i], shown_[i]) : never_shown;
        const int drawn = static_cast<int>(colours_[frame_[i]] >> distance_shift);
        least_error += std::min(kept, drawn);
        ++changed;
        if (kept > drawn && kept <= tolerance_) ++staying[static_cast<std::size_t>(kept - drawn)];
    });
    double budget = std::max(0.0, target_ * static_cast<double>(changed) - least_error);
    int stay_below = 1;       // every pixel adding less than this stays
    std::size_t stay_at = 0;  // and this many of those adding exactly it, in raster order
    for (; stay_below <= tolerance_; ++stay_below) {
        const double cost = static_cast<double>(staying[stay_below]) * stay_below;
        if (cost > budget) {
            stay_at = static_cast<std::size_t>(budget / stay_below);
            budget -= static_cast<double>(stay_at) * stay_below;
            break;
        }
        budget -= cost;
    }

    Bounds drawn;
    for (int y = rect.top; y < rect.bottom; ++y) {
        int left = -1;
        for (int x = rect.left; x < rect.right; ++x) {
            const std::size_t i = at(x, y);
            chosen_[i] = -1;
            if (shown(i)) {
                left = -1;
                continue;
            }
            const Rgb colour = frame_[i];
            const int kept = started_ ? squared_distance(colour, shown_[i]) : never_shown;
            const std::uint32_t value = colours_[colour];
            const int nearest_error = static_cast<int>(value >> distance_shift);
            const int added = kept - nearest_error;
            bool stays = added <= 0;
            if (!stays && kept <= tolerance_) {
                stays = added < stay_below || (added == stay_below && stay_at > 0);
                if (stays && added == stay_below) --stay_at;
            }
            if (stays) {
                left = -1;
                continue;
            }
            int index = static_cast<int>(value & 0xFF);
            if (left >= 0 && left != index) {
                const int run_error = squared_distance(palette[static_cast<std::size_t>(left)], colour);
                const int run_added = run_error - nearest_error;
                if (run_error <= std::max(nearest_error, tolerance_) && run_added <= budget) {
                    index = left;
                    budget -= run_added;
                }
            }
            chosen_[i] = index;
            left = index;
            drawn.add(x, y);
        }
    }
    if (drawn.count == 0) return std::nullopt;
    return draw({drawn.left, drawn.top, drawn.right, drawn.bottom}, palette, !drawn.fills_rect());
}

Image FrameEncoder::draw(const Rect& rect, std::span<const Rgb> palette, bool transparent) {
    Image image;
    image.left = rect.left * scale_;
    image.top = rect.top * scale_;
    image.width = (rect.right - rect.left) * scale_;
    image.height = (rect.bottom - rect.top) * scale_;
    const int bits = bits_for(palette.size() + (transparent ? 1 : 0));
    image.palette.assign(std::size_t{3} << bits, 0);
    for (std::size_t entry = 0; entry < palette.size(); ++entry) {
        image.palette[3 * entry] = static_cast<std::uint8_t>(palette[entry] >> 16);
        image.palette[3 * entry + 1] = static_cast<std::uint8_t>(palette[entry] >> 8);
        image.palette[3 * entry + 2] = static_cast<std::uint8_t>(palette[entry]);
    }
    const auto left_as_is = static_cast<std::uint8_t>(palette.size());
    image.transparent = transparent ? left_as_is : -1;

    LzwWriter writer(std::max(2, bits), image.data);
    const std::span<std::uint8_t> row(row_.data(), static_cast<std::size_t>(image.width));
    for (int y = rect.top; y < rect.bottom; ++y) {
        auto out = row.begin();
        for (int x = rect.left; x < rect.right; ++x) {
            const std::size_t i = at(x, y);
            const int index = chosen_[i];
            if (index >= 0) shown_[i] = palette[static_cast<std::size_t>(index)];
            out = std::fill_n(out, scale_, index >= 0 ? static_cast<std::uint8_t>(index) : left_as_is);
        }
        for (int copy = 0; copy < scale_; ++copy) writer.write(row);
    }
    writer.finish();
    started_ = true;
    return image;
}

}  // namespace marlune::gif
