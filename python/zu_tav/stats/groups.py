"""More than two groups compared: an omnibus permutation test in the full space and every pair
on the axes, corrected for the number of pairs and axes tested.

The omnibus statistic is the between-group sum of squares of the line weights,
``sum_g n_g * ||m_g - m||^2`` over every connection (``m_g`` a group's mean, ``m``
the mean of the compared units). It does not depend on the rotation, so it stays
a valid test when the axes were built from the groups themselves. With clusters
the observations are the clusters' means, each cluster once, ``n_g`` counts the
clusters of a group, and the permutations move whole clusters.

The pairs are compared as :func:`zu_tav.compare` compares two groups (its
clusters, cross-fitted scores and the rule for axes built from the compared
groups apply to each pair), and the pairs' p values are then adjusted together.
"""

from __future__ import annotations

import itertools
import math
import warnings
from dataclasses import dataclass
from typing import Any, Hashable, Optional, Sequence

import numpy as np
import pandas as pd

from zu_tav.method.selection import group_mask, metadata_column, values_of
from zu_tav.stats.connections import benjamini_hochberg
from zu_tav.stats.design import DesignWarning, key_frame, design_warnings, group_name_of
from zu_tav.stats.permutations import ALPHA, PERMUTATION_CHUNK_ENTRIES
from zu_tav.stats.results import ResultSummary

__all__ = ["GroupsComparisonResult", "GroupsDesign", "OmnibusTest", "compare_groups",
           "pair_intervals",
           "holm", "adjusted_p", "between_group_ss", "CORRECTIONS"]

#: The corrections of the pairwise p values, by name.
CORRECTIONS = ("holm", "bh")


def holm(p) -> np.ndarray:
    """Holm's step-down adjusted p values of a family (NaN kept, not counted in the family).

    The i-th smallest of m p values is multiplied by m - i + 1 (i from 1), each
    adjusted value at least the one before it in that order, and capped at 1; a
    hypothesis is rejected at level alpha when its adjusted p is at most alpha,
    which holds the family-wise error rate at alpha.

    Examples
    --------
    >>> holm([0.01, 0.04, 0.03]).tolist()
    [0.03, 0.06, 0.06]
    """
    p = np.asarray(p, dtype=np.float64)
    adjusted = np.full(p.shape, np.nan)
    present = np.flatnonzero(~np.isnan(p))
    m = len(present)
    if m == 0:
        return adjusted
    order = present[np.argsort(p[present], kind="stable")]
    scaled = p[order] * (m - np.arange(m))
    adjusted[order] = np.minimum(np.maximum.accumulate(scaled), 1.0)
    return adjusted


def adjusted_p(p, correction: str) -> np.ndarray:
    """The p values adjusted by ``"holm"`` (family-wise error) or ``"bh"`` (Benjamini-Hochberg
    false discovery rate); NaN entries stay NaN and are not counted in the family."""
    if correction == "holm":
        return holm(p)
    if correction == "bh":
        return benjamini_hochberg(np.asarray(p, dtype=np.float64))
    raise ValueError(f"compare: correction must be one of {', '.join(map(repr, CORRECTIONS))}, "
                     f"not {correction!r}")


def between_group_ss(values: np.ndarray, codes: np.ndarray) -> float:
    """``sum_g n_g * ||m_g - m||^2``: the between-group sum of squares of the rows of ``values``
    (observations x columns) labelled by ``codes`` (0 ... k-1)."""
    values = np.asarray(values, dtype=np.float64)
    centred = values - values.mean(axis=0)
    total = 0.0
    for g in np.unique(codes):
        rows = centred[codes == g]
        total += len(rows) * float(np.sum(rows.mean(axis=0) ** 2))
    return total


@dataclass(frozen=True)
class GroupsDesign:
    """The design of a comparison of several groups.

    Attributes
    ----------
    by
        The grouping column.
    groups : tuple
        The groups as given, in order.
    kind : str
        ``"independent"`` or ``"clustered"``.
    cluster_by
        As given, or None.
    n_units : tuple of int
        The units of each group (with clusters: those with a cluster value).
    n_clusters : tuple of int
        The clusters of each group (empty without clusters).
    left_out : int
        Units of the groups left out for a missing cluster value, and units whose
        group value is missing.
    """

    by: Any
    groups: tuple
    kind: str
    cluster_by: Any = None
    n_units: tuple = ()
    n_clusters: tuple = ()
    left_out: int = 0

    def lines(self) -> list:
        """The design in words, one line per fact, for the summaries."""
        sizes = ", ".join(f"{g!r} ({n} units)" for g, n in zip(self.groups, self.n_units))
        out = [f"groups: {self.by} {sizes}"]
        if self.kind == "clustered":
            clusters = " vs ".join(str(n) for n in self.n_clusters)
            out.append(f"design: clustered by {self.cluster_by}: {clusters} clusters, each "
                       "cluster's mean one observation")
        else:
            out.append("design: independent units")
        if self.left_out:
            out.append(f"left out: {self.left_out} unit{'s' if self.left_out != 1 else ''} "
                       "with a missing group or cluster value")
        return out


@dataclass(frozen=True)
class OmnibusTest:
    """The permutation test of the between-group sum of squares over every connection.

    Attributes
    ----------
    statistic : float
        ``sum_g n_g * ||m_g - m||^2`` of the line weights (of the clusters' means
        with clusters, ``n_g`` then the clusters of group g).
    p_value : float
        Its permutation p value (NaN without permutations): random relabellings
        counted as (hits + 1) / (N + 1), or, exact, hits / (every distinct
        relabelling).
    exact : bool
        Whether every distinct relabelling was taken once.
    count : int
        The relabellings counted (0 without permutations).
    n_relabellings : int
        The distinct relabellings of the design (-1 when too many to count).
    min_p : float or None
        The smallest p value the test can reach.
    """

    statistic: float
    p_value: float
    exact: bool
    count: int
    n_relabellings: int
    min_p: Optional[float]

    def line(self) -> str:
        if not self.count:
            return f"omnibus: between-group sum of squares {self.statistic:.4g}, not tested"
        how = ("exact, every distinct relabelling once" if self.exact
               else f"{self.count:,} random relabellings")
        return (f"omnibus: between-group sum of squares {self.statistic:.4g} over every "
                f"connection, permutation p {self.p_value:.4g} ({how}; smallest reachable p "
                f"{self.min_p:.3g})")


class GroupsComparisonResult:
    """Several groups compared: the result of :func:`zu_tav.compare` with three or more ``groups``.

    Attributes
    ----------
    omnibus : OmnibusTest
        The permutation test of the between-group sum of squares in the full
        space of connections.
    pairwise : pandas.DataFrame
        One row per pair of groups and axis (see :func:`zu_tav.compare`).
    table : pandas.DataFrame
        The same as ``pairwise``.
    design : GroupsDesign
    correction : str
        ``"holm"`` or ``"bh"``.
    permutations, seed : int
    notes, warnings : tuple of str
    """

    _title = "Groups compared: omnibus and pairs on the axes"

    def __init__(self, omnibus: OmnibusTest, pairwise: pd.DataFrame, design: GroupsDesign, *,
                 correction: str, permutations: int, seed: int, notes=(), warned=()):
        self.omnibus = omnibus
        self.pairwise = pairwise
        self.design = design
        self.correction = correction
        self.permutations = permutations
        self.seed = seed
        self.notes = tuple(notes)
        self.warnings = tuple(warned)

    @property
    def table(self) -> pd.DataFrame:
        return self.pairwise

    def _lines(self) -> list:
        name = "Holm" if self.correction == "holm" else "Benjamini-Hochberg"
        lines = self.design.lines() + [self.omnibus.line()]
        lines.append(f"pairs: {name} correction over every pair and axis tested"
                     + (f" ({self.permutations:,} permutations a pair, seed {self.seed})"
                        if self.permutations else " (Welch's t, no permutations)"))
        return lines

    def summary(self) -> ResultSummary:
        """The result as text or HTML: ``print(result.summary())``.

        Returns
        -------
        ResultSummary
        """
        return ResultSummary(self._title, self._lines(), self.pairwise,
                             [f"warning: {w}" for w in self.warnings] + list(self.notes))

    def _repr_html_(self) -> str:
        return self.summary().as_html()

    def __repr__(self) -> str:
        d = self.design
        p = self.omnibus.p_value
        return (f"{type(self).__name__}({d.by!r}: {len(d.groups)} groups, {d.kind}, "
                f"omnibus p={p:.4g}, {len(self.pairwise)} pairwise rows, "
                f"correction={self.correction!r})")


# ---------------------------------------------------------------- the design


def checked_groups(groups, a, b, paired_by, op: str) -> list:
    """The groups as a list, refused when they cannot be compared as several groups."""
    if a is not None or b is not None:
        raise ValueError(f"{op}: give either a and b (two groups) or groups= (a list of the "
                         f"groups), not both; got a={a!r}, b={b!r} and groups={groups!r}")
    if isinstance(groups, (str, bytes)) or not isinstance(groups, (list, tuple)):
        raise TypeError(f"{op}: groups must be a list of group values (each a value or a list "
                        f"of values), not {type(groups).__name__}")
    groups = list(groups)
    if len(groups) < 2:
        raise ValueError(f"{op}: groups names {len(groups)} group; give at least two groups "
                         "(for example groups=['control', 'treatment', 'other'])")
    for i, g in enumerate(groups):
        if g is None or not values_of(g):
            raise ValueError(f"{op}: groups[{i}] names no value; give a value or a list of values")
    for i, j in itertools.combinations(range(len(groups)), 2):
        shared = [v for v in values_of(groups[i]) if v in values_of(groups[j])]
        if shared:
            raise ValueError(f"{op}: groups[{i}] and groups[{j}] repeat the value"
                             f"{'s' if len(shared) > 1 else ''} {', '.join(map(repr, shared))}; "
                             "give each group once, the groups sharing no value")
    if paired_by is not None and len(groups) > 2:
        raise ValueError(f"{op}: paired_by {paired_by!r} pairs the units of two groups, but "
                         f"groups names {len(groups)}; compare the pairs of groups one at a time "
                         "(compare(model, by, a, b, paired_by=...)), or leave out paired_by")
    return groups


@dataclass
class _Layout:
    """The observations of a comparison of several groups: one row of units per observation
    (a unit alone, or a cluster's units), and each observation's group."""

    observations: list
    codes: np.ndarray
    design: GroupsDesign

    def values(self, weights: np.ndarray) -> np.ndarray:
        return np.array([weights[rows].mean(axis=0) for rows in self.observations])


def groups_layout(model, by: Hashable, groups: list, cluster_by, op: str) -> _Layout:
    """Each group's units (or clusters), each group of at least two; a cluster holding units of
    two groups is refused."""
    masks = [group_mask(model.metadata, by, g, op) for g in groups]
    left_out = int(metadata_column(model.metadata, by, op).isna().sum())
    if cluster_by is None:
        for g, mask in zip(groups, masks):
            if mask.sum() < 2:
                raise ValueError(f"{op}: group {g!r} of {by!r} has {int(mask.sum())} unit; a "
                                 "comparison of groups needs at least 2 units in each group")
        observations = [np.array([r]) for mask in masks for r in np.flatnonzero(mask)]
        codes = np.concatenate([np.full(int(m.sum()), g) for g, m in enumerate(masks)])
        design = GroupsDesign(by, tuple(groups), "independent",
                              n_units=tuple(int(m.sum()) for m in masks), left_out=left_out)
        return _Layout(observations, codes, design)
    keys = key_frame(model, cluster_by, "cluster_by", op)
    names = list(keys.columns)
    observations, codes, n_units, n_clusters, owner = [], [], [], [], {}
    for g, (value, mask) in enumerate(zip(groups, masks)):
        side = keys[mask].assign(row=np.flatnonzero(mask))
        present = side.dropna(subset=names)
        left_out += len(side) - len(present)
        found = list(present.groupby(names, sort=True, dropna=True)["row"])
        for key, rows in found:
            key = key[0] if isinstance(key, tuple) and len(names) == 1 else key
            if key in owner:
                raise ValueError(
                    f"{op}: cluster {key!r} of cluster_by {cluster_by!r} holds units of the groups "
                    f"{groups[owner[key]]!r} and {value!r} of {by!r}; cluster_by must name the "
                    "column at whose level the groups were assigned (each cluster in one group)")
            owner[key] = g
            observations.append(np.sort(rows.to_numpy()))
            codes.append(g)
        if len(found) < 2:
            raise ValueError(
                f"{op}: group {value!r} of {by!r} has {len(found)} cluster"
                f"{'s' if len(found) != 1 else ''} of cluster_by {cluster_by!r}; a clustered "
                "comparison needs at least 2 clusters in each group")
        n_units.append(len(present))
        n_clusters.append(len(found))
    design = GroupsDesign(by, tuple(groups), "clustered", cluster_by, tuple(n_units),
                          tuple(n_clusters), left_out)
    return _Layout(observations, np.asarray(codes, dtype=np.int64), design)


# ---------------------------------------------------------------- the omnibus test


def _n_relabellings(sizes: Sequence[int], permutations: int) -> Optional[int]:
    """The distinct labelled relabellings, n! / prod(n_g!), when no more than about
    ``permutations`` (None when more: an exact count of many units takes long)."""
    n = sum(sizes)
    log_count = math.lgamma(n + 1) - sum(math.lgamma(s + 1) for s in sizes)
    if log_count >= math.log(max(permutations, 1)) + 1.0:
        return None
    count, left = 1, n
    for s in sizes:
        count *= math.comb(left, s)
        left -= s
    return count


def _enumerated(sizes: Sequence[int]):
    """Every labelled relabelling once: group 0 takes each subset of its size, group 1 each
    subset of its size of the rest, and so on; as label vectors."""
    n = sum(sizes)

    def fill(labels, free, g):
        if g == len(sizes) - 1:
            labels[list(free)] = g
            yield labels.copy()
            return
        for chosen in itertools.combinations(free, sizes[g]):
            labels[list(chosen)] = g
            rest = [r for r in free if r not in set(chosen)]
            yield from fill(labels, rest, g + 1)

    yield from fill(np.zeros(n, dtype=np.int64), list(range(n)), 0)


def _ss_of_labels(reduced: np.ndarray, labels: np.ndarray, sizes: np.ndarray) -> np.ndarray:
    """The between-group sum of squares under each relabelling (rows of ``labels``), of the
    centred observations ``reduced``: sum_g ||sum of group g||^2 / n_g."""
    total = np.zeros(len(labels))
    for g, size in enumerate(sizes):
        sums = (labels == g).astype(np.float64) @ reduced
        total += np.einsum("ij,ij->i", sums, sums) / size
    return total


def omnibus_test(values: np.ndarray, codes: np.ndarray, permutations: int,
                 seed: int) -> OmnibusTest:
    """The permutation test of :func:`between_group_ss` of ``values`` labelled ``codes``."""
    values = np.asarray(values, dtype=np.float64)
    k = int(codes.max()) + 1
    sizes = np.bincount(codes, minlength=k)
    # The statistic depends on the rows only through their inner products: the centred rows'
    # coordinates on their own principal axes carry it in at most n - 1 columns.
    centred = values - values.mean(axis=0)
    u, s, _ = np.linalg.svd(centred, full_matrices=False)
    keep = s > s[0] * 1e-12 if len(s) and s[0] > 0 else np.zeros(len(s), dtype=bool)
    reduced = u[:, keep] * s[keep]
    observed = float(_ss_of_labels(reduced, codes[None, :], sizes)[0])
    if permutations <= 0:
        return OmnibusTest(observed, float("nan"), False, 0, -1, None)
    scale = float(np.sum(centred ** 2))
    threshold = observed - 1e-9 * max(observed, scale)
    distinct = _n_relabellings(list(sizes), permutations)
    chunk = max(64, PERMUTATION_CHUNK_ENTRIES // max(len(codes), 1))
    hits = 0
    if distinct is not None and distinct <= permutations:
        labelled = _enumerated(list(sizes))
        done = 0
        while done < distinct:
            block = np.array(list(itertools.islice(labelled, chunk)))
            hits += int((_ss_of_labels(reduced, block, sizes) >= threshold).sum())
            done += len(block)
        # Groups of one size swapped among themselves give the same statistic: the observed
        # partition is counted that many times.
        same = math.prod(math.factorial(c) for c in np.bincount(sizes) if c)
        return OmnibusTest(observed, hits / distinct, True, distinct, distinct, same / distinct)
    rng = np.random.default_rng(seed)
    done = 0
    while done < permutations:
        size = min(chunk, permutations - done)
        block = rng.permuted(np.broadcast_to(codes, (size, len(codes))), axis=1)
        hits += int((_ss_of_labels(reduced, block, sizes) >= threshold).sum())
        done += size
    return OmnibusTest(observed, (hits + 1.0) / (permutations + 1.0), False, permutations,
                       distinct if distinct is not None else -1, 1.0 / (permutations + 1.0))


# ---------------------------------------------------------------- the comparison


def compare_groups(model, by, groups, *, axes, cluster_by, permutations, seed,
                   correction) -> GroupsComparisonResult:
    """Three or more groups: the omnibus test and the pairs (see :func:`zu_tav.compare`)."""
    from zu_tav.stats.axes import compare_axes

    op = "compare"
    if correction not in CORRECTIONS:
        raise ValueError(f"{op}: correction must be one of "
                         f"{', '.join(map(repr, CORRECTIONS))}, not {correction!r}")
    layout = groups_layout(model, by, groups, cluster_by, op)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    omnibus = omnibus_test(layout.values(weights), layout.codes, permutations, seed)
    rows, notes, warned, pair_notes = [], [], [], {}
    n_pairs = len(groups) * (len(groups) - 1) // 2
    for i, j in itertools.combinations(range(len(groups)), 2):
        a, b = groups[i], groups[j]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", DesignWarning)
            result = compare_axes(model, by, a, b, axes, None, cluster_by, permutations, seed)[0]
        for caught_warning in caught:
            message = str(caught_warning.message)
            if not issubclass(caught_warning.category, DesignWarning):
                warnings.warn(message, caught_warning.category, stacklevel=3)
            elif message not in warned:
                warned.append(message)
                warnings.warn(message, DesignWarning, stacklevel=3)
        for note in result.notes:
            pair_notes.setdefault(note, []).append(f"{group_name_of(a)} vs {group_name_of(b)}")
        table = result.table
        for label, row in table.iterrows():
            entry = {"group_a": a, "group_b": b, "axis": label,
                     "n_a": int(row["n_a"]), "n_b": int(row["n_b"])}
            if layout.design.kind == "clustered":
                entry["n_clusters_a"] = int(row["n_clusters_a"])
                entry["n_clusters_b"] = int(row["n_clusters_b"])
            entry.update({"mean_a": row["mean_a"], "mean_b": row["mean_b"],
                          "sd_a": row["sd_a"], "sd_b": row["sd_b"],
                          "difference": row["mean_a"] - row["mean_b"],
                          "t": row["t"], "t_p": row["t_p"]})
            if permutations:
                entry["permutation_p"] = row["permutation_p"]
                entry["permutation_test"] = row["permutation_test"]
            entry["axis_note"] = row["axis_note"] if "axis_note" in table.columns else ""
            rows.append(entry)
    pairwise = pd.DataFrame(rows)
    notes = [f"{'every pair' if len(pairs) == n_pairs else '; '.join(pairs)}: {note}"
             for note, pairs in pair_notes.items()]
    tested = "permutation_p" if permutations else "t_p"
    adjusted = adjusted_p(pairwise[tested].to_numpy(dtype=np.float64), correction)
    pairwise.insert(pairwise.columns.get_loc("axis_note"), "p_adjusted", adjusted)
    notes.insert(0, f"p_adjusted: {tested} adjusted by "
                 + ("Holm's method (family-wise error)" if correction == "holm"
                    else "Benjamini-Hochberg (false discovery rate)")
                 + f" over all {int(np.isfinite(pairwise[tested]).sum())} pair-and-axis tests")
    if omnibus.count and omnibus.exact:
        notes.append(f"omnibus: exact permutation test, each of the {omnibus.count:,} distinct "
                     "relabellings of the design taken once")
    if omnibus.min_p is not None and omnibus.min_p > ALPHA:
        notes.append(f"omnibus: the smallest p value this design can reach is "
                     f"{omnibus.min_p:.3g}, above {ALPHA:g}")
    found = _unnamed_design(model, by, groups, layout, cluster_by)
    for message in found:
        warnings.warn(message, DesignWarning, stacklevel=3)
    warned.extend(m for m in found if m not in warned)
    return GroupsComparisonResult(omnibus, pairwise, layout.design, correction=correction,
                                  permutations=permutations, seed=seed, notes=notes,
                                  warned=warned)


def pair_intervals(pairwise: pd.DataFrame, conf_level: float) -> pd.DataFrame:
    """Welch's interval of each row's ``difference`` (``mean_a - mean_b``) at ``conf_level``:
    ``ci_lower`` and ``ci_upper``, from the groups' standard deviations and sizes (of the
    clusters' means and the clusters, with clusters), on the Welch-Satterthwaite degrees of
    freedom; the rows of ``pairwise``."""
    from zu_tav.stats.distributions import t_quantile

    clustered = "n_clusters_a" in pairwise.columns
    n_a = pairwise["n_clusters_a" if clustered else "n_a"].to_numpy(dtype=np.float64)
    n_b = pairwise["n_clusters_b" if clustered else "n_b"].to_numpy(dtype=np.float64)
    va = pairwise["sd_a"].to_numpy(dtype=np.float64) ** 2 / n_a
    vb = pairwise["sd_b"].to_numpy(dtype=np.float64) ** 2 / n_b
    with np.errstate(divide="ignore", invalid="ignore"):
        df = (va + vb) ** 2 / (va ** 2 / (n_a - 1) + vb ** 2 / (n_b - 1))
        half = t_quantile(0.5 + conf_level / 2, df) * np.sqrt(va + vb)
    difference = pairwise["difference"].to_numpy(dtype=np.float64)
    return pd.DataFrame({"ci_lower": difference - half, "ci_upper": difference + half},
                        index=pairwise.index)


def _unnamed_design(model, by, groups, layout: _Layout, cluster_by) -> list:
    """The clusters or pairs the metadata shows among the compared units and the call did not
    name (see :func:`~zu_tav.stats.design.design_warnings`)."""
    labels = np.full(len(model.metadata), None, dtype=object)
    names = [group_name_of(g) for g in groups]
    for rows, code in zip(layout.observations, layout.codes):
        labels[rows] = names[code]
    found = design_warnings(model.metadata, list(labels), by=by,
                            unit_columns=model.accumulation.units, cluster_by=cluster_by)
    return [f"compare: {message}" for message in found]

