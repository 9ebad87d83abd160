"""Argument binding, argument conversion and the access rule, seen from Python."""

import array

import numpy as np
import pytest

from child import run_child
from marlune_py import Pelmora
from pictures import expected_picture

OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.fixture
def viewer():
    return Pelmora()


@pytest.mark.parametrize(
    "method, args, kwargs, message",
    [
        (None, (1,), {}, "Pelmora.__new__() takes 0 positional arguments but 1 was given"),
        (None, (), {"x": 1}, "Pelmora.__new__() got an unexpected keyword argument 'x'"),
        (
            "render",
            (b"", 1, 1, 1),
            {},
            "Pelmora.render() takes 3 positional arguments but 4 were given",
        ),
        (
            "start_recording",
            ("a", "b"),
            {},
            "Pelmora.start_recording() takes 1 positional arguments but 2 were given",
        ),
        (
            "render",
            (b"", 1),
            {"width": 1, "height": 1},
            "Pelmora.render() got multiple values for argument 'width'",
        ),
        (
            "render",
            (b"", 1, 1),
            {"height": 1, "data": b""},
            "Pelmora.render() got multiple values for argument 'height'",
        ),
        # every unknown keyword is reported before any duplicate, in the dict's order
        (
            "render",
            (b"", 1),
            {"width": 1, "z": 1, "y": 1},
            "Pelmora.render() got an unexpected keyword argument 'z'",
        ),
        (
            "play",
            ("p",),
            {"sharpen": 1, "path": "p"},
            "Pelmora.play() got multiple values for argument 'path'",
        ),
        (
            "render",
            (),
            {"data": b"", "width": 1},
            "Pelmora.render() missing 1 required positional argument: 'height'",
        ),
        (
            "play",
            (),
            {},
            "Pelmora.play() missing 2 required positional arguments: 'path' and 'sharpen'",
        ),
        (
            "render",
            (),
            {},
            "Pelmora.render() missing 3 required positional arguments: "
            "'data', 'width', and 'height'",
        ),
    ],
)
def test_binding_messages(method, args, kwargs, message):
    target = Pelmora if method is None else getattr(Pelmora(), method)
    with pytest.raises(TypeError) as raised:
        target(*args, **kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "method", ["stop_recording", "get_mapping_info", "hide_cursor", "show_cursor"]
)
def test_methods_without_parameters_refuse_arguments(viewer, method):
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(viewer, method)(1)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Sequence:
    """A sequence that only iteration can read, optionally failing at the end."""

    def __init__(self, items, error=None):
        self.items, self.error = items, error

    def __len__(self):
        raise RuntimeError("the length is only a hint")

    def __getitem__(self, index):
        raise AssertionError("items are taken by iteration")

    def __iter__(self):
        yield from self.items
        if self.error is not None:
            raise self.error


def type_error_with_cause():
    error = TypeError("broken iterator")
    error.__cause__ = KeyError("origin")
    return error


class SubTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "args, exception, message",
    [
        (
            ("abc", 1, 1),
            TypeError,
            r"^argument 'data': a str is not taken as a byte sequence; encode it to bytes first$",
        ),
        (
            (5, 1, 1),
            TypeError,
            r"^argument 'data': 'int' object cannot be converted to 'Sequence'$",
        ),
        (
            ({0: 1}, 1, 1),
            TypeError,
            r"^argument 'data': 'dict' object cannot be converted to 'Sequence'$",
        ),
        (
            ([0, 1.5], 1, 1),
            TypeError,
            r"^argument 'data': 'float' object cannot be interpreted as an integer$",
        ),
        (([0, 256, 0], 1, 1), OverflowError, f"^{OUT_OF_RANGE}$"),
        (((0, -1), 1, 1), OverflowError, f"^{OUT_OF_RANGE}$"),
        ((array.array("b", [1, -1]), 1, 1), OverflowError, f"^{OUT_OF_RANGE}$"),
        (([2**70], 1, 1), OverflowError, "too large to convert to C long"),
        ((Sequence([1, 2], ValueError("stop")), 1, 1), ValueError, "^stop$"),
        ((Sequence([1], SubTypeError("own type")), 1, 1), SubTypeError, "^own type$"),
        (
            (Sequence([1], type_error_with_cause()), 1, 1),
            TypeError,
            "^argument 'data': broken iterator$",
        ),
        (
            (memoryview(b"abc").cast("c"), 1, 1),
            TypeError,
            r"^argument 'data': 'bytes' object cannot be interp",
        ),
        ((b"", 2**31, 1), OverflowError, f"^{OUT_OF_RANGE}$"),
        ((b"", 1, -(2**31) - 1), OverflowError, f"^{OUT_OF_RANGE}$"),
        ((b"", 2**64, 1), OverflowError, "too large to convert to C long"),
        (
            (b"", 1.0, 1),
            TypeError,
            r"^argument 'width': 'float' object cannot be interpreted as an integer$",
        ),
        ((b"", 1, "1"), TypeError, r"^argument 'height': "),
        # the first failing argument ends the conversion
        (("abc", 1.0, 2**40), TypeError, r"^argument 'data': "),
        ((b"", 1.0, 2**40), TypeError, r"^argument 'width': "),
    ],
)
def test_render_conversion_failures_leave_viewer_unchanged(viewer, args, exception, message):
    with pytest.raises(Exception) as raised:
        viewer.render(*args)
    assert type(raised.value) is exception
    assert raised.match(message)
    assert (viewer.get_mapping_info()["frame_w"], viewer.get_mapping_info()["frame_h"]) == (0, 0)


def test_renamed_type_error_keeps_cause(viewer):
    with pytest.raises(TypeError) as raised:
        viewer.render(Sequence([1], type_error_with_cause()), 1, 1)
    assert isinstance(raised.value.__cause__, KeyError)


@pytest.mark.parametrize(
    "method, args, exception, message",
    [
        (
            "start_recording",
            (b"path",),
            TypeError,
            r"^argument 'path': 'bytes' object cannot be converted to 'str'$",
        ),
        ("start_recording", ("\ud800",), UnicodeEncodeError, "surrogates not allowed"),
        (
            "play",
            (1, "1"),
            TypeError,
            r"^argument 'path': 'int' object cannot be converted to 'str'$",
        ),
        ("play", ("p", "1"), TypeError, r"^argument 'sharpen': "),
        ("play", ("p", None), TypeError, r"^argument 'sharpen': "),
    ],
)
def test_path_and_sharpen_conversion_failures(viewer, method, args, exception, message):
    with pytest.raises(Exception) as raised:
        getattr(viewer, method)(*args)
    assert type(raised.value) is exception
    assert raised.match(message)


def test_sharpen_accepts_any_real_number(viewer, tmp_path):
    missing = str(tmp_path / "missing.lzdx")
    for sharpen in (1, True, 0.5, Index(2), 1e300, float("nan")):
        # conversion passes; the playback itself then fails on the missing file
        with pytest.raises(RuntimeError, match=r"\(os error 2\) \(code: StsError, -2\)$"):
            viewer.play(missing, sharpen)


def test_width_and_height_accept_index_objects(viewer):
    with pytest.raises(RuntimeError, match="StsUnmatchedSizes"):
        viewer.render(b"", Index(7), True)
    assert viewer.get_mapping_info()["frame_w"] == 7
    assert viewer.get_mapping_info()["frame_h"] == 1


class CallsBack:
    """An __index__ / __iter__ that calls a method of the viewer in the middle of a call."""

    def __init__(self, call):
        self.call = call

    def __index__(self):
        self.call()
        return 1

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise IndexError(index)

    def __iter__(self):
        self.call()
        yield 1


@pytest.mark.parametrize(
    "inner, message",
    [
        (lambda v: v.get_mapping_info(), "Already mutably borrowed"),
        (lambda v: v.hide_cursor(), "Already mutably borrowed"),
        (lambda v: v.render(b"", 1, 1), "Already borrowed"),
        (lambda v: v.stop_recording(), "Already borrowed"),
    ],
)
@pytest.mark.parametrize("where", ["data iterator", "data item", "width"])
def test_reentrant_call_during_render_conversion(viewer, inner, message, where):
    callback = CallsBack(lambda: inner(viewer))
    args = {
        "data iterator": (callback, 1, 1),
        "data item": ([callback], 1, 1),
        "width": (b"", callback, 1),
    }[where]
    with pytest.raises(RuntimeError) as raised:
        viewer.render(*args)
    assert str(raised.value) == message
    # the access was given back: the viewer takes both kinds of access again
    assert viewer.get_mapping_info()["frame_w"] == 0
    viewer.stop_recording()


def test_shared_calls_nest_but_exclusive_ones_do_not(viewer, tmp_path):
    inner_results = []
    nested_shared = CallsBack(lambda: inner_results.append(viewer.get_mapping_info()["frame_w"]))
    with pytest.raises(RuntimeError, match="os error 2"):
        viewer.play(str(tmp_path / "missing"), nested_shared)
    assert inner_results == [0]

    nested_exclusive = CallsBack(lambda: viewer.stop_recording())
    with pytest.raises(RuntimeError) as raised:
        viewer.play(str(tmp_path / "missing"), nested_exclusive)
    assert str(raised.value) == "Already borrowed"


@pytest.mark.parametrize(
    "change, held",
    [
        (lambda items: items.clear(), 1),  # conversion stops where the list now ends
        (lambda items: items.extend([1, 2]), 5),  # items added during the walk are taken
        (lambda items: items.__setitem__(slice(None), [5] * 4), 4),  # the new items from index 1 on
    ],
)
def test_list_changed_while_converted_reads_like_its_iterator(viewer, change, held):
    items = []
    items.extend([CallsBack(lambda: change(items)), 2, 3])  # its __index__ changes the list
    with pytest.raises(RuntimeError) as raised:
        viewer.render(items, 1, 2)
    assert str(raised.value).startswith(f"data holds {held} bytes, but a 1x2 frame needs 6")


def test_a_length_that_lies_is_only_a_hint():
    # Under an address-space limit a tiny frame must not fail because __len__ claimed more.
    frame = bytes(range(12))  # 2 x 2 pixels, drawn unscaled on 2 x 2 cells
    lengths = ["2**40", "sys.maxsize", "0", "ValueError('no length')"]
    result = run_child(
        f"""
        import resource, sys
        from marlune_py import Pelmora

        class Lying:
            def __init__(self, length):
                self.length = length
            def __len__(self):
                if isinstance(self.length, BaseException):
                    raise self.length
                return self.length
            def __getitem__(self, index):
                raise AssertionError("items are taken by iteration")
            def __iter__(self):
                yield from {frame!r}

        viewer = Pelmora()
        with open("/proc/self/status") as status:
            in_use = next(int(line.split()[1]) for line in status
                          if line.startswith("VmSize:")) << 10
        resource.setrlimit(resource.RLIMIT_AS,
                           (in_use + (32 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
        for length in [{", ".join(lengths)}]:
            try:
                report(viewer.render(Lying(length), 2, 2))
            except BaseException as error:
                report((type(error).__name__, str(error)))
        """,
        terminal=(2, 2),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [None] * len(lengths)
    picture = expected_picture(np.frombuffer(frame, np.uint8).reshape(2, 2, 3), 2, 2)
    assert result.output == picture * len(lengths)
