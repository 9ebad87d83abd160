"""What reaches the terminal: pictures, the cursor sequences, the terminal size and its fallbacks,
and standard output closed or broken. Every case runs in a child process."""

import os
import re
import textwrap

import numpy as np
import pytest

from child import run_child
from pictures import HIDE, SHOW, expected_picture, split_pictures

FRAME_KINDS = """
import array
import numpy as np

class Reversed(bytes):  # a subclass may iterate its own way; iteration decides
    def __iter__(self):
        return iter(bytes(self)[::-1])

class Items:
    def __init__(self, data): self.data = data
    def __len__(self): return 10**12  # a wrong length is only a hint
    def __getitem__(self, index): return self.data[index]

def kinds(data):
    return {
        "bytes": bytes(data),
        "bytearray": bytearray(data),
        "memoryview": memoryview(bytes(data)),
        "array": array.array("B", data),
        "numpy": np.frombuffer(bytes(data), np.uint8),
        "numpy strided": np.repeat(np.frombuffer(bytes(data), np.uint8), 2)[::2],
        "numpy int64": np.array(list(data), np.int64),
        "list": list(data),
        "tuple": tuple(data),
        "list of numpy bytes": list(np.frombuffer(bytes(data), np.uint8)),
        "sequence": Items(list(data)),
        "reversed bytes": Reversed(bytes(data)[::-1]),
    }
"""


def test_pictures_are_exact_for_every_kind_of_data():
    rng = np.random.default_rng(7)
    small = np.array([[[1, 2, 3], [4, 5, 6]]], np.uint8)  # 2x1 on a 4x3 terminal
    large = rng.integers(0, 256, (9, 13, 3), np.uint8)  # a non-integer scale on 7x5
    result = run_child(
        FRAME_KINDS
        + textwrap.dedent(
            f"""
        from marlune_py import Pelmora
        viewer = Pelmora()
        names = []
        for size, (frame, width, height) in [((4, 3), ({small.tobytes()!r}, 2, 1)),
                                             ((7, 5), ({large.tobytes()!r}, 13, 9))]:
            resize_terminal(*size)
            for name, data in kinds(frame).items():
                names.append(name)
                assert viewer.render(data, width, height) is None
        report(names)
        report(viewer.get_mapping_info())
        """
        ),
        terminal=(4, 3),
    )
    assert result.returncode == 0, result.stderr
    names, info = result.reports
    kinds_count = len(names) // 2
    expected = [expected_picture(small, 4, 3)] * kinds_count + [
        expected_picture(large, 7, 5)
    ] * kinds_count
    pictures = split_pictures(result.output)
    assert list(zip(names, pictures)) == list(zip(names, expected))
    assert pictures == expected
    assert info == {"term_w": 7, "term_h": 5, "display_h": 8, "frame_w": 13, "frame_h": 9}


def test_data_is_taken_before_width_and_height_run_python_code():
    # An __index__ of width or height that resizes, overwrites or releases the object behind
    # data changes nothing: the frame holds what data held when it was converted.
    frame = np.arange(6, dtype=np.uint8).reshape(1, 2, 3)
    result = run_child(
        """
        import numpy as np
        from marlune_py import Pelmora

        class Changes:
            def __init__(self, change, value):
                self.change, self.value = change, value
            def __index__(self):
                self.change()
                return self.value

        viewer = Pelmora()
        data = bytearray(range(6))
        viewer.render(data, Changes(data.clear, 2), 1)
        data = bytearray(range(6))
        viewer.render(data, 2, Changes(lambda: data.__setitem__(slice(None), bytes(6)), 1))
        data = memoryview(bytes(range(6)))
        viewer.render(data, Changes(data.release, 2), 1)
        data = np.arange(6, dtype=np.uint8)
        viewer.render(data, 2, Changes(lambda: data.fill(9), 1))
        """,
        terminal=(3, 3),
    )
    assert result.returncode == 0, result.stderr
    assert split_pictures(result.output) == [expected_picture(frame, 3, 3)] * 4


def test_display_height_rule_and_size_changes():
    # columns, rows, display height
    sizes = [
        (80, 0, 2),
        (80, 1, 2),
        (80, 2, 2),
        (80, 3, 4),
        (80, 24, 46),
        (0, 0, 2),
        (65535, 65535, 131068),
    ]
    result = run_child(
        f"""
        from marlune_py import Pelmora
        viewer = Pelmora()
        for columns, rows, _ in {sizes!r}:
            resize_terminal(columns, rows)
            report(viewer.get_mapping_info())
        """,
        terminal=(80, 24),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [
        {"term_w": c, "term_h": r, "display_h": h, "frame_w": 0, "frame_h": 0} for c, r, h in sizes
    ]
    assert list(result.reports[0]) == ["term_w", "term_h", "display_h", "frame_w", "frame_h"]


def test_cursor_sequences_use_the_print_path():
    result = run_child(
        """
        from marlune_py import Pelmora
        viewer = Pelmora()
        report([viewer.hide_cursor(), viewer.hide_cursor(), viewer.show_cursor()])
        """,
        terminal=(10, 4),
    )
    assert result.reports == [[None, None, None]]
    assert result.output == HIDE + HIDE + SHOW


def tput_script(directory, cols, lines):
    script = directory / "tput"
    script.write_text(
        f'#!/bin/sh\ncase "$1" in cols) printf {cols!r};; lines) printf {lines!r};; esac\n'
    )
    script.chmod(0o755)


@pytest.mark.parametrize(
    "cols, lines, expected",
    [
        ("132\n", "43\n", (132, 43)),
        ("132\n", "", (80, 24)),  # one answer missing: the fallback, whatever the other said
        (None, None, (80, 24)),  # no tput at all
    ],
)
def test_terminal_size_without_a_terminal(tmp_path, cols, lines, expected):
    if cols is not None:
        tput_script(tmp_path, cols, lines)
    result = run_child(
        """
        from marlune_py import Pelmora
        info = Pelmora().get_mapping_info()
        report((info["term_w"], info["term_h"]))
        """,
        terminal=None,
        env={"PATH": str(tmp_path)},
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [expected]


def test_closed_standard_output_swallows_pictures():
    result = run_child(
        """
        import os, sys
        from marlune_py import Pelmora
        viewer = Pelmora()
        sys.stdout = None
        os.close(1)
        report([viewer.render(bytes(range(6)), 2, 1), viewer.hide_cursor(), viewer.show_cursor()])
        """,
        terminal=(4, 3),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [[None, None, None]]
    assert result.output == b""


def test_broken_pipe_is_an_internal_fault_that_the_process_survives(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        result = run_child(
            """
            from marlune_py import Pelmora
            viewer = Pelmora()
            outcomes = []
            for call in (lambda: viewer.render(bytes(range(6)), 2, 1), viewer.hide_cursor):
                try:
                    call()
                except Exception as error:
                    outcomes.append(("Exception", repr(error)))
                except BaseException as fault:
                    outcomes.append((type(fault).__name__, type(fault).__bases__[0].__name__))
            report(outcomes)
            report(viewer.get_mapping_info()["frame_w"])
            """,
            terminal=None,
            stdout=write_end,
            env={"PATH": str(tmp_path)},
        )
    finally:
        os.close(write_end)
    assert result.returncode == 0, result.stderr
    assert result.reports == [[("InternalFault", "BaseException")] * 2, 2]
    reports = re.findall(
        rb"marlune_py: internal fault at src/[\w/]+\.cpp:\d+: [^\n]+\n", result.stderr
    )
    assert len(reports) == 2, result.stderr
