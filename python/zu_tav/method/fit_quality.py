"""How well a model's centroids reproduce its points: the fit's correlations and their intervals.

:func:`order_free_fit` gives the Pearson and Spearman correlations over unit pairs taken
in both orders, with intervals from a seeded bootstrap over units (the first columns of
:attr:`zu_tav.Model.fit_quality`); :func:`sampled_spearman` the kernel's rank correlation
over the pairs in unit order, exact or on a seeded sample of pairs.
"""

from __future__ import annotations

import math

import numpy as np

from zu_tav import _libtav

__all__ = ["EXACT_SPEARMAN_PAIRS", "SAMPLED_SPEARMAN_PAIRS", "FIT_RESAMPLES", "BOOTSTRAP_ENTRIES",
           "sampled_spearman", "order_free_fit", "fit_quality_rows", "canonical_order", "weighted_pearson",
           "pearson_and_error", "expanded_levels", "JACKKNIFE_GROUPS", "jackknife_weights",
           "bca_levels"]

#: Up to this many unit pairs (447 units) the Spearman correlation of the fit uses
#: every pair.
EXACT_SPEARMAN_PAIRS = 100_000
#: Above it, the correlation is taken on this many pairs drawn with a fixed seed: a
#: standard error of about 0.0046 * (1 - rho**2) about the all-pairs value, reported
#: per axis in ``fit_quality["spearman_se"]``.
SAMPLED_SPEARMAN_PAIRS = 50_000
#: Resamples of the bootstrap over units behind the order-free fit's intervals
#: (``fit_quality["r_low"]`` ... ``["rho_high"]``), unless ``fit(fit_resamples=...)``.
FIT_RESAMPLES = 1000
#: The most unit weights (resamples x units) held at once while bootstrapping the fit.
BOOTSTRAP_ENTRIES = 4_000_000
#: Up to this many units the jackknife behind rho's interval leaves out one unit at a
#: time; above, it leaves out each of this many seeded groups of units in turn.
JACKKNIFE_GROUPS = 200


def sampled_spearman(points: np.ndarray, centroids: np.ndarray, seed: int = 0) -> dict:
    """Spearman correlation of the pairwise differences per axis, exact or on a seeded
    sample of pairs (the kernel's dict: rho, standard_error, pairs, sampled)."""
    return _libtav.pairwise_spearman(points, centroids, max_exact_pairs=EXACT_SPEARMAN_PAIRS,
                                     sample_pairs=SAMPLED_SPEARMAN_PAIRS, seed=seed)


def canonical_order(points: np.ndarray, centroids: np.ndarray) -> np.ndarray:
    """The units sorted by their points, then their centroids, axis by axis: an order
    that does not depend on the order they came in (equal rows are interchangeable)."""
    keys = np.hstack([points, centroids])
    return np.lexsort(keys.T[::-1]) if keys.size else np.arange(len(points))


def weighted_pearson(x: np.ndarray, y: np.ndarray, weights: np.ndarray) -> np.ndarray:
    """Per row of ``weights`` (one weight per unit) and per axis, the Pearson correlation
    of the differences x_i - x_j with y_i - y_j over unit pairs in both orders, each pair
    weighted by the product of its units' weights. Those differences have mean 0, and
    the sum over pairs of (x_i - x_j)(y_i - y_j) w_i w_j is 2 W sum(w x y) - 2 sum(w x)
    sum(w y) with W = sum(w), so the correlation is the weighted Pearson correlation of
    x and y themselves: linear in the units. NaN where either side has no spread."""
    total = weights.sum(axis=1, keepdims=True)
    sx, sy = weights @ x, weights @ y
    sxy = total * (weights @ (x * y)) - sx * sy
    sxx = total * (weights @ (x * x)) - sx * sx
    syy = total * (weights @ (y * y)) - sy * sy
    with np.errstate(invalid="ignore", divide="ignore"):
        r = sxy / np.sqrt(sxx * syy)
    r[~((sxx > 0) & (syy > 0))] = np.nan
    return np.clip(r, -1.0, 1.0)


def pearson_and_error(x: np.ndarray, y: np.ndarray, weights: np.ndarray):
    """Per row of ``weights`` and per axis, the weighted Pearson correlation of x and y
    and its large-sample standard error on Fisher's z scale without assuming normal
    data: the delta method's variance of r, [(1 + r²/2) m22 - r (m31 + m13) +
    r²/4 (m40 + m04)] / n over the standardised moments m_ab = E[x^a y^b], divided
    by (1 - r²) for z. NaN where a side has no spread or r is ±1."""
    total = weights.sum(axis=1, keepdims=True)
    raw = {}
    for a in range(5):
        for b in range(5 - a):
            raw[a, b] = (weights @ (x ** a * y ** b)) / total if a + b else np.ones_like(total)
    mx, my = raw[1, 0], raw[0, 1]

    def central(a, b):
        # E[(x - mx)^a (y - my)^b] from the raw moments, by the binomial expansion.
        return sum(math.comb(a, i) * math.comb(b, j) * (-mx) ** (a - i) * (-my) ** (b - j) * raw[i, j]
                   for i in range(a + 1) for j in range(b + 1))

    with np.errstate(invalid="ignore", divide="ignore"):
        sx, sy = np.sqrt(central(2, 0)), np.sqrt(central(0, 2))
        m = {(a, b): central(a, b) / (sx ** a * sy ** b)
             for a, b in [(1, 1), (2, 2), (3, 1), (1, 3), (4, 0), (0, 4)]}
        r = np.clip(m[1, 1], -1.0, 1.0)
        variance = ((1 + r ** 2 / 2) * m[2, 2] - r * (m[3, 1] + m[1, 3])
                    + r ** 2 / 4 * (m[4, 0] + m[0, 4])) / total
        error = np.sqrt(variance) / (1 - r ** 2)
    bad = ~((sx > 0) & (sy > 0) & (variance > 0) & (np.abs(r) < 1))
    r = np.where((sx > 0) & (sy > 0), r, np.nan)
    return r, np.where(bad, np.nan, error)


def expanded_levels(conf_level: float, n: int) -> list:
    """The percentiles of the bootstrap distribution that bound the interval: those of
    ``conf_level`` widened for small samples, where plain percentiles are too narrow
    (Hesterberg's expanded percentile interval): the tail share is
    Phi(-sqrt(n / (n - 1)) * t_{n-1}(1 - alpha / 2)) instead of alpha / 2."""
    from scipy import stats

    tail = float(stats.norm.cdf(-math.sqrt(n / (n - 1)) * stats.t.ppf(0.5 + conf_level / 2, n - 1)))
    return [tail, 1.0 - tail]


def jackknife_weights(n: int, groups: int, rng: np.random.Generator) -> np.ndarray:
    """Unit weights of a jackknife over ``n`` units, one row per left-out group: each
    unit its own group up to ``groups`` units, else the units dealt at random (by
    ``rng``) into ``groups`` groups whose sizes differ by at most one."""
    if n <= groups:
        return 1.0 - np.eye(n)
    group = np.empty(n, dtype=np.int64)
    group[rng.permutation(n)] = np.arange(n) % groups
    return (group[None, :] != np.arange(groups)[:, None]).astype(np.float64)


def bca_levels(estimate: np.ndarray, resampled: np.ndarray, left_out: np.ndarray,
               tails: list) -> np.ndarray:
    """Per axis, the percentiles of the resamples that bound the bias-corrected and
    accelerated (BCa) interval: the levels Phi(z0 + (z0 + z) / (1 - a (z0 + z))) for
    z = Phi^-1 of each of ``tails``, where z0 = Phi^-1 of the share of resamples
    below ``estimate`` (ties counted half) corrects the median bias, and the
    acceleration a = sum(u³) / (6 sum(u²)^1.5) over the jackknife's influences
    u = mean(left_out) - left_out corrects for a standard error that moves with the
    value. Rows of ``resampled`` and ``left_out`` are resamples and left-out groups,
    columns axes; NaN values are passed over. Returns an array tails x axes."""
    from scipy import stats

    finite = np.isfinite(resampled)
    count = finite.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        below = ((resampled < estimate) & finite).sum(axis=0) + 0.5 * (
            (resampled == estimate) & finite).sum(axis=0)
        share = np.clip(below / count, 0.5 / np.maximum(count, 1), 1 - 0.5 / np.maximum(count, 1))
        z0 = stats.norm.ppf(share)
        # The jackknife's mean over its finite values, without a warning for an axis that has none.
        known = np.isfinite(left_out)
        u = np.where(known, left_out, 0.0).sum(axis=0) / known.sum(axis=0) - left_out
        spread = np.nansum(u ** 2, axis=0)
        a = np.where(spread > 0, np.nansum(u ** 3, axis=0) / (6 * spread ** 1.5), 0.0)
    levels = []
    for tail in tails:
        shifted = z0 + stats.norm.ppf(tail)
        denominator = 1 - a * shifted
        # A denominator at or below 0 (an acceleration far beyond any sample's) takes the
        # level to the end of the resamples on its side.
        with np.errstate(invalid="ignore", divide="ignore"):
            level = stats.norm.cdf(z0 + shifted / denominator)
        levels.append(np.where(denominator > 0, level, 0.0 if tail < 0.5 else 1.0))
    return np.clip(np.array(levels), 0.0, 1.0)


def order_free_fit(points: np.ndarray, centroids: np.ndarray, conf_level: float,
                    resamples: int, seed: int, columns=None) -> dict:
    """The fit's correlations over unit pairs taken in both orders, ``r`` (Pearson) and
    ``rho`` (Spearman), with percentile intervals from a seeded bootstrap over units.

    The units are first put in an order of their own values, so that neither the
    values nor the resamples depend on the order they came in. Each resample draws
    as many units as there are, with replacement; its correlations are those over
    the pairs of two different units it drew. The bounds of r come from the levels
    of :func:`expanded_levels` of the studentized values on Fisher's z scale. Those
    of rho are the bias-corrected and accelerated (BCa) percentiles of the
    resamples' values (:func:`bca_levels`) at the same expanded levels: the sample
    rho of few units runs above the population's, and plain percentiles repeat that
    bias; the acceleration comes from a jackknife over units, leaving out one unit at
    a time up to :data:`JACKKNIFE_GROUPS` units and else each of that many seeded
    groups (:func:`jackknife_weights`). Spearman's rho uses every pair up to
    :data:`EXACT_SPEARMAN_PAIRS`, else a seeded sample of
    :data:`SAMPLED_SPEARMAN_PAIRS` pairs of different units, the same sample in every
    resample (weighted by the resample).

    ``columns`` (indices of axes) limits the values to those axes, each as the whole
    computation gives it: the units' order, the pairs and the resamples come from every
    axis as before, and each axis's values are its own.
    """
    n, k = points.shape
    if columns is not None:
        order = canonical_order(points, centroids)
        columns = np.asarray(columns, dtype=np.int64)
        if columns.size and (columns.min() < 0 or columns.max() >= k):
            raise IndexError(f"order_free_fit: columns must be axes 0 to {k - 1}")
        return _order_free_fit(points[order][:, columns], centroids[order][:, columns],
                               conf_level, resamples, seed, ordered=True)
    return _order_free_fit(points, centroids, conf_level, resamples, seed)


def _order_free_fit(points, centroids, conf_level, resamples, seed, ordered=False) -> dict:
    n, k = points.shape
    names = ("r", "r_low", "r_high", "rho", "rho_low", "rho_high")
    out = {name: np.full(k, np.nan) for name in names}
    out["rho_pairs"] = 0
    if n < 3 or k == 0 or not (np.isfinite(points).all() and np.isfinite(centroids).all()):
        return out
    order = np.arange(n) if ordered else canonical_order(points, centroids)
    x = np.ascontiguousarray(points[order])
    y = np.ascontiguousarray(centroids[order])
    # Centred, the sums of the closed form keep their digits.
    x = x - x.mean(axis=0)
    y = y - y.mean(axis=0)
    flat = (np.ptp(points, axis=0) == 0) | (np.ptp(centroids, axis=0) == 0)
    # A third child leaves the first two (the pairs, the resamples) as two children made them.
    pair_stream, resample_stream, group_stream = np.random.SeedSequence(seed).spawn(3)
    all_pairs = n * (n - 1) // 2
    if all_pairs <= EXACT_SPEARMAN_PAIRS:
        first, second = np.triu_indices(n, 1)
    else:
        draw = np.random.default_rng(pair_stream)
        i = draw.integers(0, n, SAMPLED_SPEARMAN_PAIRS)
        j = draw.integers(0, n - 1, SAMPLED_SPEARMAN_PAIRS)
        j = j + (j >= i)  # two different units, every pair equally likely
        first, second = np.minimum(i, j), np.maximum(i, j)
    first = first.astype(np.int64)
    second = second.astype(np.int64)
    out["rho_pairs"] = len(first)

    ones = np.ones((1, n))
    r, r_error = (v[0] for v in pearson_and_error(x, y, ones))
    out["r"] = weighted_pearson(x, y, ones)[0]
    out["rho"] = _libtav.pair_spearman_resamples(x, y, first, second, ones)[0]
    draw = np.random.default_rng(resample_stream)
    chunk = max(1, BOOTSTRAP_ENTRIES // n)
    r_boot, t_boot, rho_boot = [], [], []
    with np.errstate(invalid="ignore", divide="ignore"):
        z = np.arctanh(r)
    for start in range(0, resamples, chunk):
        rows = min(chunk, resamples - start)
        drawn = draw.integers(0, n, size=(rows, n)) + (np.arange(rows) * n)[:, None]
        weights = np.bincount(drawn.ravel(), minlength=rows * n).reshape(rows, n).astype(np.float64)
        resampled, error = pearson_and_error(x, y, weights)
        r_boot.append(resampled)
        with np.errstate(invalid="ignore", divide="ignore"):
            t_boot.append((np.arctanh(resampled) - z) / error)
        rho_boot.append(_libtav.pair_spearman_resamples(x, y, first, second, weights))
    levels = expanded_levels(conf_level, n)
    rho_values = np.vstack(rho_boot)
    # rho's bounds: the BCa percentiles at the expanded levels, the acceleration from a
    # jackknife over units (or seeded groups of units) under the same pairs.
    left_out = _libtav.pair_spearman_resamples(
        x, y, first, second, jackknife_weights(n, JACKKNIFE_GROUPS, np.random.default_rng(group_stream)))
    rho_levels = bca_levels(out["rho"], rho_values, left_out, levels)
    for name, values in (("r", np.vstack(r_boot)), ("rho", rho_values)):
        usable = ~np.isnan(values).all(axis=0) & ~np.isnan(out[name]) & ~flat
        for d in np.flatnonzero(usable):
            at = rho_levels[:, d] if name == "rho" else levels
            out[f"{name}_low"][d], out[f"{name}_high"][d] = np.nanquantile(values[:, d], at)
        out[name][flat] = np.nan
    # Pearson's r: the studentized bootstrap on Fisher's z scale where its standard error
    # is defined (the percentiles above stay where it is not, as at r = ±1).
    t_values = np.vstack(t_boot)
    studentized = (np.isfinite(r_error) & ~flat & ~np.isnan(out["r"])
                   & (np.isfinite(t_values).sum(axis=0) >= max(2, resamples // 2)))
    if studentized.any():
        t_low, t_high = np.nanquantile(np.where(np.isfinite(t_values), t_values, np.nan)[:, studentized],
                                       levels, axis=0)
        out["r_low"][studentized] = np.tanh(z[studentized] - t_high * r_error[studentized])
        out["r_high"][studentized] = np.tanh(z[studentized] - t_low * r_error[studentized])
    return out


def fit_quality_rows(model, axes=None):
    """A model's :attr:`~zu_tav.Model.fit_quality` rows of ``axes`` (None: every axis): the
    order-free values of :func:`order_free_fit` over the fitted units, beside the kernels'."""
    import pandas as pd

    fitted = ~model.projected.to_numpy(dtype=bool)
    columns = None if axes is None else [model.points.columns.get_loc(a) for a in axes]
    order_free = order_free_fit(
        model.points.to_numpy(dtype=np.float64)[fitted],
        model.centroids.to_numpy(dtype=np.float64)[fitted],
        model.settings.get("conf_level", 0.95),
        model.settings.get("fit_resamples", FIT_RESAMPLES), model.settings.get("fit_seed", 0),
        columns=columns)
    index = (model.points.columns if axes is None
             else pd.Index(axes, name=model.points.columns.name))
    table = pd.DataFrame({name: order_free[name] for name in
                          ("r", "r_low", "r_high", "rho", "rho_low", "rho_high")}, index=index)
    table["rho_pairs"] = order_free["rho_pairs"]
    return pd.concat([table, model.kernel_fit.loc[index]], axis=1)
