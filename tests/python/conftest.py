"""Puts the freshly built module on sys.path: $MARLUNE_BUILD_DIR, else /work/main/build."""

import os
import sys

BUILD_DIR = os.environ.get("MARLUNE_BUILD_DIR", "/work/main/build")
sys.path.insert(0, BUILD_DIR)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "packaging: builds and installs the wheel (minutes); skip with -m 'not packaging'")
