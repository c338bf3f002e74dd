"""Effect sizes and their intervals: Cohen's d and d_z, their noncentral-t intervals, and the
t intervals of a difference of means.

:func:`cohens_d` is the difference of two groups' means over their pooled
standard deviation, :func:`d_z` the mean of pair differences over their standard
deviation; both give ±inf where nothing varies and the means differ.
:func:`cohens_d_interval` and :func:`d_z_interval` invert the noncentral t
distribution; :func:`welch_interval` and :func:`paired_interval` are the t
intervals of the difference itself, per column.
"""

from __future__ import annotations

import numpy as np
from scipy import special

from zu_tav.stats.distributions import t_quantile
from zu_tav._validation import check_probability

__all__ = ["cohens_d", "d_z", "cohens_d_interval", "d_z_interval", "welch_interval",
           "paired_interval"]


def cohens_d(x: np.ndarray, y: np.ndarray) -> np.ndarray:
    """Per column, the difference of means over the pooled standard deviation.

    Where neither group varies the ratio is ±inf when the means differ (every unit
    of one group lies above every unit of the other) and NaN when they are equal;
    NaN too with fewer than three units, where no spread can be pooled.
    """
    nx, ny = len(x), len(y)
    if nx + ny <= 2:
        return np.full(x.shape[1:], np.nan)
    ssx = ((x - x.mean(axis=0)) ** 2).sum(axis=0)
    ssy = ((y - y.mean(axis=0)) ** 2).sum(axis=0)
    pooled = (ssx + ssy) / (nx + ny - 2)
    mean_x, mean_y = x.mean(axis=0), y.mean(axis=0)
    return _standardized(mean_x - mean_y, np.sqrt(pooled),
                         np.maximum(np.abs(mean_x), np.abs(mean_y)))


def d_z(differences: np.ndarray) -> np.ndarray:
    """Per column, the mean of the pair differences over their standard deviation.

    ±inf when every pair differs by the same non-zero amount, NaN when every
    difference is 0 or there is a single pair.
    """
    if len(differences) < 2:
        return np.full(differences.shape[1:], np.nan)
    mean = differences.mean(axis=0)
    return _standardized(mean, differences.std(axis=0, ddof=1), np.abs(differences).max(axis=0))


def _standardized(difference: np.ndarray, spread: np.ndarray, size: np.ndarray) -> np.ndarray:
    """``difference / spread``; a spread (and a difference) within rounding of 0 next to
    values of ``size`` counts as 0: means of equal values can differ in their last bits."""
    difference = np.asarray(difference, dtype=np.float64)
    spread = np.asarray(spread, dtype=np.float64)
    rounding = 1e-13 * np.asarray(size, dtype=np.float64)
    no_spread = spread <= rounding
    no_difference = np.abs(difference) <= rounding
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = difference / spread
        return np.where(no_spread, np.where(no_difference, np.nan, np.sign(difference) * np.inf),
                        ratio)


def _noncentrality_interval(t: np.ndarray, df, conf_level: float):
    """The noncentrality parameters between which a t statistic of ``df`` degrees of
    freedom lies with probability ``conf_level``: the values of delta at which the
    observed ``t`` is the upper and the lower (1 - conf_level) / 2 quantile of the
    noncentral t (inverted with ``scipy.special.nctdtrinc``). NaN where ``t`` is not
    finite or ``df`` is below 1."""
    t = np.asarray(t, dtype=np.float64)
    df = np.broadcast_to(np.asarray(df, dtype=np.float64), t.shape)
    tail = (1.0 - conf_level) / 2.0
    usable = np.isfinite(t) & (df >= 1)
    lower = np.full(t.shape, np.nan)
    upper = np.full(t.shape, np.nan)
    with np.errstate(all="ignore"):
        lower[usable] = special.nctdtrinc(df[usable], 1.0 - tail, t[usable])
        upper[usable] = special.nctdtrinc(df[usable], tail, t[usable])
    return lower, upper


def cohens_d_interval(d, n_a: int, n_b: int, conf_level: float = 0.95):
    """The confidence interval of Cohen's d of two independent groups, per entry of ``d``.

    Inverts the noncentral t distribution: with normal data of equal spread,
    ``t = d * sqrt(n_a n_b / (n_a + n_b))`` follows the noncentral t with
    ``n_a + n_b - 2`` degrees of freedom and noncentrality ``delta * sqrt(n_a n_b
    / (n_a + n_b))``, delta the population's d; the interval holds the deltas
    under which the observed t is no further out than the central
    ``conf_level`` of that distribution. Returns ``(lower, upper)`` arrays of
    the shape of ``d``; NaN where ``d`` is not finite (no spread: no interval) or
    the groups hold fewer than three units together. ``conf_level`` lies in
    (0, 1) (a ValueError otherwise).

    Examples
    --------
    >>> lower, upper = cohens_d_interval([0.8], 10, 12)
    >>> round(float(lower[0]), 3), round(float(upper[0]), 3)
    (-0.084, 1.665)
    """
    conf_level = check_probability(conf_level, "conf_level", "cohens_d_interval")
    d = np.asarray(d, dtype=np.float64)
    if n_a < 1 or n_b < 1:
        return np.full(d.shape, np.nan), np.full(d.shape, np.nan)
    scale = np.sqrt(n_a * n_b / (n_a + n_b))
    lower, upper = _noncentrality_interval(d * scale, n_a + n_b - 2, conf_level)
    return lower / scale, upper / scale


def d_z_interval(d_z, n_pairs: int, conf_level: float = 0.95):
    """The confidence interval of d_z, the standardized mean of ``n_pairs`` pair differences.

    As :func:`cohens_d_interval`, for the paired design: ``t = d_z sqrt(n)``
    follows the noncentral t with ``n - 1`` degrees of freedom and noncentrality
    ``delta sqrt(n)``. Returns ``(lower, upper)``; NaN where ``d_z`` is not
    finite or there are fewer than two pairs.
    """
    conf_level = check_probability(conf_level, "conf_level", "d_z_interval")
    d_z = np.asarray(d_z, dtype=np.float64)
    if n_pairs < 1:
        return np.full(d_z.shape, np.nan), np.full(d_z.shape, np.nan)
    scale = np.sqrt(n_pairs)
    lower, upper = _noncentrality_interval(d_z * scale, n_pairs - 1, conf_level)
    return lower / scale, upper / scale


def welch_interval(x: np.ndarray, y: np.ndarray, conf_level: float):
    """Per column, Welch's interval for mean(x) - mean(y); NaN where both groups are constant."""
    nx, ny = len(x), len(y)
    vx, vy = x.var(axis=0, ddof=1) / nx, y.var(axis=0, ddof=1) / ny
    se2 = vx + vy
    with np.errstate(divide="ignore", invalid="ignore"):
        df = se2 ** 2 / (vx ** 2 / (nx - 1) + vy ** 2 / (ny - 1))
        half = t_quantile(0.5 + conf_level / 2, df) * np.sqrt(se2)
    centre = x.mean(axis=0) - y.mean(axis=0)
    return centre - half, centre + half


def paired_interval(differences: np.ndarray, conf_level: float):
    k = len(differences)
    half = (t_quantile(0.5 + conf_level / 2, k - 1)
            * differences.std(axis=0, ddof=1) / np.sqrt(k))
    with np.errstate(invalid="ignore"):
        half = np.where(half > 0, half, np.nan)
    centre = differences.mean(axis=0)
    return centre - half, centre + half
