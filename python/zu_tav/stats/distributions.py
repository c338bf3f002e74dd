"""The t quantiles and the two-sample tests of the group comparisons, on SciPy's special functions.

SciPy's ``scipy.stats`` takes most of a second to import, more than a whole
comparison of two thousand units costs; ``scipy.special`` holds the same
distribution functions and loads in a fraction of that. Welch's t test and the
large-sample Mann-Whitney U test are a few lines on top of them, written here to
give what ``scipy.stats.ttest_ind(equal_var=False)`` and
``scipy.stats.mannwhitneyu`` give (the tests compare the two). Where SciPy
would compute the exact distribution of U (a group of 8 units or fewer), or a
value is not finite, :func:`mann_whitney_u` hands the work to SciPy itself, one
column at a time, so that each axis gets the p value it gets alone.
"""

from __future__ import annotations

import warnings

import numpy as np
from scipy import special

# SciPy computes the exact null distribution of U while either group has at most this many
# units (and no value is tied); above it, the normal approximation.
EXACT_U_MAX_GROUP = 8


def t_quantile(probability, df):
    """The ``probability`` quantile of Student's t with ``df`` degrees of freedom (arrays broadcast)."""
    return special.stdtrit(df, probability)


def _two_sided_t_p(t, df):
    return 2.0 * special.stdtr(df, -np.abs(t))


def welch_t(x: np.ndarray, y: np.ndarray):
    """Welch's two-sided t test of every column of ``x`` against the same column of ``y``.

    Returns ``(t, p)``, one entry per column, as ``scipy.stats.ttest_ind(x, y,
    equal_var=False)`` gives them: ``t`` infinite when both groups are constant
    and differ, NaN when they are constant and equal. Each group needs two rows.
    """
    nx, ny = len(x), len(y)
    vx, vy = x.var(axis=0, ddof=1) / nx, y.var(axis=0, ddof=1) / ny
    with np.errstate(divide="ignore", invalid="ignore"):
        df = (vx + vy) ** 2 / (vx ** 2 / (nx - 1) + vy ** 2 / (ny - 1))
        df = np.where(np.isnan(df), 1.0, df)  # both constant: t is 0/0 or infinite anyway
        t = (x.mean(axis=0) - y.mean(axis=0)) / np.sqrt(vx + vy)
    return t, _two_sided_t_p(t, df)


def _average_ranks(column: np.ndarray):
    """The ranks (1 to n, ties sharing their mean rank) of ``column`` and the tie sizes' sum of
    t^3 - t."""
    order = np.argsort(column, kind="stable")
    ordered = column[order]
    starts_group = np.empty(len(column), dtype=bool)
    starts_group[:1] = True
    np.not_equal(ordered[1:], ordered[:-1], out=starts_group[1:])
    starts = np.flatnonzero(starts_group)
    sizes = np.diff(np.append(starts, len(column))).astype(np.float64)
    group_rank = starts + (sizes + 1.0) / 2.0  # the mean of ranks start+1 .. start+size
    ranks = np.empty(len(column))
    ranks[order] = np.repeat(group_rank, sizes.astype(np.intp))
    return ranks, float(np.sum(sizes ** 3 - sizes))


def mann_whitney_u(x: np.ndarray, y: np.ndarray):
    """The two-sided Mann-Whitney U test of every column of ``x`` against the same column of ``y``.

    Returns ``(u, p)``: ``u`` is the statistic of ``x`` (its rank sum less
    n_x (n_x + 1) / 2), ``p`` the two-sided p value of the normal approximation
    with tie and continuity corrections, as ``scipy.stats.mannwhitneyu(x, y,
    alternative="two-sided")`` gives them. For small groups, or values that are
    not finite, SciPy computes them.
    """
    nx, ny = len(x), len(y)
    if min(nx, ny) <= EXACT_U_MAX_GROUP or not (np.isfinite(x).all() and np.isfinite(y).all()):
        from scipy import stats  # the exact distribution of U, and SciPy's handling of NaN

        # One column at a time: SciPy chooses the exact distribution or the normal
        # approximation once per call, from ties anywhere in it, so an axis would get
        # another p value among other axes than alone.
        u = np.empty(x.shape[1])
        p = np.empty(x.shape[1])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            for j in range(x.shape[1]):
                result = stats.mannwhitneyu(x[:, j], y[:, j], alternative="two-sided")
                u[j], p[j] = result.statistic, result.pvalue
        return u, p
    n = nx + ny
    both = np.concatenate([x, y])
    u = np.empty(both.shape[1])
    p = np.empty(both.shape[1])
    for j in range(both.shape[1]):
        ranks, ties = _average_ranks(both[:, j])
        u[j] = ranks[:nx].sum() - nx * (nx + 1) / 2.0
        larger = max(u[j], nx * ny - u[j])
        spread = np.sqrt(nx * ny / 12.0 * ((n + 1) - ties / (n * (n - 1))))
        with np.errstate(divide="ignore", invalid="ignore"):
            z = (larger - nx * ny / 2.0 - 0.5) / spread
        p[j] = 2.0 * special.ndtr(-z)
    return u, np.clip(p, 0.0, 1.0)
