"""How the ``zu-tav`` command line meets signals and stray messages: SIGTERM and Ctrl-C as
interrupts that end the run with nothing written, Python's warnings and the errors it can only
report as one ``zu-tav: warning:`` line each."""

from __future__ import annotations

import signal
import sys
from typing import Optional

from zu_tav.io import read as data_input
from zu_tav.io.read import one_line

PROG = "zu-tav"


def warn(message) -> None:
    """One ``zu-tav: warning:`` line on standard error."""
    print(f"{PROG}: warning: {one_line(message)}", file=sys.stderr)


class Terminated(KeyboardInterrupt):
    """SIGTERM, handled as Ctrl-C is: the run stops and removes what it had begun."""


def show_warning(message, category, filename, lineno, file=None, line=None) -> None:
    """Python's warnings as one ``zu-tav: warning:`` line each, without source lines."""
    try:
        warn(message)
    except (OSError, ValueError):
        pass


def unraisable(info) -> None:
    """An error Python can only report (in a finalizer or a callback): one warning line.

    An interrupt that lands in one is what a cluster's clean-up does on Ctrl-C; it
    is not worth a line.
    """
    if isinstance(info.exc_value, KeyboardInterrupt):
        return
    warn(f"ignored {type(info.exc_value).__name__}: {info.exc_value}")


def terminate(signum, frame):
    raise Terminated()


#: Set when SIGINT (Ctrl-C) arrived: only then does the run end with 130.
SIGINT_SEEN: list = []


def interrupt(signum, frame):
    SIGINT_SEEN.append(signum)
    raise KeyboardInterrupt()


def previous_handler_is_ours() -> bool:
    """Whether SIGINT reaches :func:`interrupt`, so that its record tells a Ctrl-C."""
    try:
        return signal.getsignal(signal.SIGINT) is interrupt
    except ValueError:
        return False


def stopped_by_watchdog() -> Optional[str]:
    for watch in data_input.WATCHES:
        if watch.reason:
            return watch.reason
    return None
