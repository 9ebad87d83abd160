// TerminalRenderer: the only way the system draws. It keeps a 1 MiB output buffer in front of the
// standard-output channel (holding the channel's lock for its whole life), reports the terminal
// size, scales frames to the cell grid (live frames with INTER_AREA, played-back maps with
// INTER_LINEAR) and writes a map as one picture of 24-bit-colour half-block cells
// ("\x1b[38;2;R;G;B;48;2;R;G;Bm" + U+2580 per cell).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "core/outcome.hpp"
#include "modules/renderer/character_map.hpp"
#include "platform/stdout_channel.hpp"
#include "platform/terminal_size.hpp"

namespace marlune {

// Terminals and the tests that read pictures back see these bytes (renderer_terminal_renderer_test,
// tests/python/cli_support.py); keep them exactly.
namespace sequences {
inline constexpr std::string_view cursor_home = "\x1b[H";
// A row narrower than the terminal clears the rest of its line. A row that reaches the last column
// must not: the cursor waits on that column, and erasing from there would paint the last cell
// with the current background colour in terminals that keep the pending wrap (xterm and others).
inline constexpr std::string_view line_end = "\x1b[K\r\n";
inline constexpr std::string_view full_line_end = "\r\n";
inline constexpr std::string_view reset = "\x1b[0m";
inline constexpr std::string_view hide = "\x1b[?25l\x1b[?1049h\x1b[H";
inline constexpr std::string_view show = "\x1b[?1049l\x1b[?25h";
}  // namespace sequences

inline constexpr std::size_t renderer_buffer_capacity = 1 << 20;

// The largest size with the shape of a map of `map_size` (its pixels as square as the
// picture's) that fits into `picture`, at least 1 x 1: one side fills the picture, the other is
// rounded to the nearest pixel.
cv::Size fitted_map_size(cv::Size map_size, cv::Size picture) noexcept;

// A character map as it was drawn, with the terminal size it was drawn for.
struct DrawnMap {
    cv::Mat map;
    TerminalSize size;
};

class TerminalRenderer {
public:
    // Takes a hold of the channel's lock and allocates the buffer. Fails (code -2) only when
    // another thread owns the channel.
    static Outcome<TerminalRenderer> create(StdoutChannel& channel = StdoutChannel::standard_output());

    TerminalRenderer(TerminalRenderer&& other) noexcept;
    // Hands this renderer's buffered bytes to its channel first (errors ignored).
    TerminalRenderer& operator=(TerminalRenderer&& other) noexcept;
    // Hands what is still buffered to the channel (errors ignored), then ends the hold. The
    // channel is not flushed.
    ~TerminalRenderer();

    // The terminal size, 80 by 24 when the query fails. Asked anew on every call.
    TerminalSize get_terminal_size() const;

    // The frame resized (INTER_AREA) to columns x display_height(rows), by the renderer's own
    // CharacterMapScaler.
    Outcome<cv::Mat> prepare_character_map(const cv::Mat& frame, TerminalSize size) const;

    // A live frame drawn in one call: the terminal size is asked, the frame scaled to it
    // (prepare_character_map) and drawn (render_character_map). The drawn map, for the recording.
    Outcome<DrawnMap> draw_frame(const cv::Mat& frame);

    // A played-back map drawn at the terminal's current size: drawn as it is when it has the
    // columns x display_height(rows) of that size, else first rescaled to it with INTER_LINEAR.
    Status draw_recorded_map(const cv::Mat& map);

    // The same keeping the map's shape: rescaled with INTER_LINEAR to the largest size of that
    // shape within columns x display_height(rows) (fitted_map_size) and centred on black. A map
    // of the terminal's size is drawn as draw_recorded_map draws it.
    Status draw_recorded_map_fitted(const cv::Mat& map);

    // Draws the map as one picture on a terminal of `terminal_columns` columns and flushes. A CV_8UC3 map is
    // formatted from its bytes as they lie; any other is first converted with cv::cvtColor (COLOR_BGR2RGB).
    // Ordinary failures for that conversion and for a converted map that is not CV_8UC3 (the cursor-home
    // sequence then stays buffered and leads the next picture); a failed write throws InternalFault.
    Status render_character_map(const cv::Mat& map, std::uint32_t terminal_columns);

    // The channel's print path, for sequences that bypass the buffer (hide/show).
    StdoutChannel& channel() const noexcept { return *hold_.channel(); }

private:
    explicit TerminalRenderer(ChannelHold hold);
    // Makes room for `size` bytes (at most the capacity), writing the buffer out if needed.
    void reserve(std::size_t size);
    void append(std::string_view bytes);
    // Hands the buffered bytes to the channel; the buffer is empty afterwards, also on a fault.
    void write_out();
    void write_out_ignoring_errors() noexcept;

    ChannelHold hold_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    mutable CharacterMapScaler scaler_;  // a cache of plans: scaling leaves the renderer as it was
    cv::Mat rgb_;                        // a map of another type, converted (see render_character_map)
    cv::Mat rescaled_;                   // the rescaled played-back map, likewise
    cv::Mat fitted_;                     // a fitted played-back map on its black picture, likewise
};

}  // namespace marlune
