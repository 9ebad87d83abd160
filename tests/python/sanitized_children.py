"""pytest plugin for the sanitizer run (`-p sanitized_children`): child processes started with an
environment of their own still get the sanitizer runtime and its options.

A module built with AddressSanitizer only loads into an interpreter that has the runtime
preloaded; tests that start a child with a bare environment (to hide tput, say) would otherwise
fail to import it, or run it without the options that make a report fail the run.
"""

import os
import subprocess

CARRIED = ("LD_PRELOAD", "PYTHONMALLOC", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")

_original_init = subprocess.Popen.__init__


def _init_with_sanitizer_environment(self, *args, env=None, **kwargs):
    if env is not None:
        env = dict(env)
        for name in CARRIED:
            if name in os.environ:
                env.setdefault(name, os.environ[name])
    _original_init(self, *args, env=env, **kwargs)


def pytest_configure(config):
    if "LD_PRELOAD" in os.environ:
        subprocess.Popen.__init__ = _init_with_sanitizer_environment


def pytest_unconfigure(config):
    subprocess.Popen.__init__ = _original_init
