"""Pictures of a fitted model: networks, group differences, points, the window curve.

Every function draws into the Axes it is given (``ax``) and returns it; with
``ax=None`` it makes a new figure with :func:`matplotlib.pyplot.subplots`.
Nothing is shown or saved: that is the caller's choice (``plt.show()``,
``fig.savefig(...)``). Undirected edges are one
:class:`~matplotlib.collections.LineCollection` (gid ``"edges"``, one segment per
connection that joins two different codes, in the model's connection order);
ordered edges are :class:`~matplotlib.patches.FancyArrowPatch` arrows, each with
the connection label as its gid, pointing from the ground code to the response
code; a code's connection to itself is a loop at its node, sized and coloured by the
same rules as the other connections. Line widths are proportional to the values drawn.

Names taken from the data (codes, groups, metadata columns, axes) are drawn as plain
text, so a ``$`` is a dollar sign and never the start of a formula, and each is cut
to ``MAX_LABEL_LENGTH`` characters with an ellipsis (tables keep names whole).
"""

from __future__ import annotations

from typing import Any, Hashable, Optional, Sequence, Tuple

import numpy as np
import pandas as pd
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch
from matplotlib.path import Path
from matplotlib.ticker import MaxNLocator
from scipy import stats as _scipy_stats

from ._labels import MAX_LABEL_LENGTH, plain, shorten
from ._selection import unit_mask, values_of
from .stats import mean_difference

__all__ = ["plot_network", "plot_difference", "plot_points", "plot_window"]

#: The width, in points, of the edge with the largest value.
MAX_EDGE_WIDTH = 8.0


def _new_axes(ax):
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, ax = plt.subplots()
    return ax


def axis_label(model, position: int) -> str:
    """An axis label with its share of the variance, e.g. ``"MR1 (37.2%)"``."""
    share = float(model.variance.iloc[position])
    if not np.isfinite(share):
        return shorten(model.axes[position])
    suffix = f" ({100 * share:.1f}%)"
    return shorten(model.axes[position], MAX_LABEL_LENGTH - len(suffix)) + suffix


def group_name(value: Any) -> str:
    """A group (one value or several) as drawn: its values joined, shortened."""
    return shorten(", ".join(shorten(v) for v in values_of(value)))


def _set_title(ax, title: Optional[str]) -> None:
    if title is not None:
        plain(ax.set_title(title))


def _plain_legend(legend):
    plain(legend.get_title())
    for text in legend.get_texts():
        plain(text)
    return legend


def _plane(model, axes) -> Tuple[int, int]:
    if len(axes) != 2:
        raise ValueError(f"plot: axes must name two axes, got {axes!r}")
    return tuple(model._axis_position(a) for a in axes)


def _node_xy(model, axes, display: bool) -> np.ndarray:
    dx, dy = _plane(model, axes)
    nodes = model.display_nodes(axes=(dx, dy)) if display else model.nodes
    return nodes.to_numpy(dtype=np.float64)[:, [dx, dy]]


def _draw_nodes(ax, model, xy: np.ndarray, node_color, node_size: float) -> None:
    ax.scatter(xy[:, 0], xy[:, 1], s=node_size, color=node_color, zorder=3, edgecolors="white",
               linewidths=0.8)
    for (x, y), code, lift in zip(xy, model.codes, _label_lifts(xy)):
        ax.annotate(shorten(code), (x, y), annotation_clip=False, parse_math=False, xytext=(4, lift), textcoords="offset points", fontsize=9,
                    zorder=4)


def _label_lifts(xy: np.ndarray) -> list:
    """Vertical label offsets in points: a label whose node sits close below another's is
    moved down, one line per such neighbour, so that close nodes keep readable labels."""
    span = float(np.ptp(xy, axis=0).max()) if len(xy) > 1 else 0.0
    lifts = [4.0] * len(xy)
    if span == 0.0 or not np.isfinite(span):
        return lifts
    placed: list = []
    for i in np.argsort(-xy[:, 1], kind="stable"):
        near = sum(1 for j in placed if abs(xy[i, 0] - xy[j, 0]) < 0.15 * span
                   and abs(xy[i, 1] - xy[j, 1]) < 0.05 * span)
        lifts[i] = 4.0 - 13.0 * near
        placed.append(i)
    return lifts


def _draw_edges(ax, model, xy: np.ndarray, sizes: np.ndarray, colors: Sequence, max_width: float):
    """Edges with widths and opacities proportional to ``sizes`` (>= 0), one colour per edge."""
    labels = [str(c) for c in model.line_weights.columns]
    from_, to = (np.asarray(k, dtype=np.int64) for k in model.accumulation.key)
    largest = float(np.max(sizes)) if sizes.size else 0.0
    scale = max_width / largest if largest > 0 else 0.0
    widths = sizes * scale
    alphas = np.where(sizes > 0, 0.25 + 0.75 * (sizes / largest if largest > 0 else 0.0), 0.0)
    rgba = np.array([to_rgba(c, alpha=float(al)) for c, al in zip(colors, alphas)]).reshape(-1, 4)
    if not model.ordered:
        segments = np.stack([xy[from_], xy[to]], axis=1)
        collection = LineCollection(segments, linewidths=widths, colors=rgba, capstyle="round",
                                    zorder=1, gid="edges")
        ax.add_collection(collection)
        return collection
    arrows = []
    span = float(np.ptp(xy, axis=0).max()) if len(xy) > 1 else 1.0
    centre = xy.mean(axis=0)
    for k in np.flatnonzero(widths > 0):
        style = dict(arrowstyle="-|>", mutation_scale=8 + 2.5 * widths[k], linewidth=widths[k],
                     color=rgba[k], zorder=2, gid=labels[k])
        if from_[k] == to[k]:
            arrow = FancyArrowPatch(path=_loop_path(xy[from_[k]], centre, span or 1.0), **style)
        else:
            # Both directions between two codes are drawn, bowed apart so neither hides the other.
            arrow = FancyArrowPatch(posA=tuple(xy[from_[k]]), posB=tuple(xy[to[k]]),
                                    connectionstyle="arc3,rad=0.15", shrinkA=6, shrinkB=8, **style)
        ax.add_patch(arrow)
        arrows.append(arrow)
    return arrows


def _loop_path(node: np.ndarray, centre: np.ndarray, span: float) -> Path:
    """A code's connection to itself: a loop that leaves the node and returns to it, on the
    side away from the middle of the layout, about a tenth of the layout's span long."""
    out = node - centre
    length = float(np.hypot(*out))
    u = out / length if length > 1e-12 * span else np.array([0.0, 1.0])
    v = np.array([-u[1], u[0]])
    gap, size = 0.025 * span, 0.085 * span
    vertices = [node + gap * (u + v), node + size * (1.6 * u + 1.1 * v),
                node + size * (1.6 * u - 1.1 * v), node + gap * (u - v)]
    return Path(vertices, [Path.MOVETO, Path.CURVE4, Path.CURVE4, Path.CURVE4])


def _finish_plane(ax, model, axes, xy: np.ndarray) -> None:
    dx, dy = _plane(model, axes)
    plain(ax.set_xlabel(axis_label(model, dx)))
    plain(ax.set_ylabel(axis_label(model, dy)))
    # Edges and arrows do not widen the data limits themselves; the nodes do, with room for labels.
    ax.update_datalim(xy)
    ax.margins(0.12)
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")


def plot_network(model, units: Any = None, axes: Sequence = (0, 1), ax=None, display: bool = False,
                 color: Any = "C0", node_color: Any = "0.2", node_size: float = 60.0,
                 max_width: float = MAX_EDGE_WIDTH, title: Optional[str] = None):
    """Draw the mean network of a set of units over the model's nodes.

    Parameters
    ----------
    model : Model
    units : None, boolean mask, list of unit labels or dict, optional
        The units whose mean line weights are drawn: all (None), a mask over the
        units, their labels, or metadata values such as ``{"condition": "treatment"}``.
    axes : pair of int or str, default (0, 1)
        The plane's two axes, by position or label.
    ax : matplotlib Axes, optional
        Where to draw; a new figure when None.
    display : bool, default False
        Place the nodes on the unit circle (:meth:`Model.display_nodes`) instead
        of their fitted positions.
    color, node_color, node_size, max_width, title
        The edges' colour, the nodes' colour and size, the width of the strongest
        edge in points, and a title.

    Returns
    -------
    matplotlib.axes.Axes

    Notes
    -----
    Every connection between two different codes is an edge whose width
    (proportional) and opacity grow with the units' mean line weight. In an
    ordered network the arrow runs from the ground code to the response code
    (``"A > B"``: A -> B), and a code's connection to itself (``"A > A"``) is a
    loop at its node, its width and colour set by the same rules.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), "speaker", "conversation", CODES)
    >>> model = zu_tav.fit(acc, zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_network(model, units={"condition": "treatment"})
    >>> ax.get_xlabel()
    'MR1 (...%)'
    """
    ax = _new_axes(ax)
    mask = unit_mask(model, units, "plot_network")
    weights = model.line_weights.to_numpy(dtype=np.float64)[mask].mean(axis=0)
    xy = _node_xy(model, axes, display)
    _draw_edges(ax, model, xy, np.clip(weights, 0, None), [color] * len(weights), max_width)
    _draw_nodes(ax, model, xy, node_color, node_size)
    _finish_plane(ax, model, axes, xy)
    _set_title(ax, title)
    return ax


def plot_difference(model, by: Hashable, a: Any, b: Any, axes: Sequence = (0, 1), ax=None,
                    display: bool = False, colors: Tuple[Any, Any] = ("C0", "C3"),
                    node_color: Any = "0.2", node_size: float = 60.0,
                    max_width: float = MAX_EDGE_WIDTH, title: Optional[str] = None):
    """Draw the difference of two groups' mean networks.

    Each edge is group ``a``'s mean line weight minus group ``b``'s: coloured
    ``colors[0]`` where ``a`` has more of the connection and ``colors[1]`` where
    ``b`` has, its width proportional to the size of the difference.

    Parameters
    ----------
    model : Model
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The two groups.
    axes, ax, display, node_color, node_size, max_width, title
        As for :func:`plot_network`.
    colors : pair of colours
        For the connections stronger in ``a`` and in ``b``.

    Returns
    -------
    matplotlib.axes.Axes
        With a legend naming the two groups.

    Raises
    ------
    ValueError
        ``by`` is not a metadata column or a group does not occur.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), "speaker", "conversation", CODES)
    >>> model = zu_tav.fit(acc, zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_difference(model, "condition", "treatment", "control")
    >>> [text.get_text() for text in ax.get_legend().get_texts()]
    ['...treatment...', '...control...']
    """
    difference = mean_difference(model, by, a, b, "plot_difference").to_numpy()
    ax = _new_axes(ax)
    xy = _node_xy(model, axes, display)
    edge_colors = [colors[0] if d > 0 else colors[1] for d in difference]
    _draw_edges(ax, model, xy, np.abs(difference), edge_colors, max_width)
    _draw_nodes(ax, model, xy, node_color, node_size)
    _finish_plane(ax, model, axes, xy)
    handles = [Line2D([], [], color=colors[0], linewidth=3, label=shorten(f"more in {group_name(a)}")),
               Line2D([], [], color=colors[1], linewidth=3, label=shorten(f"more in {group_name(b)}"))]
    _plain_legend(ax.legend(handles=handles, title=shorten(by), loc="best", fontsize=8))
    _set_title(ax, title)
    return ax


def _t_half_width(values: np.ndarray, ci: float) -> float:
    n = len(values)
    if n < 2:
        return 0.0
    return float(_scipy_stats.t.ppf(0.5 + ci / 2, n - 1) * values.std(ddof=1) / np.sqrt(n))


#: A numeric colour column with more distinct values than this is shown on a colour scale.
MAX_GROUPS = 12


def plot_points(model, color_by: Optional[Hashable] = None, axes: Sequence = (0, 1),
                means: bool = True, ci: float = 0.95, ax=None, s: float = 18.0,
                alpha: float = 0.6, title: Optional[str] = None, *, label_units: Any = None):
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
        drawn as error bars.
    ci : float, default 0.95
        The intervals' confidence level, between 0 and 1.
    ax : matplotlib Axes, optional
    s, alpha, title
        Marker size and opacity of the points, and a title.
    label_units : None, boolean mask, list of unit labels or dict, optional
        Units to name beside their points (chosen as ``units=`` is in
        :func:`plot_network`). A unit of several columns is named by its values
        joined with ``" · "`` (:func:`zu_tav._labels.unit_label`).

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
    >>> acc = zu_tav.accumulate(synthetic_corpus(), "speaker", "conversation", CODES)
    >>> model = zu_tav.fit(acc, zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_points(model, color_by="condition")
    >>> ax.get_ylabel()
    'SVD2 (...%)'
    """
    if not 0 < ci < 1:
        raise ValueError(f"plot_points: ci must be between 0 and 1, got {ci!r}")
    dx, dy = _plane(model, axes)
    points = model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]
    ax = _new_axes(ax)
    if color_by is None:
        groups = [("all units", np.ones(len(points), dtype=bool))]
    else:
        if color_by not in model.metadata.columns:
            raise ValueError(
                f"plot_points: {color_by!r} is not a metadata column; the metadata has "
                + (", ".join(map(repr, model.metadata.columns)) or "no columns"))
        column = model.metadata[color_by]
        numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
        if numeric and column.nunique() > MAX_GROUPS:
            drawn = ax.scatter(points[:, 0], points[:, 1], c=column.to_numpy(dtype=np.float64),
                               s=s, alpha=alpha, cmap="viridis")
            colorbar = ax.figure.colorbar(drawn, ax=ax, label=shorten(color_by))
            plain(colorbar.ax.yaxis.label)
            groups = []
        else:
            groups = [(value, (column == value).to_numpy()) for value in pd.unique(column.dropna())]
            if column.isna().any():
                groups.append(("missing", column.isna().to_numpy()))
    for k, (label, mask) in enumerate(groups):
        colour = f"C{k % 10}"
        ax.scatter(points[mask, 0], points[mask, 1], s=s, alpha=alpha, color=colour, label=group_name(label),
                   linewidths=0)
        if means:
            chosen = points[mask]
            centre = chosen.mean(axis=0)
            ax.errorbar(centre[0], centre[1],
                        xerr=_t_half_width(chosen[:, 0], ci), yerr=_t_half_width(chosen[:, 1], ci),
                        fmt="s", color=colour, markersize=7, markeredgecolor="black", capsize=4,
                        elinewidth=1.6, zorder=3, gid=f"mean {label}")
    if groups and color_by is not None:
        _plain_legend(ax.legend(title=shorten(color_by), fontsize=8))
    if label_units is not None:
        _label_units(ax, model, unit_mask(model, label_units, "plot_points"), points)
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    plain(ax.set_xlabel(axis_label(model, dx)))
    plain(ax.set_ylabel(axis_label(model, dy)))
    _set_title(ax, title)
    return ax


def _label_units(ax, model, mask: np.ndarray, points: np.ndarray) -> list:
    texts = []
    for unit, (x, y) in zip(model.points.index[mask], points[mask]):
        texts.append(ax.annotate(shorten(unit), (x, y), xytext=(3, 3), textcoords="offset points",
                                 fontsize=7, parse_math=False, gid="unit label", zorder=4))
    return texts


def plot_window(result, ax=None, title: Optional[str] = None):
    """Draw the conversation-window curve with its peak and the suggested window.

    Parameters
    ----------
    result : WindowSuggestion
        From :func:`zu_tav.suggest_window`.
    ax : matplotlib Axes, optional
    title : str, optional

    Returns
    -------
    matplotlib.axes.Axes
        The corrected norm per lag from lag 1 (line and markers), the peak (a red marker), half
        the peak (dotted) and the suggested ``window_back`` (dashed vertical line).

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> suggestion = zu_tav.suggest_window(synthetic_corpus(), "conversation", CODES)
    >>> ax = zu_tav.plot_window(suggestion)
    >>> ax.get_xlabel()
    '...'
    """
    ax = _new_axes(ax)
    # Lag 0 pairs each line with itself: never a peak, and far above the rest, so it is left out.
    curve = result.curve["frob_unbiased_signed"].iloc[1:]
    lags = curve.index.to_numpy()
    ax.plot(lags, curve.to_numpy(), marker="o", markersize=3.5, color="C0", label="co-variation",
            gid="curve")
    ax.axhline(0, color="0.8", linewidth=0.8, zorder=0)
    if result.peak_lag > 0:
        peak = float(curve.loc[result.peak_lag])
        ax.plot([result.peak_lag], [peak], marker="o", markersize=9, color="C3", linestyle="none",
                label=f"peak (lag {result.peak_lag})", gid="peak")
        ax.axhline(peak / 2, color="C3", linestyle=":", linewidth=1, label="half the peak")
    ax.axvline(result.window_back, color="C2", linestyle="--", linewidth=1.5,
               label=f"suggested window_back = {result.window_back}", gid="window")
    ax.set_xlabel("lag (lines)")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))  # lags are whole lines
    ax.set_ylabel("corrected norm of lagged co-variation")
    ax.legend(fontsize=8)
    _set_title(ax, title)
    return ax
