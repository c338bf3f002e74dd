"""How far back a window of lines should reach, read from the talk itself.

:func:`suggest_window` measures, lag by lag, how strongly the codes of a line
co-vary with the codes of the lines after it, pooled over the conversations (the
kernel :func:`zu_tav._libtav.ccd_window`), and turns the lag at which that
co-variation has fallen to half its peak into a ``window_back`` for
:func:`zu_tav.accumulate`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Hashable, Sequence, Union

import numpy as np
import pandas as pd

from . import _libtav
from .accumulate import _as_list, _check_consecutive, _code_matrix, _ids, _labels

__all__ = ["WindowSuggestion", "suggest_window"]

Columns = Union[Hashable, Sequence[Hashable]]


@dataclass(frozen=True, eq=False)
class WindowSuggestion:
    """A suggested window and the curve it was read from.

    Attributes
    ----------
    window_back : int
        The suggested ``window_back`` for :func:`zu_tav.accumulate`: the focal
        line and the ``window_back - 1`` lines before it. It equals
        ``window_size``: the window holds the lags 0 ... ``window_size - 1``,
        the lags at which the co-variation has not yet fallen to half its peak.
    window_size : int
        The first lag at or after the peak whose corrected norm is at most half
        the peak's (when none is, the last lag with a finite value); 1 when the
        curve has no positive peak.
    peak_lag : int
        The lag >= 1 with the largest positive corrected norm; 0 when there is none.
    reached_half : bool
        Whether the curve fell to half its peak within ``max_window``; if not,
        ``window_back`` is a lower bound and a larger ``max_window`` may help.
    curve : pandas.DataFrame
        One row per lag 0 ... ``max_window`` (index ``lag``; lags beyond the
        longest conversation's length less ``min_overlap`` are left out, as no
        conversation reaches them): ``frob`` (the
        Frobenius norm of the pooled lagged cross-covariance), ``frob_sq_unbiased``
        (its square less the finite-sample bias), ``frob_unbiased_signed`` (the
        signed root of that, the curve the peak is read from) and
        ``total_weight`` (the number of lagged line pairs pooled). NaN where no
        conversation was long enough for the lag.
    n_conversations : int
        The conversations in the table.
    n_skipped : int
        Those shorter than ``min_overlap`` lines, left out.
    max_window, min_overlap : int
        The settings used.
    """

    window_back: int
    window_size: int
    peak_lag: int
    reached_half: bool
    curve: pd.DataFrame = field(repr=False)
    n_conversations: int
    n_skipped: int
    max_window: int
    min_overlap: int

    def __str__(self) -> str:
        used = self.n_conversations - self.n_skipped
        if self.peak_lag == 0:
            verdict = ("no positive co-variation between lines at any lag >= 1: "
                       "window_back=1 (each line alone)")
        else:
            verdict = (f"co-variation peaks at lag {self.peak_lag} and "
                       + (f"falls to half by lag {self.window_size}"
                          if self.reached_half else
                          f"stays above half up to lag {self.window_size}")
                       + f": window_back={self.window_back}")
        return (f"Window suggestion from {used} of {self.n_conversations} conversations "
                f"({self.n_skipped} shorter than {self.min_overlap} lines skipped): {verdict}")


def _positive_int(value, name: str, smallest: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"suggest_window: {name} must be an int, got {value!r}")
    if not smallest <= value <= 2**31 - 1:
        raise ValueError(f"suggest_window: {name} must be between {smallest} and {2**31 - 1}, got {value}")
    return int(value)


def suggest_window(
    data: pd.DataFrame,
    conversation: Columns,
    codes: Sequence[Hashable],
    max_window: int = 20,
    min_overlap: int = 10,
) -> WindowSuggestion:
    """Suggest a ``window_back`` from how long the codes of a line echo in the next lines.

    For each lag from 0 to ``max_window`` the lines' code vectors are paired with
    those of the lines that many places later in the same conversation; the
    cross-covariance matrices of the conversations are pooled (weighted by their
    number of pairs) and the norm of the pooled matrix, corrected for the bias
    of finite samples, traces how strongly talk co-varies over that distance.
    The suggested window covers the lags before the curve has fallen to half
    its peak.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per line, the lines of each conversation consecutive and in
        their order of speech (as for :func:`zu_tav.accumulate`).
    conversation : column name or list of column names
        The columns whose combination identifies a conversation.
    codes : list of column names
        The code columns: numbers >= 0, no missing values.
    max_window : int, default 20
        The largest lag examined (>= 1).
    min_overlap : int, default 10
        The fewest lagged line pairs with which a conversation enters a lag
        (>= 2). Conversations with fewer lines than this are skipped and
        counted in ``n_skipped``.

    Returns
    -------
    WindowSuggestion
        ``window_back`` (what to pass to :func:`zu_tav.accumulate`), the
        ``curve`` per lag, ``peak_lag``, ``n_conversations`` and ``n_skipped``.

    Raises
    ------
    ValueError
        Columns not in the table, an empty table, a code column that is not
        numeric or has a missing, infinite or negative value, a conversation
        whose lines are not consecutive, a bad ``max_window`` or
        ``min_overlap``, or no conversation with ``min_overlap`` lines.

    Examples
    --------
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> suggestion = suggest_window(synthetic_corpus(seed=1), "conversation", CODES)
    >>> suggestion.window_back >= 1
    True
    >>> list(suggestion.curve.columns)
    ['frob', 'frob_sq_unbiased', 'frob_unbiased_signed', 'total_weight']
    """
    op = "suggest_window"
    if not isinstance(data, pd.DataFrame):
        raise TypeError(f"{op}: data must be a pandas DataFrame, not {type(data).__name__}")
    conversation_columns = _as_list(conversation, "conversation", op)
    code_columns = list(codes) if not isinstance(codes, str) else [codes]
    if not code_columns:
        raise ValueError(f"{op}: no code columns given")
    missing = list(dict.fromkeys(c for c in conversation_columns + code_columns if c not in data.columns))
    if missing:
        raise ValueError(f"{op}: columns not in the table: " + ", ".join(repr(c) for c in missing))
    overlap = [c for c in code_columns if c in conversation_columns]
    if overlap:
        raise ValueError(f"{op}: columns used both as codes and as conversation: " + ", ".join(map(repr, overlap)))
    if len(data) == 0:
        raise ValueError(f"{op}: the table has no rows")
    max_window = _positive_int(max_window, "max_window", 1)
    min_overlap = _positive_int(min_overlap, "min_overlap", 2)

    matrix = _code_matrix(data, code_columns, op)
    ids, first_rows = _ids(data, conversation_columns, "conversation", op)
    _check_consecutive(data, ids, _labels(data, conversation_columns, first_rows), op)

    # The lines of each conversation are one consecutive block, so block starts and
    # ends come from the positions where the id changes.
    starts = np.flatnonzero(np.diff(ids, prepend=-1) != 0)
    ends = np.append(starts[1:], len(ids))
    long_enough = (ends - starts) >= min_overlap
    blocks = [np.ascontiguousarray(matrix[s:e]) for s, e in zip(starts[long_enough], ends[long_enough])]
    n_skipped = int((~long_enough).sum())
    if not blocks:
        raise ValueError(
            f"{op}: no conversation has at least min_overlap={min_overlap} lines "
            f"(the longest has {int((ends - starts).max())}); lower min_overlap"
        )

    # No conversation reaches a lag beyond its length less min_overlap: those lags are not walked.
    reach = int((ends - starts).max()) - min_overlap
    result = _libtav.ccd_window(blocks, min(max_window, reach), min_overlap)
    curve = pd.DataFrame(
        {name: np.asarray(result[name], dtype=np.float64)
         for name in ("frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight")},
        index=pd.Index(np.asarray(result["lag"]).astype(np.int64), name="lag"),
    )
    peak_lag = int(result["peak_lag"])
    window_size = int(result["window_size"])
    reached_half = False
    if peak_lag > 0:
        signed = curve["frob_unbiased_signed"].to_numpy()
        reached_half = bool(signed[window_size] / signed[peak_lag] <= 0.5)
    return WindowSuggestion(
        window_back=max(1, window_size),
        window_size=window_size,
        peak_lag=peak_lag,
        reached_half=reached_half,
        curve=curve,
        n_conversations=len(starts),
        n_skipped=n_skipped,
        max_window=max_window,
        min_overlap=min_overlap,
    )
