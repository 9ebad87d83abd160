"""Checks the extension modules of a wheel and gives it the manylinux tag they earn.

    python3 scripts/wheel_modules.py WHEEL [--forbid TEXT]... [--notices DIR] [--out DIR]

Every extension module (*.so) in WHEEL must
  - need no shared library beyond glibc's (libc, libm, libpthread, libdl, librt, the loader) and
    libgcc_s, which every glibc system has, and carry no RPATH or RUNPATH;
  - need symbol versions of those libraries only (GLIBC_*, GCC_*: no libstdc++ or other);
  - export nothing but its init function, PyInit_<name>;
  - hold none of the --forbid texts (the folders of the build machine);
and the wheel's .dist-info folder must hold every file of the --notices folder, unchanged.
When every module passes, the wheel is written to DIR (default: WHEEL's folder) as
manylinux_2_N_<arch>, N the highest GLIBC_2.N symbol version any module needs, and its path is
printed last. Otherwise each fault is printed and the exit status is 1.
The symbol table is read with readelf (binutils).
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import re
import subprocess
import sys
import tempfile
import zipfile
from dataclasses import dataclass, field
from pathlib import Path

# What every glibc-based Linux has: glibc's own libraries and the GCC runtime's libgcc_s.
ALLOWED_LIBRARIES = {
    "libc.so.6",
    "libm.so.6",
    "libpthread.so.0",
    "libdl.so.2",
    "librt.so.1",
    "libgcc_s.so.1",
    "ld-linux-x86-64.so.2",
    "ld-linux-aarch64.so.1",
}
ALLOWED_VERSION = re.compile(r"(GLIBC|GCC)_[0-9.]+$")
GLIBC_VERSION = re.compile(r"GLIBC_2\.([0-9]+)(\.[0-9]+)?$")  # GLIBC_2.34, GLIBC_2.2.5


@dataclass
class Module:
    """What one module needs and offers, as its dynamic section and symbol table say."""

    path: str
    needed: list[str] = field(default_factory=list)
    search_paths: list[str] = field(default_factory=list)
    required: dict[str, str] = field(
        default_factory=dict
    )  # symbol version -> one symbol needing it
    exported: list[str] = field(default_factory=list)


def readelf(*args: str) -> str:
    return subprocess.run(
        ["readelf", "-W", *args], check=True, capture_output=True, text=True
    ).stdout


def read_module(path: Path, name: str) -> Module:
    module = Module(name)
    for line in readelf("--dynamic", str(path)).splitlines():
        found = re.search(r"\((NEEDED|RPATH|RUNPATH)\)\s+\S+.*?\[(.*)\]", line)
        if found:
            (module.needed if found[1] == "NEEDED" else module.search_paths).append(found[2])
    # "  12: 0000000000000000     0 FUNC    GLOBAL DEFAULT  UND memcpy@GLIBC_2.14 (3)"
    for line in readelf("--dyn-syms", str(path)).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        kind, binding, visibility, section, symbol = (
            fields[3],
            fields[4],
            fields[5],
            fields[6],
            fields[7],
        )
        if section == "UND":
            if "@" in symbol:
                name_, version = symbol.split("@", 1)
                module.required.setdefault(version.lstrip("@"), name_)
        elif (
            binding in ("GLOBAL", "WEAK", "UNIQUE")
            and visibility in ("DEFAULT", "PROTECTED")
            and kind not in ("SECTION", "FILE")
        ):
            module.exported.append(symbol.split("@", 1)[0])
    return module


def init_function(member: str) -> str:
    """PyInit_<name> for a member such as marlune/_native.abi3.so."""
    return "PyInit_" + Path(member).name.split(".", 1)[0]


def faults_of(module: Module, data: bytes, forbidden: list[str]) -> list[str]:
    faults = [f"needs {library}" for library in module.needed if library not in ALLOWED_LIBRARIES]
    faults += [f"has a library search path {path}" for path in module.search_paths]
    faults += [
        f"needs {version} ({symbol})"
        for version, symbol in sorted(module.required.items())
        if not ALLOWED_VERSION.match(version)
    ]
    extra = sorted(set(module.exported) - {init_function(module.path)})
    if extra:
        shown = ", ".join(extra[:8]) + (f" and {len(extra) - 8} more" if len(extra) > 8 else "")
        faults.append(f"exports {shown}")
    if init_function(module.path) not in module.exported:
        faults.append(f"does not export {init_function(module.path)}")
    faults += [f"holds the path {text}" for text in forbidden if holds_path(data, text)]
    return faults


def holds_path(data: bytes, folder: str) -> bool:
    """True when `data` names `folder` or a path in it as a whole, not as the tail of a relative
    name or as a bare piece of one: a checkout at /src names its sources ./src/..., and the code
    that shortens source names for fault reports holds the text "/src/"."""
    folder_name = re.escape(folder.rstrip("/").encode())
    return (
        re.search(rb"(?<![\w./-])" + folder_name + rb"(?![\w.-])(?!/(?![\w.-]))", data) is not None
    )


def glibc_floor(module: Module) -> tuple[int, str]:
    """The highest GLIBC_2.N the module needs, with a symbol that needs it."""
    versions = [
        (int(found[1]), symbol)
        for version, symbol in module.required.items()
        if (found := GLIBC_VERSION.match(version))
    ]
    return max(versions, default=(0, ""))


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def retag(wheel: Path, platform: str, out_dir: Path) -> Path:
    """A copy of the wheel whose platform tag (name, WHEEL, RECORD) is `platform`."""
    name, version, python, abi, old_platform = wheel.name[: -len(".whl")].split("-")
    target = out_dir / f"{name}-{version}-{python}-{abi}-{platform}.whl"
    with zipfile.ZipFile(wheel) as source:
        members = [(info, source.read(info)) for info in source.infolist()]
    wheel_file = next(
        info.filename for info, _ in members if info.filename.endswith(".dist-info/WHEEL")
    )
    record_file = wheel_file[: -len("WHEEL")] + "RECORD"
    rewritten = []
    for info, data in members:
        if info.filename == wheel_file:
            data = data.replace(f"-{old_platform}\n".encode(), f"-{platform}\n".encode())
        rewritten.append((info, data))
    record = [
        record_line(info.filename, data) for info, data in rewritten if info.filename != record_file
    ]
    record.append(f"{record_file},,")
    partial = target.with_suffix(".partial")
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in rewritten:
            if info.filename == record_file:
                data = ("\n".join(record) + "\n").encode()
            out.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED)
    partial.replace(target)
    return target


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("wheel", type=Path)
    parser.add_argument(
        "--forbid",
        action="append",
        default=[],
        metavar="TEXT",
        help="a text no module may hold (a folder of the build machine)",
    )
    parser.add_argument(
        "--notices", type=Path, help="a folder of licence notices the wheel must carry"
    )
    parser.add_argument(
        "--out", type=Path, help="folder of the tagged wheel (default: the wheel's)"
    )
    options = parser.parse_args()
    wheel = options.wheel
    parts = wheel.name[: -len(".whl")].split("-")
    if not wheel.name.endswith(".whl") or len(parts) != 5 or not parts[4].startswith("linux_"):
        print(f"{wheel}: not a wheel tagged linux_<arch>", file=sys.stderr)
        return 1
    arch = parts[4][len("linux_") :]

    floor, faults = (0, ""), []
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() as scratch:
        members = [n for n in archive.namelist() if n.endswith(".so") or ".so." in Path(n).name]
        if not members:
            faults.append(f"{wheel.name}: holds no extension module")
        for member in members:
            data = archive.read(member)
            path = Path(scratch) / Path(member).name
            path.write_bytes(data)
            module = read_module(path, member)
            faults += [f"{member}: {fault}" for fault in faults_of(module, data, options.forbid)]
            module_floor = glibc_floor(module)
            floor = max(floor, module_floor)
            others = sorted(v for v in module.required if not v.startswith("GLIBC_"))
            print(
                f"{member}: {len(data)} bytes; needs {', '.join(module.needed)}; "
                f"GLIBC_2.{module_floor[0]} ({module_floor[1]}) at most"
                + (f", {', '.join(others)}" if others else "")
                + f"; exports {', '.join(module.exported)}"
            )
        if options.notices:
            dist_info = next(
                n.split("/")[0] for n in archive.namelist() if n.endswith(".dist-info/WHEEL")
            )
            for notice in sorted(options.notices.iterdir()):
                member = f"{dist_info}/{notice.name}"
                if member not in archive.namelist() or archive.read(member) != notice.read_bytes():
                    faults.append(f"{wheel.name}: lacks the notice {notice.name}")
    if faults:
        for fault in faults:
            print(f"refused: {fault}", file=sys.stderr)
        return 1
    platform = f"manylinux_2_{floor[0]}_{arch}"
    print(retag(wheel, platform, options.out or wheel.parent))
    return 0


if __name__ == "__main__":
    sys.exit(main())
