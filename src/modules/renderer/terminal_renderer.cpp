#include "modules/renderer/terminal_renderer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <opencv2/imgproc.hpp>

#include "core/opencv_call.hpp"

namespace marlune {
namespace {

constexpr std::size_t longest_cell = 39;  // "\x1b[38;2;255;255;255;48;2;255;255;255m" + U+2580

// One byte value in decimal followed by ';', at most four bytes, so that it is always copied
// with one fixed 4-byte copy and the write position then moves on by `advance`.
struct DecimalText {
    char text[4];
    std::uint32_t advance;
};

constexpr std::array<DecimalText, 256> make_decimal_table() {
    std::array<DecimalText, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        DecimalText& entry = table[value];
        std::uint32_t length = 0;
        if (value >= 100) entry.text[length++] = static_cast<char>('0' + value / 100);
        if (value >= 10) entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
        entry.text[length++] = static_cast<char>('0' + value % 10);
        entry.text[length++] = ';';
        entry.advance = length;
    }
    return table;
}

constexpr std::array<DecimalText, 256> decimal_table = make_decimal_table();

inline char* put_parameter(char* out, std::uint8_t value) noexcept {
    const DecimalText& entry = decimal_table[value];
    std::memcpy(out, entry.text, 4);
    return out + entry.advance;
}

template <std::size_t N>
inline char* put_literal(char* out, const char (&literal)[N]) noexcept {
    std::memcpy(out, literal, N - 1);
    return out + (N - 1);
}

inline char* put_sequence(char* out, std::string_view sequence) noexcept {
    std::memcpy(out, sequence.data(), sequence.size());
    return out + sequence.size();
}

// Hot loop: formats `count` cells straight into reserved space (at least longest_cell bytes per
// cell) with the digit table above; no printf, no allocation, no bounds checks per cell.
// With black_lower the lower pixels are black (the last cell row of a map with odd height). Red
// is byte `red` of a pixel (2 in B, G, R order, 0 in R, G, B order), blue the other end.
template <bool black_lower, int red>
char* format_cells(char* out, const std::uint8_t* upper, const std::uint8_t* lower,
                   std::size_t count) noexcept {
    constexpr int blue = 2 - red;
    for (std::size_t x = 0; x < count; ++x, upper += 3) {
        out = put_literal(out, "\x1b[38;2;");
        out = put_parameter(out, upper[red]);
        out = put_parameter(out, upper[1]);
        out = put_parameter(out, upper[blue]);
        out = put_literal(out, "48;2;");
        if constexpr (black_lower) {
            out = put_literal(out, "0;0;0m\xE2\x96\x80");
        } else {
            out = put_parameter(out, lower[red]);
            out = put_parameter(out, lower[1]);
            out = put_parameter(out, lower[blue]) - 1;  // the last parameter ends in 'm', not ';'
            out = put_literal(out, "m\xE2\x96\x80");
            lower += 3;
        }
    }
    return out;
}

// One chunk of a cell row; `lower` is null for the last cell row of a map with odd height.
template <int red>
char* format_row(char* out, const std::uint8_t* upper, const std::uint8_t* lower,
                 std::size_t count) noexcept {
    return lower != nullptr ? format_cells<false, red>(out, upper, lower, count)
                            : format_cells<true, red>(out, upper, nullptr, count);
}

}  // namespace

Outcome<TerminalRenderer> TerminalRenderer::create(StdoutChannel& channel) {
    ChannelHold hold(channel);
    if (!hold.held()) {
        // Python callers see this text in a RuntimeError (renderer_terminal_renderer_test); keep it exactly.
        return Failure{codes::StsError, "standard output is held by a Pelmora viewer on another thread"};
    }
    return TerminalRenderer(std::move(hold));
}

TerminalRenderer::TerminalRenderer(ChannelHold hold)
    : hold_(std::move(hold)), buffer_(std::make_unique_for_overwrite<char[]>(renderer_buffer_capacity)) {}

TerminalRenderer::TerminalRenderer(TerminalRenderer&& other) noexcept
    : hold_(std::move(other.hold_)),
      buffer_(std::move(other.buffer_)),
      used_(std::exchange(other.used_, 0)),
      scaler_(std::move(other.scaler_)),
      rgb_(std::move(other.rgb_)),
      rescaled_(std::move(other.rescaled_)),
      fitted_(std::move(other.fitted_)) {}

TerminalRenderer& TerminalRenderer::operator=(TerminalRenderer&& other) noexcept {
    if (this != &other) {
        write_out_ignoring_errors();
        hold_ = std::move(other.hold_);
        buffer_ = std::move(other.buffer_);
        used_ = std::exchange(other.used_, 0);
        scaler_ = std::move(other.scaler_);
        rgb_ = std::move(other.rgb_);
        rescaled_ = std::move(other.rescaled_);
        fitted_ = std::move(other.fitted_);
    }
    return *this;
}

TerminalRenderer::~TerminalRenderer() {
    write_out_ignoring_errors();
}

TerminalSize TerminalRenderer::get_terminal_size() const {
    return query_terminal_size().value_or(fallback_terminal_size);
}

Outcome<cv::Mat> TerminalRenderer::prepare_character_map(const cv::Mat& frame, TerminalSize size) const {
    return scaler_.scale(frame, size);
}

Outcome<DrawnMap> TerminalRenderer::draw_frame(const cv::Mat& frame) {
    const TerminalSize size = get_terminal_size();
    Outcome<cv::Mat> map = prepare_character_map(frame, size);
    if (!map) return std::move(map).failure();
    if (Status drawn = render_character_map(map.value(), size.columns); !drawn)
        return std::move(drawn).failure();
    return DrawnMap{std::move(map).value(), size};
}

Status TerminalRenderer::draw_recorded_map(const cv::Mat& map) {
    const TerminalSize size = get_terminal_size();
    const std::int32_t height = display_height(size.rows);
    if (map.cols == size.columns && map.rows == height) return render_character_map(map, size.columns);
    Status rescaled = opencv_call(
        [&] { cv::resize(map, rescaled_, cv::Size(size.columns, height), 0.0, 0.0, cv::INTER_LINEAR); });
    if (!rescaled) return rescaled;
    return render_character_map(rescaled_, size.columns);
}

cv::Size fitted_map_size(cv::Size map_size, cv::Size picture) noexcept {
    if (map_size.width <= 0 || map_size.height <= 0) return picture;
    const std::int64_t width = map_size.width, height = map_size.height;
    const std::int64_t columns = picture.width, rows = picture.height;
    // Compared and rounded in integers: width / height against columns / rows.
    if (width * rows >= height * columns) {
        const std::int64_t fitted = (2 * height * columns + width) / (2 * width);
        return {picture.width, static_cast<int>(std::clamp<std::int64_t>(fitted, 1, rows))};
    }
    const std::int64_t fitted = (2 * width * rows + height) / (2 * height);
    return {static_cast<int>(std::clamp<std::int64_t>(fitted, 1, columns)), picture.height};
}

Status TerminalRenderer::draw_recorded_map_fitted(const cv::Mat& map) {
    const TerminalSize size = get_terminal_size();
    const cv::Size picture(size.columns, display_height(size.rows));
    const cv::Size fitted = fitted_map_size(map.size(), picture);
    if (fitted == picture) return draw_recorded_map(map);
    Status placed = opencv_call([&] {
        const cv::Mat* scaled = &map;
        if (fitted != map.size()) {
            cv::resize(map, rescaled_, fitted, 0.0, 0.0, cv::INTER_LINEAR);
            scaled = &rescaled_;
        }
        fitted_.create(picture, map.type());
        fitted_.setTo(cv::Scalar::all(0));
        const cv::Rect centre((picture.width - fitted.width) / 2, (picture.height - fitted.height) / 2,
                              fitted.width, fitted.height);
        scaled->copyTo(fitted_(centre));
    });
    if (!placed) return placed;
    return render_character_map(fitted_, size.columns);
}

Status TerminalRenderer::render_character_map(const cv::Mat& map, std::uint32_t terminal_columns) {
    // A map of B, G, R bytes, what the renderer and the player make, is formatted as its bytes lie.
    // Any other goes through cv::cvtColor to R, G, B first, so that it fails, or is drawn, exactly
    // as that conversion decides.
    const bool bgr = map.dims == 2 && map.type() == CV_8UC3 && !map.empty();
    if (!bgr) {
        if (Status converted = opencv_call([&] { cv::cvtColor(map, rgb_, cv::COLOR_BGR2RGB); }); !converted) {
            return converted;
        }
    }
    const cv::Mat& pixels = bgr ? map : rgb_;
    const int width = pixels.cols;
    const int height = pixels.rows;

    append(sequences::cursor_home);
    // Every cell reads its pixels as three bytes, so a matrix of another type fails at the first
    // cell; that check is made once here, with the same outcome.
    if (width > 0 && height > 0 && pixels.type() != CV_8UC3) {
        return type_mismatch(pixels.type(), CV_8UC3);
    }

    // A cell row goes into the buffer in chunks whose worst case fits the buffer's free space;
    // only a row wider than the whole buffer needs more than one chunk.
    const std::size_t columns = static_cast<std::size_t>(std::max(width, 0));
    const std::string_view row_end =
        columns >= terminal_columns ? sequences::full_line_end : sequences::line_end;
    const std::size_t chunk_cells = (renderer_buffer_capacity - sequences::line_end.size()) / longest_cell;
    for (int y = 0; y < height; y += 2) {
        const std::uint8_t* upper = pixels.ptr<std::uint8_t>(y);
        const std::uint8_t* lower = y + 1 < height ? pixels.ptr<std::uint8_t>(y + 1) : nullptr;
        std::size_t x = 0;
        do {
            const std::size_t count = std::min(columns - x, chunk_cells);
            const bool row_ends = x + count == columns;
            reserve(count * longest_cell + (row_ends ? row_end.size() : 0));
            char* out = buffer_.get() + used_;
            out = bgr ? format_row<2>(out, upper + 3 * x, lower != nullptr ? lower + 3 * x : nullptr, count)
                      : format_row<0>(out, upper + 3 * x, lower != nullptr ? lower + 3 * x : nullptr, count);
            if (row_ends) out = put_sequence(out, row_end);
            used_ = static_cast<std::size_t>(out - buffer_.get());
            x += count;
        } while (x < columns);
    }
    append(sequences::reset);

    const std::size_t picture = std::exchange(used_, 0);
    channel().write_and_flush({buffer_.get(), picture});
    return {};
}

void TerminalRenderer::reserve(std::size_t size) {
    if (renderer_buffer_capacity - used_ < size) write_out();
}

void TerminalRenderer::append(std::string_view bytes) {
    reserve(bytes.size());
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
}

void TerminalRenderer::write_out() {
    const std::size_t buffered = std::exchange(used_, 0);
    if (buffered != 0) channel().write({buffer_.get(), buffered});
}

void TerminalRenderer::write_out_ignoring_errors() noexcept {
    if (!hold_.held() || buffer_ == nullptr) return;
    try {
        write_out();
    } catch (...) {  // a renderer going away has no one left to report to
    }
}

}  // namespace marlune
