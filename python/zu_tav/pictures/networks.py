"""Pictures of networks: a set of units' mean network, two groups' difference, and the two
groups beside their difference.

Undirected edges are one :class:`~matplotlib.collections.LineCollection` (gid ``"edges"``, one
segment per connection, in the model's connection order); ordered edges are
:class:`~matplotlib.patches.FancyArrowPatch` arrows, each with the connection label as its gid,
pointing from the ground code to the response code; a code's connection to itself is a loop at
its node, sized and coloured by the same rules as the other connections. The means and
differences drawn come from :mod:`zu_tav.stats.figures`.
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

from zu_tav._validation import check_probability
from zu_tav.method.selection import unit_mask
from zu_tav.pictures.drawing import (check_marks, new_axes, node_xy, plain_legend, plane,
                                     set_title, without_math)
from zu_tav.pictures.labels import axis_label, counted_units, group_name, shorten
from zu_tav.pictures.layout import add_labels
from zu_tav.pictures.palette import GROUP_COLORS
from zu_tav.stats.figures import GroupDifference, group_difference, mean_weights

__all__ = ["plot_network", "plot_difference", "plot_comparison", "draw_difference",
           "draw_comparison", "draw_comparison_panels", "edge_widths", "draw_edges"]

#: The width, in points, of the edge with the largest value.
MAX_EDGE_WIDTH = 8.0

#: The narrowest width, in points, of an edge that is drawn.
MIN_EDGE_WIDTH = 1.0

#: Opacity of a connection whose difference is not significant (``tests=`` in the pictures).
FADED_ALPHA = 0.2


def _draw_nodes(ax, model, xy: np.ndarray, node_color, node_size: float) -> None:
    """The nodes, each named beside it."""
    ax.scatter(xy[:, 0], xy[:, 1], s=node_size, color=node_color, zorder=3, edgecolors="white",
               linewidths=0.8, gid="nodes")
    add_labels(ax, model.codes, xy, np.sqrt(node_size) / 2 + 0.8, "node label", 9)


def edge_widths(sizes: np.ndarray, largest: float, max_width: float = MAX_EDGE_WIDTH,
                min_width: float = MIN_EDGE_WIDTH) -> np.ndarray:
    """Widths in points: proportional to ``sizes`` (``largest`` is ``max_width`` wide), at
    least ``min_width`` for every size above zero, zero for zero."""
    sizes = np.asarray(sizes, dtype=np.float64)
    if not largest > 0:
        return np.zeros_like(sizes)
    return np.where(sizes > 0, np.maximum(sizes / largest * max_width, min_width), 0.0)


def draw_edges(ax, model, xy: np.ndarray, sizes: np.ndarray, colors: Sequence, max_width: float,
                largest: Optional[float] = None, significant: Optional[np.ndarray] = None):
    """Edges with widths and opacities growing with ``sizes`` (>= 0), one colour per edge.

    With ``significant`` (a mask over the connections) the significant edges are opaque and
    the others faded, whatever their size.
    """
    labels = [str(c) for c in model.line_weights.columns]
    from_, to = (np.asarray(k, dtype=np.int64) for k in model.accumulation.key)
    if largest is None:
        largest = float(np.max(sizes)) if sizes.size else 0.0
    widths = edge_widths(sizes, largest, max_width)
    relative = sizes / largest if largest > 0 else np.zeros_like(sizes)
    if significant is None:
        alphas = np.where(sizes > 0, 0.25 + 0.75 * np.clip(relative, 0, 1), 0.0)
    else:
        alphas = np.where(sizes > 0, np.where(significant, 1.0, FADED_ALPHA), 0.0)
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
    """Axis labels with their shares of the variance, and limits that hold every node."""
    dx, dy = plane(model, axes)
    without_math(ax.set_xlabel(axis_label(model, dx)))
    without_math(ax.set_ylabel(axis_label(model, dy)))
    # Edges and arrows do not widen the data limits themselves; the nodes do, with room for labels.
    ax.update_datalim(xy)
    ax.margins(0.12)
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")


def _network(ax, model, weights, xy, color, node_color, node_size, max_width, largest=None):
    """A mean network: edges for the mean line ``weights`` above zero, and the nodes."""
    draw_edges(ax, model, xy, np.clip(weights, 0, None), [color] * len(weights), max_width,
                largest=largest)
    _draw_nodes(ax, model, xy, node_color, node_size)
    return weights


def plot_network(model, units: Any = None, *, axes: Sequence = (0, 1), ax=None, display: bool = False,
                 color: Any = GROUP_COLORS[0], node_color: Any = "0.2", node_size: float = 60.0,
                 max_width: float = MAX_EDGE_WIDTH, title: Optional[str] = None,
                 largest: Optional[float] = None):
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
    largest : float, optional
        The mean weight drawn ``max_width`` wide (by default this network's
        strongest): give the strongest of several networks to draw them on one scale.

    Returns
    -------
    matplotlib.axes.Axes

    Notes
    -----
    Every connection is an edge whose width (proportional, at least
    ``MIN_EDGE_WIDTH`` points) and opacity grow with the units' mean line weight.
    In an ordered network the arrow runs from the ground code to the response code
    (``"A > B"``: A -> B), and a code's connection to itself (``"A > A"``) is a
    loop at its node, its width and colour set by the same rules.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_network(model, units={"condition": "treatment"})
    >>> ax.get_xlabel()
    'MR1 (...%)'
    """
    node_size, max_width = check_marks(display, node_size, max_width, "plot_network")
    ax = new_axes(ax)
    mask = unit_mask(model, units, "plot_network")
    xy = node_xy(model, axes, display)
    _network(ax, model, mean_weights(model, mask), xy, color, node_color, node_size, max_width,
             largest)
    _finish_plane(ax, model, axes, xy)
    set_title(ax, title)
    return ax


def _significant(model, tests, alpha, op: str) -> np.ndarray:
    """The connections whose q value in ``tests`` is below ``alpha`` (a missing q is not)."""
    tests = getattr(tests, "table", tests)  # a result of compare_connections, or its table
    if not isinstance(tests, pd.DataFrame):
        raise TypeError(f"{op}: tests must be a pandas DataFrame, not {type(tests).__name__}")
    if "q_value" not in tests.columns:
        raise ValueError(f"{op}: tests has no column 'q_value'; give the table of "
                         "zu_tav.compare_connections, indexed by connection label")
    labels = list(model.line_weights.columns)
    missing = [label for label in labels if label not in tests.index]
    if missing:
        raise ValueError(f"{op}: tests has no row for the connections "
                         + ", ".join(map(repr, missing[:5])) + (", ..." if len(missing) > 5 else "")
                         + "; give the table of the same model's connections")
    if not tests.index.is_unique:
        raise ValueError(f"{op}: tests has more than one row for a connection")
    q = pd.to_numeric(tests["q_value"].reindex(labels), errors="coerce").to_numpy(dtype=np.float64)
    return np.nan_to_num(q, nan=np.inf) < alpha


def _tested(model, tests, alpha, op: str):
    """``alpha`` checked and the mask of significant connections, or None without tests."""
    if tests is None:
        return alpha, None
    alpha = check_probability(alpha, "alpha", op)
    return alpha, _significant(model, tests, alpha, op)


def _difference(ax, model, difference, by, a, b, xy, colors, node_color, node_size, max_width,
                alpha, significant, largest=None):
    """The difference pane: each edge coloured by the group it is stronger in, as wide as the
    size of ``difference``; a legend names the groups (and the solid and faded edges)."""
    edge_colors = [colors[0] if d > 0 else colors[1] for d in difference]
    draw_edges(ax, model, xy, np.abs(difference), edge_colors, max_width, largest=largest,
                significant=significant)
    _draw_nodes(ax, model, xy, node_color, node_size)
    handles = [Line2D([], [], color=colors[0], linewidth=3, label=shorten(f"more in {group_name(a)}")),
               Line2D([], [], color=colors[1], linewidth=3, label=shorten(f"more in {group_name(b)}"))]
    if significant is not None:
        handles += [Line2D([], [], color="0.3", linewidth=3, label=f"q < {alpha:g}: solid"),
                    Line2D([], [], color="0.3", alpha=FADED_ALPHA, linewidth=3,
                           label=f"q ≥ {alpha:g}: faded")]
    plain_legend(ax.legend(handles=handles, title=shorten(by), loc="best", fontsize=8))
    return difference


def plot_difference(model, by: Hashable, a: Any, b: Any, *, axes: Sequence = (0, 1), ax=None,
                    display: bool = False, colors: Tuple[Any, Any] = GROUP_COLORS,
                    node_color: Any = "0.2", node_size: float = 60.0,
                    max_width: float = MAX_EDGE_WIDTH, title: Optional[str] = None,
                    tests: Optional[pd.DataFrame] = None, alpha: float = 0.05):
    """Draw the difference of two groups' mean networks.

    Each edge is group ``a``'s mean line weight minus group ``b``'s: coloured
    ``colors[0]`` where ``a`` has more of the connection and ``colors[1]`` where
    ``b`` has, its width proportional to the size of the difference (at least
    ``MIN_EDGE_WIDTH`` points for any difference above zero).

    Parameters
    ----------
    model : Model
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The two groups.
    axes, ax, display, node_color, node_size, max_width, title
        As for :func:`plot_network`.
    colors : pair of colours, default blue and vermillion
        For the connections stronger in ``a`` and in ``b``.
    tests : pandas.DataFrame, optional
        Tests of the connections, indexed by connection label (the labels of
        ``model.line_weights.columns``) with a column ``q_value`` (the
        Benjamini-Hochberg q value), such as :func:`zu_tav.compare_connections`
        returns. The connections with ``q_value < alpha`` are drawn solid, the
        others (and those without a q value) faded; the legend says which is which.
    alpha : float, default 0.05
        The level below which a q value counts, between 0 and 1.

    Returns
    -------
    matplotlib.axes.Axes
        With a legend naming the two groups.

    Raises
    ------
    ValueError
        ``by`` is not a metadata column or a group does not occur; ``tests`` has
        no ``q_value`` column or misses a connection; ``alpha`` is not between 0 and 1.
    TypeError
        ``tests`` is not a DataFrame or ``alpha`` not a number.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import pandas as pd
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> ax = zu_tav.plot_difference(model, "condition", "treatment", "control")
    >>> [text.get_text() for text in ax.get_legend().get_texts()]
    ['...treatment...', '...control...']
    >>> tests = pd.DataFrame({"q_value": 0.5}, index=model.line_weights.columns)
    >>> tests.loc["Claim & Evidence", "q_value"] = 0.001
    >>> ax = zu_tav.plot_difference(model, "condition", "treatment", "control", tests=tests)
    >>> [text.get_text() for text in ax.get_legend().get_texts()][2:]
    ['q < 0.05: solid', 'q ≥ 0.05: faded']
    """
    op = "plot_difference"
    check_marks(display, node_size, max_width, op)
    numbers = group_difference(model, by, a, b, op)
    return draw_difference(model, numbers, by, a, b, axes=axes, ax=ax, display=display,
                           colors=colors, node_color=node_color, node_size=node_size,
                           max_width=max_width, title=title, tests=tests, alpha=alpha, op=op)


def draw_difference(model, numbers: GroupDifference, by: Hashable, a: Any, b: Any, *,
                    axes: Sequence = (0, 1), ax=None, display: bool = False,
                    colors: Tuple[Any, Any] = GROUP_COLORS, node_color: Any = "0.2",
                    node_size: float = 60.0, max_width: float = MAX_EDGE_WIDTH,
                    title: Optional[str] = None, tests: Optional[pd.DataFrame] = None,
                    alpha: float = 0.05, op: str = "draw_difference"):
    """Draw a difference of two groups' mean networks already worked out.

    :func:`plot_difference` without the statistics: ``numbers`` (from
    :func:`zu_tav.stats.figures.group_difference` for the same model, ``by``, ``a`` and ``b``)
    gives the differences drawn; ``by``, ``a`` and ``b`` name them in the legend. The other
    parameters are those of :func:`plot_difference`; ``op`` names the caller in errors.
    """
    node_size, max_width = check_marks(display, node_size, max_width, op)
    alpha, significant = _tested(model, tests, alpha, op)
    xy = node_xy(model, axes, display)
    ax = new_axes(ax)
    _difference(ax, model, numbers.difference, by, a, b, xy, colors, node_color, node_size,
                max_width, alpha, significant)
    _finish_plane(ax, model, axes, xy)
    set_title(ax, title)
    return ax


def plot_comparison(model, by: Hashable, a: Any, b: Any, *, tests: Optional[pd.DataFrame] = None,
                    alpha: float = 0.05, axes: Sequence = (0, 1), display: bool = False,
                    axs: Optional[Sequence] = None, colors: Tuple[Any, Any] = GROUP_COLORS,
                    node_color: Any = "0.2", node_size: float = 60.0,
                    max_width: float = MAX_EDGE_WIDTH):
    """Draw two groups' mean networks side by side with their difference.

    The three panes share their axes limits and one width scale: the widest
    edge of all three is ``max_width`` points, so an edge of the same value is
    equally wide in every pane, and a difference can be read against the
    networks it comes from.

    Parameters
    ----------
    model : Model
    by : column name
        The metadata column that defines the groups.
    a, b : value or list of values
        The two groups.
    tests, alpha
        As for :func:`plot_difference` (the difference pane).
    axes, display, node_color, node_size, max_width
        As for :func:`plot_network`.
    axs : three matplotlib Axes, optional
        Where to draw group ``a``, group ``b`` and the difference; a new figure
        of three panes when None.
    colors : pair of colours, default blue and vermillion
        Group ``a``'s and group ``b``'s colours (networks and difference alike).

    Returns
    -------
    numpy.ndarray of three matplotlib Axes
        Titled with the groups (and their numbers of units) and ``"a − b"``.

    Raises
    ------
    ValueError
        As for :func:`plot_difference`; ``axs`` is not three Axes.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> panes = zu_tav.plot_comparison(model, "condition", "treatment", "control")
    >>> [pane.get_title() for pane in panes]
    ['treatment (24 units)', 'control (24 units)', 'treatment − control']
    """
    op = "plot_comparison"
    check_marks(display, node_size, max_width, op)
    numbers = group_difference(model, by, a, b, op)
    return draw_comparison(model, numbers, by, a, b, tests=tests, alpha=alpha, axes=axes,
                           display=display, axs=axs, colors=colors, node_color=node_color,
                           node_size=node_size, max_width=max_width, op=op)


def draw_comparison(model, numbers: GroupDifference, by: Hashable, a: Any, b: Any, *,
                    tests: Optional[pd.DataFrame] = None, alpha: float = 0.05,
                    axes: Sequence = (0, 1), display: bool = False,
                    axs: Optional[Sequence] = None, colors: Tuple[Any, Any] = GROUP_COLORS,
                    node_color: Any = "0.2", node_size: float = 60.0,
                    max_width: float = MAX_EDGE_WIDTH, op: str = "draw_comparison"):
    """Draw two groups' mean networks and their difference, already worked out.

    :func:`plot_comparison` without the statistics: ``numbers`` (from
    :func:`zu_tav.stats.figures.group_difference` for the same model, ``by``, ``a`` and ``b``)
    gives the means and differences drawn; ``by``, ``a`` and ``b`` name them in the titles and
    the legend. The other parameters are those of :func:`plot_comparison`; ``op`` names the
    caller in errors.
    """
    node_size, max_width = check_marks(display, node_size, max_width, op)
    alpha, significant = _tested(model, tests, alpha, op)
    xy = node_xy(model, axes, display)
    axs = _three_panes(axs, op)
    mean_a, mean_b = numbers.mean_a, numbers.mean_b
    largest = float(max(np.max(np.clip(mean_a, 0, None)), np.max(np.clip(mean_b, 0, None)),
                        np.max(np.abs(mean_a - mean_b))))
    _network(axs[0], model, mean_a, xy, colors[0], node_color, node_size, max_width, largest)
    _network(axs[1], model, mean_b, xy, colors[1], node_color, node_size, max_width, largest)
    _difference(axs[2], model, numbers.difference, by, a, b, xy, colors, node_color, node_size,
                max_width, alpha, significant, largest=largest)
    titles = [f"{group_name(a)} ({counted_units(model, numbers.n_a)})",
              f"{group_name(b)} ({counted_units(model, numbers.n_b)})",
              f"{group_name(a)} − {group_name(b)}"]
    for pane, title in zip(axs, titles):
        _finish_plane(pane, model, axes, xy)
        pane.set_aspect("equal", adjustable="box")
        without_math(pane.set_title(title))
    _share_limits(axs)
    return axs


def draw_comparison_panels(figures: Sequence, model, numbers: GroupDifference, by: Hashable,
                           a: Any, b: Any, **options) -> np.ndarray:
    """Draw :func:`draw_comparison` as three pictures: each pane alone in its figure.

    ``figures`` are three empty figures of one size with a constrained layout (group ``a``,
    group ``b``, the difference); ``options`` are those of :func:`draw_comparison` but
    ``axs``. The panes share their limits and width scale as in one figure, so that the
    pictures can be laid out side by side or one below the other, each large enough to
    read. The difference's legend goes below its pane, and its figure grows by the
    legend's height, so that all three panes are drawn the same size.

    Returns
    -------
    numpy.ndarray of three matplotlib Axes
    """
    figures = list(figures)
    if len(figures) != 3:
        raise ValueError(f"draw_comparison_panels: figures must be three figures (group a, "
                         f"group b, the difference), got {len(figures)}")
    axs = draw_comparison(model, numbers, by, a, b, axs=[f.add_subplot() for f in figures],
                          op="draw_comparison_panels", **options)
    # Every figure's layout is worked out here alike (the difference's several times), so that
    # the three are drawn by the same steps and their panes line up.
    reference = [_pane_height(pane) for pane in axs[:2]][0]
    _legend_below(axs[2], reference)
    return axs


def _legend_below(ax, reference: float) -> None:
    """Move ``ax``'s legend below it, out of the way of the nodes and their labels, in a
    band added to the bottom of its figure, so that ``ax`` stays ``reference`` inches high
    (the height of a pane of the same limits in a figure without a legend)."""
    inside = ax.get_legend()
    handles, texts = inside.legend_handles, [t.get_text() for t in inside.get_texts()]
    title = inside.get_title().get_text()
    inside.remove()
    figure = ax.figure
    # Two columns where the names are short enough for both to fit across the pane.
    columns = 2 if max(len(t) for t in texts) <= 24 else 1
    plain_legend(figure.legend(handles, texts, title=title, loc="outside lower center",
                               ncols=columns, fontsize=8, frameon=False))
    # The band is the pane's loss of height under the layout: measured, added, measured
    # again (the layout's padding makes the first guess a little short).
    for _ in range(3):
        short = reference - _pane_height(ax)
        if short < 0.005:
            break
        width, height = figure.get_size_inches()
        figure.set_size_inches(width, height + short)


def _pane_height(ax) -> float:
    """The height in inches of the pane ``ax`` as its figure's layout draws it."""
    figure = ax.figure
    engine = figure.get_layout_engine()
    if engine is not None:
        engine.execute(figure)
    ax.apply_aspect()
    return ax.get_position().height * figure.get_size_inches()[1]


def _three_panes(axs, op: str) -> np.ndarray:
    """The three Axes given, or those of a new figure of three panes."""
    if axs is None:
        import matplotlib.pyplot as plt

        _, axs = plt.subplots(1, 3, figsize=(15, 5.2), layout="constrained")
    axs = np.asarray(axs, dtype=object).ravel()
    if len(axs) != 3:
        raise ValueError(f"{op}: axs must be three Axes (group a, group b, the difference), "
                         f"got {len(axs)}")
    return axs


def _share_limits(axs) -> None:
    """The same limits for every pane: all their data, with a margin."""
    low = np.min([pane.dataLim.get_points()[0] for pane in axs], axis=0)
    high = np.max([pane.dataLim.get_points()[1] for pane in axs], axis=0)
    margin = 0.12 * (high - low)
    for pane in axs:
        pane.set_xlim(low[0] - margin[0], high[0] + margin[0])
        pane.set_ylim(low[1] - margin[1], high[1] + margin[1])
