"""Group comparisons on a fitted model: the two groups' points per axis and their connections, tested.

:func:`compare` sets two groups of units (chosen by a column that describes the
units) against each other on every axis: Welch's t test, the Mann-Whitney U test
and Cohen's d, or, for a paired design, the paired t test, the Wilcoxon
signed-rank test and d_z; optionally with a permutation p value.
:func:`compare_connections` tests every connection's mean line weight between
the groups by permutation, with intervals, effect sizes and false discovery
rates; :func:`top_differences` keeps the connections that differ most.

The permutation tests take their draws from the core
(:func:`zu_tav.kernels.permuted_differences`): it builds the relabellings as
matrices of contrasts and applies them to the units' values with one matrix
product per block, so that ten thousand permutations cost a few products.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd
from scipy import special

from . import _libtav
from ._distributions import mann_whitney_u, t_quantile, welch_t
from ._selection import group_mask, metadata_column, values_of
from ._validation import check_int, check_probability

__all__ = ["compare", "compare_connections", "top_differences"]

#: Permuted differences held at once by a permutation test (float64: about 32 MB).
PERMUTATION_CHUNK_ENTRIES = 4_000_000

CONNECTION_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "difference", "ci_lower", "ci_upper",
                      "cohens_d", "p_value", "q_value"]


def two_groups(model, by: Hashable, a: Any, b: Any, op: str):
    """The boolean masks of groups ``a`` and ``b``; each non-empty, the two disjoint."""
    mask_a = group_mask(model.metadata, by, a, op)
    mask_b = group_mask(model.metadata, by, b, op)
    if (mask_a & mask_b).any():
        raise ValueError(f"{op}: groups {a!r} and {b!r} of {by!r} share units; give two different groups")
    return mask_a, mask_b


@dataclass
class Design:
    """Which units are compared: the rows of group ``a`` and of group ``b``, and how they pair.

    Independent groups: ``rows_a`` and ``rows_b`` are every unit of each group.
    Paired: ``rows_a[i]`` and ``rows_b[i]`` are the two units of pair ``i``, and
    ``n_a``, ``n_b`` still count every unit of each group.
    """

    rows_a: np.ndarray
    rows_b: np.ndarray
    n_a: int
    n_b: int
    paired_by: Any = None  # as the caller gave it: a column name or a list of them

    @property
    def paired(self) -> bool:
        return self.paired_by is not None

    @property
    def n_pairs(self) -> int:
        return len(self.rows_a) if self.paired else 0

    def attrs(self, by, a, b) -> dict:
        out = {"by": by, "a": a, "b": b, "paired_by": self.paired_by,
               "design": "paired" if self.paired else "independent"}
        if self.paired:
            out.update(n_pairs=self.n_pairs, unpaired_a=self.n_a - self.n_pairs,
                       unpaired_b=self.n_b - self.n_pairs)
        return out


def _paired_by_names(paired_by) -> list:
    return list(paired_by) if isinstance(paired_by, (list, tuple)) else [paired_by]


def design(model, by: Hashable, a: Any, b: Any, paired_by, op: str, *, min_size: int = 1) -> Design:
    """The groups' rows, matched into pairs by the ``paired_by`` column(s) when given.

    Units whose key has no partner in the other group (or is missing) are left
    out of the pairs; a key shared by two units of one group is refused.
    """
    mask_a, mask_b = two_groups(model, by, a, b, op)
    n_a, n_b = int(mask_a.sum()), int(mask_b.sum())
    if paired_by is None:
        for value, n in ((a, n_a), (b, n_b)):
            if n < min_size:
                raise ValueError(f"{op}: group {value!r} of {by!r} has {n} unit; a comparison needs "
                                 f"at least {min_size} units in each group")
        return Design(np.flatnonzero(mask_a), np.flatnonzero(mask_b), n_a, n_b)
    names = _paired_by_names(paired_by)
    if not names:
        raise ValueError(f"{op}: paired_by names no column; give the column(s) that match the units")
    keys = pd.DataFrame({f"key{i}": metadata_column(model.metadata, name, op).to_numpy()
                         for i, name in enumerate(names)})
    key_names = list(keys.columns)
    sides = []
    for value, mask in ((a, mask_a), (b, mask_b)):
        side = keys[mask].assign(row=np.flatnonzero(mask)).dropna(subset=key_names)
        repeated = side.duplicated(subset=key_names, keep=False)
        if repeated.any():
            first = side.loc[repeated, key_names].iloc[0]
            key = first.iloc[0] if len(names) == 1 else tuple(first)
            raise ValueError(
                f"{op}: paired_by {paired_by!r} gives group {value!r} more than one unit with the "
                f"key {key!r}; each key may match one unit of each group")
        sides.append(side)
    pairs = sides[0].merge(sides[1], on=key_names, suffixes=("_a", "_b"), sort=False)
    n_pairs = len(pairs)
    needed = max(min_size, 2)
    if n_pairs < needed:
        raise ValueError(
            f"{op}: paired_by {paired_by!r} matches {n_pairs} unit{'s' if n_pairs != 1 else ''} of "
            f"group {a!r} with a unit of group {b!r}; a paired comparison needs at least {needed} pairs")
    return Design(pairs["row_a"].to_numpy(), pairs["row_b"].to_numpy(), n_a, n_b, paired_by)


def _axis_labels(model, axes) -> list:
    if axes is None:
        return list(model.axes)
    if isinstance(axes, (str, int, np.integer)):
        axes = [axes]
    return [model.axes[model.axis_position(axis)] for axis in axes]


# ---------------------------------------------------------------- effect sizes and intervals


def _cohens_d(x: np.ndarray, y: np.ndarray) -> np.ndarray:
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


def _d_z(differences: np.ndarray) -> np.ndarray:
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


def _welch_interval(x: np.ndarray, y: np.ndarray, conf_level: float):
    """Per column, Welch's interval for mean(x) - mean(y); NaN where both groups are constant."""
    nx, ny = len(x), len(y)
    vx, vy = x.var(axis=0, ddof=1) / nx, y.var(axis=0, ddof=1) / ny
    se2 = vx + vy
    with np.errstate(divide="ignore", invalid="ignore"):
        df = se2 ** 2 / (vx ** 2 / (nx - 1) + vy ** 2 / (ny - 1))
        half = t_quantile(0.5 + conf_level / 2, df) * np.sqrt(se2)
    centre = x.mean(axis=0) - y.mean(axis=0)
    return centre - half, centre + half


def _paired_interval(differences: np.ndarray, conf_level: float):
    k = len(differences)
    half = (t_quantile(0.5 + conf_level / 2, k - 1)
            * differences.std(axis=0, ddof=1) / np.sqrt(k))
    with np.errstate(invalid="ignore"):
        half = np.where(half > 0, half, np.nan)
    centre = differences.mean(axis=0)
    return centre - half, centre + half


def benjamini_hochberg(p: np.ndarray) -> np.ndarray:
    """Benjamini-Hochberg adjusted p values (q values) of the non-NaN entries; NaN stays NaN."""
    p = np.asarray(p, dtype=np.float64)
    q = np.full(p.shape, np.nan)
    present = np.flatnonzero(~np.isnan(p))
    m = len(present)
    if m == 0:
        return q
    order = present[np.argsort(p[present], kind="stable")]
    scaled = p[order] * m / np.arange(1, m + 1)
    # Each q is the smallest scaled p at its rank or above.
    q[order] = np.minimum(np.minimum.accumulate(scaled[::-1])[::-1], 1.0)
    return q


# ---------------------------------------------------------------- permutations


def permutation_p(values: np.ndarray, layout: Design, permutations: int, seed: int,
                  norm: bool = False) -> np.ndarray:
    """Two-sided permutation p values, (hits + 1) / (permutations + 1), per column of ``values``.

    ``values`` holds one row per unit of group ``a`` then one per unit of group
    ``b`` (independent groups), or one row per pair difference a - b (paired).
    The statistic is the difference of the group means per column, its size
    compared; with ``norm`` it is the length of the whole vector of differences
    (one p value). A permuted statistic within a relative 1e-9 of the observed
    one counts as a hit, so that ties are not lost to rounding.
    """
    return permutation_blocks([(values, norm)], layout, permutations, seed)[0]


def permutation_blocks(blocks: Sequence, layout: Design, permutations: int,
                       seed: int) -> list:
    """:func:`permutation_p` of several ``(values, norm)`` blocks over the same rows, drawn once.

    Every block sees the same permutations, exactly those that
    :func:`permutation_p` draws for it alone with this ``seed``, so each block's
    p values are those of its own call; the blocks share the drawing and one
    product per chunk.
    """
    widths = [np.shape(values)[1] for values, _ in blocks]
    values = np.ascontiguousarray(np.concatenate([np.asarray(v, dtype=np.float64)
                                                  for v, _ in blocks], axis=1))
    n_rows = values.shape[0]
    if layout.paired:
        observed = values.mean(axis=0)
    else:
        n_a = len(layout.rows_a)
        observed = values[:n_a].mean(axis=0) - values[n_a:].mean(axis=0)
    scale = np.abs(values).max(axis=0) if n_rows else np.zeros(values.shape[1])
    bounds = np.cumsum([0] + widths)
    spans = [slice(bounds[i], bounds[i + 1]) for i in range(len(blocks))]
    thresholds = []
    for (_, norm), span in zip(blocks, spans):
        block_observed, block_scale = observed[span], scale[span]
        if norm:
            block_observed = np.array([np.linalg.norm(block_observed)])
            block_scale = np.array([np.linalg.norm(block_scale)])
        thresholds.append(np.abs(block_observed)
                          - 1e-9 * np.maximum(np.abs(block_observed), block_scale))
    hits = [np.zeros(len(t), dtype=np.int64) for t in thresholds]
    # The core draws the permutations by number, so chunks give the draws of one call.
    chunk = max(1, min(permutations, PERMUTATION_CHUNK_ENTRIES // max(values.shape[1], 1)))
    n_a = 0 if layout.paired else len(layout.rows_a)
    for start in range(0, permutations, chunk):
        permuted = _libtav.permuted_differences(values, n_a, seed=seed, first=start,
                                                count=min(chunk, permutations - start),
                                                paired=layout.paired)
        for (_, norm), span, threshold, block_hits in zip(blocks, spans, thresholds, hits):
            part = permuted[:, span]
            statistic = np.linalg.norm(part, axis=1, keepdims=True) if norm else np.abs(part)
            block_hits += (statistic >= threshold).sum(axis=0)
    return [(h + 1.0) / (permutations + 1.0) for h in hits]


def _ordered_rows(values: np.ndarray, layout: Design) -> np.ndarray:
    """The rows a permutation test takes: group a then group b, or the pair differences."""
    if layout.paired:
        return values[layout.rows_a] - values[layout.rows_b]
    return np.concatenate([values[layout.rows_a], values[layout.rows_b]])


def _built_from_groups(model, position: int, by, a, b) -> bool:
    """Whether the axis at ``position`` was computed from the compared groups themselves."""
    rotation = model.settings.get("rotation")
    # "svd" stays a string in the settings: its axes are found without any groups.
    built_from = getattr(rotation, "built_from", None)
    return bool(built_from(position, by, a, b)) if built_from is not None else False


def _checked_permutations(permutations, seed, op: str):
    permutations = check_int(permutations, "permutations", op, low=0)
    seed = check_int(seed, "seed", op, low=0)
    return permutations, seed


# ---------------------------------------------------------------- compare


def compare(model, by: Hashable, a: Any, b: Any, *,
            axes: Optional[Union[int, str, Sequence[Union[int, str]]]] = None,
            paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            permutations: int = 0, seed: int = 0) -> pd.DataFrame:
    """Compare two groups of units on each axis of a model.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    by : column name
        The column that defines the groups: a metadata column or a column that
        names the units (a level of the unit index).
    a, b : value or list of values
        The units whose ``by`` value equals ``a`` (or is in the list) form the
        first group, those equal to ``b`` the second.
    axes : int, str or list of them, optional
        The axes to compare, by position or label; default every axis.
    paired_by : column name or list of column names, optional
        For a paired design: the column(s) whose value matches each unit of
        group ``a`` with one unit of group ``b`` (for example the conversation
        when each conversation has one unit of either group). Units without a
        partner are left out and counted in ``attrs``.
    permutations : int, default 0
        With N > 0, add a two-sided permutation p value per axis from N
        permutations (group labels shuffled among the units; paired: the two
        units of each pair swapped at random), counted as (hits + 1) / (N + 1).
    seed : int, default 0
        Seed of the permutations.

    Returns
    -------
    pandas.DataFrame
        One row per axis. Independent groups: ``n_a``, ``n_b`` (group sizes),
        ``mean_a``, ``mean_b``, ``sd_a``, ``sd_b`` (standard deviations with
        divisor n - 1), ``t`` and ``t_p`` (Welch's two-sided t test, NaN for a
        group of fewer than two units), ``u`` and ``u_p`` (the two-sided
        Mann-Whitney U test, ``u`` the statistic of group ``a``) and
        ``cohens_d`` (the difference of the means over the pooled standard
        deviation).

        Paired: ``n_a``, ``n_b`` (every unit of each group), ``n_pairs``,
        ``mean_a``, ``mean_b`` (over the paired units), ``difference`` and
        ``sd_difference`` (mean and standard deviation of the differences
        a - b within pairs), ``paired_t`` and ``paired_t_p`` (the two-sided
        paired t test), ``wilcoxon_w`` and ``wilcoxon_p`` (the two-sided
        Wilcoxon signed-rank test; pairs with no difference are dropped) and
        ``d_z`` (the mean difference over the standard deviation of the
        differences).

        With ``permutations``: ``permutation_p`` and ``permutation_test``, the
        statistic it permuted. On most axes that is ``"axis"``, the difference
        of the group means along the axis. An axis built from the compared
        groups themselves (a means axis of these two groups, or a generalized
        axis whose target is ``by``) would make that test circular: the axis
        is chosen to separate the groups, so it separates them under any
        labelling. There the statistic is ``"full space"``, the distance
        between the two groups' means over all connections (less the axes
        before it), which is the difference the axis itself would show if the
        rotation were recomputed under every permutation (exactly so for a
        means axis).

        ``attrs`` records ``by``, ``a``, ``b``, ``paired_by``, ``design``
        (``"independent"`` or ``"paired"``), ``tests``, and for a paired design
        ``n_pairs``, ``unpaired_a`` and ``unpaired_b``; with permutations also
        ``permutations`` and ``seed``.

    Raises
    ------
    ValueError
        ``by`` (or a ``paired_by`` column) does not describe the units, a
        group value does not occur (the message lists the values present), the
        groups share units, a pairing key has two units of one group or fewer
        than 2 pairs match, or an axis is not in the model.
    TypeError
        ``permutations`` or ``seed`` is not an int.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> table = model.compare("condition", "treatment", "control", axes=["SVD1", "SVD2"])
    >>> list(table.index)
    ['SVD1', 'SVD2']

    A paired design: the units are speakers within conversations, and each
    speaker's first conversation is set against their last.

    >>> table = synthetic_corpus(seed=1)
    >>> table["session"] = table["conversation"].str[-2:]
    >>> acc = zu_tav.accumulate(table, units=["conversation", "speaker"],
    ...                         conversation="conversation", codes=CODES)
    >>> paired = zu_tav.fit(acc).compare("session", "C1", "C3", axes="SVD1",
    ...                                  paired_by="speaker", permutations=999)
    >>> paired.attrs["design"], int(paired.loc["SVD1", "n_pairs"])
    ('paired', 48)
    >>> list(paired.columns[-5:])
    ['wilcoxon_w', 'wilcoxon_p', 'd_z', 'permutation_p', 'permutation_test']
    """
    return _compare(model, by, a, b, axes, paired_by, permutations, seed)[0]


def _compare(model, by, a, b, axes, paired_by, permutations, seed, extra=()):
    """:func:`compare`, and the permutation p values of the ``extra`` blocks of values
    (rows ordered as :func:`_ordered_rows` orders them) from the same draws."""
    op = "compare"
    permutations, seed = _checked_permutations(permutations, seed, op)
    layout = design(model, by, a, b, paired_by, op)
    labels = _axis_labels(model, axes)
    points = model.points[labels].to_numpy(dtype=np.float64)
    x, y = points[layout.rows_a], points[layout.rows_b]
    if layout.paired:
        table = _paired_axis_table(x, y, layout)
        tests = ["paired t", "Wilcoxon signed-rank"]
    else:
        table = _independent_axis_table(x, y)
        tests = ["Welch t", "Mann-Whitney U"]
    table.index = pd.Index(labels, name="axis")
    table.attrs.update(layout.attrs(by, a, b))
    table.attrs["tests"] = tests
    extra_p = []
    if permutations > 0:
        extra_p = _add_axis_permutations(table, model, labels, points, layout, by, a, b,
                                         permutations, seed, extra)
        table.attrs.update(permutations=permutations, seed=seed)
    return table, extra_p


def _independent_axis_table(x: np.ndarray, y: np.ndarray) -> pd.DataFrame:
    d = _cohens_d(x, y)
    n_axes = x.shape[1]
    # Every axis at once: the tests take the columns as separate samples.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        if len(x) >= 2 and len(y) >= 2:
            t, t_p = welch_t(x, y)
        else:
            t = t_p = np.full(n_axes, np.nan)
        u, u_p = mann_whitney_u(x, y)
    return pd.DataFrame({
        "n_a": len(x), "n_b": len(y),
        "mean_a": x.mean(axis=0), "mean_b": y.mean(axis=0),
        "sd_a": x.std(axis=0, ddof=1) if len(x) > 1 else np.nan,
        "sd_b": y.std(axis=0, ddof=1) if len(y) > 1 else np.nan,
        "t": np.asarray(t, dtype=np.float64), "t_p": np.asarray(t_p, dtype=np.float64),
        "u": np.asarray(u, dtype=np.float64),
        "u_p": np.asarray(u_p, dtype=np.float64),
        "cohens_d": np.asarray(d, dtype=np.float64),
    }, index=range(n_axes))


def _wilcoxon(differences: np.ndarray):
    """The two-sided signed-rank test: W = 0 and p = 1 when every difference is 0.

    With no difference, no pair has a sign to count: both signed rank sums are
    0, and the data sit at the centre of the null distribution.
    """
    if not np.any(differences != 0):
        return 0.0, 1.0
    from scipy import stats  # slow to import: only a paired design needs it

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        result = stats.wilcoxon(differences)
    return float(result.statistic), float(result.pvalue)


def _paired_axis_table(x: np.ndarray, y: np.ndarray, layout: Design) -> pd.DataFrame:
    from scipy import stats  # slow to import: only a paired design needs it

    differences = x - y
    d_z = _d_z(differences)
    rows = []
    for j in range(x.shape[1]):
        dj = differences[:, j]
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            paired = stats.ttest_rel(x[:, j], y[:, j])
        w, w_p = _wilcoxon(dj)
        rows.append({
            "n_a": layout.n_a, "n_b": layout.n_b, "n_pairs": layout.n_pairs,
            "mean_a": float(x[:, j].mean()), "mean_b": float(y[:, j].mean()),
            "difference": float(dj.mean()), "sd_difference": float(dj.std(ddof=1)),
            "paired_t": float(paired.statistic), "paired_t_p": float(paired.pvalue),
            "wilcoxon_w": w, "wilcoxon_p": w_p, "d_z": float(d_z[j]),
        })
    return pd.DataFrame(rows)


def _add_axis_permutations(table, model, labels, points, layout, by, a, b, permutations, seed,
                           extra=()):
    # Every test draws the same permutations (one seed): they are drawn once for all.
    blocks = [(_ordered_rows(points, layout), False)]
    kinds = []
    for label in labels:
        position = model.axes.index(label)
        if _built_from_groups(model, position, by, a, b):
            # The axis separates these groups by construction: test the groups' distance in the
            # space the axis was chosen from (the connections, less the axes chosen before it).
            weights = model.line_weights.to_numpy(dtype=np.float64)
            earlier = model.rotation.to_numpy(dtype=np.float64)[:, :position]
            space = weights - (weights @ earlier) @ earlier.T
            blocks.append((_ordered_rows(space, layout), True))
            kinds.append("full space")
        else:
            kinds.append("axis")
    n_axis_blocks = len(blocks)
    blocks.extend((values, False) for values in extra)
    found = permutation_blocks(blocks, layout, permutations, seed)
    p_axis, full = found[0], iter(found[1:n_axis_blocks])
    table["permutation_p"] = [float(next(full)[0]) if kind == "full space" else float(p_axis[j])
                              for j, kind in enumerate(kinds)]
    table["permutation_test"] = kinds
    return found[n_axis_blocks:]


def compare_groups(model, by: Hashable, a: Any, b: Any, *, paired_by=None,
                   permutations: int = 10_000, conf_level: float = 0.95, seed: int = 0):
    """``(compare(...), compare_connections(...))`` of every axis and connection, the same
    tables as the two calls give, with one drawing of the permutations for both."""
    design(model, by, a, b, paired_by, "compare")  # its refusals first, as in the two calls
    layout = design(model, by, a, b, paired_by, "compare_connections", min_size=2)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    comparison, extra_p = _compare(model, by, a, b, None, paired_by, permutations, seed,
                                   extra=[_ordered_rows(weights, layout)])
    tests = _connection_table(model, by, a, b, permutations, paired_by, conf_level, seed,
                              "compare_connections", p=extra_p[0] if extra_p else None)
    return comparison, tests


# ---------------------------------------------------------------- connections


def mean_difference(model, by: Hashable, a: Any, b: Any, op: str) -> pd.Series:
    """Group ``a``'s mean line weights minus group ``b``'s, per connection."""
    mask_a, mask_b = two_groups(model, by, a, b, op)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    difference = weights[mask_a].mean(axis=0) - weights[mask_b].mean(axis=0)
    return pd.Series(difference, index=model.line_weights.columns, name="difference")


def _connection_table(model, by, a, b, permutations, paired_by, conf_level, seed, op, p=None):
    permutations, seed = _checked_permutations(permutations, seed, op)
    conf_level = check_probability(conf_level, "conf_level", op)
    layout = design(model, by, a, b, paired_by, op, min_size=2)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    x, y = weights[layout.rows_a], weights[layout.rows_b]
    if layout.paired:
        differences = x - y
        lower, upper = _paired_interval(differences, conf_level)
        effect = _d_z(differences)
    else:
        lower, upper = _welch_interval(x, y, conf_level)
        effect = _cohens_d(x, y)
    if p is None and permutations > 0:
        p = permutation_p(_ordered_rows(weights, layout), layout, permutations, seed)
    elif p is None:
        p = np.full(weights.shape[1], np.nan)
    table = pd.DataFrame({
        "n_a": layout.n_a, "n_b": layout.n_b,
        "mean_a": x.mean(axis=0), "mean_b": y.mean(axis=0),
        "difference": x.mean(axis=0) - y.mean(axis=0),
        "ci_lower": lower, "ci_upper": upper, "cohens_d": effect,
        "p_value": p, "q_value": benjamini_hochberg(p),
    }, index=pd.Index(model.line_weights.columns, name="connection"))
    if layout.paired:
        table.insert(2, "n_pairs", layout.n_pairs)
    table.attrs.update(layout.attrs(by, a, b))
    table.attrs.update(permutations=permutations, conf_level=conf_level, seed=seed)
    return table


def compare_connections(model, by: Hashable, a: Any, b: Any, *, permutations: int = 10_000,
                        paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                        conf_level: float = 0.95, seed: int = 0) -> pd.DataFrame:
    """Test every connection's mean line weight between two groups of units.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    by : column name
        The column that defines the groups: a metadata column or a column that
        names the units.
    a, b : value or list of values
        The two groups, as in :func:`compare`; at least 2 units each.
    permutations : int, default 10000
        The number of permutations of the test; 0 for none (then ``p_value``
        and ``q_value`` are NaN).
    paired_by : column name or list of column names, optional
        The column(s) that match each unit of group ``a`` with one of group
        ``b``, as in :func:`compare`; at least 2 pairs.
    conf_level : float, default 0.95
        The confidence level of the intervals, in (0, 1).
    seed : int, default 0
        Seed of the permutations: the same seed gives the same p values.

    Returns
    -------
    pandas.DataFrame
        Indexed by connection label (index name ``"connection"``, the columns
        of ``model.line_weights``), with the columns ``n_a``, ``n_b`` (units in
        each group), ``mean_a``, ``mean_b`` (the groups' mean line weights),
        ``difference`` (``mean_a - mean_b``), ``ci_lower``, ``ci_upper``
        (Welch's interval of the difference at ``conf_level``; NaN when both
        groups are constant), ``cohens_d`` (the difference over the pooled
        standard deviation), ``p_value`` (the two-sided permutation p value of
        the difference: the group labels shuffled among the units, counted as
        (hits + 1) / (permutations + 1)) and ``q_value`` (Benjamini-Hochberg
        over all connections).

        Paired: a column ``n_pairs`` after ``n_b``; the means, the difference
        and the tests use the pairs only; the interval is the paired t
        interval of the mean difference, ``cohens_d`` is d_z (the mean
        difference over the standard deviation of the differences) and the
        permutations flip the sign of each pair's difference at random.

        ``attrs`` records ``by``, ``a``, ``b``, ``paired_by``, ``design``,
        ``permutations``, ``conf_level`` and ``seed`` (and ``n_pairs``,
        ``unpaired_a``, ``unpaired_b`` when paired).

    Raises
    ------
    ValueError
        A group has fewer than 2 units, ``permutations`` is negative,
        ``conf_level`` is outside (0, 1), a pairing key has two units of one
        group or fewer than 2 pairs match, or a group is named as in
        :func:`compare` refuses.
    TypeError
        ``permutations`` or ``seed`` is not an int, ``conf_level`` not a number.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> table = zu_tav.compare_connections(model, "condition", "treatment", "control",
    ...                                    permutations=999)
    >>> table.loc["Claim & Evidence", ["difference", "q_value"]].round(3)
    difference    0.120
    q_value       0.001
    Name: Claim & Evidence, dtype: float64
    """
    return _connection_table(model, by, a, b, permutations, paired_by, conf_level, seed,
                             "compare_connections")


def largest_differences(table: pd.DataFrame, k: int) -> pd.DataFrame:
    """The ``k`` rows of a table of connections with the largest |difference|, largest first
    (ties in table order); a copy."""
    order = np.argsort(-np.abs(table["difference"].to_numpy()), kind="stable")[:k]
    return table.iloc[order].copy()


def top_differences(model, by: Hashable, a: Any, b: Any, *, k: int = 3, permutations: int = 10_000,
                    alpha: float = 0.05,
                    paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                    seed: int = 0) -> pd.DataFrame:
    """The connections whose mean line weights differ most between two groups, tested.

    Parameters
    ----------
    model : Model
    by : column name
        The column that defines the groups, as in :func:`compare`.
    a, b : value or list of values
        The two groups, at least 2 units each.
    k : int, default 3
        How many connections to return.
    permutations : int, default 10000
        The permutations of the test, as in :func:`compare_connections`.
    alpha : float, default 0.05
        The false discovery rate below which a difference is ``significant``.
    paired_by : column name or list of column names, optional
        For a paired design, as in :func:`compare`.
    seed : int, default 0

    Returns
    -------
    pandas.DataFrame
        The rows of :func:`compare_connections` for the ``k`` largest
        differences in size, largest first (a positive ``difference``: more in
        group ``a``), with a boolean column ``significant`` (``q_value`` below
        ``alpha``; False without permutations). The q values are adjusted over
        every connection, not only the ``k`` shown. ``attrs`` adds ``k`` and
        ``alpha``.

    Raises
    ------
    ValueError
        As :func:`compare_connections`, or ``k`` is below 1 or ``alpha``
        outside (0, 1).
    TypeError
        ``k`` is not an int.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> top = zu_tav.top_differences(zu_tav.fit(acc), "condition", "treatment", "control",
    ...                              k=2, permutations=999)
    >>> top[["difference", "significant"]].round(3)
                       difference  significant
    connection
    Plan & Reflection       0.204         True
    Data & Question        -0.201         True
    """
    op = "top_differences"
    k = check_int(k, "k", op, low=1)
    alpha = check_probability(alpha, "alpha", op)
    table = _connection_table(model, by, a, b, permutations, paired_by, 0.95, seed, op)
    top = largest_differences(table, k)
    top["significant"] = (top["q_value"] < alpha).to_numpy()
    top.attrs.update(table.attrs)
    top.attrs.update(k=k, alpha=alpha)
    return top
