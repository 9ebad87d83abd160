// Pelmora: the viewer behind the Python class of the same name. It draws frames through its own
// renderer, appends what it draws to the open recording, reports the geometry that relates
// terminal cells to frame pixels, and plays recordings back through a renderer of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/outcome.hpp"
#include "modules/recorder/recording_file.hpp"
#include "modules/recorder/video_recorder.hpp"
#include "modules/renderer/terminal_renderer.hpp"
#include "platform/stdout_channel.hpp"

namespace marlune {

struct MappingInfo {
    std::int32_t term_w;
    std::int32_t term_h;
    std::int32_t display_h;
    std::int32_t frame_w;
    std::int32_t frame_h;
};

class Pelmora {
public:
    // A viewer drawing through `channel`. Fails only when a viewer of another thread holds it.
    static Outcome<Pelmora> create(StdoutChannel& channel = StdoutChannel::standard_output());

    Pelmora(Pelmora&&) noexcept = default;
    Pelmora& operator=(Pelmora&&) = delete;

    // Creates or empties the file at `path` and makes it the open recording; the recording that
    // was open is closed. The failure's message is the I/O error's text.
    Status start_recording(std::string_view path);
    // Writes out and closes the open recording, if any (errors are ignored).
    void stop_recording() noexcept;

    // Draws one frame of `height` rows of `width` pixels, three bytes each, and appends the
    // drawn character map to the open recording. `data` must hold exactly width * height * 3
    // bytes (failure -209 otherwise); it is only read, and not kept after the call.
    Status render(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height);

    MappingInfo mapping_info() const;

    // Plays the recording at `path`, sharpened when amount > 0, through a renderer of its own on
    // the viewer's channel; the viewer's own state is not involved.
    Status play(std::string_view path, float amount) const;

    // Write the hide / show sequence through standard output's print path and flush it.
    void hide_cursor() const;
    void show_cursor() const;

private:
    explicit Pelmora(TerminalRenderer renderer) noexcept : renderer_(std::move(renderer)) {}

    // Members are destroyed bottom-up, so destruction releases the renderer first (its buffered
    // bytes reach the terminal), then the recorder, then the recording (written out and closed).
    std::optional<RecordingFile> recording_;
    VideoRecorder recorder_;
    TerminalRenderer renderer_;
    std::int32_t frame_width_ = 0;
    std::int32_t frame_height_ = 0;
};

}  // namespace marlune
