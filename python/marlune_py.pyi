"""Live video in a text terminal: the viewer class `Pelmora`.

Every method runs to its end on the calling thread while holding the interpreter lock; a
Ctrl-C during a long call (such as `play`) takes effect after the call returns. A viewer may
only be used on the thread that created it. Internal faults (a failed write to the terminal
or to a recording, a truncated recording, use from a foreign thread) raise InternalFault, which
derives from BaseException, not from Exception, after a report on standard error; it is not an
attribute of the module.
"""

from collections.abc import Iterable
from typing import SupportsFloat, SupportsIndex, TypedDict, final

__all__ = ["Pelmora"]

class _MappingInfo(TypedDict):
    """The result of `Pelmora.get_mapping_info`: a plain dict at run time (stub-only name)."""

    term_w: int
    term_h: int
    display_h: int
    frame_w: int
    frame_h: int

@final
class Pelmora:
    """Python wrapper for the Pelmora library."""

    def __new__(cls) -> "Pelmora":
        """Creates a viewer. It takes no arguments.

        Raises:
            TypeError: an argument was given.
        """
    def start_recording(self, path: str) -> None:
        """Starts a recording session at the specified path.

        Creates the file, or empties an existing one, and from then on appends every frame that
        `render` draws to it as an LZDX record. A recording that was open is closed first; the
        new recording starts with a key frame.

        Raises:
            OSError: the file cannot be created or opened; a recording that was open stays open.
            TypeError: `path` is not a str ("argument 'path': ...").
            UnicodeEncodeError: `path` cannot be encoded as UTF-8.
            RuntimeError: the viewer is in use by a call that is still running.
        """
    def stop_recording(self) -> None:
        """Stops the current recording session.

        Writes out what the recording still holds in memory and closes the file; does nothing
        when no recording is open.

        Raises:
            RuntimeError: the viewer is in use by a call that is still running.
        """
    def render(
        self,
        data: bytes | bytearray | memoryview | Iterable[int],
        width: SupportsIndex,
        height: SupportsIndex,
    ) -> None:
        """Renders a raw RGB byte stream to the terminal and records it if a session is active.

        `data` holds height rows of width pixels, three bytes per pixel, taken as blue, green
        and red in that order (OpenCV's BGR, as cv2.VideoCapture delivers it); pass
        `frame.tobytes()` of a height x width x 3 uint8 array. The frame is stretched to the
        terminal's columns by its display height (2 x rows - 2 pixel rows) and drawn as
        half-block cells from the top-left corner. The terminal's size is asked anew for every
        frame.

        Raises:
            RuntimeError: the frame cannot be drawn ("{message} (code: {name}, {number})"):
                `data` not exactly width x height x 3 bytes long (StsUnmatchedSizes, -209), a
                negative or zero size, a terminal of 0 columns; or the viewer is in use by a
                call that is still running.
            TypeError: `data` is a str or not a sequence of ints, or `width`/`height` is not
                an int ("argument '{name}': ...").
            OverflowError: a byte outside 0..255, or `width`/`height` outside 32 bits.
        """
    def get_mapping_info(self) -> _MappingInfo:
        """Returns metadata for coordinate mapping between the terminal and the original frame.

        A new dict with "term_w" and "term_h" (the terminal's columns and rows, 80 x 24 when
        they cannot be found), "display_h" (the pixel rows of a picture: 2 x term_h - 2, at
        least 2) and "frame_w" and "frame_h" (the width and height of the last `render` call,
        0 before the first).

        Raises:
            RuntimeError: the viewer is in use by a `render` that is still running.
        """
    def play(self, path: str, sharpen: SupportsFloat | SupportsIndex) -> None:
        """Plays a recorded LZDX file with optional DFT sharpening.

        Shows one frame every 33 ms (plus the time to prepare it) on the alternate screen with
        the cursor hidden, rescaled to the terminal's current size, and restores the screen and
        cursor at the end. A `sharpen` of 0 or less means no sharpening; 0.5 is clearly visible.
        Nothing is recorded.

        Raises:
            RuntimeError: the file cannot be opened, is not an LZDX recording
                ("Invalid Format ..."), or OpenCV refused a frame (for instance a difference
                frame of another size than the frame before it).
            TypeError: `path` is not a str or `sharpen` is not a number
                ("argument '{name}': ...").
            The internal-fault exception (a BaseException): the file is shorter than 4 bytes,
                ends inside a record, holds a damaged zlib payload or one too short for its
                frame, or starts with a difference frame.
            After a failure that follows the start of the playback the terminal is left on the
            alternate screen with the cursor hidden: call `show_cursor`.
        """
    def hide_cursor(self) -> None:
        """Hides the terminal cursor and enables the alternate buffer.

        Raises:
            RuntimeError: the viewer is in use by a `render` that is still running.
        """
    def show_cursor(self) -> None:
        """Restores the terminal cursor and disables the alternate buffer.

        Raises:
            RuntimeError: the viewer is in use by a `render` that is still running.
        """
