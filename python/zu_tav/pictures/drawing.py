"""What every picture shares: a new Axes, names drawn as plain text, the plane of two axes,
and the checks of the options the pictures have in common."""

from __future__ import annotations

from typing import Optional, Tuple

import numpy as np

from zu_tav._validation import check_bool, check_real


def new_axes(ax):
    """``ax``, or the Axes of a new figure when it is None."""
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, ax = plt.subplots()
    return ax


def without_math(artist):
    """Draw ``artist`` (a Text, or None) as it is written: a ``$`` is a dollar sign, not math."""
    if artist is not None:
        artist.set_parse_math(False)
    return artist


def set_title(ax, title: Optional[str]) -> None:
    """Give ``ax`` the title ``title`` as plain text; None leaves it untitled."""
    if title is not None:
        without_math(ax.set_title(title))


def plain_legend(legend):
    """A legend whose title and entries are drawn as plain text."""
    without_math(legend.get_title())
    for text in legend.get_texts():
        without_math(text)
    return legend


def check_marks(display, node_size, max_width, op: str) -> Tuple[float, float]:
    """The options every network picture shares, checked; the sizes as floats."""
    check_bool(display, "display", op)
    return (check_real(node_size, "node_size", op, low=0.0),
            check_real(max_width, "max_width", op, low=0.0, open_low=True))


def check_points(means, s, alpha, op: str) -> Tuple[bool, float, float]:
    """The options every picture of points shares, checked."""
    return (check_bool(means, "means", op), check_real(s, "s", op, low=0.0),
            check_real(alpha, "alpha", op, low=0.0, high=1.0))


def plane(model, axes) -> Tuple[int, int]:
    """The positions of the two axes named by ``axes`` (positions or labels)."""
    if len(axes) != 2:
        raise ValueError(f"plot: axes must name two axes, got {axes!r}")
    return tuple(model.axis_position(a) for a in axes)


def node_xy(model, axes, display: bool) -> np.ndarray:
    """The nodes' coordinates in the plane: fitted, or on the unit circle with ``display``."""
    dx, dy = plane(model, axes)
    nodes = model.display_nodes(axes=(dx, dy)) if display else model.nodes
    return nodes.to_numpy(dtype=np.float64)[:, [dx, dy]]
