"""Pictures of the units' points: coloured by a metadata column with each group's mean and its
t intervals, alone or in the same space as the nodes.

The means and intervals drawn come from :func:`zu_tav.stats.figures.point_means`. Units placed
into the space without taking part in its fit (``Model.projected``) are hollow markers. Above
:data:`~zu_tav.stats.figures.MAX_DRAWN_UNITS` units the points drawn are a seeded sample,
stratified by the groups drawn, and the picture says so; the means and intervals are over all.
"""

from __future__ import annotations

from typing import Any, Hashable, Optional, Sequence

import matplotlib
import numpy as np
import pandas as pd
from matplotlib.cm import ScalarMappable
from matplotlib.colors import Normalize
from matplotlib.lines import Line2D
from matplotlib.patheffects import withStroke

from zu_tav._validation import check_bool, check_int, check_probability
from zu_tav.method.selection import metadata_column, unit_mask, values_of
from zu_tav.pictures.drawing import (check_marks, check_points, new_axes, node_xy, plain_legend,
                                     plane, set_title, without_math)
from zu_tav.pictures.labels import axis_label, group_name, shorten
from zu_tav.pictures.layout import add_labels, layout_of
from zu_tav.pictures.networks import MAX_EDGE_WIDTH, draw_edges
from zu_tav.pictures.palette import GROUPS_FIRST, OKABE_ITO, group_color
from zu_tav.stats.figures import MAX_DRAWN_UNITS, point_means, sample_note, unit_sample

__all__ = ["plot_points", "plot_space", "point_scale"]

#: A numeric colour column with more distinct values than this is shown on a colour scale.
MAX_GROUPS = 12


def _projected_rows(model, n: int) -> np.ndarray:
    """Which points belong to units placed into the space without taking part in its fit."""
    projected = getattr(model, "projected", None)
    if projected is None or len(projected) != n:
        return np.zeros(n, dtype=bool)
    return np.asarray(projected, dtype=bool)


def _scatter_units(ax, points: np.ndarray, mask: np.ndarray, hollow: np.ndarray, colour,
                   label: str, s: float, alpha: float, zorder: float) -> None:
    """One group's points: the fitted units filled, the projected ones hollow, one legend entry."""
    fitted, projected = mask & ~hollow, mask & hollow
    parts = [(fitted, False)] if fitted.any() or not projected.any() else []
    if projected.any():
        parts.append((projected, True))
    for rows, open_marker in parts:
        marks = (dict(facecolors="none", edgecolors=colour, linewidths=1.0) if open_marker
                 else dict(color=colour, linewidths=0))
        ax.scatter(points[rows, 0], points[rows, 1], s=s, alpha=alpha, label=label,
                   zorder=zorder, gid="points", **marks)
        label = "_nolegend_"


def _check_sample(max_units, seed, op: str) -> tuple:
    return check_int(max_units, "max_units", op, low=1), check_int(seed, "seed", op, low=0)


def _drawn_units(n: int, groups, sample: tuple) -> np.ndarray:
    """Which of ``n`` units are drawn: all up to ``sample``'s most, else its seeded sample,
    stratified by ``groups`` (the units of none a stratum of their own), with its units to
    keep (those named beside their points) always among them."""
    max_units, seed, keep = sample
    strata = np.full(n, len(groups), dtype=np.int64)
    for k, (_, mask) in enumerate(groups):
        strata[mask] = k
    drawn = unit_sample(strata, max_units, seed)
    return drawn if keep is None else drawn | keep


def _note_sample(ax, drawn: np.ndarray, seed: int) -> None:
    """Say in the picture's lower left corner that the points are a sample, when they are."""
    if not drawn.all():
        without_math(ax.text(0.01, 0.01, sample_note(int(drawn.sum()), len(drawn), seed),
                             transform=ax.transAxes, ha="left", va="bottom", fontsize=7,
                             color="0.35", gid="unit sample"))


def _draw_points(ax, model, points: np.ndarray, color_by, means: bool, ci: float, s: float,
                 alpha: float, op: str, order: Optional[Sequence] = None,
                 sample: tuple = (MAX_DRAWN_UNITS, 0, None)) -> None:
    """The points coloured by ``color_by``, each group's mean with its t intervals above it.

    With ``order`` the groups of those values come first, in that order, coloured as the
    pictures colour two groups set against each other (blue, then vermillion); the units
    of every other value are drawn together in grey, without a mean. Units projected into
    the space (``Model.projected``) are drawn as hollow markers, in their group's colour;
    a group's mean is over all its units, as it is when ``sample`` (the most units drawn,
    the seed, the units always drawn) leaves some out.
    """
    palette, groups, others, legend, drawn = OKABE_ITO, [], None, False, None
    hollow = _projected_rows(model, len(points))
    if color_by is None:
        groups = [("all units", np.ones(len(points), dtype=bool))]
    else:
        column = metadata_column(model.metadata, color_by, op)
        numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
        if numeric and column.nunique() > MAX_GROUPS:
            drawn = _drawn_units(len(points), [], sample)
            legend = _colour_scale(ax, column, points, hollow, color_by, s, alpha, drawn)
        else:
            palette, groups, others = _groups_of(column, order)
            legend = bool(groups)
    if drawn is None:
        drawn = _drawn_units(len(points), groups, sample)
    for k, (label, mask) in enumerate(groups):
        _scatter_units(ax, points, mask & drawn, hollow, group_color(k, palette),
                       group_name(label), s, alpha, 2.2)
    if others is not None and others.any():
        _scatter_units(ax, points, others & drawn, hollow, "0.75", "other units", s, alpha, 2.1)
    _note_sample(ax, drawn, sample[1])
    if means:
        _draw_means(ax, points, groups, palette, ci)
    _points_legend(ax, color_by, hollow, legend)


def _colour_scale(ax, column: pd.Series, points: np.ndarray, hollow: np.ndarray, color_by,
                  s: float, alpha: float, drawn: np.ndarray) -> bool:
    """The ``drawn`` points coloured on a scale of ``column``'s values (over all units), with a
    colour bar; whether a legend is needed (for the units without a value, drawn in grey)."""
    values = column.to_numpy(dtype=np.float64)
    known = np.isfinite(values)
    scale = Normalize(float(values[known].min()), float(values[known].max()))
    cmap = matplotlib.colormaps["viridis"]
    for rows, open_marker in ((known & ~hollow & drawn, False), (known & hollow & drawn, True)):
        if not rows.any():
            continue
        colours = cmap(scale(values[rows]))
        marks = (dict(facecolors="none", edgecolors=colours, linewidths=1.0)
                 if open_marker else dict(c=colours, linewidths=0))
        ax.scatter(points[rows, 0], points[rows, 1], s=s, alpha=alpha, zorder=2.2,
                   gid="points", **marks)
    legend = False
    # A unit without a value is drawn in grey, never left out of the picture.
    if not known.all():
        _scatter_units(ax, points, ~known & drawn, hollow, "0.75", "missing", s, alpha, 2.1)
        legend = True
    colorbar = ax.figure.colorbar(ScalarMappable(norm=scale, cmap=cmap),
                                  ax=ax, label=shorten(color_by))
    without_math(colorbar.ax.yaxis.label)
    return legend


def _groups_of(column: pd.Series, order: Optional[Sequence]):
    """The palette, the groups (label, mask) of ``column``'s values, and the mask of the units
    of no group (None without ``order``)."""
    values = list(pd.unique(column.dropna()))
    palette, others = OKABE_ITO, None
    if order is not None:
        values = [v for v in values_of(order) if v in values]
        palette = GROUPS_FIRST
        others = ~column.isin(values).to_numpy()
    groups = [(value, (column == value).to_numpy()) for value in values]
    if order is None and column.isna().any():
        groups.append(("missing", column.isna().to_numpy()))
    return palette, groups, others


def _draw_means(ax, points: np.ndarray, groups, palette, ci: float) -> None:
    """Each group's mean with its t intervals on both axes.

    The means go on top of every group's points, and each interval on top of its mean's
    marker, with a white edge, so that a short interval is never hidden.
    """
    numbers = point_means(points, [mask for _, mask in groups], ci)
    for k, ((label, _), row) in enumerate(zip(groups, numbers.itertuples(index=False))):
        colour = group_color(k, palette)
        marker, caps, bars = ax.errorbar(
            row.x, row.y, xerr=row.x_half_width, yerr=row.y_half_width, fmt="s", color=colour,
            markersize=9, markeredgecolor="black", markeredgewidth=0.8, capsize=4,
            elinewidth=1.6, gid=f"mean {label}")
        marker.set_zorder(5)
        layout_of(ax).avoid(np.array([row.x, row.y]), 6.5)
        # a thin white edge: the interval stands out from the marker, which shows around it
        halo = [withStroke(linewidth=2.4, foreground="white")]
        for artist in (*caps, *bars):
            artist.set_zorder(5.5)
            artist.set_path_effects(halo)


def _points_legend(ax, color_by, hollow: np.ndarray, legend: bool) -> None:
    """The legend of the groups' colours, and of the hollow marker where units are projected."""
    if hollow.any():
        # The hollow marker explained once, whatever the colours say.
        handles, labels = ax.get_legend_handles_labels()
        handles.append(Line2D([], [], marker="o", linestyle="none", markerfacecolor="none",
                              markeredgecolor="0.35", label="projected units"))
        plain_legend(ax.legend(handles=handles, title=shorten(color_by) if color_by is not None
                               else None, fontsize=8))
    elif legend and color_by is not None:
        plain_legend(ax.legend(title=shorten(color_by), fontsize=8))


def _finish_points(ax, model, dx: int, dy: int) -> None:
    """The lines through zero and the axis labels with their shares of the variance."""
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    without_math(ax.set_xlabel(axis_label(model, dx)))
    without_math(ax.set_ylabel(axis_label(model, dy)))


def plot_points(model, color_by: Optional[Hashable] = None, *, axes: Sequence = (0, 1),
                means: bool = True, ci: float = 0.95, ax=None, s: float = 18.0,
                alpha: float = 0.6, title: Optional[str] = None, label_units: Any = None,
                order: Optional[Sequence] = None, max_units: int = MAX_DRAWN_UNITS,
                seed: int = 0):
    """Draw the units' points, coloured by a metadata column, with group means.

    Parameters
    ----------
    model : Model
    color_by : metadata column name, optional
        One colour per value (a legend names them). A numeric column with more
        than ``MAX_GROUPS`` distinct values is drawn on a colour scale instead,
        without group means.
    axes : pair of int or str, default (0, 1)
    means : bool, default True
        Mark each group's mean (all units' when ``color_by`` is None) with its
        confidence interval on both axes: the t interval of the mean per axis,
        drawn as error bars above the mean's marker.
    ci : float, default 0.95
        The intervals' confidence level, between 0 and 1.
    ax : matplotlib Axes, optional
    s, alpha, title
        Marker size and opacity of the points, and a title.
    label_units : None, boolean mask, list of unit labels or dict, optional
        Units to name beside their points (chosen as ``units=`` is in
        :func:`plot_network`). A unit of several columns is named by its values
        joined with ``" · "`` (:func:`zu_tav.pictures.labels.unit_label`).
    order : list of values, optional
        The values of ``color_by`` to draw as groups, in this order, in the colours
        the pictures give two groups set against each other (blue, then vermillion),
        so that this picture and :func:`plot_comparison` agree; the units of any
        other value are drawn in grey as "other units", without a mean.
    max_units : int, default :data:`~zu_tav.stats.figures.MAX_DRAWN_UNITS` (20,000)
        Above this many units the points drawn are a sample of this many, chosen with
        ``seed`` and stratified by the groups drawn (each group's share in proportion to
        its units, at least one each; the units named by ``label_units`` always drawn),
        and the picture's lower left corner says so (gid ``"unit sample"``): "N of M
        units drawn, a sample chosen with seed S". The means and intervals are still
        over all units.
    seed : int, default 0
        The seed of that sample: the same seed draws the same units.

    Returns
    -------
    matplotlib.axes.Axes
        Axis labels carry each axis's share of the variance, e.g. ``"MR1 (37.2%)"``.

    Raises
    ------
    ValueError
        ``color_by`` is not a metadata column, ``ci`` is not between 0 and 1.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_points(model, color_by="condition")
    >>> ax.get_ylabel()
    'SVD2 (...%)'
    """
    ci = check_probability(ci, "ci", "plot_points")
    means, s, alpha = check_points(means, s, alpha, "plot_points")
    max_units, seed = _check_sample(max_units, seed, "plot_points")
    dx, dy = plane(model, axes)
    points = model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]
    named = None if label_units is None else unit_mask(model, label_units, "plot_points")
    ax = new_axes(ax)
    _draw_points(ax, model, points, color_by, means, ci, s, alpha, "plot_points", order,
                 (max_units, seed, named))
    if named is not None:
        _label_units(ax, model, named, points, s)
    _finish_points(ax, model, dx, dy)
    set_title(ax, title)
    return ax


def point_scale(nodes: np.ndarray, points: np.ndarray) -> float:
    """The factor that sets the units' points inside the nodes' layout.

    For each axis and each side of zero on which there are points, the nodes' furthest
    reach on that side over the points' furthest reach; the factor is 0.9 times the
    smallest of these, so every scaled point lies inside the nodes' bounding box. Where the
    nodes do not reach a side the points reach, the nodes' and points' largest absolute
    coordinates stand in. 1 when every point is at the origin.
    """
    ratios = []
    for j in range(2):
        for side in (1.0, -1.0):
            reach_points = float(np.max(side * points[:, j], initial=0.0))
            reach_nodes = float(np.max(side * nodes[:, j], initial=0.0))
            if reach_points > 0:
                ratios.append(reach_nodes / reach_points)
    scale = 0.9 * min(ratios) if ratios else 1.0
    if not (np.isfinite(scale) and scale > 0):
        largest_points = float(np.max(np.abs(points), initial=0.0))
        largest_nodes = float(np.max(np.abs(nodes), initial=0.0))
        scale = 0.9 * largest_nodes / largest_points if largest_points > 0 < largest_nodes else 1.0
    return scale


def plot_space(model, color_by: Optional[Hashable] = None, *, axes: Sequence = (0, 1),
               means: bool = True, ci: float = 0.95, network: bool = True,
               label_units: Any = None, ax=None, s: float = 18.0, alpha: float = 0.6,
               node_color: Any = "0.2", node_size: float = 60.0,
               max_width: float = MAX_EDGE_WIDTH / 2, title: Optional[str] = None,
               order: Optional[Sequence] = None, max_units: int = MAX_DRAWN_UNITS,
               seed: int = 0):
    """Draw the units' points and group means in the same space as the nodes.

    The nodes (with all units' mean network in grey, faint) and the points share one
    pair of axes, so that a group's position can be read against the codes it lies
    towards. The points and means, which the model places on a smaller scale than the
    nodes, are multiplied by one factor (:func:`point_scale`): 0.9 times the smallest
    ratio, over both axes and both sides of zero, of the nodes' reach to the points'
    reach, so that the point cloud sits inside the node layout. A note in the lower
    right corner (gid ``"point scale"``) gives the factor.

    Parameters
    ----------
    model : Model
    color_by, means, ci, s, alpha, label_units, order, max_units, seed
        As for :func:`plot_points`.
    axes : pair of int or str, default (0, 1)
    network : bool, default True
        Draw all units' mean network under the points, in light grey.
    ax : matplotlib Axes, optional
    node_color, node_size, max_width, title
        As for :func:`plot_network`.

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ValueError
        ``color_by`` is not a metadata column, ``ci`` is not between 0 and 1.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_space(model, color_by="condition")
    >>> [t.get_text() for t in ax.texts if t.get_gid() == "point scale"]
    ['points and means × ...']
    """
    op = "plot_space"
    ci = check_probability(ci, "ci", op)
    means, s, alpha = check_points(means, s, alpha, op)
    network = check_bool(network, "network", op)
    node_size, max_width = check_marks(False, node_size, max_width, op)
    max_units, seed = _check_sample(max_units, seed, op)
    named = None if label_units is None else unit_mask(model, label_units, op)
    dx, dy = plane(model, axes)
    ax = new_axes(ax)
    xy = node_xy(model, axes, False)
    points = model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]
    scale = point_scale(xy, points)
    scaled = points * scale
    if network:
        weights = model.line_weights.to_numpy(dtype=np.float64).mean(axis=0)
        draw_edges(ax, model, xy, np.clip(weights, 0, None), ["0.7"] * len(weights), max_width)
    _draw_points(ax, model, scaled, color_by, means, ci, s, alpha, op, order,
                 (max_units, seed, named))
    ax.scatter(xy[:, 0], xy[:, 1], s=node_size, color=node_color, zorder=3, edgecolors="white",
               linewidths=0.8, gid="nodes", marker="D")
    add_labels(ax, model.codes, xy, np.sqrt(node_size) / 2 + 0.8, "node label", 9)
    if named is not None:
        _label_units(ax, model, named, scaled, s)
    without_math(ax.text(0.99, 0.01, f"points and means × {scale:.3g}", transform=ax.transAxes,
                         ha="right", va="bottom", fontsize=7, color="0.35", gid="point scale"))
    _finish_points(ax, model, dx, dy)
    ax.update_datalim(np.vstack([xy, scaled]))
    ax.margins(0.12)
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")
    set_title(ax, title)
    return ax


def _label_units(ax, model, mask: np.ndarray, points: np.ndarray, s: float) -> list:
    """Name the chosen units beside their points."""
    return add_labels(ax, model.points.index[mask], points[mask], np.sqrt(s) / 2, "unit label", 7)
