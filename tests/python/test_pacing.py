"""Pacing of `marlune view`: frame i is shown i intervals after the first, late frames are
dropped, and a slow stretch is caught up instead of shifting everything after it; what is
recorded meanwhile loses nothing. Runs the command's own loop on a simulated clock, so the
figures are exact."""

import math

import pytest

from marlune.view import Shown, ShownRecording, VideoSession

np = pytest.importorskip("numpy")

INTERVAL = 1 / 25
FRAMES = 1500  # a minute of video
DECODE = 0.002  # seconds to decode a frame; a skipped one is not decoded


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class Terminal:
    """The session's terminal on the simulated clock: no keys, and a wait passes at once."""

    def __init__(self, clock):
        self.clock = clock

    def now(self):
        return self.clock.now

    def wait(self, seconds):
        assert seconds is not None and seconds >= 0
        self.clock.now += seconds
        return [], False


class Capture:
    """A video of FRAMES frames; decoding one costs `decode` seconds, skipping one nothing."""

    def __init__(self, clock, arrivals=None):
        self.clock, self.position = clock, 0
        self.arrivals = arrivals  # a camera: when each frame arrives, on the clock

    def grab(self):
        self.position += 1
        return self.position <= FRAMES

    def read(self):
        if self.arrivals is not None:
            if self.position < len(self.arrivals):
                self.clock.now = max(self.clock.now, self.arrivals[self.position])
            self.position += 1
            return self.position <= len(self.arrivals), self.frame(self.position - 1)
        self.clock.now += DECODE
        self.position += 1
        return self.position <= FRAMES, self.frame(self.position - 1)

    @staticmethod
    def frame(index):
        """A frame that says which one it is."""
        frame = np.zeros((4, 4, 3), np.uint8)
        frame[:, :, 0], frame[:, :, 1] = index % 256, index // 256
        return frame


class Viewer:
    """Drawing costs what `cost(index)` says for the index-th drawing; records when each frame
    (by its position in the video) reached the screen."""

    def __init__(self, clock, capture, cost):
        self.clock, self.capture, self.cost = clock, capture, cost
        self.shown_at = {}

    def get_mapping_info(self):
        return {"term_w": 4, "term_h": 3, "display_h": 4}

    def render(self, data, width, height):
        self.shown_at[self.capture.position - 1] = self.clock.now
        self.clock.now += self.cost(len(self.shown_at))


class Writer:
    """Takes what a recording writes: the frames' indices, each as many times as recorded;
    writing costs `cost` seconds per frame."""

    def __init__(self, clock, cost=0.0):
        self.clock, self.cost, self.indices = clock, cost, []

    def add(self, frame, columns, rows, count=1):
        assert (columns, rows) == (4, 3)
        self.indices += [int(frame[0, 0, 0]) + 256 * int(frame[0, 0, 1])] * count
        self.clock.now += self.cost


def play(cost, writer_cost=None):
    clock = Clock()
    capture = Capture(clock)
    viewer = Viewer(clock, capture, cost)
    shown = Shown()
    writer = None if writer_cost is None else Writer(clock, writer_cost)
    recording = None if writer is None else ShownRecording(writer, 1 / INTERVAL)
    VideoSession(
        capture,
        viewer,
        Terminal(clock),
        shown,
        frame_rate=1 / INTERVAL,
        stretch=True,
        recording=recording,
        quiet=True,
    ).run()
    start = viewer.shown_at[0]
    lateness = {i: t - (start + i * INTERVAL) for i, t in viewer.shown_at.items()}
    return shown, lateness, clock.now - start, writer


def test_fast_drawing_shows_every_frame_on_time():
    shown, lateness, took, _ = play(lambda n: 0.005)
    assert (shown.drawn, shown.dropped) == (FRAMES, 0)
    assert max(abs(late) for late in lateness.values()) < 1e-9
    assert took == pytest.approx(FRAMES * INTERVAL, abs=INTERVAL)


def test_a_stall_is_caught_up_by_dropping_the_frames_it_covered():
    # One drawing takes a whole second: the frames due meanwhile are dropped, and the next one
    # is back on the schedule of the first frame.
    shown, lateness, took, _ = play(lambda n: 1.0 if n == 100 else 0.005)
    assert shown.dropped == pytest.approx(1.0 / INTERVAL, abs=2)
    assert shown.drawn + shown.dropped == FRAMES
    after_stall = [late for i, late in lateness.items() if i > 100 + 1.0 / INTERVAL + 1]
    assert max(abs(late) for late in after_stall) < 1e-9
    assert took == pytest.approx(FRAMES * INTERVAL, abs=INTERVAL)


def test_slow_drawing_drops_frames_and_keeps_the_videos_length():
    # Every drawing takes one and a half intervals: a shown frame costs that plus its decoding,
    # and only as many frames as fit in the video's length can be shown.
    shown, lateness, took, _ = play(lambda n: 1.5 * INTERVAL)
    assert shown.drawn + shown.dropped == FRAMES
    assert shown.drawn / FRAMES == pytest.approx(INTERVAL / (1.5 * INTERVAL + DECODE), abs=0.01)
    # No frame is shown after its turn was over (but for its own decoding, begun in time).
    assert max(lateness.values()) < INTERVAL + DECODE
    assert took == pytest.approx(FRAMES * INTERVAL, abs=2 * INTERVAL)


@pytest.mark.parametrize("drawing", [0.005, 1.5 * INTERVAL])
def test_the_recording_keeps_every_thirtieth_of_a_second_however_slow_the_drawing(drawing):
    shown, _, took, writer = play(lambda n: drawing, writer_cost=0.004)
    assert shown.drawn + shown.dropped == FRAMES
    # 25 fps on the 30 fps timeline: recording frame j is the frame shown at j / 30 s.
    assert writer.indices == [j * 25 // 30 for j in range(FRAMES * 30 // 25)]
    if drawing > INTERVAL:
        assert shown.dropped > FRAMES / 3  # the drawing dropped, the recording did not


def test_a_camera_is_recorded_by_the_time_each_frame_stayed_on_screen():
    # Frames arrive irregularly; each is recorded for the thirtieths of a second it was shown,
    # from its arrival to the next one's, the last until the view ends.
    clock = Clock()
    arrivals = [clock.now + t for t in (0.0, 0.01, 0.1, 0.5, 0.51, 0.52, 1.0)]
    capture = Capture(clock, arrivals)
    writer = Writer(clock)
    recording = ShownRecording(writer, None, clock)
    VideoSession(
        capture,
        Viewer(clock, capture, lambda n: 0.0),
        Terminal(clock),
        Shown(),
        frame_rate=None,
        stretch=True,
        recording=recording,
        quiet=True,
    ).run()
    clock.now = arrivals[0] + 1.2
    recording.finish()
    expected = [
        max(i for i, t in enumerate(arrivals) if t <= arrivals[0] + j / 30)
        for j in range(math.ceil(1.2 * 30))
    ]
    assert writer.indices == expected
