"""The command line's progress: a bar over a run's named steps, on standard error, silent
when standard error is not a terminal. Each step is also recorded for the message that a
run out of memory names."""

from __future__ import annotations

import contextlib
import sys

from zu_tav.io import read as data_input


class Steps:
    """A bar over the named steps of a run, on standard error, silent when it is not a terminal."""

    def __init__(self, total: int):
        from tqdm import tqdm

        self._bar = tqdm(
            total=total, file=sys.stderr, disable=not is_terminal(sys.stderr), leave=False,
            bar_format="{desc:<24}{bar:20}| {n_fmt}/{total_fmt} [{elapsed}]",
        )

    @contextlib.contextmanager
    def step(self, description: str):
        self._bar.set_description_str(description)
        data_input.STEP[:] = [description]  # what a MemoryError names
        yield
        self._bar.update()

    def close(self) -> None:
        self._bar.close()


def is_terminal(stream) -> bool:
    """Whether ``stream`` is a terminal (a closed or replaced stream is not)."""
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
