"""Group comparisons on a fitted model: the two groups' points per axis and their connections, tested.

:func:`compare` sets two groups of units (chosen by a column that describes the
units) against each other on every axis: Welch's t test, the Mann-Whitney U test
and Cohen's d, or, for a paired design, the paired t test, the Wilcoxon
signed-rank test and d_z; with a permutation p value.
:func:`compare_connections` tests every connection's mean line weight between
the groups by permutation, with intervals, effect sizes and false discovery
rates; :func:`top_differences` keeps the connections that differ most. Each
returns a result object: its ``table`` and the design it was computed for.

Three designs: independent units; pairs (``paired_by``: each unit of one group
matched with one of the other); clusters (``cluster_by``: the groups were
assigned to whole teams, meetings or classes, so every statistic is taken on
the clusters' means, each cluster weighing once, and the permutations move whole
clusters).

The permutation tests permute Welch's t (the paired t for pairs), so that groups
of unequal size and unequal spread keep the level. Their draws come from the
core (:func:`zu_tav.kernels.permuted_t`, beside
:func:`zu_tav.kernels.permuted_differences` for the distance in the full space):
a block of relabellings costs one matrix product. When the design has no more
distinct relabellings (or sign patterns) than the permutations asked for, each
is taken once and the p value is exact.
"""

from __future__ import annotations

import itertools
import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd
from scipy import special

from zu_tav import _libtav
from zu_tav.stats.distributions import mann_whitney_u, t_quantile, welch_t
from zu_tav.method.selection import group_mask, metadata_column, values_of
from zu_tav._validation import check_int, check_probability

__all__ = ["compare", "compare_connections", "top_differences", "compare_groups",
           "DesignWarning", "ComparisonDesign", "ComparisonResult", "ConnectionsResult",
           "ResultSummary"]

#: Statistics of permuted relabellings held at once by a permutation test (float64: about 32 MB).
PERMUTATION_CHUNK_ENTRIES = 4_000_000

#: The level at which a result says that its smallest reachable p value is too large.
ALPHA = 0.05

#: The note of an axis built from the compared groups.
BUILT_FROM_NOTE = ("axis built from these groups: only the permutation test in the full space "
                   "is valid; the effect size is descriptive")

CONNECTION_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "difference", "ci_lower", "ci_upper",
                      "cohens_d", "p_value", "q_value"]


class DesignWarning(UserWarning):
    """A comparison whose design makes some of its figures invalid, or that the data suggest
    was analysed with the wrong design; the message says what to do.

    Attributes
    ----------
    args : tuple
        The message, as of every warning.

    Examples
    --------
    >>> import warnings, zu_tav
    >>> with warnings.catch_warnings(record=True) as caught:
    ...     warnings.simplefilter("always")
    ...     warnings.warn("compare: MR1 was built from the groups", zu_tav.DesignWarning)
    >>> caught[0].category.__name__
    'DesignWarning'
    """


def two_groups(model, by: Hashable, a: Any, b: Any, op: str):
    """The boolean masks of groups ``a`` and ``b``; each non-empty, the two disjoint."""
    mask_a = group_mask(model.metadata, by, a, op)
    mask_b = group_mask(model.metadata, by, b, op)
    if (mask_a & mask_b).any():
        raise ValueError(f"{op}: groups {a!r} and {b!r} of {by!r} share units; give two different groups")
    return mask_a, mask_b


@dataclass
class Design:
    """Which units are compared and how: the rows the statistics take from each group.

    Independent groups: ``rows_a`` and ``rows_b`` are every unit of each group.
    Paired: ``rows_a[i]`` and ``rows_b[i]`` are the two units of pair ``i``.
    Clustered: ``rows_a`` and ``rows_b`` are every unit of each group, and
    ``clusters_a``, ``clusters_b`` hold the unit rows of each cluster; the
    statistics take one row per cluster, its units' mean. ``n_a``, ``n_b``
    count every unit of each group; ``left_out`` the units of the groups left out
    for a missing pairing or cluster value, and those whose group value is missing.
    """

    rows_a: np.ndarray
    rows_b: np.ndarray
    n_a: int
    n_b: int
    paired_by: Any = None  # as the caller gave it: a column name or a list of them
    cluster_by: Any = None
    clusters_a: list = field(default_factory=list)
    clusters_b: list = field(default_factory=list)
    keys_a: list = field(default_factory=list)
    keys_b: list = field(default_factory=list)
    left_out: int = 0

    @property
    def paired(self) -> bool:
        return self.paired_by is not None

    @property
    def clustered(self) -> bool:
        return self.cluster_by is not None

    @property
    def kind(self) -> str:
        return "paired" if self.paired else "clustered" if self.clustered else "independent"

    @property
    def n_pairs(self) -> int:
        return len(self.rows_a) if self.paired else 0

    def sides(self, values: np.ndarray):
        """The rows the statistics take from each group: units, pair members or cluster means."""
        if self.clustered:
            return (np.array([values[rows].mean(axis=0) for rows in self.clusters_a]),
                    np.array([values[rows].mean(axis=0) for rows in self.clusters_b]))
        return values[self.rows_a], values[self.rows_b]

    def ordered(self, values: np.ndarray) -> np.ndarray:
        """The rows a permutation test takes: group a then group b, or the pair differences."""
        x, y = self.sides(values)
        return x - y if self.paired else np.concatenate([x, y])

    @property
    def n_test_a(self) -> int:
        """Rows of group a in :meth:`ordered` (0 for pairs)."""
        return 0 if self.paired else len(self.clusters_a) if self.clustered else len(self.rows_a)

    @property
    def n_test_rows(self) -> int:
        if self.paired:
            return self.n_pairs
        if self.clustered:
            return len(self.clusters_a) + len(self.clusters_b)
        return len(self.rows_a) + len(self.rows_b)

    def public(self, by, a, b) -> "ComparisonDesign":
        return ComparisonDesign(
            by=by, a=a, b=b, kind=self.kind, paired_by=self.paired_by,
            cluster_by=self.cluster_by, n_a=self.n_a, n_b=self.n_b, n_pairs=self.n_pairs,
            unpaired_a=self.n_a - self.n_pairs if self.paired else 0,
            unpaired_b=self.n_b - self.n_pairs if self.paired else 0,
            n_clusters_a=len(self.clusters_a), n_clusters_b=len(self.clusters_b),
            left_out=self.left_out)


@dataclass(frozen=True)
class ComparisonDesign:
    """The design a comparison was computed for.

    Attributes
    ----------
    by, a, b
        The grouping column and the two groups, as given.
    kind : str
        ``"independent"``, ``"paired"`` or ``"clustered"``.
    paired_by, cluster_by
        As given, or None.
    n_a, n_b : int
        The units of each group.
    n_pairs, unpaired_a, unpaired_b : int
        Paired: the pairs, and the units of each group without a partner (0 otherwise).
    n_clusters_a, n_clusters_b : int
        Clustered: the clusters of each group (0 otherwise).
    left_out : int
        Units left out of the comparison because their group, pairing or
        cluster value is missing.
    """

    by: Any
    a: Any
    b: Any
    kind: str
    paired_by: Any = None
    cluster_by: Any = None
    n_a: int = 0
    n_b: int = 0
    n_pairs: int = 0
    unpaired_a: int = 0
    unpaired_b: int = 0
    n_clusters_a: int = 0
    n_clusters_b: int = 0
    left_out: int = 0

    def lines(self) -> list:
        """The design in words, one line per fact, for the summaries."""
        out = [f"groups: {self.by} {self.a!r} ({self.n_a} units) vs {self.b!r} ({self.n_b} units)"]
        if self.kind == "paired":
            out.append(f"design: paired by {self.paired_by}: {self.n_pairs} pairs"
                       f" ({self.unpaired_a} + {self.unpaired_b} units without a partner left out)")
        elif self.kind == "clustered":
            out.append(f"design: clustered by {self.cluster_by}: {self.n_clusters_a} vs "
                       f"{self.n_clusters_b} clusters, each cluster's mean one observation")
        else:
            out.append("design: independent units")
        if self.left_out:
            out.append(f"left out: {self.left_out} unit{'s' if self.left_out != 1 else ''} "
                       "with a missing group, pairing or cluster value")
        return out


def _names(columns) -> list:
    return list(columns) if isinstance(columns, (list, tuple)) else [columns]


def repeated_key(keys: pd.DataFrame) -> Optional[tuple]:
    """The first pairing key that more than one row of ``keys`` holds (rows with a missing key
    left out), as a tuple; None when every key is held once."""
    keys = keys.dropna()
    repeated = keys.duplicated(keep=False).to_numpy()
    return tuple(keys[repeated].iloc[0]) if repeated.any() else None


def _key_frame(model, columns, option: str, op: str) -> pd.DataFrame:
    """The columns of a pairing or clustering key, one row per unit."""
    names = _names(columns)
    if not names:
        raise ValueError(f"{op}: {option} names no column; give the column(s) that "
                         + ("match the units" if option == "paired_by" else
                            "the groups were assigned at (team, meeting, class)"))
    keys = {}
    for i, name in enumerate(names):
        try:
            keys[f"key{i}"] = metadata_column(model.metadata, name, op).to_numpy()
        except ValueError:
            if option == "paired_by":
                raise
            columns_present = ", ".join(map(repr, model.metadata.columns)) or "no columns"
            raise ValueError(f"{op}: {option} {name!r} is not a metadata column; the metadata "
                             f"has {columns_present}") from None
    return pd.DataFrame(keys)


def _key_of(row: pd.Series, n_names: int):
    return row.iloc[0] if n_names == 1 else tuple(row)


def design(model, by: Hashable, a: Any, b: Any, paired_by, op: str, *, min_size: int = 1,
           cluster_by=None) -> Design:
    """The groups' rows, matched into pairs by ``paired_by`` or gathered into clusters by
    ``cluster_by`` when given.

    Units whose key is missing are left out and counted; with pairs, units whose key
    has no partner in the other group are left out of the pairs, and a key shared by
    two units of one group is refused; with clusters, a cluster holding units of both
    groups is refused, and so is a group of fewer than two (or ``min_size``) clusters.
    """
    if paired_by is not None and cluster_by is not None:
        raise ValueError(f"{op}: paired_by {paired_by!r} and cluster_by {cluster_by!r} cannot be "
                         "given together; give paired_by for matched units or cluster_by for "
                         "groups assigned to whole clusters")
    mask_a, mask_b = two_groups(model, by, a, b, op)
    n_a, n_b = int(mask_a.sum()), int(mask_b.sum())
    missing_group = int(metadata_column(model.metadata, by, op).isna().sum())
    if paired_by is None and cluster_by is None:
        for value, n in ((a, n_a), (b, n_b)):
            if n < min_size:
                raise ValueError(f"{op}: group {value!r} of {by!r} has {n} unit; a comparison needs "
                                 f"at least {min_size} units in each group")
        return Design(np.flatnonzero(mask_a), np.flatnonzero(mask_b), n_a, n_b,
                      left_out=missing_group)
    option, columns = ("paired_by", paired_by) if paired_by is not None else ("cluster_by", cluster_by)
    keys = _key_frame(model, columns, option, op)
    key_names = list(keys.columns)
    sides, left_out = [], missing_group
    for mask in (mask_a, mask_b):
        side = keys[mask].assign(row=np.flatnonzero(mask))
        present = side.dropna(subset=key_names)
        left_out += len(side) - len(present)
        sides.append(present)
    if cluster_by is not None:
        return _clustered(sides, key_names, by, a, b, n_a, n_b, cluster_by, op, min_size, left_out)
    for value, side in zip((a, b), sides):
        first = repeated_key(side[key_names])
        if first is not None:
            key = first[0] if len(key_names) == 1 else first
            raise ValueError(
                f"{op}: paired_by {paired_by!r} gives group {value!r} more than one unit with the "
                f"key {key!r}; each key may match one unit of each group")
    pairs = sides[0].merge(sides[1], on=key_names, suffixes=("_a", "_b"), sort=False)
    n_pairs = len(pairs)
    needed = max(min_size, 2)
    if n_pairs < needed:
        raise ValueError(
            f"{op}: paired_by {paired_by!r} matches {n_pairs} unit{'s' if n_pairs != 1 else ''} of "
            f"group {a!r} with a unit of group {b!r}; a paired comparison needs at least {needed} pairs")
    return Design(pairs["row_a"].to_numpy(), pairs["row_b"].to_numpy(), n_a, n_b, paired_by,
                  left_out=left_out)


def _clustered(sides, key_names, by, a, b, n_a, n_b, cluster_by, op, min_size, left_out) -> Design:
    side_a, side_b = sides
    shared = side_a.merge(side_b, on=key_names)
    if len(shared):
        key = _key_of(shared[key_names].iloc[0], len(key_names))
        raise ValueError(
            f"{op}: cluster {key!r} of cluster_by {cluster_by!r} holds units of both groups "
            f"{a!r} and {b!r} of {by!r}; cluster_by must name the column at whose level the "
            "groups were assigned (each cluster in one group)")
    groups, keys = [], []
    needed = max(min_size, 2)
    for value, side in ((a, side_a), (b, side_b)):
        found = side.groupby(key_names, sort=True, dropna=True)["row"]
        rows = [np.sort(r.to_numpy()) for _, r in found]
        if len(rows) < needed:
            raise ValueError(
                f"{op}: group {value!r} of {by!r} has {len(rows)} cluster"
                f"{'s' if len(rows) != 1 else ''} of cluster_by {cluster_by!r}; a clustered "
                f"comparison needs at least {needed} clusters in each group")
        groups.append(rows)
        keys.append([key for key, _ in found])
    return Design(np.sort(side_a["row"].to_numpy()), np.sort(side_b["row"].to_numpy()),
                  len(side_a), len(side_b),
                  cluster_by=cluster_by, clusters_a=groups[0], clusters_b=groups[1],
                  keys_a=keys[0], keys_b=keys[1], left_out=left_out)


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


# ---------------------------------------------------------------- results


class ResultSummary:
    """A result printed: a title, the design and the tests in words, the table and the notes.

    ``str(summary)`` is :meth:`as_text`; a notebook shows :meth:`as_html`. Both print a
    value within 1e-12 of its column's largest magnitude as 0 (the rounding left of a
    zero difference); :attr:`table` keeps every value as computed. Given ``groups``,
    the HTML names them in the columns: ``mean_a`` is ``mean treatment``.
    """

    def __init__(self, title: str, lines: Sequence[str], table: pd.DataFrame,
                 notes: Sequence[str], groups: Optional[tuple] = None):
        self.title, self.lines, self.table, self.notes = title, list(lines), table, list(notes)
        self.groups = groups

    def as_text(self) -> str:
        """The summary as plain text.

        Returns
        -------
        str
        """
        from zu_tav.reporting.display import zeroed

        with pd.option_context("display.width", 120, "display.max_columns", 30):
            body = zeroed(self.table).to_string(float_format=lambda v: f"{v:.4g}")
        parts = [self.title] + [f"  {line}" for line in self.lines] + ["", body]
        if self.notes:
            parts += [""] + [note if note.startswith("warning: ") else f"note: {note}"
                             for note in self.notes]
        return "\n".join(parts)

    def columns(self) -> list:
        """The table's columns as the HTML names them: a column of one group (``n_a``,
        ``mean_b``) named after the group (``n treatment``, ``mean control``).

        Returns
        -------
        list of str

        Examples
        --------
        >>> import pandas as pd
        >>> table = pd.DataFrame({"mean_a": [0.1], "mean_b": [0.2], "difference": [-0.1]})
        >>> ResultSummary("t", [], table, [], groups=("treatment", "control")).columns()
        ['mean treatment', 'mean control', 'difference']
        """
        from zu_tav.reporting.display import label

        names = [label(c) for c in self.table.columns]
        if self.groups is None:
            return names
        a, b = (", ".join(str(v) for v in values_of(g)) for g in self.groups)
        if a == b:  # two groups that print alike (1 and "1"): their reprs tell them apart
            a, b = (repr(g) for g in self.groups)
        out = []
        for name in names:
            stem, _, side = name.rpartition("_")
            out.append(f"{stem} {a}" if stem and side == "a" else
                       f"{stem} {b}" if stem and side == "b" else name)
        return out

    def as_html(self) -> str:
        """The summary as an HTML fragment: the title, the design, the table, the notes.

        Returns
        -------
        str
            Every value escaped.
        """
        from zu_tav.reporting import display as _display

        table = _display.table(_display.zeroed(self.table), columns=self.columns(),
                               max_rows=None, max_columns=None)
        return _display.render(self.title, lines=self.lines, tables=[table], notes=self.notes)

    def _repr_html_(self) -> str:
        return self.as_html()

    def __str__(self) -> str:
        return self.as_text()

    __repr__ = __str__


class _Result:
    """What the comparisons share: the table, the design, the permutations and the notes."""

    _title = ""

    def __init__(self, table: pd.DataFrame, design: ComparisonDesign, *, permutations: int,
                 seed: int, plan: Optional[PermutationPlan], notes: Sequence[str] = (),
                 warned: Sequence[str] = ()):
        self.table = table
        self.design = design
        self.permutations = permutations
        self.seed = seed
        self.exact = bool(plan.exact) if plan is not None else False
        self.min_p = plan.min_p if plan is not None else None
        self.notes = tuple(notes)
        self.warnings = tuple(warned)

    def _lines(self) -> list:
        lines = self.design.lines()
        if self.permutations:
            how = ("exact, every distinct relabelling once" if self.exact
                   else f"{self.permutations:,} random relabellings")
            lines.append(f"permutations: {how} (seed {self.seed}); smallest reachable p "
                         f"{self.min_p:.3g}")
        else:
            lines.append("permutations: none")
        return lines

    def summary(self) -> ResultSummary:
        """The result as text or HTML: ``print(result.summary())``.

        Returns
        -------
        ResultSummary
        """
        return ResultSummary(self._title, self._lines(), self.table,
                             [f"warning: {w}" for w in self.warnings] + list(self.notes),
                             groups=(self.design.a, self.design.b))

    def _repr_html_(self) -> str:
        return self.summary().as_html()

    def __repr__(self) -> str:
        d = self.design
        return (f"{type(self).__name__}({d.by!r}: {d.a!r} vs {d.b!r}, {d.kind}, "
                f"{len(self.table)} rows, permutations={self.permutations})")


class ComparisonResult(_Result):
    """The two groups compared on each axis: the result of :func:`compare`.

    Attributes
    ----------
    table : pandas.DataFrame
        One row per axis (see :func:`compare`).
    design : ComparisonDesign
        The groups and the design (independent, paired, clustered), the units
        and pairs or clusters counted, the units left out.
    tests : tuple of str
        The tests of the table (``"Welch t"``, ``"Mann-Whitney U"``, or the
        paired ones).
    permutations, seed : int
        The permutations asked for and their seed.
    exact : bool
        Whether the permutation test took every distinct relabelling once.
    min_p : float or None
        The smallest permutation p value the design can reach (None without
        permutations).
    built_from : tuple of str
        The axes built from the compared groups.
    largest : str or None
        Among the axes of the table not built from the groups, the one of largest
        |t| (the paired t for pairs; on the clusters' means with clusters).
    largest_p : float
        The permutation p value of that choice: the largest |t| over those axes,
        relabelled, against the largest observed (NaN without permutations, or
        with fewer than two units or clusters in a group).
    notes : tuple of str
        What a reader must know: axes built from the groups, a design whose
        smallest p value is above 0.05.
    warnings : tuple of str
        The messages of the :class:`DesignWarning` the call gave.
    """

    _title = "Groups compared on the axes"

    def __init__(self, table, design, *, tests, built_from=(), largest=None,
                 largest_p=float("nan"), **kwargs):
        super().__init__(table, design, **kwargs)
        self.tests = tuple(tests)
        self.built_from = tuple(built_from)
        self.largest = largest
        self.largest_p = largest_p

    def _lines(self) -> list:
        return super()._lines() + ["tests: " + ", ".join(self.tests)]


class ConnectionsResult(_Result):
    """Every connection tested between the two groups: the result of :func:`compare_connections`.

    Attributes
    ----------
    table : pandas.DataFrame
        One row per connection (see :func:`compare_connections`).
    design : ComparisonDesign
    permutations, seed : int
    conf_level : float
        The level of the intervals.
    exact, min_p, notes, warnings
        As in :class:`ComparisonResult`.
    """

    _title = "Connections compared"

    def __init__(self, table, design, *, conf_level, **kwargs):
        super().__init__(table, design, **kwargs)
        self.conf_level = conf_level


class TopDifferencesResult(ConnectionsResult):
    """The connections that differ most: the result of :func:`top_differences`.

    Attributes
    ----------
    k : int
        How many connections were kept.
    alpha : float
        The false discovery rate of ``significant``.
    table, design, permutations, seed, conf_level, exact, min_p, notes
        As in :class:`ConnectionsResult`.
    """

    _title = "Connections that differ most"

    def __init__(self, table, design, *, k, alpha, **kwargs):
        super().__init__(table, design, **kwargs)
        self.k, self.alpha = k, alpha


# ---------------------------------------------------------------- permutations


@dataclass(frozen=True)
class PermutationPlan:
    """How a permutation test is taken: random draws, or every distinct relabelling once.

    ``count`` is the number of relabellings the p values are counted over;
    ``exact`` when those are every distinct relabelling (or sign pattern) of the
    design, each once, then p = hits / count, else p = (hits + 1) / (count + 1).
    ``n_relabellings`` is the number of distinct relabellings (-1 when too many to
    count); ``min_p`` is the smallest p value the design can give.
    """

    count: int
    seed: int
    exact: bool
    n_relabellings: int
    min_p: float


def permutation_plan(layout: Design, permutations: int, seed: int) -> Optional[PermutationPlan]:
    """The plan of a test of ``permutations`` relabellings; None with no permutations."""
    if permutations <= 0:
        return None
    n = layout.n_test_rows
    if layout.paired:
        distinct = 2 ** n if n < 63 else None
        mirrored = True
    else:
        k = layout.n_test_a
        # The count itself only when it may be small: an exact binomial coefficient of many
        # units takes long to compute.
        log_count = math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1)
        distinct = math.comb(n, k) if log_count < math.log(permutations) + 1.0 else None
        mirrored = 2 * k == n
    if distinct is not None and distinct <= permutations:
        # A relabelling and its mirror image (groups swapped, or every sign flipped) give
        # the same two-sided statistic, so the observed one never stands alone.
        return PermutationPlan(distinct, seed, True, distinct, (2 if mirrored else 1) / distinct)
    return PermutationPlan(permutations, seed, False, distinct if distinct is not None else -1,
                           1.0 / (permutations + 1))


def _enumerated_labels(layout: Design, subsets, start: int, stop: int) -> np.ndarray:
    """Relabellings start ... stop - 1 of the design's distinct ones, as :func:`relabelled_t`
    takes them (rows x relabellings): sign patterns by number, or the next subsets of group
    a's size from ``subsets`` (one iterator over them, taken in order)."""
    n = layout.n_test_rows
    if layout.paired:
        patterns = np.arange(start, stop, dtype=np.uint64)
        bits = (patterns[None, :] >> np.arange(n, dtype=np.uint64)[:, None]) & np.uint64(1)
        return np.where(bits == 1, -1.0, 1.0)
    labels = np.zeros((n, stop - start))
    for j, rows in enumerate(itertools.islice(subsets, stop - start)):
        labels[list(rows), j] = 1.0
    return labels


def _identity_labels(layout: Design) -> np.ndarray:
    if layout.paired:
        return np.ones((layout.n_test_rows, 1))
    labels = np.zeros((layout.n_test_rows, 1))
    labels[:layout.n_test_a] = 1.0
    return labels


def _norm_differences(values: np.ndarray, labels: np.ndarray, layout: Design) -> np.ndarray:
    """The mean differences under given relabellings (relabellings x columns)."""
    if layout.paired:
        return (labels.T @ values) / len(values)
    in_a = labels.sum(axis=0)[:, None]
    return (labels.T @ values) / in_a - ((1.0 - labels).T @ values) / (len(values) - in_a)


def permutation_blocks(blocks: Sequence, layout: Design, plan: PermutationPlan) -> list:
    """Two-sided permutation p values of several blocks of values over the same relabellings.

    Each block is ``(values, statistic)`` with rows ordered as
    :meth:`Design.ordered` orders them. ``"t"``: per column, Welch's t (the paired
    t for pairs) compared in size with the observed one. ``"max t"``: one p value,
    the largest |t| over the block's columns compared with the largest observed
    (so that choosing the column of largest |t| is accounted for). ``"norm"``: one
    p value, the length of the block's vector of mean differences. A relabelled statistic
    within a relative 1e-9 of the observed one counts as a hit, so that ties are
    not lost to rounding; the observed statistics are computed as the relabelled
    ones are. Every block sees the same relabellings: those the kernels draw for
    ``plan.seed`` (or, exact, every distinct one).
    """
    t_kinds = ("t", "max t")
    t_blocks = [np.asarray(v, dtype=np.float64) for v, kind in blocks if kind in t_kinds]
    # Where each "max t" block's columns lie among the t columns.
    max_spans, at = [], 0
    for v, kind in blocks:
        if kind in t_kinds:
            if kind == "max t":
                max_spans.append(slice(at, at + np.shape(v)[1]))
            at += np.shape(v)[1]
    t_values = (np.ascontiguousarray(np.concatenate(t_blocks, axis=1)) if t_blocks
                else np.zeros((layout.n_test_rows, 0)))
    norm_values = [np.ascontiguousarray(v, dtype=np.float64) for v, kind in blocks if kind == "norm"]
    t_width = t_values.shape[1]
    usable = t_width > 0 and (layout.n_pairs >= 2 if layout.paired else
                              min(layout.n_test_a, layout.n_test_rows - layout.n_test_a) >= 2)
    identity = _identity_labels(layout)
    if usable:
        observed_t = np.abs(_libtav.relabelled_t(t_values, identity, paired=layout.paired)[0])
        t_threshold = observed_t * (1.0 - 1e-9)
        max_thresholds = [np.nanmax(observed_t[span]) * (1.0 - 1e-9) for span in max_spans]
    t_hits = np.zeros(t_width, dtype=np.int64)
    max_hits = np.zeros(len(max_spans), dtype=np.int64)
    norm_thresholds = []
    for values in norm_values:
        observed = _norm_differences(values, identity, layout)[0]
        scale = np.abs(values).max(axis=0) if len(values) else np.zeros(values.shape[1])
        size, size_scale = np.linalg.norm(observed), np.linalg.norm(scale)
        norm_thresholds.append(size - 1e-9 * max(size, size_scale))
    norm_hits = np.zeros(len(norm_values), dtype=np.int64)
    width = max(t_width + sum(v.shape[1] for v in norm_values), 1)
    rows = max(layout.n_test_rows, 1)
    # Whole words of 64 relabellings, as the core draws them; enumerated relabellings are
    # held here too (rows x chunk), drawn ones only inside the core.
    chunk = max(64, (PERMUTATION_CHUNK_ENTRIES // (max(width, rows) if plan.exact else width))
                // 64 * 64)
    n_a = layout.n_test_a
    subsets = itertools.combinations(range(layout.n_test_rows), n_a)
    for start in range(0, plan.count, chunk):
        size = min(chunk, plan.count - start)
        labels = _enumerated_labels(layout, subsets, start, start + size) if plan.exact else None
        if usable:
            if plan.exact:
                permuted = _libtav.relabelled_t(t_values, labels, paired=layout.paired)
            else:
                permuted = _libtav.permuted_t(t_values, n_a, seed=plan.seed, first=start,
                                              count=size, paired=layout.paired)
            t_hits += (np.abs(permuted) >= t_threshold).sum(axis=0)
            for i, span in enumerate(max_spans):
                largest = np.nanmax(np.abs(permuted[:, span]), axis=1)
                max_hits[i] += int((largest >= max_thresholds[i]).sum())
        for i, values in enumerate(norm_values):
            if plan.exact:
                differences = _norm_differences(values, labels, layout)
            else:
                differences = _libtav.permuted_differences(values, n_a, seed=plan.seed,
                                                           first=start, count=size,
                                                           paired=layout.paired)
            norm_hits[i] += int((np.linalg.norm(differences, axis=1) >= norm_thresholds[i]).sum())
    if plan.exact:
        to_p = lambda hits: hits / plan.count  # noqa: E731 - the observed relabelling is among them
    else:
        to_p = lambda hits: (hits + 1.0) / (plan.count + 1.0)  # noqa: E731
    t_p = to_p(t_hits.astype(np.float64)) if usable else np.full(t_width, np.nan)
    found, t_at, norm_at, max_at = [], 0, 0, 0
    for values, kind in blocks:
        if kind == "t":
            width_here = np.shape(values)[1]
            found.append(t_p[t_at:t_at + width_here])
            t_at += width_here
        elif kind == "max t":
            t_at += np.shape(values)[1]
            found.append(np.array([to_p(float(max_hits[max_at])) if usable else np.nan]))
            max_at += 1
        else:
            found.append(np.array([to_p(float(norm_hits[norm_at]))]))
            norm_at += 1
    return found


def permutation_p(values: np.ndarray, layout: Design, permutations: int, seed: int,
                  norm: bool = False) -> np.ndarray:
    """Two-sided permutation p values per column of ``values`` (rows as :meth:`Design.ordered`
    orders them): Welch's t (the paired t for pairs), or with ``norm`` the length of the
    vector of mean differences (one p value). See :func:`permutation_blocks`."""
    plan = permutation_plan(layout, permutations, seed)
    return permutation_blocks([(values, "norm" if norm else "t")], layout, plan)[0]


def _built_from_groups(model, position: int, layout: Design) -> bool:
    """Whether the axis at ``position`` was computed from the compared groups' own units."""
    rotation = model.settings.get("rotation")
    # "svd" stays a string in the settings: its axes are found without any groups.
    built_from = getattr(rotation, "built_from", None)
    if built_from is None:
        return False
    return bool(built_from(position, model.metadata, layout.rows_a, layout.rows_b))


def _checked_permutations(permutations, seed, op: str):
    permutations = check_int(permutations, "permutations", op, low=0)
    seed = check_int(seed, "seed", op, low=0)
    return permutations, seed


def _plan_notes(plan: Optional[PermutationPlan], alpha: float = ALPHA) -> list:
    if plan is None:
        return []
    notes = []
    if plan.exact:
        notes.append(f"exact permutation test: each of the {plan.count:,} distinct relabellings "
                     "of the design taken once")
    if plan.min_p > alpha:
        notes.append(f"the smallest p value this design can reach is {plan.min_p:.3g}, above "
                     f"{alpha:g}: no permutation p value of it can fall below {alpha:g}")
    return notes


# ---------------------------------------------------------------- compare


def compare(model, by: Hashable, a: Any, b: Any, *,
            axes: Optional[Union[int, str, Sequence[Union[int, str]]]] = None,
            paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            cluster_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            permutations: int = 10_000, seed: int = 0) -> ComparisonResult:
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
        partner are left out and counted in ``design``.
    cluster_by : column name or list of column names, optional
        For groups assigned to whole clusters (teams, meetings, callers,
        classes): the column(s) that name the cluster of each unit. Every
        statistic is then taken on the clusters' means (each cluster once), and
        the permutations move whole clusters. A cluster holding units of both
        groups, or a group of fewer than two clusters, is refused. Not together
        with ``paired_by``.
    permutations : int, default 10000
        With N > 0, a two-sided permutation p value per axis: Welch's t (the
        paired t for pairs) under N random relabellings (group labels shuffled
        among the units or clusters; paired: the two units of each pair swapped
        at random), counted as (hits + 1) / (N + 1); when the design has no
        more than N distinct relabellings, each is taken once and p is exact,
        hits / (their number). 0 for none: then an axis built from the groups
        has no valid test (a :class:`DesignWarning` says so).
    seed : int, default 0
        Seed of the permutations.

    Returns
    -------
    ComparisonResult
        Its ``table`` has one row per axis. Independent groups: ``n_a``,
        ``n_b`` (group sizes), ``mean_a``, ``mean_b``, ``sd_a``, ``sd_b``
        (standard deviations with divisor n - 1), ``t`` and ``t_p`` (Welch's
        two-sided t test, NaN for a group of fewer than two units), ``u`` and
        ``u_p`` (the two-sided Mann-Whitney U test, ``u`` the statistic of
        group ``a``) and ``cohens_d`` (the difference of the means over the
        pooled standard deviation).

        Clustered: the same columns over the clusters' means, with ``n_a``,
        ``n_b`` the units and ``n_clusters_a``, ``n_clusters_b`` the clusters
        of each group.

        Paired: ``n_a``, ``n_b`` (every unit of each group), ``n_pairs``,
        ``mean_a``, ``mean_b`` (over the paired units), ``difference`` and
        ``sd_difference`` (mean and standard deviation of the differences
        a - b within pairs), ``paired_t`` and ``paired_t_p`` (the two-sided
        paired t test), ``wilcoxon_w`` and ``wilcoxon_p`` (the two-sided
        Wilcoxon signed-rank test; pairs with no difference are dropped) and
        ``d_z`` (the mean difference over the standard deviation of the
        differences).

        With ``permutations``: ``permutation_p`` and ``permutation_test``, the
        statistic it permuted. On most axes that is ``"axis"``, Welch's t (or
        the paired t) along the axis. An axis built from the compared groups
        themselves (a means axis of these two groups, a generalized axis whose
        target separates them) would make every test along it circular: the
        axis is chosen to separate the groups, so it separates them under any
        labelling. Which axes those are is decided by the units in the groups
        (the same groups given by a copied column or as lists of units count
        alike). There ``t_p``, ``u_p`` (or ``paired_t_p``, ``wilcoxon_p``) are
        NaN, a column ``axis_note`` says why (and that the effect size is
        descriptive), and the permutation statistic is ``"full space"``: the
        distance between the two groups' means over all connections (less the
        axes before it), which is the difference the axis itself would show if
        the rotation were recomputed under every permutation (exactly so for a
        means axis).

        The result's ``design``, ``tests``, ``permutations``, ``seed``,
        ``exact``, ``min_p`` (the smallest p value the design can reach) and
        ``notes`` describe how the table was computed; ``summary()`` prints it.

    Raises
    ------
    ValueError
        ``by`` (or a ``paired_by`` or ``cluster_by`` column) does not describe
        the units, a group value does not occur (the message lists the values
        present), the groups share units, a pairing key has two units of one
        group or fewer than 2 pairs match, a cluster holds units of both groups
        or a group has fewer than 2 clusters, ``paired_by`` and ``cluster_by``
        are both given, or an axis is not in the model.
    TypeError
        ``permutations`` or ``seed`` is not an int.

    Warns
    -----
    DesignWarning
        ``permutations=0`` with an axis built from the compared groups.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> result = model.compare("condition", "treatment", "control", axes=["SVD1", "SVD2"],
    ...                        cluster_by="team")
    >>> list(result.table.index), result.design.kind, result.design.n_clusters_a
    (['SVD1', 'SVD2'], 'clustered', 6)

    A paired design: the units are speakers within conversations, and each
    speaker's first conversation is set against their last.

    >>> table = synthetic_corpus(seed=1)
    >>> table["session"] = table["conversation"].str[-2:]
    >>> acc = zu_tav.accumulate(table, units=["conversation", "speaker"],
    ...                         conversation="conversation", codes=CODES)
    >>> paired = zu_tav.fit(acc).compare("session", "C1", "C3", axes="SVD1",
    ...                                  paired_by="speaker", permutations=999)
    >>> paired.design.kind, int(paired.table.loc["SVD1", "n_pairs"])
    ('paired', 48)
    >>> list(paired.table.columns[-5:])
    ['wilcoxon_w', 'wilcoxon_p', 'd_z', 'permutation_p', 'permutation_test']
    """
    result = _compare(model, by, a, b, axes, paired_by, cluster_by, permutations, seed)[0]
    return _with_design_warnings(result, model, by, a, b, paired_by, cluster_by, "compare")


def _compare(model, by, a, b, axes, paired_by, cluster_by, permutations, seed, extra=()):
    """:func:`compare`, and the permutation p values of the ``extra`` blocks of Welch's t
    (rows ordered as :meth:`Design.ordered` orders them) from the same relabellings."""
    op = "compare"
    permutations, seed = _checked_permutations(permutations, seed, op)
    layout = design(model, by, a, b, paired_by, op, cluster_by=cluster_by)
    labels = _axis_labels(model, axes)
    points = model.points[labels].to_numpy(dtype=np.float64)
    x, y = layout.sides(points)
    if layout.paired:
        table = _paired_axis_table(x, y, layout)
        tests = ["paired t", "Wilcoxon signed-rank"]
        invalid = ["paired_t_p", "wilcoxon_p"]
    else:
        table = _independent_axis_table(x, y)
        tests = ["Welch t", "Mann-Whitney U"]
        invalid = ["t_p", "u_p"]
        if layout.clustered:
            table["n_a"], table["n_b"] = layout.n_a, layout.n_b
            table.insert(2, "n_clusters_a", len(x))
            table.insert(3, "n_clusters_b", len(y))
    table.index = pd.Index(labels, name="axis")
    built = [label for label in labels
             if _built_from_groups(model, model.axes.index(label), layout)]
    notes, warned = [], []
    if built:
        table.loc[built, invalid] = np.nan
        table["axis_note"] = [BUILT_FROM_NOTE if label in built else "" for label in labels]
        notes.append(f"{', '.join(built)}: {BUILT_FROM_NOTE}")
        if permutations == 0:
            message = (f"{op}: {', '.join(built)} {'was' if len(built) == 1 else 'were'} built "
                       f"from the groups {a!r} and {b!r}, so {' and '.join(tests)} along "
                       f"{'it are' if len(built) == 1 else 'them are'} not valid tests; give "
                       "permutations (for example permutations=10_000) for the permutation "
                       "test in the full space")
            warnings.warn(message, DesignWarning, stacklevel=3)
            warned.append(message)
    plan = permutation_plan(layout, permutations, seed)
    extra_p = []
    free = [j for j, label in enumerate(labels) if label not in built]
    statistic = table["paired_t" if layout.paired else "t"].to_numpy(dtype=np.float64)
    largest = None
    if free and np.isfinite(statistic[free]).any():
        largest = labels[free[int(np.nanargmax(np.abs(statistic[free])))]]
    largest_p = float("nan")
    if plan is not None:
        extra_p, largest_p = _add_axis_permutations(table, model, labels, points, layout, built,
                                                    plan, extra, free)
        notes.extend(_plan_notes(plan))
        if np.isnan(table["permutation_p"]).any():
            notes.append("a permutation test of Welch's t needs at least two units (or clusters) "
                         "in each group")
    result = ComparisonResult(table, layout.public(by, a, b), tests=tests, built_from=built,
                              largest=largest, largest_p=largest_p, permutations=permutations,
                              seed=seed, plan=plan, notes=notes, warned=warned)
    return result, extra_p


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


def _add_axis_permutations(table, model, labels, points, layout, built, plan, extra=(), free=()):
    # Every test draws the same relabellings (one seed): they are drawn once for all.
    ordered_points = layout.ordered(points)
    blocks = [(ordered_points, "t")]
    kinds = []
    for label in labels:
        position = model.axes.index(label)
        if label in built:
            # The axis separates these groups by construction: test the groups' distance in the
            # space the axis was chosen from (the connections, less the axes chosen before it).
            weights = model.line_weights.to_numpy(dtype=np.float64)
            earlier = model.rotation.to_numpy(dtype=np.float64)[:, :position]
            space = weights - (weights @ earlier) @ earlier.T
            blocks.append((layout.ordered(space), "norm"))
            kinds.append("full space")
        else:
            kinds.append("axis")
    if free:
        # The axis of largest |t| among those not built from the groups, chosen after
        # looking: its test is of the largest |t| under every relabelling.
        blocks.append((ordered_points[:, list(free)], "max t"))
    n_axis_blocks = len(blocks)
    blocks.extend((values, "t") for values in extra)
    found = permutation_blocks(blocks, layout, plan)
    p_axis = found[0]
    full = iter(found[1:n_axis_blocks - (1 if free else 0)])
    table["permutation_p"] = [float(next(full)[0]) if kind == "full space" else float(p_axis[j])
                              for j, kind in enumerate(kinds)]
    covariates = _covariates_of(model)
    if covariates and built and not layout.paired:
        # The axis was oriented toward the groups with covariates accounted for: its test is
        # of the adjusted effect (Freedman-Lane), not of the raw distance between the groups.
        for j, label in enumerate(labels):
            if label in built:
                position = model.axes.index(label)
                table.loc[label, "permutation_p"] = _adjusted_full_space(
                    model, position, layout, covariates, plan)
                kinds[j] = "adjusted full space"
    table["permutation_test"] = kinds
    largest_p = float(found[n_axis_blocks - 1][0]) if free else float("nan")
    return found[n_axis_blocks:], largest_p


def _covariates_of(model) -> tuple:
    """The covariates a generalized rotation accounted for (none for other rotations)."""
    rotation = model.settings.get("rotation")
    return tuple(getattr(rotation, "covariates", ()) or ())


def _adjusted_full_space(model, position: int, layout: Design, covariates, plan) -> float:
    """The Freedman-Lane p of the groups' adjusted difference over all connections (less the
    axes before ``position``): the sum of the connections' t² of the group indicator, the
    reduced model's residuals permuted (whole clusters with clusters)."""
    from zu_tav.stats.linear import freedman_lane

    weights = model.line_weights.to_numpy(dtype=np.float64)
    earlier = model.rotation.to_numpy(dtype=np.float64)[:, :position]
    space = weights - (weights @ earlier) @ earlier.T
    rows = np.concatenate([layout.rows_a, layout.rows_b])
    target = np.r_[np.ones(len(layout.rows_a)), np.zeros(len(layout.rows_b))]
    from zu_tav.method.model import covariate_block

    blocks = [covariate_block(metadata_column(model.metadata, name, "compare").iloc[rows])
              for name in covariates]
    clusters = None
    if layout.clustered:
        cluster = np.empty(len(model.metadata), dtype=np.int64)
        for k, members in enumerate(list(layout.clusters_a) + list(layout.clusters_b)):
            cluster[members] = k
        clusters = cluster[rows]
    found = freedman_lane(space[rows], target, np.column_stack(blocks), permutations=plan.count,
                          seed=plan.seed, clusters=clusters)
    return float(found.p_joint)


def compare_groups(model, by: Hashable, a: Any, b: Any, *, paired_by=None, cluster_by=None,
                   permutations: int = 10_000, conf_level: float = 0.95, seed: int = 0,
                   axes=None):
    """``(compare(...), compare_connections(...))`` of every axis and connection, the same
    results as the two calls give, with one drawing of the permutations for both (``axes``:
    the axes compared, by default every one)."""
    design(model, by, a, b, paired_by, "compare", cluster_by=cluster_by)  # its refusals first
    layout = design(model, by, a, b, paired_by, "compare_connections", min_size=2,
                    cluster_by=cluster_by)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    comparison, extra_p = _compare(model, by, a, b, axes, paired_by, cluster_by, permutations,
                                   seed, extra=[layout.ordered(weights)])
    tests = _connection_table(model, by, a, b, permutations, paired_by, cluster_by, conf_level,
                              seed, "compare_connections", p=extra_p[0] if extra_p else None)
    _with_design_warnings(comparison, model, by, a, b, paired_by, cluster_by, "compare")
    tests.warnings = comparison.warnings
    return comparison, tests


def unnamed_design(model, by, a, b, paired_by, cluster_by) -> list:
    """What the units' metadata says of the design that the call did not: a column at whose
    level the groups look assigned (give ``cluster_by``), or one that pairs the units (give
    ``paired_by``); see :func:`zu_tav.stats.design.design_warnings`."""
    from zu_tav.stats.design import design_warnings

    masks = two_groups(model, by, a, b, "compare")
    return design_warnings(model.metadata, masks, by=by, unit_columns=model.accumulation.units,
                           cluster_by=cluster_by, paired_by=paired_by,
                           names=(group_name_of(a), group_name_of(b)))


def group_name_of(value) -> str:
    return ", ".join(map(str, value)) if isinstance(value, (list, tuple)) else str(value)


def _with_design_warnings(result, model, by, a, b, paired_by, cluster_by, op):
    """Warn (:class:`DesignWarning`) of a design the metadata shows and the call did not name,
    and keep the messages on the result."""
    found = [f"{op}: {message}" for message in unnamed_design(model, by, a, b, paired_by,
                                                              cluster_by)]
    for message in found:
        warnings.warn(message, DesignWarning, stacklevel=3)
    result.warnings = tuple(result.warnings) + tuple(found)
    return result


# ---------------------------------------------------------------- connections


def mean_difference(model, by: Hashable, a: Any, b: Any, op: str) -> pd.Series:
    """Group ``a``'s mean line weights minus group ``b``'s, per connection."""
    mask_a, mask_b = two_groups(model, by, a, b, op)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    difference = weights[mask_a].mean(axis=0) - weights[mask_b].mean(axis=0)
    return pd.Series(difference, index=model.line_weights.columns, name="difference")


def _connection_table(model, by, a, b, permutations, paired_by, cluster_by, conf_level, seed,
                      op, p=None, result=ConnectionsResult, **extra):
    permutations, seed = _checked_permutations(permutations, seed, op)
    conf_level = check_probability(conf_level, "conf_level", op)
    layout = design(model, by, a, b, paired_by, op, min_size=2, cluster_by=cluster_by)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    x, y = layout.sides(weights)
    if layout.paired:
        differences = x - y
        lower, upper = _paired_interval(differences, conf_level)
        effect = _d_z(differences)
    else:
        lower, upper = _welch_interval(x, y, conf_level)
        effect = _cohens_d(x, y)
    plan = permutation_plan(layout, permutations, seed)
    if p is None and plan is not None:
        p = permutation_blocks([(layout.ordered(weights), "t")], layout, plan)[0]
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
    if layout.clustered:
        table.insert(2, "n_clusters_a", len(x))
        table.insert(3, "n_clusters_b", len(y))
    notes = _plan_notes(plan, extra.get("alpha", ALPHA))
    return result(table, layout.public(by, a, b), permutations=permutations, seed=seed,
                  plan=plan, conf_level=conf_level, notes=notes, **extra)


def compare_connections(model, by: Hashable, a: Any, b: Any, *, permutations: int = 10_000,
                        paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                        cluster_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                        conf_level: float = 0.95, seed: int = 0) -> ConnectionsResult:
    """Test every connection's mean line weight between two groups of units.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    by : column name
        The column that defines the groups: a metadata column or a column that
        names the units.
    a, b : value or list of values
        The two groups, as in :func:`compare`; at least 2 units (or clusters) each.
    permutations : int, default 10000
        The number of permutations of the test; 0 for none (then ``p_value``
        and ``q_value`` are NaN). A design with no more distinct relabellings
        than this is tested exactly, each relabelling once.
    paired_by : column name or list of column names, optional
        The column(s) that match each unit of group ``a`` with one of group
        ``b``, as in :func:`compare`; at least 2 pairs.
    cluster_by : column name or list of column names, optional
        The column(s) that name the cluster each unit belongs to when the groups
        were assigned to whole clusters, as in :func:`compare`; at least 2
        clusters in each group.
    conf_level : float, default 0.95
        The confidence level of the intervals, in (0, 1).
    seed : int, default 0
        Seed of the permutations: the same seed gives the same p values.

    Returns
    -------
    ConnectionsResult
        Its ``table`` is indexed by connection label (index name
        ``"connection"``, the columns of ``model.line_weights``), with the
        columns ``n_a``, ``n_b`` (units in each group), ``mean_a``, ``mean_b``
        (the groups' mean line weights), ``difference`` (``mean_a - mean_b``),
        ``ci_lower``, ``ci_upper`` (Welch's interval of the difference at
        ``conf_level``; NaN when both groups are constant), ``cohens_d`` (the
        difference over the pooled standard deviation), ``p_value`` (the
        two-sided permutation p value of Welch's t: the group labels shuffled
        among the units, counted as (hits + 1) / (permutations + 1), or exact)
        and ``q_value`` (Benjamini-Hochberg over all connections).

        Paired: a column ``n_pairs`` after ``n_b``; the means, the difference
        and the tests use the pairs only; the interval is the paired t
        interval of the mean difference, ``cohens_d`` is d_z (the mean
        difference over the standard deviation of the differences) and the
        permutations flip the sign of each pair's difference at random (the
        statistic is the paired t).

        Clustered: columns ``n_clusters_a``, ``n_clusters_b`` after ``n_b``;
        the means, intervals, effect sizes and tests are those of the clusters'
        means, and the permutations move whole clusters.

        The result's ``design``, ``permutations``, ``conf_level``, ``seed``,
        ``exact``, ``min_p`` and ``notes`` describe how it was computed.

    Raises
    ------
    ValueError
        A group has fewer than 2 units (or clusters), ``permutations`` is
        negative, ``conf_level`` is outside (0, 1), a pairing key has two units
        of one group or fewer than 2 pairs match, a cluster holds units of both
        groups, ``paired_by`` and ``cluster_by`` are both given, or a group is
        named as in :func:`compare` refuses.
    TypeError
        ``permutations`` or ``seed`` is not an int, ``conf_level`` not a number.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> tests = zu_tav.compare_connections(model, "condition", "treatment", "control",
    ...                                    cluster_by="team", permutations=999)
    >>> tests.design.n_clusters_a, tests.exact
    (6, True)
    >>> tests.table.loc["Claim & Evidence", ["difference", "p_value"]].round(3)
    difference    0.120
    p_value       0.002
    Name: Claim & Evidence, dtype: float64

    Six teams against six allow 924 relabellings, each taken once: no p value can
    fall below 2 / 924.

    >>> round(tests.min_p, 5)
    0.00216
    """
    result = _connection_table(model, by, a, b, permutations, paired_by, cluster_by, conf_level,
                               seed, "compare_connections")
    return _with_design_warnings(result, model, by, a, b, paired_by, cluster_by,
                                 "compare_connections")


def largest_differences(table: pd.DataFrame, k: int) -> pd.DataFrame:
    """The ``k`` rows of a table of connections with the largest |difference|, largest first
    (ties in table order); a copy."""
    order = np.argsort(-np.abs(table["difference"].to_numpy()), kind="stable")[:k]
    return table.iloc[order].copy()


def top_differences(model, by: Hashable, a: Any, b: Any, *, k: int = 3, permutations: int = 10_000,
                    alpha: float = 0.05,
                    paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                    cluster_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
                    seed: int = 0) -> TopDifferencesResult:
    """The connections whose mean line weights differ most between two groups, tested.

    Parameters
    ----------
    model : Model
    by : column name
        The column that defines the groups, as in :func:`compare`.
    a, b : value or list of values
        The two groups, at least 2 units (or clusters) each.
    k : int, default 3
        How many connections to return.
    permutations : int, default 10000
        The permutations of the test, as in :func:`compare_connections`.
    alpha : float, default 0.05
        The false discovery rate below which a difference is ``significant``.
    paired_by, cluster_by : column name or list of column names, optional
        For a paired or a clustered design, as in :func:`compare`.
    seed : int, default 0

    Returns
    -------
    TopDifferencesResult
        Its ``table`` holds the rows of :func:`compare_connections` for the
        ``k`` largest differences in size, largest first (a positive
        ``difference``: more in group ``a``), with a boolean column
        ``significant`` (``q_value`` below ``alpha``; False without
        permutations). The q values are adjusted over every connection, not
        only the ``k`` shown. The result adds ``k`` and ``alpha`` to those of
        :class:`ConnectionsResult`.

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
    ...                              k=2, cluster_by="team")
    >>> top.table[["difference", "significant"]].round(3)
                       difference  significant
    connection
    Plan & Reflection       0.204         True
    Data & Question        -0.201         True
    >>> print(top.summary())  # doctest: +ELLIPSIS
    Connections that differ most
      groups: condition 'treatment' (24 units) vs 'control' (24 units)
      design: clustered by team: 6 vs 6 clusters, each cluster's mean one observation
    ...
    """
    op = "top_differences"
    k = check_int(k, "k", op, low=1)
    alpha = check_probability(alpha, "alpha", op)
    found = _connection_table(model, by, a, b, permutations, paired_by, cluster_by, 0.95, seed, op,
                              result=TopDifferencesResult, k=k, alpha=alpha)
    top = largest_differences(found.table, k)
    top["significant"] = (top["q_value"] < alpha).to_numpy()
    found.table = top
    return _with_design_warnings(found, model, by, a, b, paired_by, cluster_by, op)
