// Turns a sequence of frames into the images of an animated GIF, one image per frame that
// changes the picture. Each image covers the rectangle of the pixels it changes, leaves the
// others transparent so that the picture before shows through, and has a palette of its own:
// the frame's own colours when they fit, else colours chosen for the pixels it draws.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "modules/gif/palette.hpp"

namespace marlune::gif {

// One image of the GIF: its place on the logical screen in screen pixels, its local colour
// table, the index that leaves a pixel as it was (or -1 for none) and its LZW image data.
struct Image {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> palette;  // R, G, B per entry; 2, 4, 8, ... or 256 entries
    int transparent = -1;
    std::vector<std::uint8_t> data;  // minimum code size, sub-blocks, terminator
};

class FrameEncoder {
public:
    // The squared RGB distance within which a pixel of a frame of more than 256 colours may
    // show another colour than its own (the one shown already, or its left neighbour's) when
    // that makes the GIF smaller: 8 levels in one component, or about 4.6 in each.
    static constexpr int default_tolerance = 64;
    // The mean squared RGB error per changed pixel that such choices, and a palette of fewer
    // colours, may reach (2 levels in each component); a frame whose best palette errs more
    // adds nothing to it. Measured against ffmpeg's GIF by bench/gif_compare.py.
    static constexpr double default_target = 12;

    // Frames of `cols` x `rows` pixels become `cols * scale` x `rows * scale` screen pixels,
    // each frame pixel a square of `scale` x `scale`. Each side must be at most 65535 pixels.
    FrameEncoder(int cols, int rows, int scale, int tolerance = default_tolerance,
                 double target = default_target);

    // The image that shows `bgr` (rows x cols pixels of B, G, R bytes) over what the images so
    // far show, or nothing when they show it already. The first image covers the screen.
    std::optional<Image> encode(std::span<const std::uint8_t> bgr);

private:
    struct Rect {
        int left, top, right, bottom;  // in frame pixels, right and bottom exclusive
    };
    std::optional<Image> encode_exactly(const Rect& rect, bool holes);
    std::optional<Image> encode_nearly(const Rect& rect);
    template <class Visit>
    void for_each_changed(const Rect& rect, Visit&& visit) {
        for (int y = rect.top; y < rect.bottom; ++y) {
            for (int x = rect.left; x < rect.right; ++x) {
                if (!shown(at(x, y))) visit(at(x, y));
            }
        }
    }
    Image draw(const Rect& rect, std::span<const Rgb> palette, bool transparent);
    std::size_t at(int x, int y) const noexcept {
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(cols_) + static_cast<std::size_t>(x);
    }
    bool shown(std::size_t i) const noexcept { return started_ && frame_[i] == shown_[i]; }

    int cols_;
    int rows_;
    int scale_;
    int tolerance_;
    double target_;
    bool started_ = false;
    std::vector<Rgb> shown_;   // what the GIF shows, per frame pixel
    std::vector<Rgb> frame_;   // the frame being encoded
    std::vector<int> chosen_;  // per frame pixel in the image: its palette index, or -1 to leave it
    ColourTable colours_;
    std::vector<std::uint8_t> row_;  // one row of screen pixels
};

}  // namespace marlune::gif
