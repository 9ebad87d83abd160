"""Puts the freshly built module on sys.path ($MARLUNE_BUILD_DIR, else build/ in this checkout),
and the checkout's marlune package."""

import os
import re
import signal
import sys

import pytest

import cli_support

BUILD_DIR = str(cli_support.BUILD_DIR)
sys.path.insert(0, BUILD_DIR)
sys.path.insert(0, str(cli_support.PYTHON_DIR))

# A run started in the background of a non-interactive shell inherits SIGINT and SIGQUIT ignored,
# and so would every child the tests stop with them: give the children the ordinary dispositions.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
if signal.getsignal(signal.SIGQUIT) is signal.SIG_IGN:
    signal.signal(signal.SIGQUIT, signal.SIG_DFL)


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "packaging: builds and installs the wheel (minutes); skip with -m 'not packaging'",
    )
    config.addinivalue_line(
        "markers",
        "plain: runs programs (Node.js, Chromium, xterm, shells) that cannot run with a sanitizer "
        "runtime preloaded; skip with -m 'not plain'",
    )


# Where every tool the tests use must be installed (CI's clean root sets
# MARLUNE_REQUIRE_EVERY_TOOL=1 after the install scripts ran), a test skipped for a missing module
# or program shows an install step the scripts lack: it fails instead. Only the skips listed here,
# which no package can prevent, remain skips; a new one of that kind joins the list.
NOT_A_MISSING_TOOL = re.compile(
    r"no CPython 3\.\d+ found"  # not in Debian 12
    r"|no new thread got the finished owner's id"  # chance
    r"|root may write any file"
)  # CI runs as root


def _fail_a_skip_for_a_missing_tool(report):
    if os.environ.get("MARLUNE_REQUIRE_EVERY_TOOL") != "1" or not report.skipped:
        return
    reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
    if not NOT_A_MISSING_TOOL.search(reason):
        report.outcome = "failed"
        report.longrepr = f"skipped where every tool must be installed: {reason}"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    _fail_a_skip_for_a_missing_tool((yield).get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):  # a whole file skipped by importorskip
    _fail_a_skip_for_a_missing_tool((yield).get_result())


@pytest.fixture(scope="session")
def made(tmp_path_factory):
    """A recording the viewer drew, resized on the way (recordings.PLAN), and its frames."""
    pytest.importorskip("numpy")
    from recordings import make_recording

    path = tmp_path_factory.mktemp("made") / "made.lzdx"
    return path, make_recording(path)


@pytest.fixture(scope="session")
def browser():
    """Headless Chromium with a 1000 x 700 window, shared by the tests that show pages."""
    from headless_browser import CHROMIUM, Browser

    if CHROMIUM is None:
        pytest.skip("needs Chromium (Debian: chromium)")
    browser = Browser(1000, 700)
    yield browser
    browser.close()
