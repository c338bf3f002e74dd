"""Names as they appear in pictures and reports: units of several columns joined, long names cut.

The tables keep every name whole; only what is drawn is shortened. Shared by the pictures and
the report's page, so that a unit, a group or an axis is written the same way in both; this
module imports no drawing library, so the page can use it without loading matplotlib.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from zu_tav.method.selection import values_of

#: A label drawn in a picture keeps at most this many characters (the ellipsis included).
MAX_LABEL_LENGTH = 40

#: Joins the values of a unit named by several columns, e.g. ``"2121 · B"``.
UNIT_SEPARATOR = " · "


def unit_label(value: Any) -> str:
    """The readable name of a unit, group or other index value.

    Parameters
    ----------
    value : scalar or tuple
        One index value; a tuple (a row of a MultiIndex, e.g. [conversation, speaker]) is
        written as its values joined by ``" · "``.

    Returns
    -------
    str

    Examples
    --------
    >>> from zu_tav.pictures.labels import unit_label
    >>> unit_label(("2121", "B"))
    '2121 · B'
    >>> unit_label(7)
    '7'
    """
    if isinstance(value, tuple):
        return UNIT_SEPARATOR.join(unit_label(part) for part in value)
    if isinstance(value, np.generic):
        value = value.item()
    return str(value)


def shorten(text: Any, limit: int = MAX_LABEL_LENGTH) -> str:
    """``text`` (a name, a tuple of names) cut to ``limit`` characters with an ellipsis.

    Examples
    --------
    >>> from zu_tav.pictures.labels import shorten
    >>> shorten("x" * 50, 10)
    'xxxxxxxxx…'
    >>> shorten(("T01", "S1"))
    'T01 · S1'
    """
    text = unit_label(text)
    return text if len(text) <= limit else text[: limit - 1] + "…"


def axis_label(model, position: int) -> str:
    """An axis label with its share of the variance, e.g. ``"MR1 (37.2%)"``."""
    share = float(model.variance.iloc[position])
    if not np.isfinite(share):
        return shorten(model.axes[position])
    suffix = f" ({100 * share:.1f}%)"
    return shorten(model.axes[position], MAX_LABEL_LENGTH - len(suffix)) + suffix


def group_name(value: Any) -> str:
    """A group (one value or several) as drawn: its values joined, shortened."""
    return shorten(", ".join(shorten(v) for v in values_of(value)))


def counted_units(model, n: int) -> str:
    """``"24 units"``, or ``"72 unit-segments"`` for a model of units split in time
    segments (each a point of its own)."""
    segmented = getattr(model.accumulation, "segments", None) is not None
    noun = "unit-segment" if segmented else "unit"
    return f"{n} {noun}{'' if n == 1 else 's'}"
