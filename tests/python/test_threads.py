"""The thread rule: a viewer belongs to the thread that created it."""

import re
import threading

import pytest

import marlune_py
from marlune_py import Pelmora
from child import run_child

UNSENDABLE = "_pelmora::Pelmora is unsendable, but sent to another thread"


def on_other_thread(function):
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: B036 - the internal fault is a BaseException
            outcome["error"] = error

    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return outcome


def test_call_from_another_thread_is_an_internal_fault(capfd):
    viewer = Pelmora()

    def call():
        try:
            viewer.get_mapping_info()
        except Exception:  # must not catch the fault
            return "caught by except Exception"

    fault = on_other_thread(call)["error"]
    fault_type = type(fault)
    assert (fault_type.__module__, fault_type.__name__, fault_type.__bases__) == (
        "marlune_py",
        "InternalFault",
        (BaseException,),
    )
    assert fault.args == (UNSENDABLE,)
    assert not hasattr(marlune_py, "InternalFault")
    assert re.search(
        r"marlune_py: internal fault at src/[\w/]+\.cpp:\d+: " + re.escape(UNSENDABLE),
        capfd.readouterr().err,
    )
    # every method meets the same fault, with the same exception type, before any conversion
    for method, args in [("render", ("abc", 1.0, 1)), ("stop_recording", ()), ("play", (1, "x"))]:
        error = on_other_thread(lambda: getattr(viewer, method)(*args))["error"]
        assert type(error) is fault_type and str(error) == UNSENDABLE
    # argument binding comes before the thread rule
    error = on_other_thread(lambda: viewer.render(b""))["error"]
    assert type(error) is TypeError and "missing 2 required positional arguments" in str(error)
    # the owner thread is unaffected
    assert viewer.get_mapping_info()["frame_w"] == 0

    # the thread rule also comes before the access rule: a viewer held by its own thread's call
    class Item:
        def __index__(self):
            inner.append(on_other_thread(viewer.get_mapping_info)["error"])
            return 0

    inner = []
    with pytest.raises(RuntimeError, match="data holds 1 bytes"):
        viewer.render([Item()], 1, 1)
    assert type(inner[0]) is fault_type and str(inner[0]) == UNSENDABLE


def test_viewer_on_a_second_thread_while_the_first_holds_standard_output():
    # In a child of its own: only there is it certain which viewers are alive.
    result = run_child(
        """
        import threading
        from marlune_py import Pelmora

        def on_other_thread(function):
            outcome = []
            def run():
                try:
                    outcome.append(function())
                except RuntimeError as error:
                    outcome.append(str(error))
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            return outcome[0]

        viewer = Pelmora()
        report(on_other_thread(Pelmora))
        del viewer
        # with the first viewer gone, the second thread's own viewer lives and dies there
        report(on_other_thread(lambda: Pelmora().get_mapping_info()["frame_w"]))
        """,
        terminal=None,
        timeout=10,
    )
    assert result.returncode == 0, result.stderr
    refusal, frame_width = result.reports
    assert "another thread" in refusal and refusal.endswith(" (code: StsError, -2)")
    assert frame_width == 0


def test_destruction_on_another_thread_releases_nothing(tmp_path):
    foreign, own = tmp_path / "foreign.lzdx", tmp_path / "own.lzdx"
    result = run_child(
        f"""
        import sys, threading
        from marlune_py import Pelmora
        hooked = []
        sys.unraisablehook = lambda u: hooked.append(
            (type(u.exc_value).__name__, str(u.exc_value), u.object))

        holder = [Pelmora()]
        holder[0].start_recording({str(foreign)!r})
        holder[0].render(bytes(6), 2, 1)
        thread = threading.Thread(target=holder.clear)
        thread.start()
        thread.join()
        report(hooked)

        viewer = Pelmora()
        viewer.start_recording({str(own)!r})
        viewer.render(bytes(6), 2, 1)
        del viewer
        report("dropped")
        """,
        terminal=(4, 3),
    )
    assert result.returncode == 0, result.stderr
    assert result.reports == [
        [
            (
                "RuntimeError",
                "_pelmora::Pelmora is unsendable, but is being dropped on another thread",
                None,
            )
        ],
        "dropped",
    ]
    # the foreign drop never wrote out the recording's buffer; the owner's drop did
    assert foreign.read_bytes() == b""
    data = own.read_bytes()
    assert data[:5] == b"LZDX\x00" and len(data) == 4 + 21 + int.from_bytes(data[21:25], "little")


def test_a_new_thread_with_a_finished_owners_id_is_still_another_thread():
    # The C library hands a finished thread's id to a later thread: the viewer must not take it
    # for its owner.
    result = run_child(
        """
        import sys, threading
        from marlune_py import Pelmora
        hooked = []
        sys.unraisablehook = lambda u: hooked.append(str(u.exc_value))

        def on_new_thread(function):
            outcome = []
            def run():
                try:
                    outcome.append(("returned", function(threading.get_ident())))
                except BaseException as error:
                    outcome.append((type(error).__name__, str(error)))
            thread = threading.Thread(target=run)
            thread.start()
            thread.join()
            return outcome[0]

        holder = []
        _, owner_id = on_new_thread(lambda ident: holder.append(Pelmora()) or ident)

        def render_and_drop_if_reused(ident):
            if ident != owner_id:
                return "not reused"
            try:
                return holder[0].render(bytes(6), 2, 1)
            finally:
                holder.clear()

        for _ in range(100):
            outcome = on_new_thread(render_and_drop_if_reused)
            if outcome != ("returned", "not reused"):
                break
        report(outcome)
        report(hooked)
        """,
        terminal=(2, 1),
        timeout=10,
    )
    assert result.returncode == 0, result.stderr
    if result.reports[0] == ("returned", "not reused"):
        pytest.skip("no new thread got the finished owner's id")
    assert result.reports == [
        ("InternalFault", UNSENDABLE),
        ["_pelmora::Pelmora is unsendable, but is being dropped on another thread"],
    ]
    assert result.output == b""
