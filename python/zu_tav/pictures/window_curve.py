"""The picture of the conversation-window curve: the corrected norm per lag, its peak, the
suggested window and the lags too few conversations reach."""

from __future__ import annotations

from typing import Optional

import numpy as np
from matplotlib.ticker import MaxNLocator

from zu_tav.method.window import WindowSuggestion
from zu_tav.pictures.drawing import new_axes, set_title
from zu_tav.pictures.palette import OKABE_ITO

__all__ = ["plot_window"]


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
    ax = new_axes(ax)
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
    set_title(ax, title)
    return ax
