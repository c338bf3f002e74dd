"""The picture of how the units move over the segments: each group's mean path with its
t intervals, the units' own paths, and the codes, in the space of the network.

The means, intervals and paths drawn come from :mod:`zu_tav.stats.trajectories`.
"""

from __future__ import annotations

from typing import Hashable, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav._validation import check_bool
from zu_tav.pictures.drawing import new_axes, plain_legend, plane, set_title, without_math
from zu_tav.pictures.labels import axis_label, group_name, shorten
from zu_tav.pictures.palette import GROUPS_FIRST
from zu_tav.pictures.points import point_scale

__all__ = ["plot_trajectories"]


def plot_trajectories(results, by: Optional[Hashable] = None, *, groups: Optional[Sequence] = None,
                      axes: Sequence = (0, 1), paths: bool = True, nodes: bool = True,
                      conf_level: float = 0.95, ax=None, title: Optional[str] = None):
    """Draw how the units move over the segments: each group's mean path, and the units' own.

    Each group's mean points (one per segment) are joined in the order of the
    segments with arrows and carry their t intervals on both axes; each unit's own
    path is drawn faintly behind them, and the codes (the nodes) are marked, so
    that the picture reads in the same space as the network. As in
    :func:`plot_space`, the points, paths and means are multiplied by one factor
    (:func:`point_scale`), given in the lower right corner.

    Parameters
    ----------
    results : Results or Model
        From :func:`zu_tav.analyze` with ``time=`` or ``time_bins=``, or a model
        fitted on an accumulation with segments. With results, ``by`` defaults to
        the compared column and ``groups`` to the compared groups.
    by : column name, optional
        A column that describes the units: one mean path per value.
    groups : list of values, optional
        The values of ``by`` to draw, in this order (colours as in the other
        pictures: blue, vermillion, then the rest of the palette).
    axes : pair of int or str, default (0, 1)
    paths : bool, default True
        Draw each unit's own path, faintly.
    nodes : bool, default True
        Mark the codes' positions.
    conf_level : float, default 0.95
        The level of the mean's intervals.
    ax : matplotlib Axes, optional
    title : str, optional

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ValueError
        The model has no segments, or ``by``/``groups`` name no units.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation",
    ...                         codes=CODES, time_bins=3)
    >>> ax = zu_tav.plot_trajectories(zu_tav.fit(acc), by="condition")
    >>> len(ax.get_legend().get_texts())
    2
    """
    from zu_tav.stats.trajectories import segment_means, unit_paths

    model = getattr(results, "model", results)
    compared = getattr(results, "groups", None)
    if by is None and compared is not None:
        by, groups = compared[0], list(compared[1:]) if groups is None else groups
    check_bool(paths, "paths", "plot_trajectories")
    check_bool(nodes, "nodes", "plot_trajectories")
    dx, dy = plane(model, axes)
    means = segment_means(model, by, groups, axes=[dx, dy], conf_level=conf_level)
    ax = new_axes(ax)
    x_label, y_label = model.axes[dx], model.axes[dy]
    node_xy = model.nodes.to_numpy(dtype=np.float64)[:, [dx, dy]]
    scale = point_scale(node_xy, model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]) \
        if nodes else 1.0
    if paths:
        _unit_paths(ax, unit_paths(model, axes=[dx, dy]), scale)
    if nodes:
        _codes(ax, model, node_xy)
    _group_paths(ax, means, x_label, y_label, scale)
    ax.set_xlabel(axis_label(model, dx))
    ax.set_ylabel(axis_label(model, dy))
    ax.axhline(0, color="0.85", linewidth=0.6, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.6, zorder=0)
    if by is not None:
        plain_legend(ax.legend(title=shorten(by), fontsize=8))
    if nodes:
        without_math(ax.text(0.99, 0.01, f"points, paths and means × {scale:.3g}",
                             transform=ax.transAxes, ha="right", va="bottom", fontsize=7,
                             color="0.35", gid="point scale"))
    set_title(ax, title)
    return ax


def _unit_paths(ax, path: pd.DataFrame, scale: float) -> None:
    """Each unit's own path over the segments, faint grey, behind everything else."""
    unit = pd.factorize(path.index.droplevel("segment"))[0]
    xy = path.to_numpy(dtype=np.float64) * scale
    for k in np.unique(unit):
        rows = xy[unit == k]
        ax.plot(rows[:, 0], rows[:, 1], color="0.6", alpha=0.25, linewidth=0.8, zorder=1)


def _codes(ax, model, node_xy: np.ndarray) -> None:
    """The codes' positions, each named beside it."""
    ax.scatter(node_xy[:, 0], node_xy[:, 1], marker="s", s=22, color="0.2", zorder=2)
    for (x, y), code in zip(node_xy, model.codes):
        without_math(ax.annotate(shorten(code), (x, y), xytext=(3, 3),
                                 textcoords="offset points", fontsize=7, color="0.2"))


def _group_paths(ax, means: pd.DataFrame, x_label, y_label, scale: float) -> None:
    """Each group's mean points with their intervals, joined by arrows in the segments' order;
    the first and the last segment named."""
    for k, (group, table) in enumerate(means.groupby(level="group", sort=False)):
        color = GROUPS_FIRST[k] if k < len(GROUPS_FIRST) else "0.5"
        x, y = table[x_label].to_numpy() * scale, table[y_label].to_numpy() * scale
        low_x, high_x = (table[f"{x_label}_low"] * scale, table[f"{x_label}_high"] * scale)
        low_y, high_y = (table[f"{y_label}_low"] * scale, table[f"{y_label}_high"] * scale)
        ax.errorbar(x, y, xerr=[x - low_x, high_x - x], yerr=[y - low_y, high_y - y],
                    fmt="o", color=color, markersize=6, capsize=2, zorder=4,
                    label=group_name(group))
        for j in range(len(x) - 1):
            ax.annotate("", (x[j + 1], y[j + 1]), (x[j], y[j]), zorder=3,
                        arrowprops=dict(arrowstyle="->", color=color, lw=1.6))
        segments = table.index.get_level_values("segment")
        without_math(ax.annotate(shorten(segments[0]), (x[0], y[0]), xytext=(-4, -10),
                                 textcoords="offset points", fontsize=7, color=color))
        without_math(ax.annotate(shorten(segments[-1]), (x[-1], y[-1]), xytext=(4, 4),
                                 textcoords="offset points", fontsize=7, color=color))
