"""Pacing of `marlune view`: frame i is shown i intervals after the first, late frames are
dropped, and a slow stretch is caught up instead of shifting everything after it. Runs the
command's own loop on a simulated clock, so the figures are exact."""

import pytest

from marlune.terminal import FrameSchedule
from marlune.view import Shown, show

np = pytest.importorskip("numpy")

INTERVAL = 1 / 25
FRAMES = 1500  # a minute of video
DECODE = 0.002  # seconds to decode a frame; a skipped one is not decoded


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        assert seconds > 0
        self.now += seconds


class Capture:
    """A video of FRAMES frames; decoding one costs `decode` seconds, skipping one nothing."""

    def __init__(self, clock):
        self.clock, self.position = clock, 0
        self.frame = np.zeros((4, 4, 3), np.uint8)

    def grab(self):
        self.position += 1
        return self.position <= FRAMES

    def read(self):
        self.clock.now += DECODE
        self.position += 1
        return self.position <= FRAMES, self.frame


class Viewer:
    """Drawing costs what `cost(index)` says for the index-th drawing; records when each frame
    (by its position in the video) reached the screen."""

    def __init__(self, clock, capture, cost):
        self.clock, self.capture, self.cost = clock, capture, cost
        self.shown_at = {}

    def get_mapping_info(self):
        return {"term_w": 4, "display_h": 4}

    def render(self, data, width, height):
        self.shown_at[self.capture.position - 1] = self.clock.now
        self.clock.now += self.cost(len(self.shown_at))


def play(cost):
    clock = Clock()
    capture = Capture(clock)
    viewer = Viewer(clock, capture, cost)
    shown = Shown()
    show(capture, viewer, FrameSchedule(INTERVAL, clock, clock.sleep), stretch=True,
         recording=False, shown=shown)
    start = viewer.shown_at[0]
    lateness = {i: t - (start + i * INTERVAL) for i, t in viewer.shown_at.items()}
    return shown, lateness, clock.now - start


def test_fast_drawing_shows_every_frame_on_time():
    shown, lateness, took = play(lambda n: 0.005)
    assert (shown.drawn, shown.dropped) == (FRAMES, 0)
    assert max(abs(late) for late in lateness.values()) < 1e-9
    assert took == pytest.approx(FRAMES * INTERVAL, abs=INTERVAL)


def test_a_stall_is_caught_up_by_dropping_the_frames_it_covered():
    # One drawing takes a whole second: the frames due meanwhile are dropped, and the next one
    # is back on the schedule of the first frame.
    shown, lateness, took = play(lambda n: 1.0 if n == 100 else 0.005)
    assert shown.dropped == pytest.approx(1.0 / INTERVAL, abs=2)
    assert shown.drawn + shown.dropped == FRAMES
    after_stall = [late for i, late in lateness.items() if i > 100 + 1.0 / INTERVAL + 1]
    assert max(abs(late) for late in after_stall) < 1e-9
    assert took == pytest.approx(FRAMES * INTERVAL, abs=INTERVAL)


def test_slow_drawing_drops_frames_and_keeps_the_videos_length():
    # Every drawing takes one and a half intervals: a shown frame costs that plus its decoding,
    # and only as many frames as fit in the video's length can be shown.
    shown, lateness, took = play(lambda n: 1.5 * INTERVAL)
    assert shown.drawn + shown.dropped == FRAMES
    assert shown.drawn / FRAMES == pytest.approx(INTERVAL / (1.5 * INTERVAL + DECODE), abs=0.01)
    # No frame is shown after its turn was over (but for its own decoding, begun in time).
    assert max(lateness.values()) < INTERVAL + DECODE
    assert took == pytest.approx(FRAMES * INTERVAL, abs=2 * INTERVAL)
