"""The picture of the window's sensitivity: per window the headline axis's effect with its
interval and p, and the connections called different with how many are the main window's.

The numbers drawn come from :func:`zu_tav.stats.figures.sensitivity_marks`.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from zu_tav._validation import check_probability
from zu_tav.pictures.drawing import plain_legend, set_title, without_math
from zu_tav.pictures.labels import shorten
from zu_tav.pictures.palette import ALL_UNITS_COLOR, OKABE_ITO
from zu_tav.stats.figures import sensitivity_marks

__all__ = ["plot_sensitivity", "describe_sensitivity"]

#: The colours: the effects and the main window's connections, the connections at each window.
EFFECT_COLOR, KEPT_COLOR, CALLED_COLOR = OKABE_ITO[0], OKABE_ITO[0], OKABE_ITO[5]
#: The band behind the main window: a light shade of the grey that belongs to no group.
MAIN_COLOR = ALL_UNITS_COLOR + "33"


def plot_sensitivity(table, *, alpha: float = 0.05, axes=None, title: Optional[str] = None):
    """Draw whether the findings hinge on the window: two panels sharing the windows (x).

    Parameters
    ----------
    table : pandas.DataFrame
        ``results.sensitivity`` (or ``sensitivity.csv`` read with ``index_col=0``).
    alpha : float, default 0.05
        The level below which the headline's p counts as significant (filled markers).
    axes : pair of matplotlib Axes, optional
        The two panels, top and bottom; by default a new figure of two rows.
    title : str, optional

    Returns
    -------
    tuple of two matplotlib.axes.Axes
        For more than two groups (a table with ``significant_pairs``): top, per window the
        omnibus test's p (gid ``"omnibus"``, a log scale, filled when p < ``alpha``, with
        ``alpha`` a dashed line); bottom, the pair-and-axis tests called different after the
        correction (bars with gid ``"pairs"``) and, inside them, how many of those the main
        window also called different (gid ``"kept"``). For two groups: top: per window the headline axis's effect size (gid ``"effects"``, read in the
        main window's direction; filled when p < ``alpha``, hollow otherwise) with its
        interval (gid ``"intervals"``, one segment per window) and its p written above it;
        an axis other than the main window's headline is named beside it. Bottom: per
        window the connections called different (bars with gid ``"connections"``) and, drawn
        inside them, how many of those the main window also called different (gid
        ``"kept"``). The main window is a grey band behind both (gid ``"main window"``).

    Raises
    ------
    ValueError
        ``table`` lacks a column of the sensitivity table, ``axes`` is not two Axes, or
        ``alpha`` is not between 0 and 1.
    TypeError
        ``alpha`` is not a number.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import pandas as pd
    >>> import zu_tav
    >>> table = pd.DataFrame({"main": [False, True, False], "axis": ["SVD1"] * 3,
    ...                       "effect_size": [0.9, 1.2, 1.1], "effect_low": [0.2, 0.6, 0.4],
    ...                       "effect_high": [1.6, 1.8, 1.8], "p_value": [0.07, 0.01, 0.02],
    ...                       "significant_connections": [3, 4, 5], "kept_of_main": [2, 4, 4]},
    ...                      index=pd.Index([2, 3, 4], name="window"))
    >>> top, bottom = zu_tav.plot_sensitivity(table)
    >>> bottom.get_xlabel()
    'window (lines)'
    """
    marks = sensitivity_marks(table, check_probability(alpha, "alpha", "plot_sensitivity"))
    top, bottom = _panels(axes)  # the refusals come before any figure is made
    x = marks["window"].to_numpy(dtype=np.float64)
    main = marks[marks["main"]]
    if "pairs" in marks.columns:
        _omnibus(top, marks, x, alpha)
        _counts(bottom, marks, x, "pairs", ("pairs", "pair-and-axis tests called different"))
    else:
        _effects(top, marks, x, main)
        _connections(bottom, marks, x)
    half = 0.45 * _spacing(x)
    for ax in (top, bottom):
        for window in main["window"]:
            # A band behind the marks, so that it hides neither the interval nor the bars.
            ax.axvspan(float(window) - half, float(window) + half, color=MAIN_COLOR, zorder=0,
                       gid="main window",
                       label=f"main window ({window} lines)" if ax is top else None)
    bottom.set_xticks(x)
    bottom.set_xticklabels([str(w) for w in marks["window"]])
    bottom.set_xlabel("window (lines)")
    plain_legend(top.legend(fontsize=7, loc="best"))
    plain_legend(bottom.legend(fontsize=7, loc="upper center", ncol=2))
    set_title(top, title)
    return top, bottom


def _spacing(x: np.ndarray) -> float:
    """The smallest step between two windows drawn (1 for a single window)."""
    return float(np.min(np.diff(x))) if len(x) > 1 else 1.0


def _panels(axes) -> tuple:
    """The two panels given, or those of a new figure of two rows sharing x."""
    if axes is None:
        import matplotlib.pyplot as plt

        _, made = plt.subplots(2, 1, sharex=True, height_ratios=(3, 2))
        return made[0], made[1]
    from matplotlib.axes import Axes

    panels = list(axes) if isinstance(axes, (list, tuple, np.ndarray)) else [axes]
    if len(panels) != 2 or not all(isinstance(ax, Axes) for ax in panels):
        raise ValueError("plot_sensitivity: axes must be two matplotlib Axes (top, bottom), "
                         f"such as figure.subplots(2, 1, sharex=True), not {axes!r}")
    return panels[0], panels[1]


def _effects(ax, marks: pd.DataFrame, x: np.ndarray, main: pd.DataFrame) -> None:
    """The headline's effect per window with its interval, its p above it."""
    ax.axhline(0, color="0.8", linewidth=0.8, zorder=0)
    ax.vlines(x, marks["low"], marks["high"], color=EFFECT_COLOR, linewidth=1.5,
              gid="intervals")
    filled = marks["significant"].to_numpy()
    faces = [EFFECT_COLOR if f else "white" for f in filled]
    ax.scatter(x, marks["effect"], s=42, facecolors=faces, edgecolors=EFFECT_COLOR,
               linewidths=1.5, zorder=3, gid="effects", label="effect, filled when p < alpha")
    main_axis = main["axis"].iloc[0] if len(main) else None
    for position, row in zip(x, marks.itertuples(index=False)):
        said = "p n/a" if np.isnan(row.p_value) else f"p = {row.p_value:.2g}"
        if main_axis is not None and row.axis != main_axis:
            said += f"\n({shorten(row.axis)})"
        top = row.high if np.isfinite(row.high) else row.effect
        without_math(ax.annotate(said, (position, top), xytext=(0, 4), textcoords="offset points",
                                 ha="center", va="bottom", fontsize=7))
    ax.set_ylabel("headline effect size\n(main window's direction)")
    ax.margins(y=0.2)


def _omnibus(ax, marks: pd.DataFrame, x: np.ndarray, alpha: float) -> None:
    """The omnibus test's p per window on a log scale, alpha a dashed line."""
    p = marks["p_value"].to_numpy(dtype=np.float64)
    shown = ~np.isnan(p)
    filled = marks["significant"].to_numpy()[shown]
    faces = [EFFECT_COLOR if f else "white" for f in filled]
    ax.axhline(alpha, color="0.5", linestyle="--", linewidth=0.8, zorder=0,
               label=f"alpha = {alpha:g}")
    ax.scatter(x[shown], p[shown], s=42, facecolors=faces, edgecolors=EFFECT_COLOR,
               linewidths=1.5, zorder=3, gid="omnibus", label="omnibus p, filled when p < alpha")
    for position, value in zip(x, p):
        said = "p n/a" if np.isnan(value) else f"p = {value:.2g}"
        without_math(ax.annotate(said, (position, value if np.isfinite(value) else alpha),
                                 xytext=(0, 5), textcoords="offset points", ha="center",
                                 va="bottom", fontsize=7))
    ax.set_yscale("log")
    ax.set_ylabel("omnibus test's p")
    ax.margins(y=0.3)


def _connections(ax, marks: pd.DataFrame, x: np.ndarray) -> None:
    """Per window the connections called different, and among them the main window's."""
    _counts(ax, marks, x, "connections", ("connections", "connections called different"))


def _counts(ax, marks: pd.DataFrame, x: np.ndarray, column: str, names: tuple) -> None:
    """Per window the tests called different (``column``), and among them the main window's;
    ``names`` the axis label and the bars' legend."""
    width = 0.6 * _spacing(x)
    called = ax.bar(x, marks[column], width=width, color=CALLED_COLOR, label=names[1])
    kept = ax.bar(x, marks["kept_of_main"], width=width / 2, color=KEPT_COLOR,
                  label="of them, the main window's")
    for patch in called:
        patch.set_gid(column)
    for patch in kept:
        patch.set_gid("kept")
    ax.set_ylabel(names[0])
    # Room above the tallest bar for the legend.
    ax.set_ylim(0, 1.45 * max(int(marks[column].max()), 1))
    from matplotlib.ticker import MaxNLocator

    ax.yaxis.set_major_locator(MaxNLocator(integer=True))  # counts of connections


def describe_sensitivity(table, alpha: float, conf_level: float) -> tuple:
    """The picture's alt text and caption, naming the main window, ``alpha`` and the
    intervals' level ``conf_level``."""
    marks = sensitivity_marks(table, alpha)
    main = ", ".join(str(w) for w in marks.loc[marks["main"], "window"])
    others = ", ".join(str(w) for w in marks.loc[~marks["main"], "window"])
    if "pairs" in marks.columns:
        alt = (f"Two panels over the windows {', '.join(str(w) for w in marks['window'])}: "
               "the omnibus test's p, and the pair-and-axis tests called different with how "
               f"many of them the main window ({main} lines) also called different.")
        caption = (f"The analysis again at windows of {others} lines beside the main window "
                   f"of {main} (grey band). Top: the omnibus test's p over every connection "
                   f"(log scale); a filled marker has p below {alpha:g} (dashed line), a "
                   "hollow one not. Bottom: the pair-and-axis tests called different after "
                   "the correction at each window (light bars) and, inside, how many of them "
                   "the main window also called different.")
        return alt, caption
    alt = (f"Two panels over the windows {', '.join(str(w) for w in marks['window'])}: the "
           "headline axis's effect size with its interval and p, and the connections called "
           f"different with how many of them the main window ({main} lines) also called "
           "different.")
    caption = (f"The analysis again at windows of {others} lines beside the main window of "
               f"{main} (grey band). Top: the headline axis's effect size, read in the main "
               "window's direction, with its "
               f"{100 * conf_level:g}% interval and its p; a filled marker has p below "
               f"{alpha:g}, a hollow one not, and an axis other than the main headline is named. "
               "Bottom: the connections called different at each window (light bars) and, "
               "inside, how many of them the main window also called different.")
    return alt, caption
