"""The `marlune` command: view and record videos, play, inspect and export recordings, and run
the demo.

Each subcommand lives in a module of its own, which adds it with `register(commands)`: its parser,
its options (types from `arguments`) and, as defaults, `run` (called with the parsed arguments,
returns the exit code) and `parser` (for usage errors found after parsing). This module only
assembles them and turns what they raise into exit codes and one line "marlune: error: ...".

Exit codes: 0 success, 1 runtime failure (including a damaged recording), 2 usage error,
128 + the signal's number when stopped by one: 130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 131 Ctrl-\\.
"""

from __future__ import annotations

import argparse
import os
import signal
import sys

from . import __version__, demo, export, info, player, record_command, view
from .names import quoted
from .terminal import Terminated

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_INTERRUPTED = 128 + signal.SIGINT

# The subcommands, in the order the help lists them.
SUBCOMMANDS = (view, record_command, player, info, export, demo)


class _CommandParser(argparse.ArgumentParser):
    """The parser of one subcommand: it reports arguments it does not know itself, with its own
    usage, instead of leaving them to the top-level parser."""

    def parse_known_args(self, args=None, namespace=None):
        namespace, extras = super().parse_known_args(args, namespace)
        if extras:
            self.error(f"unrecognized arguments: {' '.join(extras)}")  # argparse's wording
        return namespace, extras


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="marlune",
        description="Live video in a text terminal: 24-bit colour half-block pictures, "
        "LZDX recordings and their playback.",
        epilog="Exit codes: 0 success, 1 failure, 2 usage error, 130 Ctrl-C, 143 SIGTERM, "
        "129 SIGHUP, 131 Ctrl-\\.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(
        dest="command", metavar="COMMAND", required=True, parser_class=_CommandParser
    )
    for subcommand in SUBCOMMANDS:
        subcommand.register(commands)
    return parser


def _error(message: str) -> None:
    print(f"marlune: error: {message}", file=sys.stderr)


def _plain(error: OSError) -> str:
    """An OSError in words, without Python's "[Errno N]": the file, then what is wrong."""
    if error.filename is None or error.strerror is None:
        return str(error)
    return f"{quoted(error.filename)}: {error.strerror}"


def main(argv: list[str] | None = None) -> int:
    """Runs the command line `argv` (default: sys.argv[1:]) and returns the exit code."""
    args = build_parser().parse_args(argv)
    try:
        return args.run(args)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except Terminated as stop:
        return 128 + stop.signum
    except BrokenPipeError:
        # The reader of our output went away (marlune info FILE | head): nothing to report to.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILURE
    except ImportError as error:
        _error(f"{error}; see README.md for what to install")
        return EXIT_FAILURE
    except OSError as error:
        _error(_plain(error))
        return EXIT_FAILURE
    except RuntimeError as error:  # a subcommand's failure, in its own words
        _error(str(error))
        return EXIT_FAILURE
    except Exception:
        raise  # a fault of this program: keep the traceback
    except BaseException as error:
        if isinstance(error, (SystemExit, GeneratorExit)):
            raise
        # The viewer's internal faults derive from BaseException; it has reported them already.
        _error(f"internal fault: {error}")
        return EXIT_FAILURE
