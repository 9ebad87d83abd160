"""Puts the freshly built module on sys.path ($MARLUNE_BUILD_DIR, else build/ in this checkout),
and the checkout's marlune package."""

import signal
import sys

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
        "markers", "packaging: builds and installs the wheel (minutes); skip with -m 'not packaging'")
    config.addinivalue_line(
        "markers", "plain: runs programs (Node.js, Chromium, xterm, shells) that cannot run with a sanitizer "
                   "runtime preloaded; skip with -m 'not plain'")
