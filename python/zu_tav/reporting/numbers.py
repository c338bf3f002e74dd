"""Numbers for people: how the report and the command line write figures.

One place decides how a p value, a count or an effect size is written, so that a
table reads the same wherever it is shown:

- p and q values with two significant digits, and "< 0.001" below 0.001;
- counts as whole numbers ("771000", never "771000.000");
- other figures (means, differences, effect sizes, correlations) with three
  significant digits of their column's largest value, at most four decimals;
- never a negative zero ("-0.000" is written "0.000");
- a missing value as an en dash.
"""

from __future__ import annotations

import math
import re
from numbers import Integral, Real
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["format_p", "format_count", "format_number", "format_table", "column_kind", "MISSING"]

#: How a missing value (None, NaN) is written.
MISSING = "\u2013"
#: Below this a p value is written "< 0.001".
SMALLEST_P = 0.001
#: Significant digits of a p (or q) value.
P_DIGITS = 2
#: Significant digits of a column's largest value; decimals are capped at MAX_DECIMALS.
SIGNIFICANT = 3
MAX_DECIMALS = 4

_P_NAME = re.compile(r"(^|[_\s.\-])(p|q)([_\s.\-]?(value|val|adj|adjusted))?$|^(p|q)val(ue)?$")
_COUNT_NAME = re.compile(r"^(n|count|counts)([_\s.\-].*)?$|[_\s.\-](n|count|counts|pairs|units|lines)$"
                         r"|^(pairs|units|lines|conversations)$")


def _missing(value: Any) -> bool:
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    return isinstance(value, Real) and not isinstance(value, Integral) and math.isnan(float(value))


def _no_negative_zero(text: str) -> str:
    """'-0.000' and '-0.00e+00' are zero written with a sign: drop the sign."""
    if text.startswith("-") and not any(ch in "123456789" for ch in text.split("e")[0]):
        return text[1:]
    return text


def _number(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, Real):
        raise TypeError(f"{name}: expected a number, not {type(value).__name__}")
    return float(value)


def format_p(p: Any) -> str:
    """A p (or q) value with two significant digits; "< 0.001" below 0.001.

    Parameters
    ----------
    p : float
        A value in [0, 1], or NaN/None for a missing one.

    Returns
    -------
    str

    Raises
    ------
    TypeError
        When ``p`` is not a number.
    ValueError
        When ``p`` is outside [0, 1] or infinite.

    Examples
    --------
    >>> [format_p(v) for v in (0.0004, 0.001, 0.01234, 0.05, 0.0996, 0.5, 1.0)]
    ['< 0.001', '0.0010', '0.012', '0.050', '0.10', '0.50', '1.0']
    """
    if _missing(p):
        return MISSING
    value = _number(p, "format_p")
    if not 0.0 <= value <= 1.0:
        raise ValueError(f"format_p: a p value must be in [0, 1], got {value:g}")
    if value < SMALLEST_P:
        return f"< {SMALLEST_P:g}"
    rounded = float(f"{value:.{P_DIGITS}g}")
    decimals = max(0, P_DIGITS - 1 - math.floor(math.log10(rounded)))
    return f"{rounded:.{decimals}f}"


def format_count(n: Any) -> str:
    """A count as a whole number, without decimals or separators.

    Parameters
    ----------
    n : int or float with an integral value, or NaN/None for a missing one.

    Returns
    -------
    str

    Raises
    ------
    TypeError
        When ``n`` is not a number.
    ValueError
        When ``n`` is not a whole number.

    Examples
    --------
    >>> format_count(771000.0), format_count(12), format_count(float("nan"))
    ('771000', '12', '–')
    """
    if _missing(n):
        return MISSING
    value = _number(n, "format_count")
    if not math.isfinite(value) or value != math.floor(value):
        raise ValueError(f"format_count: a count must be a whole number, got {value!r}")
    return str(int(n)) if isinstance(n, Integral) else str(int(value))


def _decimals_for(largest: float) -> int:
    """Decimals that give ``largest`` SIGNIFICANT significant digits, within [0, MAX_DECIMALS]."""
    if largest == 0 or not math.isfinite(largest):
        return min(SIGNIFICANT - 1, MAX_DECIMALS)
    return int(min(MAX_DECIMALS, max(0, SIGNIFICANT - 1 - math.floor(math.log10(largest)))))


def format_number(x: Any, decimals: int = None) -> str:
    """A figure (mean, difference, effect size, correlation) for people.

    Parameters
    ----------
    x : float
    decimals : int, optional
        Fixed decimals. Default: three significant digits of ``x`` itself, at
        most four decimals; a value of 10**6 or more, or a non-zero value that
        would show as 0 with four decimals, is written in scientific notation.

    Returns
    -------
    str
        Never a negative zero.

    Examples
    --------
    >>> [format_number(v) for v in (0.01234, -1.2345, 123.456, -0.00001, 0.0, 2.5e7)]
    ['0.0123', '-1.23', '123', '-1.00e-05', '0.00', '2.50e+07']
    >>> format_number(-0.0001, decimals=3)
    '0.000'
    """
    if _missing(x):
        return MISSING
    value = _number(x, "format_number")
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if decimals is None:
        size = abs(value)
        if size >= 1e6 or (0 < size < 0.5 * 10.0 ** -MAX_DECIMALS):
            return _no_negative_zero(f"{value:.{SIGNIFICANT - 1}e}")
        decimals = _decimals_for(float(f"{size:.{SIGNIFICANT}g}"))
    return _no_negative_zero(f"{value:.{int(decimals)}f}")


def _fixed(values: np.ndarray, decimals: int) -> list:
    """``format_number(v, decimals=decimals)`` of every value of a float array."""
    texts = [f"{v:.{int(decimals)}f}" for v in values.tolist()]
    # Python writes NaN as "nan" and infinities as "inf" and "-inf", as format_number does.
    return [MISSING if text == "nan" else _no_negative_zero(text) if text[0] == "-" and text != "-inf"
            else text for text in texts]


def column_kind(name: Any, values: pd.Series) -> str:
    """How a column is written: "p", "count", "number", "bool" or "text".

    A column is a p (or q) value column when its name is ``p``, ``q``, ends in
    ``_p``/``_q`` or reads ``p_value``, ``q_value``, ``p_adj``, ``pvalue``, ...;
    a count column when its dtype is integer, or when its name is ``n``,
    ``count``, ``pairs``, ``units``, ``lines``, ``conversations``, begins with
    ``n_`` or ends in ``_n``, ``_count``, ``_pairs``, ... and every value is a
    whole number. Other numeric columns are numbers; booleans and everything
    else are written as they are.
    """
    label = str(name).strip().lower()
    if pd.api.types.is_bool_dtype(values):
        return "bool"
    if not pd.api.types.is_numeric_dtype(values):
        return "text"
    if _P_NAME.search(label):
        return "p"
    if pd.api.types.is_integer_dtype(values):
        return "count"
    finite = values.to_numpy(dtype=np.float64)
    finite = finite[np.isfinite(finite)]
    if _COUNT_NAME.search(label) and np.array_equal(finite, np.floor(finite)):
        return "count"
    return "number"


def format_table(frame: pd.DataFrame) -> pd.DataFrame:
    """A table of figures as a table of strings, each column written by its kind.

    p and q value columns with :func:`format_p`, count columns with
    :func:`format_count`, booleans as "yes"/"no", text as it is, and every other
    numeric column with the same number of decimals throughout, chosen so that
    its largest magnitude shows three significant digits (at most four
    decimals; a column whose largest magnitude is 10**6 or more, or too small to
    show with four decimals, in scientific notation, cell by cell). Which kind a column is follows :func:`column_kind`. Missing values
    are an en dash; no cell is a negative zero.

    Parameters
    ----------
    frame : pandas.DataFrame

    Returns
    -------
    pandas.DataFrame
        The same index and columns, every cell a str.

    Raises
    ------
    TypeError
        When ``frame`` is not a DataFrame.

    Examples
    --------
    >>> import pandas as pd
    >>> table = pd.DataFrame({"difference": [0.1234, -0.0001], "cohens_d": [1.5, -0.25],
    ...                       "welch_p": [0.0004, 0.2], "n": [771000.0, 12.0]})
    >>> format_table(table)
      difference cohens_d  welch_p       n
    0      0.123     1.50  < 0.001  771000
    1      0.000    -0.25     0.20      12
    """
    if not isinstance(frame, pd.DataFrame):
        raise TypeError(f"format_table: expected a pandas DataFrame, not {type(frame).__name__}")
    result = pd.DataFrame(dict(enumerate(table_cells(frame))), index=frame.index)
    result.columns = frame.columns
    return result


def table_cells(frame: pd.DataFrame) -> list:
    """The cells of :func:`format_table`, as one list of strings per column.

    Examples
    --------
    >>> import pandas as pd
    >>> table_cells(pd.DataFrame({"n": [3, 12], "difference": [0.1234, -0.5]}))
    [['3', '12'], ['0.123', '-0.500']]
    """
    out = []
    for position, name in enumerate(frame.columns):
        column = frame.iloc[:, position]
        kind = column_kind(name, column)
        if kind == "p":
            cells = [format_p(v) for v in column]
        elif kind == "count":
            cells = [format_count(v) for v in column]
        elif kind == "number":
            values = column.to_numpy(dtype=np.float64)
            finite = np.abs(values[np.isfinite(values)])
            largest = float(f"{finite.max():.{SIGNIFICANT}g}") if finite.size else 0.0
            if largest >= 1e6 or 0 < largest < 0.5 * 10.0 ** -MAX_DECIMALS:
                # Fixed decimals would print every value as 0, or a wall of digits.
                cells = [format_number(v) for v in values]
            else:
                cells = _fixed(values, _decimals_for(largest))
        elif kind == "bool":
            cells = [MISSING if _missing(v) else ("yes" if v else "no") for v in column]
        else:
            cells = [MISSING if _missing(v) else str(v) for v in column]
        out.append(cells)
    return out
