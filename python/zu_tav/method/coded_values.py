"""The code columns of a table as one checked matrix, and the refusals that name a row.

:func:`code_matrix` reads the code columns into the matrix the accumulation kernel takes,
refusing any value that is not a real number >= 0 (or too large for the window) with the
first bad row's label; :func:`refusal` is the error that names a row, with its position
kept beside it so that the Dask path can name the earliest of its partitions' refusals.
"""

from __future__ import annotations

from numbers import Number
from typing import Optional

import numpy as np
import pandas as pd

__all__ = ["SMALLEST_CODE", "code_matrix", "plain", "refusal"]

#: The smallest non-zero code value accepted: products of two codes, and their
#: squares in the line weights' norms, stay normal floating-point numbers.
SMALLEST_CODE = 1e-60


def plain(value):
    """A NumPy scalar as the Python value it holds, so that messages show 12, not np.int64(12)."""
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return value.item() if isinstance(value, np.generic) else value


def refusal(message: str, position: int, stage: int) -> ValueError:
    """A refusal that names a row, with the row's position in the table checked kept beside it.

    The Dask path checks each partition apart and raises the refusal the pandas
    path raises for the whole table: that of the earliest check (``stage``: 0 unit
    columns, 1 conversation columns, 2 their order, 3 codes, 4 metadata), and
    within it of the earliest row, which it finds by these positions.
    """
    error = ValueError(message)
    error.position, error.stage = int(position), int(stage)
    return error


def _real_dtype(dtype) -> bool:
    return pd.api.types.is_bool_dtype(dtype) or (
        pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_complex_dtype(dtype)
    )


def _is_missing(value) -> bool:
    try:
        return bool(pd.isna(value))
    except (TypeError, ValueError):  # a list or an array in a cell is a value, not a missing one
        return False


def _numbers_of(column: pd.Series):
    """A column of any other dtype read value by value: floats (NaN where missing), and its
    first value that is not a real number as ``(position, value)``, or None."""
    values = column.to_numpy(dtype=object)
    out = np.zeros(len(values), dtype=np.float64)
    first = None  # the first value that is no number, should every other one be a number's text
    for k, value in enumerate(values):
        if isinstance(value, (bool, np.bool_)) or (
            isinstance(value, Number) and not isinstance(value, (complex, np.complexfloating))
        ):
            out[k] = float(value)
        elif _is_missing(value):
            out[k] = np.nan
        elif isinstance(value, str) and _number_text(value):
            # A text file's column with one word in it is read as text throughout: its
            # numbers are not what the user typed wrong, the word is.
            first = first or (k, value)
        else:
            return out, (k, value)
    return out, first


def _number_text(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _integer_dtype(data: pd.DataFrame, codes: list):
    """int8 or int32 where every code column holds NumPy integers or booleans >= 0 that
    fit it, else None (the codes are then read as float64)."""
    top = 0
    for name in codes:
        dtype = data[name].dtype
        if not isinstance(dtype, np.dtype) or dtype.kind not in "biu":
            return None
        if dtype.kind == "b" or len(data) == 0:
            continue
        values = data[name].to_numpy()
        if values.min() < 0:
            return None  # refused below, with the float64 path's message
        top = max(top, int(values.max()))
    return np.int8 if top <= np.iinfo(np.int8).max else (
        np.int32 if top <= np.iinfo(np.int32).max else None)


def code_matrix(data: pd.DataFrame, codes: list, op: str = "accumulate",
                largest: Optional[tuple] = None, narrow: bool = False) -> np.ndarray:
    """The code columns as one column-major float64 matrix, checked at the door.

    Every value must be a real number >= 0 (missing, infinite, negative, complex and
    non-numeric values are refused). ``largest`` is ``(bound, reason)``: values above
    the bound are refused, and so are non-zero values below :data:`SMALLEST_CODE`.
    A refusal names the first bad row of the table, its column and what is wrong.
    With ``narrow``, integer and boolean codes come as int8 or int32 instead (1 or 4
    bytes a value, not 8), which the accumulation reads as they are.
    """
    dtype = (_integer_dtype(data, codes) if narrow else None) or np.float64
    matrix = np.empty((len(data), len(codes)), dtype=dtype, order="F")
    not_real = {}  # column position -> (row position, value) of its first value that is no number
    for j, name in enumerate(codes):
        column = data[name]
        if _real_dtype(column.dtype):
            if isinstance(column.dtype, np.dtype):
                matrix[:, j] = column.to_numpy()
            else:  # nullable integers, floats and booleans: pandas.NA becomes NaN
                matrix[:, j] = column.to_numpy(dtype=np.float64, na_value=np.nan)
        else:
            matrix[:, j], first = _numbers_of(column)
            if first is not None:
                not_real[j] = first
    high = largest[0] if largest is not None else np.finfo(np.float64).max
    low = SMALLEST_CODE if largest is not None else 0.0
    # One look at both ends of every column: NaN fails both comparisons, and an
    # infinite, negative or too large value shows in one of them.
    suspect = ~((matrix.min(axis=0) >= 0) & (matrix.max(axis=0) <= high))
    # Non-zero integers are at least 1: only float codes can be too small.
    if largest is not None and matrix.dtype.kind == "f" and not suspect.all():
        fine = np.flatnonzero(~suspect)
        block = matrix[:, fine] if len(fine) < len(codes) else matrix
        suspect[fine] = ((block > 0) & (block < low)).any(axis=0)
    for j in not_real:
        suspect[j] = True
    if not suspect.any():
        return matrix

    # The first bad row of the table, and in it the first bad column.
    first_rows = {}
    for j in np.flatnonzero(suspect):
        values = matrix[:, j]
        bad = ~((values == 0) | ((values >= low) & (values <= high)))
        if j in not_real:
            bad[not_real[j][0]:] = False
            bad[not_real[j][0]] = True
        if bad.any():
            first_rows[j] = int(np.argmax(bad))
    j = min(first_rows, key=lambda c: (first_rows[c], c))
    row = first_rows[j]
    name, label = codes[j], plain(data.index[row])
    value = matrix[row, j]
    if j in not_real and not_real[j][0] == row:
        value = plain(not_real[j][1])
        if isinstance(value, (complex, np.complexfloating)):
            message = (f"{op}: code column {name!r} is not real: it holds the complex value "
                       f"{value!r} in row {label!r}; codes are real numbers >= 0")
        else:
            message = (f"{op}: code column {name!r} is not numeric; the first non-numeric "
                       f"value is {value!r} in row {label!r}")
    elif np.isnan(value):
        message = f"{op}: code column {name!r} has a missing value in row {label!r}"
    elif value < 0:
        message = (f"{op}: code column {name!r} has a negative value ({value:g}) in row "
                   f"{label!r}; codes count occurrences and must be >= 0")
    elif np.isinf(value):
        message = f"{op}: code column {name!r} has an infinite value in row {label!r}"
    elif value > high:
        message = (f"{op}: code column {name!r} has a value too large ({value:g}) in row "
                   f"{label!r}; {largest[1]}")
    else:
        message = (f"{op}: code column {name!r} has a non-zero value too small ({value:g}) in row "
                   f"{label!r}; non-zero codes must be at least {SMALLEST_CODE:g}, so that "
                   "products of codes stay normal floating-point numbers")
    raise refusal(message, row, 3)
