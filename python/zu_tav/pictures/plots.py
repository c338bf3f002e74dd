"""Pictures of a fitted model: networks, group differences, points, the window curve.

Every function draws into the Axes it is given (``ax``) and returns it; with
``ax=None`` it makes a new figure with :func:`matplotlib.pyplot.subplots`.
Nothing is shown or saved: that is the caller's choice (``plt.show()``,
:func:`save_figure`). Undirected edges are one
:class:`~matplotlib.collections.LineCollection` (gid ``"edges"``, one segment per
connection, in the model's connection order); ordered edges are
:class:`~matplotlib.patches.FancyArrowPatch` arrows, each with the connection
label as its gid, pointing from the ground code to the response code; a code's
connection to itself is a loop at its node, sized and coloured by the same rules
as the other connections.

Line widths are proportional to the values drawn, the largest ``MAX_EDGE_WIDTH``
points wide, and no drawn connection is thinner than ``MIN_EDGE_WIDTH`` points, so
that small values stay visible; a value of zero is not drawn. Colours come from
the Okabe-Ito palette (``OKABE_ITO``), which readers with the common forms of
colour blindness tell apart; two groups are blue and vermillion (``GROUP_COLORS``).

Labels (codes, named units) are placed when the figure is drawn, where the final
axes limits and text sizes are known: each goes beside its node at the first free
place, tried in rings of growing distance around it, so that no two labels
overlap and no label covers a node; a label moved away from its node is joined to
it by a thin leader line (the collection with gid ``"leaders"``).

Names taken from the data (codes, groups, units, metadata columns, axes) are
drawn as plain text, so a ``$`` is a dollar sign and never the start of a
formula, and each is cut to ``MAX_LABEL_LENGTH`` characters with an ellipsis
(tables keep names whole).
"""

from __future__ import annotations

import io
import os
import threading
from pathlib import Path as _FilePath
from typing import Any, Hashable, List, Optional, Sequence, Tuple

import matplotlib
import numpy as np
import pandas as pd

from zu_tav._defaults import DPI_HIGH, DPI_LOW
from matplotlib.collections import LineCollection
from matplotlib.cm import ScalarMappable
from matplotlib.colors import Normalize, to_rgba
from matplotlib.lines import Line2D
from matplotlib.patches import FancyArrowPatch
from matplotlib.path import Path
from matplotlib.patheffects import withStroke
from matplotlib.ticker import MaxNLocator
from matplotlib.transforms import Affine2D, IdentityTransform

from zu_tav.stats.distributions import t_quantile
from zu_tav.io.files import replacing
from zu_tav.pictures.palette import GROUP_COLORS, OKABE_ITO
from zu_tav.pictures.labels import MAX_LABEL_LENGTH, plain, shorten
from zu_tav.method.selection import metadata_column, unit_mask, values_of
from zu_tav._validation import check_bool, check_int, check_probability, check_real
from zu_tav.stats.connections import mean_difference
from zu_tav.stats.design import two_groups
from zu_tav.method.window import WindowSuggestion

__all__ = ["plot_network", "plot_difference", "plot_comparison", "plot_points", "plot_space",
           "plot_trajectories", "plot_window", "save_figure"]

#: The width, in points, of the edge with the largest value.
MAX_EDGE_WIDTH = 8.0

#: The narrowest width, in points, of an edge that is drawn.
MIN_EDGE_WIDTH = 1.0

#: Opacity of a connection whose difference is not significant (``tests=`` in the pictures).
FADED_ALPHA = 0.2

#: A numeric colour column with more distinct values than this is shown on a colour scale.
MAX_GROUPS = 12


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


def _check_marks(display, node_size, max_width, op: str) -> Tuple[float, float]:
    """The options every network picture shares, checked; the sizes as floats."""
    check_bool(display, "display", op)
    return (check_real(node_size, "node_size", op, low=0.0),
            check_real(max_width, "max_width", op, low=0.0, open_low=True))


def _check_points(means, s, alpha, op: str) -> Tuple[bool, float, float]:
    """The options every picture of points shares, checked."""
    return (check_bool(means, "means", op), check_real(s, "s", op, low=0.0),
            check_real(alpha, "alpha", op, low=0.0, high=1.0))


def _plane(model, axes) -> Tuple[int, int]:
    if len(axes) != 2:
        raise ValueError(f"plot: axes must name two axes, got {axes!r}")
    return tuple(model.axis_position(a) for a in axes)


def _node_xy(model, axes, display: bool) -> np.ndarray:
    dx, dy = _plane(model, axes)
    nodes = model.display_nodes(axes=(dx, dy)) if display else model.nodes
    return nodes.to_numpy(dtype=np.float64)[:, [dx, dy]]


# ----------------------------------------------------------------------------------------------
# Labels that do not overlap


class _LabelLayout(LineCollection):
    """The leader lines of an Axes' labels; drawing them first places the labels.

    Each label belongs to an anchor (a node or a point) drawn as a disc of a given radius
    in points; other marks that labels must leave free (group means) are discs without a
    label. At draw time, with the final limits and the renderer's text sizes, every label
    takes the first place around its anchor where its box meets no placed label and no
    disc, trying rings of growing distance (a place inside the Axes first).
    """

    RINGS = 12

    def __init__(self):
        super().__init__([], colors="0.1", linewidths=0.8, zorder=3.5, gid="leaders",
                         transform=IdentityTransform(),
                         path_effects=[withStroke(linewidth=2.4, foreground="white")])
        self.texts: List[Any] = []
        self.anchors = np.empty((0, 2))
        self.radii = np.empty(0)
        self.marks = np.empty((0, 2))
        self.mark_radii = np.empty(0)

    def avoid(self, marks: np.ndarray, radius_points: float) -> None:
        """Keep labels off these marks (data coordinates), discs of the given radius."""
        marks = np.asarray(marks, dtype=np.float64).reshape(-1, 2)
        self.marks = np.vstack([self.marks, marks])
        self.mark_radii = np.concatenate([self.mark_radii, np.full(len(marks), float(radius_points))])

    def add(self, texts, anchors: np.ndarray, radius_points: float) -> None:
        self.texts += list(texts)
        self.anchors = np.vstack([self.anchors, np.asarray(anchors, dtype=np.float64).reshape(-1, 2)])
        self.radii = np.concatenate([self.radii, np.full(len(texts), float(radius_points))])

    def draw(self, renderer):
        if self.get_visible():
            self.set_segments(self._place(renderer))
        super().draw(renderer)

    def _place(self, renderer) -> list:
        ax = self.axes
        px = renderer.points_to_pixels(1.0)
        centres = ax.transData.transform(np.vstack([self.anchors, self.marks]))
        radii = np.concatenate([self.radii, self.mark_radii]) * px
        pad = 2.5 * px
        frame = ax.bbox.extents
        boxes = np.empty((0, 4))
        leaders = []
        for i, text in enumerate(self.texts):
            text.set_transform(ax.transData)
            text.set_position(self.anchors[i])
            text.set_horizontalalignment("center")
            text.set_verticalalignment("center")
            if not text.get_visible() or not np.all(np.isfinite(centres[i])):
                continue
            extent = text.get_window_extent(renderer)
            half = np.array([extent.width, extent.height]) / 2
            box, led = self._free_place(i, centres[i], radii[i], half, pad, boxes, centres, radii,
                                        frame)
            boxes = np.vstack([boxes, box])
            middle = (box[:2] + box[2:]) / 2
            offset = middle - centres[i]
            text.set_transform(ax.transData + Affine2D().translate(*offset))
            nearest = np.clip(centres[i], box[:2], box[2:])
            towards = nearest - centres[i]
            length = float(np.hypot(*towards))
            # A label that had to move away from its node gets a line back to it.
            if led and length > radii[i]:
                leaders.append([centres[i] + towards / length * radii[i], nearest])
        return leaders

    def _free_place(self, i, centre, radius, half, pad, boxes, centres, radii, frame):
        """The first free box around anchor ``i`` and whether it needs a leader line.

        Free means meeting no placed label and no anchor's disc. Three passes, each looser:
        a box inside the Axes whose nearest anchor is its own, then any box inside the Axes,
        then any box at all. A box past the first ring, or nearer another anchor than its
        own, needs a leader line to say whose it is.
        """
        fallback, fewest = None, None
        for strict in (2, 1, 0):
            for ring in range(self.RINGS):
                distance = radius + pad + ring * 1.2 * half[1]
                count = 8 if ring == 0 else 16
                # right, left, up, down first, then the diagonals and between them
                angles = np.concatenate([[0, np.pi, np.pi / 2, -np.pi / 2],
                                         np.linspace(0, 2 * np.pi, count, endpoint=False)])
                directions = np.stack([np.cos(angles), np.sin(angles)], axis=1)
                directions[np.abs(directions) < 1e-9] = 0.0
                middles = centre + directions * distance + np.sign(directions) * half
                candidates = np.hstack([middles - half, middles + half])
                blocked, gaps = self._collisions(candidates, pad, boxes, centres, radii)
                own = gaps[:, i] <= gaps[:, :len(self.texts)].min(axis=1) + 1e-9
                inside = ((candidates[:, 0] >= frame[0]) & (candidates[:, 1] >= frame[1])
                          & (candidates[:, 2] <= frame[2]) & (candidates[:, 3] <= frame[3]))
                free = (blocked == 0) & (inside | (strict < 1)) & (own | (strict < 2))
                if free.any():
                    k = int(np.argmax(free))
                    return candidates[k], ring > 0 or not own[k]
                k = int(np.argmin(blocked))
                if fewest is None or blocked[k] < fewest:
                    fallback, fewest = candidates[k], blocked[k]
        return fallback, True

    @staticmethod
    def _collisions(candidates, pad, boxes, centres, radii):
        """How many placed labels (kept ``pad`` apart) and anchor discs each candidate meets,
        and each candidate's distance to every anchor."""
        grown = candidates + np.array([-pad, -pad, pad, pad])
        hits = np.zeros(len(candidates), dtype=np.int64)
        if len(boxes):
            hits += ((grown[:, None, 0] < boxes[None, :, 2]) & (grown[:, None, 2] > boxes[None, :, 0])
                     & (grown[:, None, 1] < boxes[None, :, 3])
                     & (grown[:, None, 3] > boxes[None, :, 1])).sum(axis=1)
        # A label is placed ``pad`` off its own disc, so the discs are checked without the pad.
        nearest = np.clip(centres[None, :, :], candidates[:, None, :2], candidates[:, None, 2:])
        gaps = np.hypot(*(nearest - centres[None, :, :]).transpose(2, 0, 1))
        hits += (gaps < radii[None, :]).sum(axis=1)
        return hits, gaps


def _layout_of(ax) -> _LabelLayout:
    for collection in ax.collections:
        if isinstance(collection, _LabelLayout):
            return collection
    layout = _LabelLayout()
    ax.add_collection(layout, autolim=False)
    return layout


def _add_labels(ax, names, anchors: np.ndarray, radius_points: float, gid: str, fontsize: float):
    # A light backing keeps a label readable where edges run under it.
    backing = dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none", alpha=0.75)
    texts = [ax.text(x, y, shorten(name), fontsize=fontsize, zorder=4, parse_math=False, gid=gid,
                     ha="center", va="center", clip_on=False, bbox=backing)
             for name, (x, y) in zip(names, anchors)]
    _layout_of(ax).add(texts, anchors, radius_points)
    return texts


# ----------------------------------------------------------------------------------------------
# Networks


def _draw_nodes(ax, model, xy: np.ndarray, node_color, node_size: float) -> None:
    ax.scatter(xy[:, 0], xy[:, 1], s=node_size, color=node_color, zorder=3, edgecolors="white",
               linewidths=0.8, gid="nodes")
    _add_labels(ax, model.codes, xy, np.sqrt(node_size) / 2 + 0.8, "node label", 9)


def edge_widths(sizes: np.ndarray, largest: float, max_width: float = MAX_EDGE_WIDTH,
                min_width: float = MIN_EDGE_WIDTH) -> np.ndarray:
    """Widths in points: proportional to ``sizes`` (``largest`` is ``max_width`` wide), at
    least ``min_width`` for every size above zero, zero for zero."""
    sizes = np.asarray(sizes, dtype=np.float64)
    if not largest > 0:
        return np.zeros_like(sizes)
    return np.where(sizes > 0, np.maximum(sizes / largest * max_width, min_width), 0.0)


def _draw_edges(ax, model, xy: np.ndarray, sizes: np.ndarray, colors: Sequence, max_width: float,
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
    dx, dy = _plane(model, axes)
    plain(ax.set_xlabel(axis_label(model, dx)))
    plain(ax.set_ylabel(axis_label(model, dy)))
    # Edges and arrows do not widen the data limits themselves; the nodes do, with room for labels.
    ax.update_datalim(xy)
    ax.margins(0.12)
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")


def _network(ax, model, mask, xy, color, node_color, node_size, max_width, largest=None):
    weights = model.line_weights.to_numpy(dtype=np.float64)[mask].mean(axis=0)
    _draw_edges(ax, model, xy, np.clip(weights, 0, None), [color] * len(weights), max_width,
                largest=largest)
    _draw_nodes(ax, model, xy, node_color, node_size)
    return weights


def plot_network(model, units: Any = None, *, axes: Sequence = (0, 1), ax=None, display: bool = False,
                 color: Any = GROUP_COLORS[0], node_color: Any = "0.2", node_size: float = 60.0,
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
    node_size, max_width = _check_marks(display, node_size, max_width, "plot_network")
    ax = _new_axes(ax)
    mask = unit_mask(model, units, "plot_network")
    xy = _node_xy(model, axes, display)
    _network(ax, model, mask, xy, color, node_color, node_size, max_width)
    _finish_plane(ax, model, axes, xy)
    _set_title(ax, title)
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


def _difference(ax, model, by, a, b, xy, colors, node_color, node_size, max_width, alpha,
                significant, op, largest=None):
    difference = mean_difference(model, by, a, b, op).to_numpy()
    edge_colors = [colors[0] if d > 0 else colors[1] for d in difference]
    _draw_edges(ax, model, xy, np.abs(difference), edge_colors, max_width, largest=largest,
                significant=significant)
    _draw_nodes(ax, model, xy, node_color, node_size)
    handles = [Line2D([], [], color=colors[0], linewidth=3, label=shorten(f"more in {group_name(a)}")),
               Line2D([], [], color=colors[1], linewidth=3, label=shorten(f"more in {group_name(b)}"))]
    if significant is not None:
        handles += [Line2D([], [], color="0.3", linewidth=3, label=f"q < {alpha:g}: solid"),
                    Line2D([], [], color="0.3", alpha=FADED_ALPHA, linewidth=3,
                           label=f"q ≥ {alpha:g}: faded")]
    _plain_legend(ax.legend(handles=handles, title=shorten(by), loc="best", fontsize=8))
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
    node_size, max_width = _check_marks(display, node_size, max_width, op)
    two_groups(model, by, a, b, op)
    alpha, significant = _tested(model, tests, alpha, op)
    xy = _node_xy(model, axes, display)
    ax = _new_axes(ax)
    _difference(ax, model, by, a, b, xy, colors, node_color, node_size, max_width, alpha, significant,
                op)
    _finish_plane(ax, model, axes, xy)
    _set_title(ax, title)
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
    node_size, max_width = _check_marks(display, node_size, max_width, op)
    mask_a, mask_b = two_groups(model, by, a, b, op)
    alpha, significant = _tested(model, tests, alpha, op)
    xy = _node_xy(model, axes, display)
    if axs is None:
        import matplotlib.pyplot as plt

        _, axs = plt.subplots(1, 3, figsize=(15, 5.2), layout="constrained")
    axs = np.asarray(axs, dtype=object).ravel()
    if len(axs) != 3:
        raise ValueError(f"{op}: axs must be three Axes (group a, group b, the difference), "
                         f"got {len(axs)}")
    weights = model.line_weights.to_numpy(dtype=np.float64)
    mean_a, mean_b = weights[mask_a].mean(axis=0), weights[mask_b].mean(axis=0)
    largest = float(max(np.max(np.clip(mean_a, 0, None)), np.max(np.clip(mean_b, 0, None)),
                        np.max(np.abs(mean_a - mean_b))))
    _network(axs[0], model, mask_a, xy, colors[0], node_color, node_size, max_width, largest)
    _network(axs[1], model, mask_b, xy, colors[1], node_color, node_size, max_width, largest)
    _difference(axs[2], model, by, a, b, xy, colors, node_color, node_size, max_width, alpha,
                significant, op, largest=largest)
    titles = [f"{group_name(a)} ({int(mask_a.sum())} units)",
              f"{group_name(b)} ({int(mask_b.sum())} units)",
              f"{group_name(a)} − {group_name(b)}"]
    for pane, title in zip(axs, titles):
        _finish_plane(pane, model, axes, xy)
        pane.set_aspect("equal", adjustable="box")
        plain(pane.set_title(title))
    low = np.min([pane.dataLim.get_points()[0] for pane in axs], axis=0)
    high = np.max([pane.dataLim.get_points()[1] for pane in axs], axis=0)
    margin = 0.12 * (high - low)
    for pane in axs:
        pane.set_xlim(low[0] - margin[0], high[0] + margin[0])
        pane.set_ylim(low[1] - margin[1], high[1] + margin[1])
    return axs


# ----------------------------------------------------------------------------------------------
# Points


def _t_half_width(values: np.ndarray, ci: float) -> float:
    n = len(values)
    if n < 2:
        return 0.0
    return float(t_quantile(0.5 + ci / 2, n - 1) * values.std(ddof=1) / np.sqrt(n))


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


def _draw_points(ax, model, points: np.ndarray, color_by, means: bool, ci: float, s: float,
                 alpha: float, op: str, order: Optional[Sequence] = None) -> None:
    """The points coloured by ``color_by``, each group's mean with its t intervals above it.

    With ``order`` the groups of those values come first, in that order, coloured as the
    pictures colour two groups set against each other (blue, then vermillion); the units
    of every other value are drawn together in grey, without a mean. Units projected into
    the space (``Model.projected``) are drawn as hollow markers, in their group's colour;
    a group's mean is over all its units.
    """
    palette = OKABE_ITO
    others = None
    hollow = _projected_rows(model, len(points))
    legend = False
    if color_by is None:
        groups = [("all units", np.ones(len(points), dtype=bool))]
    else:
        column = metadata_column(model.metadata, color_by, op)
        numeric = pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)
        if numeric and column.nunique() > MAX_GROUPS:
            values = column.to_numpy(dtype=np.float64)
            known = np.isfinite(values)
            scale = Normalize(float(values[known].min()),
                                                float(values[known].max()))
            cmap = matplotlib.colormaps["viridis"]
            for rows, open_marker in ((known & ~hollow, False), (known & hollow, True)):
                if not rows.any():
                    continue
                colours = cmap(scale(values[rows]))
                marks = (dict(facecolors="none", edgecolors=colours, linewidths=1.0)
                         if open_marker else dict(c=colours, linewidths=0))
                ax.scatter(points[rows, 0], points[rows, 1], s=s, alpha=alpha, zorder=2.2,
                           gid="points", **marks)
            # A unit without a value is drawn in grey, never left out of the picture.
            if not known.all():
                _scatter_units(ax, points, ~known, hollow, "0.75", "missing", s, alpha, 2.1)
                legend = True
            colorbar = ax.figure.colorbar(ScalarMappable(norm=scale, cmap=cmap),
                                          ax=ax, label=shorten(color_by))
            plain(colorbar.ax.yaxis.label)
            groups = []
        else:
            values = list(pd.unique(column.dropna()))
            if order is not None:
                values = [v for v in values_of(order) if v in values]
                palette = GROUP_COLORS + tuple(c for c in OKABE_ITO if c not in GROUP_COLORS)
                others = ~column.isin(values).to_numpy()
            groups = [(value, (column == value).to_numpy()) for value in values]
            if order is None and column.isna().any():
                groups.append(("missing", column.isna().to_numpy()))
            legend = bool(groups)
    for k, (label, mask) in enumerate(groups):
        _scatter_units(ax, points, mask, hollow, palette[k % len(palette)], group_name(label),
                       s, alpha, 2.2)
    if others is not None and others.any():
        _scatter_units(ax, points, others, hollow, "0.75", "other units", s, alpha, 2.1)
    # The means go on top of every group's points, and each interval on top of its mean's
    # marker, with a white edge, so that a short interval is never hidden.
    for k, (label, mask) in enumerate(groups if means else []):
        colour = palette[k % len(palette)]
        chosen = points[mask]
        centre = chosen.mean(axis=0)
        marker, caps, bars = ax.errorbar(
            centre[0], centre[1], xerr=_t_half_width(chosen[:, 0], ci),
            yerr=_t_half_width(chosen[:, 1], ci), fmt="s", color=colour, markersize=9,
            markeredgecolor="black", markeredgewidth=0.8, capsize=4, elinewidth=1.6,
            gid=f"mean {label}")
        marker.set_zorder(5)
        _layout_of(ax).avoid(centre, 6.5)
        # a thin white edge: the interval stands out from the marker, which shows around it
        halo = [withStroke(linewidth=2.4, foreground="white")]
        for artist in (*caps, *bars):
            artist.set_zorder(5.5)
            artist.set_path_effects(halo)
    if hollow.any():
        # The hollow marker explained once, whatever the colours say.
        handles, labels = ax.get_legend_handles_labels()
        handles.append(Line2D([], [], marker="o", linestyle="none", markerfacecolor="none",
                              markeredgecolor="0.35", label="projected units"))
        _plain_legend(ax.legend(handles=handles, title=shorten(color_by) if color_by is not None
                                else None, fontsize=8))
    elif legend and color_by is not None:
        _plain_legend(ax.legend(title=shorten(color_by), fontsize=8))


def _finish_points(ax, model, dx: int, dy: int) -> None:
    ax.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    plain(ax.set_xlabel(axis_label(model, dx)))
    plain(ax.set_ylabel(axis_label(model, dy)))


def plot_points(model, color_by: Optional[Hashable] = None, *, axes: Sequence = (0, 1),
                means: bool = True, ci: float = 0.95, ax=None, s: float = 18.0,
                alpha: float = 0.6, title: Optional[str] = None, label_units: Any = None,
                order: Optional[Sequence] = None):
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
    means, s, alpha = _check_points(means, s, alpha, "plot_points")
    dx, dy = _plane(model, axes)
    points = model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]
    ax = _new_axes(ax)
    _draw_points(ax, model, points, color_by, means, ci, s, alpha, "plot_points", order)
    if label_units is not None:
        _label_units(ax, model, unit_mask(model, label_units, "plot_points"), points, s)
    _finish_points(ax, model, dx, dy)
    _set_title(ax, title)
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
               order: Optional[Sequence] = None):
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
    color_by, means, ci, s, alpha, label_units, order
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
    means, s, alpha = _check_points(means, s, alpha, op)
    network = check_bool(network, "network", op)
    node_size, max_width = _check_marks(False, node_size, max_width, op)
    dx, dy = _plane(model, axes)
    ax = _new_axes(ax)
    xy = _node_xy(model, axes, False)
    points = model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]
    scale = point_scale(xy, points)
    scaled = points * scale
    if network:
        weights = model.line_weights.to_numpy(dtype=np.float64).mean(axis=0)
        _draw_edges(ax, model, xy, np.clip(weights, 0, None), ["0.7"] * len(weights), max_width)
    _draw_points(ax, model, scaled, color_by, means, ci, s, alpha, op, order)
    ax.scatter(xy[:, 0], xy[:, 1], s=node_size, color=node_color, zorder=3, edgecolors="white",
               linewidths=0.8, gid="nodes", marker="D")
    _add_labels(ax, model.codes, xy, np.sqrt(node_size) / 2 + 0.8, "node label", 9)
    if label_units is not None:
        _label_units(ax, model, unit_mask(model, label_units, op), scaled, s)
    plain(ax.text(0.99, 0.01, f"points and means × {scale:.3g}", transform=ax.transAxes,
                  ha="right", va="bottom", fontsize=7, color="0.35", gid="point scale"))
    _finish_points(ax, model, dx, dy)
    ax.update_datalim(np.vstack([xy, scaled]))
    ax.margins(0.12)
    ax.autoscale_view()
    ax.set_aspect("equal", adjustable="datalim")
    _set_title(ax, title)
    return ax


def _label_units(ax, model, mask: np.ndarray, points: np.ndarray, s: float) -> list:
    return _add_labels(ax, model.points.index[mask], points[mask], np.sqrt(s) / 2, "unit label", 7)


# ----------------------------------------------------------------------------------------------
# Saving


def save_figure(fig, path, *, dpi: int = 200) -> List[_FilePath]:
    """Save a figure as SVG (for editing and the web) and as PNG at print resolution.

    Parameters
    ----------
    fig : matplotlib Figure (or an Axes of it)
    path : str or path-like
        The files' path without suffix: ``path + ".svg"`` and ``path + ".png"``
        are written (a path ending in ``.svg`` or ``.png`` names the same pair).
        Its folder must exist.
    dpi : int, default 200
        The PNG's resolution in dots per inch, from 10 to 1200.

    Returns
    -------
    list of pathlib.Path
        The SVG and the PNG written. Both are written or neither: each is
        drawn to a temporary file beside its destination and moved into place
        only when both have been drawn.

    Notes
    -----
    The figure's layout (of its layout engine, if any) is worked out once and
    serves both files, each of which is drawn once. The PNG is compressed in a
    second thread while the SVG is drawn; a picture without transparency is
    stored as RGB, the same pixels without an alpha channel. The figure keeps
    its layout engine.

    Raises
    ------
    TypeError
        ``fig`` is no figure, ``path`` no path, ``dpi`` no int.
    ValueError
        ``dpi`` is out of range or the folder does not exist.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import tempfile, os
    >>> import matplotlib.pyplot as plt
    >>> from zu_tav import save_figure
    >>> fig, ax = plt.subplots()
    >>> _ = ax.plot([0, 1], [1, 0])
    >>> folder = tempfile.mkdtemp()
    >>> [p.name for p in save_figure(fig, os.path.join(folder, "network"), dpi=100)]
    ['network.svg', 'network.png']
    """
    op = "save_figure"
    if not hasattr(fig, "savefig") and hasattr(fig, "figure"):
        fig = fig.figure      # an Axes: its figure
    if not hasattr(fig, "savefig"):
        raise TypeError(f"{op}: fig must be a matplotlib Figure, not {type(fig).__name__}")
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{op}: path must be a str or path-like, not {type(path).__name__}")
    dpi = check_int(dpi, "dpi", op, low=DPI_LOW, high=DPI_HIGH)
    base = _FilePath(os.fspath(path))
    if base.suffix.lower() in (".svg", ".png"):
        base = base.with_suffix("")      # "network.png" names the pair as well as "network"
    folder = base.parent
    if not folder.is_dir():
        raise ValueError(f"{op}: the folder {str(folder)!r} does not exist; create it first")
    targets = [base.with_name(base.name + ".svg"), base.with_name(base.name + ".png")]
    engine = fig.get_layout_engine()
    encoding = None
    try:
        with replacing(targets) as (svg, png):
            # The layout is worked out once and serves both files: they show the same picture.
            _fix_layout(fig)
            # The PNG's pixels are drawn first and compressed in a second thread (the
            # compression lets other threads run) while the SVG is drawn.
            encoding = _PngWriter.begin(fig, str(png), dpi)
            fig.savefig(str(svg), format="svg")
            if encoding is None:
                fig.savefig(str(png), format="png", dpi=dpi, pil_kwargs={"compress_level": 3})
            else:
                encoding.finish()
    finally:
        if encoding is not None:
            encoding.join()
        _restore_layout(fig, engine)
    return targets


class _PngWriter(threading.Thread):
    """A figure's PNG: its pixels drawn by the caller, compressed in this thread.

    Gives the same image and the same file information (resolution, the drawing software)
    as ``savefig(..., format="png")``; an opaque image is stored without its alpha channel,
    which changes no pixel and makes the file smaller and quicker to write.
    """

    #: Larger images (pixels) are left to ``savefig``, which keeps one copy of them.
    MAX_PIXELS = 1 << 25

    def __init__(self, pixels: io.BytesIO, size: Tuple[int, int], path: str, dpi: int):
        # The image library is imported here, never on the thread: an import under way on a
        # second thread when the process is stopped could hold the import machinery's locks.
        from PIL import Image
        from PIL.PngImagePlugin import PngInfo

        super().__init__(name="zu_tav PNG", daemon=True)
        self.pixels, self.size, self.path, self.dpi = pixels, size, path, dpi
        self.image, self.png_info = Image, PngInfo
        self.encoded: Optional[io.BytesIO] = None
        self.error: Optional[BaseException] = None

    @classmethod
    def begin(cls, fig, path: str, dpi: int) -> Optional["_PngWriter"]:
        """Draw the figure's pixels and start compressing them; None where ``savefig`` must do
        it: a saving setting that crops the figure, or an image so large that the second
        copy of its pixels made here costs more memory than the time saved is worth."""
        width, height = (int(v) for v in fig.get_size_inches() * dpi)
        if matplotlib.rcParams["savefig.bbox"] is not None or width * height > cls.MAX_PIXELS:
            return None
        buffer = io.BytesIO()
        fig.savefig(buffer, format="rgba", dpi=dpi)
        if len(buffer.getbuffer()) != 4 * width * height:
            return None
        writer = cls(buffer, (width, height), path, dpi)
        writer.start()
        return writer

    def run(self) -> None:
        Image, PngInfo = self.image, self.png_info
        try:
            pixels = self.pixels.getbuffer()
            image = Image.frombuffer("RGBA", self.size, pixels, "raw", "RGBA", 0, 1)
            if np.frombuffer(pixels, dtype=np.uint8)[3::4].min() == 255:
                image = image.convert("RGB")
            info = PngInfo()
            info.add_text("Software", f"Matplotlib version{matplotlib.__version__}, "
                                      "https://matplotlib.org/")
            self.encoded = io.BytesIO()
            image.save(self.encoded, format="png", dpi=(self.dpi, self.dpi), pnginfo=info,
                       compress_level=3)
        except BaseException as error:  # given to the caller by finish()
            self.error = error

    def finish(self) -> None:
        """Wait for the compressed image and write it; raise what went wrong in making it."""
        self.join()
        if self.error is not None:
            raise self.error
        with open(self.path, "wb") as file:
            file.write(self.encoded.getbuffer())


def _fix_layout(fig) -> None:
    """Work out the figure's layout now and keep it for the drawings that follow.

    Saving a figure that has a layout engine first draws it once without output, for the
    engine, and then again for the file; with the layout done here and the engine set
    aside, each file is drawn once.
    """
    engine = fig.get_layout_engine()
    if engine is None:
        return
    engine.execute(fig)
    # No public call removes an engine once set ("none" leaves a place holder, which still
    # asks for the drawing without output); the engine is given back by _restore_layout.
    fig._layout_engine = None


def _restore_layout(fig, engine) -> None:
    fig._layout_engine = engine


# ----------------------------------------------------------------------------------------------
# The window curve


def plot_window(result, *, ax=None, title: Optional[str] = None):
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
        the peak (dotted), the suggested ``window_back`` (dashed vertical line, marked "not
        reliable" in the legend when it is not), the shuffled lines' noise level (dash-dotted)
        and, shaded grey, the lags beyond ``support_lag`` that too few conversations or lines
        reach.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> suggestion = zu_tav.suggest_window(synthetic_corpus(), conversation="conversation", codes=CODES)
    >>> ax = zu_tav.plot_window(suggestion)
    >>> ax.get_xlabel()
    '...'
    """
    if not isinstance(result, WindowSuggestion):
        raise TypeError("plot_window: result must be a WindowSuggestion from zu_tav.suggest_window, "
                        f"not {type(result).__name__}")
    ax = _new_axes(ax)
    # Lag 0 pairs each line with itself: never a peak, and far above the rest, so it is left out.
    curve = result.curve["frob_unbiased_signed"].iloc[1:]
    lags = curve.index.to_numpy()
    ax.plot(lags, curve.to_numpy(), marker="o", markersize=3.5, color=OKABE_ITO[0], label="co-variation",
            gid="curve")
    ax.axhline(0, color="0.8", linewidth=0.8, zorder=0)
    if result.peak_lag > 0:
        peak = float(curve.loc[result.peak_lag])
        ax.plot([result.peak_lag], [peak], marker="o", markersize=9, color=OKABE_ITO[1], linestyle="none",
                label=f"peak (lag {result.peak_lag})", gid="peak")
        ax.axhline(peak / 2, color=OKABE_ITO[1], linestyle=":", linewidth=1, label="half the peak")
    last = int(lags.max()) if lags.size else 0
    if result.support_lag < last:
        # Lags that too few conversations or lines reach: drawn, but not read.
        ax.axvspan(max(result.support_lag, 0) + 0.5, last + 0.5, color="0.9", zorder=0,
                   label=f"too little support (beyond lag {result.support_lag})", gid="unsupported")
    if np.isfinite(result.noise_level):
        ax.axhline(result.noise_level, color="0.45", linestyle="-.", linewidth=1,
                   label="shuffled lines (peak to stand above)", gid="noise")
    ax.axvline(result.window_back, color=OKABE_ITO[2], linestyle="--", linewidth=1.5,
               label=f"suggested window_back = {result.window_back}"
                     + ("" if result.reliable else " (not reliable)"), gid="window")
    ax.set_xlabel("lag (lines)")
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))  # lags are whole lines
    ax.set_ylabel("corrected norm of lagged co-variation")
    ax.legend(fontsize=8)
    _set_title(ax, title)
    return ax


# ----------------------------------------------------------------------------------------------
# trajectories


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
    dx, dy = _plane(model, axes)
    means = segment_means(model, by, groups, axes=[dx, dy], conf_level=conf_level)
    ax = _new_axes(ax)
    x_label, y_label = model.axes[dx], model.axes[dy]
    node_xy = model.nodes.to_numpy(dtype=np.float64)[:, [dx, dy]]
    scale = point_scale(node_xy, model.points.to_numpy(dtype=np.float64)[:, [dx, dy]]) \
        if nodes else 1.0
    if paths:
        path = unit_paths(model, axes=[dx, dy])
        unit = pd.factorize(path.index.droplevel("segment"))[0]
        xy = path.to_numpy(dtype=np.float64) * scale
        for k in np.unique(unit):
            rows = xy[unit == k]
            ax.plot(rows[:, 0], rows[:, 1], color="0.6", alpha=0.25, linewidth=0.8, zorder=1)
    if nodes:
        ax.scatter(node_xy[:, 0], node_xy[:, 1], marker="s", s=22, color="0.2", zorder=2)
        for (x, y), code in zip(node_xy, model.codes):
            plain(ax.annotate(shorten(code), (x, y), xytext=(3, 3), textcoords="offset points",
                              fontsize=7, color="0.2"))
    palette = GROUP_COLORS + tuple(c for c in OKABE_ITO if c not in GROUP_COLORS)
    for k, (group, table) in enumerate(means.groupby(level="group", sort=False)):
        color = palette[k] if k < len(palette) else "0.5"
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
        plain(ax.annotate(shorten(segments[0]), (x[0], y[0]), xytext=(-4, -10),
                          textcoords="offset points", fontsize=7, color=color))
        plain(ax.annotate(shorten(segments[-1]), (x[-1], y[-1]), xytext=(4, 4),
                          textcoords="offset points", fontsize=7, color=color))
    ax.set_xlabel(axis_label(model, dx))
    ax.set_ylabel(axis_label(model, dy))
    ax.axhline(0, color="0.85", linewidth=0.6, zorder=0)
    ax.axvline(0, color="0.85", linewidth=0.6, zorder=0)
    if by is not None:
        _plain_legend(ax.legend(title=shorten(by), fontsize=8))
    if nodes:
        plain(ax.text(0.99, 0.01, f"points, paths and means × {scale:.3g}",
                      transform=ax.transAxes, ha="right", va="bottom", fontsize=7, color="0.35",
                      gid="point scale"))
    _set_title(ax, title)
    return ax
