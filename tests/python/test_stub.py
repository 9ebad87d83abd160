"""The type stub shipped in the wheel agrees with the module it describes."""

import ast
import importlib.util
import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import marlune_py
import pytest

from cli_support import ROOT

Pelmora = marlune_py.Pelmora

STUB = ast.parse((ROOT / "python" / "marlune_py.pyi").read_text())


def stub_methods() -> dict[str, ast.FunctionDef]:
    (viewer,) = [
        node for node in STUB.body if isinstance(node, ast.ClassDef) and node.name == "Pelmora"
    ]
    return {node.name: node for node in viewer.body if isinstance(node, ast.FunctionDef)}


def module_methods() -> dict[str, object]:
    return {
        name: member
        for name, member in vars(Pelmora).items()
        if not name.startswith("_") and callable(member)
    }


def test_stub_has_exactly_the_module_methods():
    assert set(stub_methods()) - {"__new__"} == set(module_methods())


@pytest.mark.parametrize("name", sorted(module_methods()))
def test_stub_method_matches_signature_and_documents_raises(name):
    stub = stub_methods()[name]
    method = module_methods()[name]
    stub_parameters = [arg.arg for arg in stub.args.args]
    assert stub_parameters == ["self", *list(inspect.signature(method).parameters)[1:]]
    assert stub.returns is not None
    stub_doc = ast.get_docstring(stub)
    assert stub_doc.splitlines()[0] == method.__doc__.splitlines()[0]
    assert "Raises:" in stub_doc


def test_stub_constructor_and_class_match():
    constructor = stub_methods()["__new__"]
    assert [arg.arg for arg in constructor.args.args] == ["cls"]
    assert list(inspect.signature(Pelmora).parameters) == []
    (viewer,) = [
        node for node in STUB.body if isinstance(node, ast.ClassDef) and node.name == "Pelmora"
    ]
    assert ast.get_docstring(viewer) == Pelmora.__doc__
    # Names the stub adds for typing only are private, so they promise no module attribute.
    public = {
        node.name
        for node in STUB.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not node.name.startswith("_")
    }
    assert public <= set(dir(marlune_py))


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stubtest_finds_no_mismatch(tmp_path):
    # stubtest compares the stub with the imported module: kinds of parameters, defaults, names.
    for source in (Path(marlune_py.__file__), ROOT / "python" / "marlune_py.pyi"):
        shutil.copy(source, tmp_path)
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "marlune_py"],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stdout + done.stderr
