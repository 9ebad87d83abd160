import gc
import importlib
import sys
import weakref

import pytest

import marlune_py
from marlune_py import Pelmora

METHODS = [
    ("start_recording", "($self, path)", "Starts a recording session at the specified path."),
    ("stop_recording", "($self)", "Stops the current recording session."),
    (
        "render",
        "($self, data, width, height)",
        "Renders a raw RGB byte stream to the terminal and records it if a session is active.",
    ),
    (
        "get_mapping_info",
        "($self)",
        "Returns metadata for coordinate mapping between the terminal and the original frame.",
    ),
    ("play", "($self, path, sharpen)", "Plays a recorded LZDX file with optional DFT sharpening."),
    ("hide_cursor", "($self)", "Hides the terminal cursor and enables the alternate buffer."),
    ("show_cursor", "($self)", "Restores the terminal cursor and disables the alternate buffer."),
]


def test_module_attributes():
    assert marlune_py.__doc__ == ""
    assert marlune_py.__all__ == ["Pelmora"]
    assert [name for name in vars(marlune_py) if not name.startswith("__")] == ["Pelmora"]


def test_class_identity_and_docs():
    assert (Pelmora.__module__, Pelmora.__name__, Pelmora.__qualname__) == (
        "builtins",
        "Pelmora",
        "Pelmora",
    )
    assert Pelmora.__doc__ == "Python wrapper for the Pelmora library."
    assert Pelmora.__text_signature__ == "()"
    assert Pelmora.__bases__ == (object,)


def test_method_table_in_registration_order():
    registered = [name for name in vars(Pelmora) if not name.startswith("__")]
    assert registered == [name for name, _, _ in METHODS]
    for name, signature, doc in METHODS:
        method = getattr(Pelmora, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc), name


def test_class_is_closed():
    with pytest.raises(TypeError):
        type("Sub", (Pelmora,), {})
    viewer = Pelmora()
    with pytest.raises(AttributeError):
        viewer.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(viewer)
    assert not gc.is_tracked(viewer)
    assert not hasattr(viewer, "__dict__")


def test_second_initialisation_is_refused():
    first = sys.modules.pop("marlune_py")
    try:
        with pytest.raises(ImportError, match="only once per interpreter process"):
            importlib.import_module("marlune_py")
    finally:
        sys.modules["marlune_py"] = first
    assert first.Pelmora().get_mapping_info()["frame_w"] == 0
