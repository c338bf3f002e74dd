"""Tables written as CSV files, byte for byte as ``DataFrame.to_csv`` writes them, in less time.

``to_csv`` formats each number through pandas' general formatting machinery; a
report's tables of a few thousand units by a few dozen connections spend most of
their writing time there. Plain tables (one level of column labels, columns of
numbers, booleans or text) are written here instead: the float columns by the core,
each number as the shortest text that reads back to it laid out as Python's
``repr`` lays it out (which is what pandas writes), missing values as empty fields
as in pandas, and the other fields as they are when none needs quotes, else through
the standard library's CSV writer (which pandas uses too). Any other table is left
to ``to_csv``.
"""

from __future__ import annotations

import csv
import os
from pathlib import Path

import numpy as np
import pandas as pd

from zu_tav import _libtav

# The column kinds written here: float64 (whose repr is pandas' text), integers, booleans,
# and text (object or string columns); pandas' nullable integers and booleans too.
_PLAIN_KINDS = frozenset("iubO")


def _plain(dtype) -> bool:
    if isinstance(dtype, pd.StringDtype) or str(dtype) in ("boolean", "Int64", "Int32"):
        return True
    if not isinstance(dtype, np.dtype):
        return False
    return dtype == np.float64 or dtype.kind in _PLAIN_KINDS


def _field_values(values) -> list:
    """The column's entries as the CSV writer takes them: missing ones as empty fields."""
    items = values.tolist()
    missing = np.flatnonzero(pd.isna(values))
    for position in missing:
        items[position] = ""
    return items


# A field holding one of these is quoted by the CSV writer; a column without any is written
# as it is.
_NEEDS_QUOTES = (",", '"', "\n", "\r")


def _texts(items: list):
    """The fields as text when none needs quotes, else None."""
    texts = list(map(str, items))
    joined = "\x00".join(texts)
    if any(mark in joined for mark in _NEEDS_QUOTES):
        return None
    return texts


def _unquoted_rows(frame: pd.DataFrame, levels: list):
    """Each row's line (without its end) when no field needs quotes, else None.

    Runs of float64 columns are written by the core, each number as Python's repr
    writes it (what pandas writes); the other fields are checked for quotes.
    """
    parts, run = [], []

    def close_run():
        if run:
            block = frame.iloc[:, run[0]:run[-1] + 1].to_numpy(dtype=np.float64)
            parts.append(_libtav._number_rows(block))
            run.clear()

    for level in levels:
        texts = _texts(_field_values(level))
        if texts is None:
            return None
        parts.append(texts)
    # The dtypes asked once: asking the frame for them builds a Series of every column.
    floats = [dtype == np.float64 for dtype in frame.dtypes]
    for j in range(frame.shape[1]):
        if floats[j]:
            run.append(j)
            continue
        close_run()
        texts = _texts(_field_values(frame.iloc[:, j]))
        if texts is None:
            return None
        parts.append(texts)
    close_run()
    return map(",".join, zip(*parts))


def write_csv(frame: pd.DataFrame, path, *, index: bool = True) -> None:
    """``frame.to_csv(path, index=index)``, the same bytes, faster for plain tables."""
    levels = ([frame.index.get_level_values(i) for i in range(frame.index.nlevels)]
              if index else [])
    plain = (frame.columns.nlevels == 1 and frame.columns.is_unique
             and all(_plain(dtype) for dtype in frame.dtypes)
             and all(_plain(level.dtype) for level in levels))
    if not plain or (not levels and frame.shape[1] == 0):
        frame.to_csv(path, index=index)
        return
    header = [("" if name is None else name) for name in frame.index.names] if index else []
    header += list(frame.columns)
    # A table of one column goes through the writer, which quotes an empty field there.
    rows = _unquoted_rows(frame, levels) if len(header) > 1 else None
    with open(Path(path), "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out, lineterminator=os.linesep)  # pandas' line ends
        writer.writerow(header)
        if rows is not None:
            out.writelines(row + os.linesep for row in rows)
        else:
            columns = [_field_values(level) for level in levels]
            columns += [_field_values(frame.iloc[:, j]) for j in range(frame.shape[1])]
            writer.writerows(zip(*columns))
