"""The numbers the pictures draw: mean networks, two groups' means and their difference, the
group means of points with their t intervals, which units a picture of many units draws, and
the window's sensitivity.

The pictures take these and draw them; nothing here draws, and nothing here loads a drawing
library.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Hashable, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav.stats.design import two_groups
from zu_tav.stats.distributions import t_quantile

__all__ = ["GroupDifference", "GroupMeans", "mean_rows", "mean_weights", "group_difference",
           "group_means", "point_means", "MAX_DRAWN_UNITS", "unit_sample", "sample_note",
           "sensitivity_marks"]

#: Above this many units the pictures of points draw a seeded sample of this many; every
#: mean, interval and test is still computed on all units.
MAX_DRAWN_UNITS = 20_000


def mean_rows(values: np.ndarray, mask: Optional[np.ndarray] = None) -> np.ndarray:
    """The column means of the rows of ``values`` that the boolean ``mask`` selects (all rows
    without one): a set of units' mean network or mean point."""
    values = np.asarray(values, dtype=np.float64)
    return (values if mask is None else values[mask]).mean(axis=0)


def mean_weights(model, mask: np.ndarray) -> np.ndarray:
    """The mean line weights, per connection, of the units selected by the boolean ``mask``."""
    return mean_rows(model.line_weights.to_numpy(dtype=np.float64), mask)


@dataclass(frozen=True)
class GroupDifference:
    """Two groups' mean networks and their difference, per connection of the model.

    Attributes
    ----------
    connections : pandas.Index
        The connections' labels, in the model's order.
    mask_a, mask_b : numpy.ndarray of bool
        The units of each group.
    mean_a, mean_b : numpy.ndarray
        Each group's mean line weight per connection.
    difference : numpy.ndarray
        ``mean_a - mean_b``.
    """

    connections: pd.Index
    mask_a: np.ndarray
    mask_b: np.ndarray
    mean_a: np.ndarray
    mean_b: np.ndarray
    difference: np.ndarray

    @property
    def n_a(self) -> int:
        """The number of units in group ``a``."""
        return int(self.mask_a.sum())

    @property
    def n_b(self) -> int:
        """The number of units in group ``b``."""
        return int(self.mask_b.sum())


def group_difference(model, by: Hashable, a: Any, b: Any,
                     op: str = "group_difference") -> GroupDifference:
    """Groups ``a`` and ``b`` of ``by``: their mean line weights and ``a``'s minus ``b``'s.

    Parameters
    ----------
    model : Model
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The two groups: each must occur, and they must share no unit.
    op : str
        The name the errors are given under.

    Returns
    -------
    GroupDifference

    Raises
    ------
    ValueError
        ``by`` is not a metadata column, a group does not occur or the two share units.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> from zu_tav.stats.figures import group_difference
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> numbers = group_difference(zu_tav.fit(acc), "condition", "treatment", "control")
    >>> numbers.n_a, numbers.n_b
    (24, 24)
    >>> bool(abs(numbers.difference - (numbers.mean_a - numbers.mean_b)).max() == 0)
    True
    """
    mask_a, mask_b = two_groups(model, by, a, b, op)
    mean_a, mean_b = mean_weights(model, mask_a), mean_weights(model, mask_b)
    return GroupDifference(model.line_weights.columns, mask_a, mask_b, mean_a, mean_b,
                           mean_a - mean_b)


@dataclass(frozen=True)
class GroupMeans:
    """Several groups' mean networks: ``means`` (one row per group, one column per connection),
    ``sizes`` (the units of each group) and ``largest``, the strongest mean connection of any
    group (the common scale of their pictures)."""

    means: pd.DataFrame
    sizes: tuple

    @property
    def largest(self) -> float:
        return float(np.clip(self.means.to_numpy(), 0, None).max()) if self.means.size else 0.0


def group_means(model, by: Hashable, groups: Sequence, op: str = "group_means") -> GroupMeans:
    """Each group's mean line weights, per connection, in the order of ``groups``.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> from zu_tav.stats.figures import group_means
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation",
    ...                         codes=CODES)
    >>> numbers = group_means(zu_tav.fit(acc), "condition", ["control", "treatment"])
    >>> numbers.means.shape, numbers.sizes
    ((2, 15), (24, 24))
    """
    from zu_tav.method.selection import group_mask

    masks = [group_mask(model.metadata, by, g, op) for g in groups]
    means = pd.DataFrame([mean_weights(model, m) for m in masks], columns=model.line_weights.columns,
                         index=pd.Index(list(groups), name=by))
    return GroupMeans(means, tuple(int(m.sum()) for m in masks))


def _t_half_width(values: np.ndarray, ci: float) -> float:
    """Half the width of the t interval of the mean of ``values`` at level ``ci``; 0 for fewer
    than two values, which give no spread."""
    n = len(values)
    if n < 2:
        return 0.0
    return float(t_quantile(0.5 + ci / 2, n - 1) * values.std(ddof=1) / np.sqrt(n))


def point_means(points: np.ndarray, masks: Sequence[np.ndarray], ci: float) -> pd.DataFrame:
    """Each group's mean point in a plane and the half widths of its t intervals per axis.

    Parameters
    ----------
    points : numpy.ndarray of shape (n, 2)
        The units' coordinates on the plane's two axes.
    masks : sequence of boolean arrays
        Each group's units; every group has at least one.
    ci : float
        The intervals' confidence level, between 0 and 1.

    Returns
    -------
    pandas.DataFrame
        One row per group, in the order of ``masks``: ``x``, ``y`` (the mean) and
        ``x_half_width``, ``y_half_width`` (the t interval of the mean on each axis is the
        mean plus or minus these; 0 for a group of one unit), and ``n``.

    Examples
    --------
    >>> import numpy as np
    >>> from zu_tav.stats.figures import point_means
    >>> points = np.array([[0.0, 1.0], [2.0, 3.0], [5.0, 5.0]])
    >>> point_means(points, [np.array([True, True, False]), np.array([False, False, True])], 0.95)
         x    y  x_half_width  y_half_width  n
    0  1.0  2.0     12.706205     12.706205  2
    1  5.0  5.0      0.000000      0.000000  1
    """
    rows = []
    for mask in masks:
        chosen = points[mask]
        centre = chosen.mean(axis=0)
        rows.append((centre[0], centre[1], _t_half_width(chosen[:, 0], ci),
                     _t_half_width(chosen[:, 1], ci), len(chosen)))
    return pd.DataFrame(rows, columns=["x", "y", "x_half_width", "y_half_width", "n"])


def _allocation(sizes: np.ndarray, size: int) -> np.ndarray:
    """How many of ``size`` draws each stratum of ``sizes`` units gets: in proportion to its
    units (the remainders going to the largest fractions, the first stratum on a tie), then
    one for every stratum left with none, taken from the stratum with the most draws (with
    fewer draws than strata, one each for the largest strata)."""
    take = np.zeros(len(sizes), dtype=np.int64)
    if size < len(sizes):
        take[np.argsort(-sizes, kind="stable")[:size]] = 1
        return take
    share = size * sizes / sizes.sum()
    take = np.floor(share).astype(np.int64)
    rest = size - int(take.sum())
    take[np.argsort(-(share - take), kind="stable")[:rest]] += 1
    for stratum in np.flatnonzero(take == 0).tolist():
        take[int(np.argmax(take))] -= 1
        take[stratum] = 1
    return take


def unit_sample(strata: np.ndarray, size: int, seed: int) -> np.ndarray:
    """Which units a picture draws: all of them up to ``size``, else a seeded sample of
    ``size`` units, stratified.

    Each stratum (each distinct value of ``strata``: a group, the units of no group) gets a
    share of the sample in proportion to its units, and at least one unit, chosen without
    replacement; so every group compared is drawn.

    Parameters
    ----------
    strata : array of shape (n,)
        Each unit's stratum, any values that sort (e.g. group codes).
    size : int
        The most units drawn, at least 1.
    seed : int
        The seed of the sample: the same seed draws the same units.

    Returns
    -------
    numpy.ndarray of bool, shape (n,)
        True for the units drawn.

    Examples
    --------
    >>> import numpy as np
    >>> from zu_tav.stats.figures import unit_sample
    >>> groups = np.array([0] * 90 + [1] * 10)
    >>> drawn = unit_sample(groups, 20, seed=1)
    >>> int(drawn.sum()), int(drawn[groups == 1].sum())
    (20, 2)
    >>> bool((unit_sample(groups, 20, seed=1) == drawn).all())
    True
    """
    strata = np.asarray(strata)
    drawn = np.zeros(len(strata), dtype=bool)
    if len(strata) <= size:
        drawn[:] = True
        return drawn
    if strata.dtype.kind in "iu" and strata.min() >= 0:  # codes already: no sort of every unit
        which = strata
        sizes = np.bincount(which)
        present = np.flatnonzero(sizes)
        which = np.searchsorted(present, which) if len(present) < len(sizes) else which
        sizes = sizes[present]
    else:
        _, which = np.unique(strata, return_inverse=True)
        which = which.ravel()
        sizes = np.bincount(which)
    rng = np.random.default_rng(seed)
    for stratum, take in enumerate(_allocation(sizes, size).tolist()):
        if take:
            members = np.flatnonzero(which == stratum)
            drawn[rng.choice(members, size=take, replace=False)] = True
    return drawn


def sample_note(drawn: int, total: int, seed: int) -> str:
    """What a picture of a sample of units says of it, e.g. ``"20,000 of 50,000 units drawn,
    a sample chosen with seed 0"``."""
    return f"{drawn:,} of {total:,} units drawn, a sample chosen with seed {seed}"


#: The columns of :func:`sensitivity_marks`.
SENSITIVITY_MARKS = ("window", "main", "axis", "effect", "low", "high", "p_value",
                     "significant", "connections", "kept_of_main")


#: The columns of :func:`sensitivity_marks` for more than two groups.
SENSITIVITY_GROUPS_MARKS = ("window", "main", "statistic", "p_value", "significant", "pairs",
                            "kept_of_main")


def sensitivity_marks(table: pd.DataFrame, alpha: float) -> pd.DataFrame:
    """What the picture of the window's sensitivity draws, one row per window in order.

    A table of more than two groups (with ``significant_pairs``, ``statistic`` and
    ``p_value``) gives instead the columns :data:`SENSITIVITY_GROUPS_MARKS`: ``window``,
    ``main``, the omnibus test's ``statistic`` and ``p_value``, ``significant``
    (``p_value < alpha``; NaN p is not), ``pairs`` (the pair-and-axis tests called different
    after the correction) and ``kept_of_main`` (how many of those are the main window's).

    Parameters
    ----------
    table : pandas.DataFrame
        ``results.sensitivity`` (``sensitivity.csv``): indexed by the window, with ``main``,
        ``axis``, ``effect_size``, ``effect_low``, ``effect_high``, ``p_value``,
        ``significant_connections`` and ``kept_of_main``.
    alpha : float
        The level below which the headline's p counts as significant.

    Returns
    -------
    pandas.DataFrame
        ``window``, ``main`` (the window of the analysis), ``axis`` (the headline axis),
        ``effect`` with its interval ``low`` to ``high`` (in the main window's direction),
        ``p_value``, ``significant`` (``p_value < alpha``; NaN p is not), ``connections``
        (called different at that window) and ``kept_of_main`` (how many of those are the
        main window's), sorted by window.

    Raises
    ------
    ValueError
        ``table`` lacks one of those columns.

    Examples
    --------
    >>> import pandas as pd
    >>> from zu_tav.stats.figures import sensitivity_marks
    >>> table = pd.DataFrame({"main": [True, False], "axis": ["SVD1", "SVD1"],
    ...                       "effect_size": [1.2, 0.8], "effect_low": [0.6, 0.1],
    ...                       "effect_high": [1.8, 1.5], "p_value": [0.01, 0.08],
    ...                       "significant_connections": [4, 3], "kept_of_main": [4, 2]},
    ...                      index=pd.Index([4, 3], name="window"))
    >>> sensitivity_marks(table, 0.05)[["window", "effect", "significant", "kept_of_main"]]
       window  effect  significant  kept_of_main
    0       3     0.8        False             2
    1       4     1.2         True             4
    """
    if "significant_pairs" in table.columns:
        return _groups_marks(table, alpha)
    needed = ("main", "axis", "effect_size", "effect_low", "effect_high", "p_value",
              "significant_connections", "kept_of_main")
    missing = [name for name in needed if name not in table.columns]
    if missing:
        raise ValueError(f"sensitivity_marks: the table lacks {', '.join(missing)}; give "
                         "results.sensitivity (or sensitivity.csv read with index_col=0)")
    ordered = table.sort_index()
    p = ordered["p_value"].to_numpy(dtype=np.float64)
    with np.errstate(invalid="ignore"):
        significant = np.where(np.isnan(p), False, p < alpha)
    return pd.DataFrame({
        "window": ordered.index.to_numpy(),
        "main": ordered["main"].to_numpy(dtype=bool),
        "axis": ordered["axis"].astype(str).to_numpy(),
        "effect": ordered["effect_size"].to_numpy(dtype=np.float64),
        "low": ordered["effect_low"].to_numpy(dtype=np.float64),
        "high": ordered["effect_high"].to_numpy(dtype=np.float64),
        "p_value": p, "significant": significant.astype(bool),
        "connections": ordered["significant_connections"].to_numpy(dtype=np.int64),
        "kept_of_main": ordered["kept_of_main"].to_numpy(dtype=np.int64)},
        columns=list(SENSITIVITY_MARKS))


def _below(p: np.ndarray, alpha: float) -> np.ndarray:
    """``p < alpha``, a NaN p not."""
    with np.errstate(invalid="ignore"):
        return np.where(np.isnan(p), False, p < alpha).astype(bool)


def _groups_marks(table: pd.DataFrame, alpha: float) -> pd.DataFrame:
    """:func:`sensitivity_marks` of a table of more than two groups."""
    needed = ("main", "statistic", "p_value", "significant_pairs", "kept_of_main")
    missing = [name for name in needed if name not in table.columns]
    if missing:
        raise ValueError(f"sensitivity_marks: the table lacks {', '.join(missing)}; give "
                         "results.sensitivity (or sensitivity.csv read with index_col=0)")
    ordered = table.sort_index()
    p = ordered["p_value"].to_numpy(dtype=np.float64)
    return pd.DataFrame({
        "window": ordered.index.to_numpy(),
        "main": ordered["main"].to_numpy(dtype=bool),
        "statistic": ordered["statistic"].to_numpy(dtype=np.float64),
        "p_value": p, "significant": _below(p, alpha),
        "pairs": ordered["significant_pairs"].to_numpy(dtype=np.int64),
        "kept_of_main": ordered["kept_of_main"].to_numpy(dtype=np.int64)},
        columns=list(SENSITIVITY_GROUPS_MARKS))
