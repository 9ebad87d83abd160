// The player behind VideoRecorder::play: reads an LZDX file record by record, restores each
// frame (decoded, and XORed onto the one before for a difference frame), sharpens it and has the
// renderer draw it at the terminal's current size, one frame per pause.
#pragma once

#include <string_view>

#include "core/outcome.hpp"
#include "modules/renderer/terminal_renderer.hpp"

namespace marlune {

// The pause after each played frame; replaceable so that tests and fuzzers need not sleep.
using PlaybackPause = void (*)();

// Sleeps 33 ms in full: a signal that interrupts the sleep does not shorten it.
void pause_33ms();

// Plays the LZDX file at `path` through `renderer`, sharpening each frame when amount > 0.
// Between the hide sequence and the show sequence each record is restored, drawn at the
// terminal's current size (rescaled with INTER_LINEAR when it was recorded at another) and
// followed by `pause`. Opening and magic failures leave the terminal untouched; after the hide
// sequence only the normal end writes the show sequence.
Status play_recording(std::string_view path, TerminalRenderer& renderer, float amount,
                      PlaybackPause pause = &pause_33ms);

}  // namespace marlune
