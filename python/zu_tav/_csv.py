"""Tables written as CSV files, byte for byte as ``DataFrame.to_csv`` writes them, in less time.

``to_csv`` formats each number through pandas' general formatting machinery; a
report's tables of a few thousand units by a few dozen connections spend most of
their writing time there. Plain tables (one level of column labels, columns of
numbers, booleans or text) are written here with the standard library's CSV
writer instead: Python's ``repr`` of a float is the shortest text that reads back
to the same number, as pandas writes it, and missing values are empty fields, as
in pandas. Any other table is left to ``to_csv``.
"""

from __future__ import annotations

import csv
import os
from pathlib import Path

import numpy as np
import pandas as pd

# The column kinds written here: float64 (whose repr is pandas' text), integers, booleans,
# and text (object or string columns); pandas' nullable integers and booleans too.
_PLAIN_KINDS = frozenset("iubO")


def _plain(series_or_index) -> bool:
    dtype = series_or_index.dtype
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


def _texts(items: list, numbers: bool):
    """The fields as text when none needs quotes, else None. ``numbers``: the items are
    floats and empty strings, whose text never needs quotes."""
    texts = list(map(str, items))
    if not numbers:
        joined = "\x00".join(texts)
        if any(mark in joined for mark in _NEEDS_QUOTES):
            return None
    return texts


def write_csv(frame: pd.DataFrame, path, *, index: bool = True) -> None:
    """``frame.to_csv(path, index=index)``, the same bytes, faster for plain tables."""
    levels = ([frame.index.get_level_values(i) for i in range(frame.index.nlevels)]
              if index else [])
    plain = (frame.columns.nlevels == 1 and frame.columns.is_unique
             and all(_plain(frame.iloc[:, j]) for j in range(frame.shape[1]))
             and all(_plain(level) for level in levels))
    if not plain or (not levels and frame.shape[1] == 0):
        frame.to_csv(path, index=index)
        return
    header = [("" if name is None else name) for name in frame.index.names] if index else []
    header += list(frame.columns)
    columns = [_field_values(level) for level in levels]
    columns += [_field_values(frame.iloc[:, j]) for j in range(frame.shape[1])]
    # Fields that need no quotes (numbers, plain labels) are joined directly, which is
    # about twice as fast as the writer's per-field work; a table with any other field,
    # or of one column (whose empty field the writer quotes), goes through the writer.
    numbers = [False] * len(levels) + [frame.dtypes.iloc[j] == np.float64
                                       for j in range(frame.shape[1])]
    texts = ([_texts(column, number) for column, number in zip(columns, numbers)]
             if len(columns) > 1 else [None])
    with open(Path(path), "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out, lineterminator=os.linesep)  # pandas' line ends
        writer.writerow(header)
        if any(column is None for column in texts):
            writer.writerows(zip(*columns))
        else:
            out.writelines(",".join(row) + os.linesep for row in zip(*texts))
