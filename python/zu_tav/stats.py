"""Group comparisons on a fitted model: the two groups' points per axis, tested.

:func:`compare` sets two groups of units (chosen by a metadata column) against
each other on every axis with Welch's t test, the Mann-Whitney U test and
Cohen's d; :func:`top_differences` names the connections whose mean line weights
differ most between them.
"""

from __future__ import annotations

import warnings
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd
from scipy import stats as _scipy_stats

from ._selection import group_mask

__all__ = ["compare", "top_differences"]


def two_groups(model, by: Hashable, a: Any, b: Any, op: str):
    """The boolean masks of groups ``a`` and ``b``; each non-empty, the two disjoint."""
    mask_a = group_mask(model.metadata, by, a, op)
    mask_b = group_mask(model.metadata, by, b, op)
    if (mask_a & mask_b).any():
        raise ValueError(f"{op}: groups {a!r} and {b!r} of {by!r} share units; give two different groups")
    return mask_a, mask_b


def _axis_labels(model, axes) -> list:
    if axes is None:
        return list(model.axes)
    if isinstance(axes, (str, int, np.integer)):
        axes = [axes]
    return [model.axes[model._axis_position(axis)] for axis in axes]


def _cohens_d(x: np.ndarray, y: np.ndarray) -> float:
    """Difference of means over the pooled standard deviation; NaN when that is 0 or undefined."""
    nx, ny = len(x), len(y)
    if nx + ny <= 2:
        return float("nan")
    pooled = ((nx - 1) * x.var(ddof=1 if nx > 1 else 0) + (ny - 1) * y.var(ddof=1 if ny > 1 else 0)) / (nx + ny - 2)
    if not pooled > 0:
        return float("nan")
    return float((x.mean() - y.mean()) / np.sqrt(pooled))


def compare(model, by: Hashable, a: Any, b: Any,
            axes: Optional[Union[int, str, Sequence[Union[int, str]]]] = None) -> pd.DataFrame:
    """Compare two groups of units on each axis of a model.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The units whose ``by`` value equals ``a`` (or is in the list) form the
        first group, those equal to ``b`` the second.
    axes : int, str or list of them, optional
        The axes to compare, by position or label; default every axis.

    Returns
    -------
    pandas.DataFrame
        One row per axis with ``n_a``, ``n_b`` (group sizes), ``mean_a``,
        ``mean_b``, ``sd_a``, ``sd_b`` (standard deviations with divisor n - 1),
        ``t`` and ``t_p`` (Welch's two-sided t test, NaN for a group of fewer
        than two units), ``u`` and ``u_p`` (the two-sided Mann-Whitney U test,
        ``u`` the statistic of group ``a``) and ``cohens_d`` (the difference of
        the means over the pooled standard deviation). ``attrs`` records
        ``by``, ``a`` and ``b``.

    Raises
    ------
    ValueError
        ``by`` is not a metadata column, a group value does not occur (the
        message lists the values present), the groups share units, or an axis
        is not in the model.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> table = model.compare("condition", "treatment", "control", axes=["SVD1", "SVD2"])
    >>> list(table.index)
    ['SVD1', 'SVD2']
    """
    op = "compare"
    mask_a, mask_b = two_groups(model, by, a, b, op)
    labels = _axis_labels(model, axes)
    points = model.points[labels].to_numpy(dtype=np.float64)
    rows = []
    for j in range(len(labels)):
        x, y = points[mask_a, j], points[mask_b, j]
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            if len(x) >= 2 and len(y) >= 2:
                welch = _scipy_stats.ttest_ind(x, y, equal_var=False)
                t, t_p = float(welch.statistic), float(welch.pvalue)
            else:
                t = t_p = float("nan")
            mw = _scipy_stats.mannwhitneyu(x, y, alternative="two-sided")
        rows.append({
            "n_a": len(x), "n_b": len(y),
            "mean_a": float(x.mean()), "mean_b": float(y.mean()),
            "sd_a": float(x.std(ddof=1)) if len(x) > 1 else float("nan"),
            "sd_b": float(y.std(ddof=1)) if len(y) > 1 else float("nan"),
            "t": t, "t_p": t_p,
            "u": float(mw.statistic), "u_p": float(mw.pvalue),
            "cohens_d": _cohens_d(x, y),
        })
    table = pd.DataFrame(rows, index=pd.Index(labels, name="axis"))
    table.attrs.update({"by": by, "a": a, "b": b})
    return table


def mean_difference(model, by: Hashable, a: Any, b: Any, op: str) -> pd.Series:
    """Group ``a``'s mean line weights minus group ``b``'s, per connection."""
    mask_a, mask_b = two_groups(model, by, a, b, op)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    difference = weights[mask_a].mean(axis=0) - weights[mask_b].mean(axis=0)
    return pd.Series(difference, index=model.line_weights.columns, name="difference")


def top_differences(model, by: Hashable, a: Any, b: Any, k: int = 3) -> pd.Series:
    """The connections whose mean line weights differ most between two groups.

    Parameters
    ----------
    model : Model
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The two groups, as in :func:`compare`.
    k : int, default 3
        How many connections to return.

    Returns
    -------
    pandas.Series
        Connection label -> group ``a``'s mean line weight minus group ``b``'s,
        the ``k`` largest differences in size, largest first (a positive value:
        more in group ``a``).

    Raises
    ------
    ValueError
        As :func:`compare`, or ``k`` is not a positive int.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> top = zu_tav.top_differences(zu_tav.fit(acc), "condition", "treatment", "control", k=2)
    >>> len(top)
    2
    """
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)) or k < 1:
        raise ValueError(f"top_differences: k must be a positive int, got {k!r}")
    difference = mean_difference(model, by, a, b, "top_differences")
    order = np.argsort(-np.abs(difference.to_numpy()), kind="stable")[: int(k)]
    return difference.iloc[order]
