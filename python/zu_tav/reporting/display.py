"""Notebook displays: the objects of an analysis as small HTML fragments.

Every fragment comes from one Jinja2 template (``templates/display.html``) with
autoescaping on, so a code, unit, group or setting whose text looks like markup shows
as that text. The numbers are formatted here, for display only: a table's own values
are never changed.
"""

from __future__ import annotations

import dataclasses
import math
from numbers import Real
from typing import Any, Iterable, Optional, Sequence

import numpy as np
import pandas as pd

#: Values within this share of their column's largest magnitude show as 0: what is left of
#: a difference that is zero once rounding has had its say (3.9e-17 next to 0.4).
ZERO_SHARE = 1e-12
#: Rows and columns of a table shown in a display; the object itself holds them all.
MAX_ROWS, MAX_COLUMNS = 10, 8



def render(title: str, rows: Iterable = (), lines: Sequence = (), tables: Sequence = (),
           notes: Sequence = ()) -> str:
    """One display: a title, ``(name, value)`` rows, lines of text, tables (from :func:`table`)
    and notes, every text escaped."""
    from zu_tav.reporting.page import template

    # The fragment ends at its closing tag: a notebook shows no trailing line.
    return template("display.html").render(
        title=str(title), rows=[(str(n), _cell(v)) for n, v in rows],
        lines=[str(line) for line in lines], tables=list(tables),
        notes=[str(note) for note in notes]).rstrip("\n")


def label(value) -> str:
    """A row or column label; the parts of a label of several levels joined as ``2121 · B``."""
    if isinstance(value, tuple):
        return " · ".join(str(part) for part in value)
    return str(value)


def _cell(value, digits: int = 4) -> str:
    if isinstance(value, (bool, np.bool_)):
        return str(bool(value))
    if isinstance(value, (Real, np.number)) and not isinstance(value, (int, np.integer)):
        value = float(value)
        if math.isnan(value):
            return "NaN"
        return f"{value:.{digits}g}"
    if isinstance(value, (list, tuple)) and not isinstance(value, str):
        return ", ".join(str(v) for v in value)
    return str(value)


def zeroed(frame: pd.DataFrame, share: float = ZERO_SHARE) -> pd.DataFrame:
    """A copy of ``frame`` whose float values within ``share`` of their column's largest
    finite magnitude are 0, for printing; the frame itself is left as it is."""
    out = frame.copy()
    for position in range(out.shape[1]):
        column = out.iloc[:, position]
        if not pd.api.types.is_float_dtype(column):
            continue
        values = column.to_numpy(dtype=np.float64, copy=True)
        finite = np.isfinite(values)
        if not finite.any():
            continue
        scale = np.abs(values[finite]).max()
        values[finite & (np.abs(values) <= share * scale)] = 0.0
        out.isetitem(position, values)
    return out


def table(frame: pd.DataFrame, *, caption: str = "", columns: Optional[Sequence[str]] = None,
          max_rows: Optional[int] = MAX_ROWS, max_columns: Optional[int] = MAX_COLUMNS,
          digits: int = 4, what: str = "rows") -> dict:
    """A table for :func:`render`: cells formatted, at most ``max_rows`` rows and
    ``max_columns`` columns (None: all), with a note saying what was left out.

    ``columns`` relabels the columns shown (one name per column of ``frame``).
    """
    names = [label(c) for c in (frame.columns if columns is None else columns)]
    shown = frame
    left = []
    if max_rows is not None and len(frame) > max_rows:
        shown = shown.iloc[:max_rows]
        left.append(f"the first {max_rows} of {len(frame)} {what}")
    if max_columns is not None and frame.shape[1] > max_columns:
        shown = shown.iloc[:, :max_columns]
        names = names[:max_columns]
        left.append(f"the first {max_columns} of {frame.shape[1]} columns")
    index_names = [n for n in (frame.index.names or []) if n is not None]
    rows = [(label(index), [_cell(v, digits) for v in values])
            for index, values in zip(shown.index, shown.itertuples(index=False, name=None))]
    return {"caption": caption, "columns": names, "rows": rows,
            "index_name": " · ".join(map(str, index_names)),
            "note": ("Showing " + " and ".join(left) + ".") if left else ""}


def short(values: Sequence, limit: int = 8) -> str:
    """A list's items joined, with how many more there are past ``limit``."""
    values = [label(v) for v in values]
    if len(values) <= limit:
        return ", ".join(values)
    return ", ".join(values[:limit]) + f", … ({len(values) - limit} more)"


def changed_fields(instance) -> list:
    """The ``(name, value)`` of a dataclass's fields that differ from their defaults."""
    out = []
    for entry in dataclasses.fields(instance):
        value = getattr(instance, entry.name)
        if entry.default is not dataclasses.MISSING:
            default = entry.default
        elif entry.default_factory is not dataclasses.MISSING:
            default = entry.default_factory()
        else:
            default = dataclasses.MISSING
        try:
            same = default is not dataclasses.MISSING and bool(value == default)
        except (TypeError, ValueError):  # an array against a default compares element-wise
            same = False
        if not same:
            out.append((entry.name, value))
    return out


def rotation_html(rotation: Any) -> str:
    """A rotation object: what it builds and the fields it was given."""
    rows = [("builds", rotation.describe())]
    for name, value in changed_fields(rotation):
        if isinstance(value, np.ndarray) or hasattr(value, "shape"):
            shape = " × ".join(str(n) for n in np.shape(value))
            value = f"{type(value).__name__} of shape {shape}"
        rows.append((name, value))
    return render(type(rotation).__name__, rows)
