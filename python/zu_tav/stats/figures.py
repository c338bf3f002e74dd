"""The numbers the pictures draw: mean networks, two groups' means and their difference, and
the group means of points with their t intervals.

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
           "group_means", "point_means"]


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
