/*
 * Builds a player from a renderer and an opened recording, then draws frames on request. show
 * restores a frame through RecordedFrames, sharpens it into the kept picture_ and draws it. redraw
 * draws that kept picture again with the chosen fit, so a resize needs no restoring.
 */
#include "modules/recorder/frame_player.hpp"

#include <utility>

namespace marlune {

Outcome<FramePlayer> FramePlayer::open(std::string_view path, float amount, PictureFit fit,
                                       StdoutChannel& channel, ReadAheadLimits limits) {
    Outcome<TerminalRenderer> renderer = TerminalRenderer::create(channel);
    if (!renderer) return std::move(renderer).failure();
    Outcome<RecordedFrames> frames = RecordedFrames::open(path, limits);
    if (!frames) return std::move(frames).failure();
    return FramePlayer(std::move(renderer).value(), std::move(frames).value(), amount, fit);
}

FramePlayer::FramePlayer(TerminalRenderer renderer, RecordedFrames frames, float amount, PictureFit fit)
    : renderer_(std::move(renderer)), frames_(std::move(frames)), sharpening_(amount), fit_(fit) {}

Outcome<FrameLookup> FramePlayer::show(std::size_t index) {
    Outcome<FrameLookup> lookup = frames_.restore(index);
    // A lookup failure, or any result other than restored, is passed on unchanged and leaves
    // picture_ as the frame shown before.
    if (!lookup || lookup.value() != FrameLookup::restored) return lookup;
    Outcome<cv::Mat> picture = sharpening_.apply(frames_.frame());
    if (!picture) return std::move(picture).failure();
    // picture_ is replaced before drawing, so a failed draw still leaves this frame for the next
    // redraw.
    picture_ = std::move(picture).value();
    if (Status drawn = redraw(); !drawn) return std::move(drawn).failure();
    return FrameLookup::restored;
}

Status FramePlayer::redraw() {
    if (!picture_) return {};
    return fit_ == PictureFit::stretch ? renderer_.draw_recorded_map(*picture_)
                                       : renderer_.draw_recorded_map_fitted(*picture_);
}

}  // namespace marlune
