"""Puts the freshly built module on sys.path ($MARLUNE_BUILD_DIR, else /work/main/build), and
the checkout's marlune package."""

import os
import sys
from pathlib import Path

BUILD_DIR = os.environ.get("MARLUNE_BUILD_DIR", "/work/main/build")
sys.path.insert(0, BUILD_DIR)
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "packaging: builds and installs the wheel (minutes); skip with -m 'not packaging'")
    config.addinivalue_line(
        "markers", "plain: runs programs (Node.js, Chromium) that cannot run with a sanitizer "
                   "runtime preloaded; skip with -m 'not plain'")
