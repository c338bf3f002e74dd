"""The report's empty figures, drawn without pyplot."""

from __future__ import annotations

from typing import Callable

__all__ = ["new_figure", "drawn"]


def new_figure(size=(6.4, 5.6)):
    """An empty figure of the report's pictures, drawn without pyplot."""
    import logging

    from matplotlib.figure import Figure

    # Matplotlib's notes on fitting limits to an equal aspect are not for the reader.
    logging.getLogger("matplotlib").setLevel(logging.ERROR)
    return Figure(figsize=size, layout="constrained")


def drawn(draw: Callable, *args, size=(6.4, 5.6), **kwargs):
    """A figure of one plot, ``draw(*args, ax=..., **kwargs)``."""
    figure = new_figure(size)
    draw(*args, ax=figure.add_subplot(), **kwargs)
    return figure
