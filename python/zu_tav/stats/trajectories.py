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

from zu_tav.stats.distributions import t_quantile
from zu_tav._validation import check_probability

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
        from zu_tav.method.selection import metadata_column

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


def _holm(p: np.ndarray) -> np.ndarray:
    """Holm's step-down adjustment of a family of p values (NaN kept, not counted)."""
    p = np.asarray(p, dtype=np.float64)
    adjusted = np.full(p.shape, np.nan)
    finite = np.flatnonzero(np.isfinite(p))
    order = finite[np.argsort(p[finite], kind="stable")]
    m = len(order)
    running = 0.0
    for k, i in enumerate(order):
        running = max(running, min(1.0, (m - k) * p[i]))
        adjusted[i] = running
    return adjusted


def _cluster_means(values: pd.DataFrame, clusters: Optional[pd.Series]) -> pd.DataFrame:
    return values if clusters is None else values.groupby(clusters.to_numpy(), sort=False).mean()


def conversation_clusters(model) -> Optional[pd.Series]:
    """The units that share conversations, gathered: each unit's cluster, the units linked by
    speaking in the same conversation (directly or through others) in any segment.

    Units in one conversation share its windows, so their changes are not independent;
    these clusters are. None when the accumulation kept no lines (then the
    conversations a unit spoke in are not known).
    """
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components

    acc = model.accumulation
    if acc.lines is None:
        return None
    unit_of_row, units = pd.factorize(_unit_keys(model))
    unit = unit_of_row[acc.lines.unit]
    conversation = np.asarray(acc.lines.conversation)
    n_units, n_conversations = len(units), int(conversation.max()) + 1 if len(conversation) else 0
    # Units and conversations as the nodes of one graph, a line an edge between its two.
    graph = coo_matrix((np.ones(len(unit)), (unit, n_units + conversation)),
                       shape=(n_units + n_conversations,) * 2)
    _, component = connected_components(graph, directed=False)
    return pd.Series(component[:n_units], index=units, name="cluster")


def change(model, first: Any = None, last: Any = None, *, by: Optional[Hashable] = None,
           groups: Optional[Sequence] = None, cluster_by: Optional[Sequence] = None,
           axes: Optional[Sequence] = None, permutations: int = 10_000, seed: int = 0):
    """Test how the units move between two segments, and whether two groups move differently.

    Each unit's change is its point at ``last`` less its point at ``first`` (units
    absent from one of them are left out and counted). The change of all units:
    per axis the paired t of the changes, its p from flipping the sign of each
    unit's change at random (each unit's path kept whole). With ``by`` and two
    ``groups``: per axis Welch's t of the two groups' changes, its p from permuting
    the units' group labels. With ``cluster_by`` the changes are first averaged
    within each cluster, which then counts once and moves whole; without it the
    clusters are the units that share conversations (:func:`conversation_clusters`),
    since such units' changes are not independent (each unit is its own cluster
    when every unit speaks in conversations of its own). The p values of
    the axes tested are adjusted together by Holm's method. Every design with few
    distinct sign patterns or relabellings is enumerated exactly.

    Returns
    -------
    pandas.DataFrame
        One row per test and axis: ``test`` (``"change"`` or ``"group x time"``),
        ``axis``, ``n`` (units or clusters), ``estimate`` (the mean change, or the
        difference of the groups' mean changes, first group less second),
        ``statistic`` (t), ``p_value`` (permutation), ``p_holm`` (adjusted over the
        axes of the same test). ``attrs``-free: the units left out are in the
        column ``left_out``.
    """
    from zu_tav.stats.design import Design
    from zu_tav.stats.permutations import permutation_blocks, permutation_plan
    from zu_tav.method.selection import metadata_column

    segments = list(_segments(model, "change"))
    first = segments[0] if first is None else first
    last = segments[-1] if last is None else last
    positions = _axis_positions(model, axes)
    changes, left_out = unit_changes(model, first, last, axes=positions)
    labels = list(changes.columns)
    unit_meta = model.metadata.groupby(level=list(range(model.metadata.index.nlevels - 1)),
                                       sort=False).first()
    unit_meta = unit_meta.loc[changes.index]
    clusters = None
    if cluster_by is not None:
        names = list(cluster_by) if isinstance(cluster_by, (list, tuple)) else [cluster_by]
        clusters = pd.Series(list(zip(*[metadata_column(unit_meta, n, "change").to_numpy()
                                        for n in names])), index=changes.index)
    else:
        shared = conversation_clusters(model)
        if shared is not None and shared.nunique() < len(shared):
            clusters = shared.loc[changes.index]
    rows = []

    def test(values: np.ndarray, layout, kind: str, estimate: np.ndarray, statistic):
        plan = permutation_plan(layout, permutations, seed)
        p = (permutation_blocks([(values, "t")], layout, plan)[0] if plan is not None
             else np.full(values.shape[1], np.nan))
        for j, label in enumerate(labels):
            rows.append({"test": kind, "axis": label, "n": layout.n_test_rows,
                         "estimate": float(estimate[j]), "statistic": float(statistic[j]),
                         "p_value": float(p[j]), "left_out": left_out})
        held = [r for r in rows if r["test"] == kind]
        for r, adjusted in zip(held, _holm(np.array([r["p_value"] for r in held]))):
            r["p_holm"] = float(adjusted)

    values = _cluster_means(changes, clusters).to_numpy(dtype=np.float64)
    n = len(values)
    if n >= 2:
        layout = Design(np.arange(n), np.arange(n), n, n, paired_by="unit")
        with np.errstate(all="ignore"):
            t = values.mean(axis=0) / (values.std(axis=0, ddof=1) / np.sqrt(n))
        test(values, layout, "change", values.mean(axis=0), t)
    if by is not None:
        group = metadata_column(unit_meta, by, "change")
        order = list(groups) if groups is not None else sorted(pd.unique(group.dropna()), key=str)
        if len(order) != 2:
            raise ValueError(f"change: the group x time test compares two groups; {by!r} has "
                             f"{len(order)}")
        sides = []
        for g in order:
            mask = (group == g).to_numpy()
            sides.append(_cluster_means(changes[mask], None if clusters is None
                                        else clusters[mask]).to_numpy(dtype=np.float64))
        x, y = sides
        if len(x) >= 2 and len(y) >= 2:
            layout = Design(np.arange(len(x)), np.arange(len(x), len(x) + len(y)),
                            len(x), len(y))
            with np.errstate(all="ignore"):
                t = (x.mean(axis=0) - y.mean(axis=0)) / np.sqrt(
                    x.var(axis=0, ddof=1) / len(x) + y.var(axis=0, ddof=1) / len(y))
            test(np.concatenate([x, y]), layout, "group x time", x.mean(axis=0) - y.mean(axis=0),
                 t)
    return pd.DataFrame(rows, columns=["test", "axis", "n", "estimate", "statistic", "p_value",
                                       "p_holm", "left_out"])
