"""Change over time: the points of units by segment, their groups' paths, and tests of movement.

An accumulation with segments (``accumulate(..., time=...)`` or ``time_bins=``) has
one network per unit and segment, and a model fitted on it one point per
unit-segment, all in one space. :func:`segment_means` gives each segment's mean
point (per group) with its interval, :func:`unit_paths` each unit's points in
segment order, :func:`change` tests how far units move between two segments
(each unit's own difference; its sign flipped at random under the null) and, with
two groups, whether the groups move differently (Welch's t on the units' changes,
the units' group labels permuted with each unit's path kept whole).
"""

from __future__ import annotations

from typing import Any, Hashable, Optional, Sequence

import numpy as np
import pandas as pd

from ._distributions import t_quantile
from ._validation import check_probability

__all__ = ["change", "segment_means", "unit_paths"]

SEGMENT = "segment"


def _segments(model, op: str) -> pd.Index:
    segments = getattr(model.accumulation, "segments", None)
    if segments is None:
        raise ValueError(f"{op}: the model has no segments; accumulate with time= (a column of "
                         "segments) or time_bins= (parts of each conversation)")
    return segments


def _axis_positions(model, axes) -> list:
    if axes is None:
        return list(range(min(2, len(model.axes))))
    return [model.axis_position(a) for a in axes]


def _unit_keys(model) -> pd.Index:
    """Each point's unit, without its segment (one label per unit-segment)."""
    return model.points.index.droplevel(SEGMENT)


def unit_paths(model, *, axes: Optional[Sequence] = None) -> pd.DataFrame:
    """Each unit's points in the order of the segments.

    Returns
    -------
    pandas.DataFrame
        The points of the chosen axes (default the first two), rows ordered by unit
        (in order of first appearance) and, within a unit, by segment.
    """
    segments = _segments(model, "unit_paths")
    positions = _axis_positions(model, axes)
    points = model.points.iloc[:, positions]
    unit = pd.factorize(_unit_keys(model))[0]
    rank = segments.get_indexer(points.index.get_level_values(SEGMENT))
    order = np.lexsort((rank, unit))
    return points.iloc[order]


def segment_means(model, by: Optional[Hashable] = None, groups: Optional[Sequence] = None, *,
                  axes: Optional[Sequence] = None, conf_level: float = 0.95) -> pd.DataFrame:
    """Each segment's mean point, per group, with the t interval of the mean on each axis.

    Parameters
    ----------
    model : Model
        Fitted on an accumulation with segments.
    by : column name, optional
        A column that describes the units (constant within each unit): one path
        per value. By default one path of all units.
    groups : list of values, optional
        The values of ``by`` to give, in this order (default: every value, sorted).
    axes : list of int or str, optional
        The axes (default the first two).
    conf_level : float, default 0.95

    Returns
    -------
    pandas.DataFrame
        Indexed by (group, segment), segments in their order; per axis the columns
        ``AXIS`` (the mean), ``AXIS_low`` and ``AXIS_high`` (the interval; NaN for
        one unit), and ``n`` (the unit-segments averaged).
    """
    op = "segment_means"
    segments = _segments(model, op)
    conf_level = check_probability(conf_level, "conf_level", op)
    positions = _axis_positions(model, axes)
    labels = [model.axes[p] for p in positions]
    points = model.points.iloc[:, positions]
    segment = points.index.get_level_values(SEGMENT)
    if by is None:
        group = pd.Series("all units", index=points.index)
        order = ["all units"]
    else:
        from ._selection import metadata_column

        group = pd.Series(metadata_column(model.metadata, by, op).to_numpy(), index=points.index)
        present = list(pd.unique(group.dropna()))
        order = list(groups) if groups is not None else sorted(present, key=str)
        missing = [g for g in order if g not in present]
        if missing:
            raise ValueError(f"{op}: group {missing[0]!r} does not occur in {by!r}")
    rows = []
    for g in order:
        for s in segments:
            mask = ((group == g) & (segment == s)).to_numpy()
            n = int(mask.sum())
            if n == 0:
                continue
            values = points.to_numpy(dtype=np.float64)[mask]
            mean = values.mean(axis=0)
            if n > 1:
                half = t_quantile(0.5 + conf_level / 2, n - 1) * values.std(axis=0, ddof=1) \
                    / np.sqrt(n)
            else:
                half = np.full(len(labels), np.nan)
            row: dict = {"group": g, SEGMENT: s, "n": n}
            for j, label in enumerate(labels):
                row[label] = mean[j]
                row[f"{label}_low"] = mean[j] - half[j]
                row[f"{label}_high"] = mean[j] + half[j]
            rows.append(row)
    table = pd.DataFrame(rows).set_index(["group", SEGMENT])
    return table[[c for label in labels for c in (label, f"{label}_low", f"{label}_high")]
                 + ["n"]]


def unit_changes(model, first: Any, last: Any, *, axes: Optional[Sequence] = None):
    """Each unit's point at ``last`` less its point at ``first``, for the units at both.

    Returns ``(changes, left_out)``: a DataFrame indexed by unit, and the number of
    units that lack one of the two segments.
    """
    op = "change"
    segments = _segments(model, op)
    for s in (first, last):
        if s not in segments:
            shown = ", ".join(map(repr, list(segments)[:12]))
            raise ValueError(f"{op}: segment {s!r} does not occur; the segments are {shown}")
    if first == last:
        raise ValueError(f"{op}: the two segments are the same, {first!r}")
    positions = list(range(len(model.axes))) if axes is None else _axis_positions(model, axes)
    points = model.points.iloc[:, positions]
    segment = points.index.get_level_values(SEGMENT)
    units = _unit_keys(model)
    at_first = points[segment == first].set_axis(units[segment == first])
    at_last = points[segment == last].set_axis(units[segment == last])
    both = at_first.index.intersection(at_last.index, sort=False)
    everyone = units.unique()
    return at_last.loc[both] - at_first.loc[both], int(len(everyone) - len(both))
