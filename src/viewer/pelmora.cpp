/*
 * Drives the viewer. render wraps the caller's bytes and draws them through renderer_; while a
 * recording file is open, it also passes the drawn map to recorder_ for that file. Starting a
 * recording clears recorder_, so the new file begins with a key frame. play builds a second
 * renderer on the same channel and leaves this viewer's state alone.
 */
#include "viewer/pelmora.hpp"

#include <opencv2/core.hpp>

#include <utility>

#include "viewer/frame_over.hpp"

namespace marlune {

Outcome<Pelmora> Pelmora::create(StdoutChannel& channel) {
    Outcome<TerminalRenderer> renderer = TerminalRenderer::create(channel);
    if (!renderer) return std::move(renderer).failure();
    return Pelmora(std::move(renderer).value());
}

Status Pelmora::start_recording(std::string_view path) {
    Outcome<RecordingFile> opened = RecordingFile::create(path);
    // A failed open returns before the current recording is touched, so that recording keeps
    // going.
    if (!opened) return std::move(opened).failure();
    if (recording_) {
        // The same file was just emptied through the new descriptor: bytes the old recording
        // still buffers must not land inside the new one.
        if (recording_->same_file_as(opened.value())) {
            recording_->abandon();
        } else {
            recording_->close();
        }
        recording_.reset();
    }
    recording_.emplace(std::move(opened).value());
    recorder_.clear();
    return {};
}

void Pelmora::stop_recording() noexcept {
    // A stop with no recording does nothing; otherwise the file is closed, not abandoned, and then
    // dropped.
    if (recording_) recording_->close();
    recording_.reset();
}

Status Pelmora::render(std::span<const std::uint8_t> data, std::int32_t width, std::int32_t height) {
    // Stored before any check, so mapping_info reports the last requested size even when the frame
    // was rejected.
    frame_width_ = width;
    frame_height_ = height;
    Outcome<cv::Mat> frame = frame_over(data, width, height);
    if (!frame) return std::move(frame).failure();

    Outcome<DrawnMap> drawn = renderer_.draw_frame(frame.value());
    if (!drawn) return std::move(drawn).failure();
    if (!recording_) return {};

    // A failed append closes the recording (and throws); a closed recording is dropped.
    struct DropClosedRecording {
        std::optional<RecordingFile>& recording;
        ~DropClosedRecording() {
            if (recording && !recording->is_open()) recording.reset();
        }
    } drop_closed{recording_};
    DrawnMap& drawn_map = drawn.value();
    // The map is moved into the recorder; drop_closed runs whether record returns or throws.
    return recorder_.record(std::move(drawn_map.map), drawn_map.size, *recording_);
}

MappingInfo Pelmora::mapping_info() const {
    const TerminalSize size = renderer_.get_terminal_size();
    return {size.columns, size.rows, display_height(size.rows), frame_width_, frame_height_};
}

Status Pelmora::play(std::string_view path, float amount) const {
    Outcome<TerminalRenderer> renderer = TerminalRenderer::create(renderer_.channel());
    if (!renderer) return std::move(renderer).failure();
    return VideoRecorder::play(path, renderer.value(), amount);
}

void Pelmora::hide_cursor() const {
    renderer_.channel().write(sequences::hide);
    renderer_.channel().flush();
}

void Pelmora::show_cursor() const {
    renderer_.channel().write(sequences::show);
    renderer_.channel().flush();
}

}  // namespace marlune
