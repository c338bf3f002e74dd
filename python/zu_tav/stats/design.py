"""The study's design: the two groups, their pairs or clusters, and the designs the call did not name.

A comparison of two groups sets every unit of one group against every unit of
the other, unless it is told otherwise. :func:`study_design` builds the
:class:`Design` a test takes its rows from: independent units; pairs
(``paired_by``: each unit of one group matched with one of the other); clusters
(``cluster_by``: the groups were assigned to whole teams, meetings or classes,
so every statistic is taken on the clusters' means, each cluster weighing once,
and the permutations move whole clusters). :class:`ComparisonDesign` is that
design as a result shows it.

The metadata often says what the call did not:

- a column whose values each hold two or more units of one group only, with two
  or more such values in each group (teams under a condition assigned to whole
  teams, meetings under a meeting-level label), is the level at which the
  groups were most likely assigned; units within one of its values share more
  than their group, and a test over units finds differences that are the
  teams' rather than the condition's;
- a column whose every value gives exactly one unit to each group (the
  conversation of a two-person call compared by side) pairs the units; the
  groups are not independent samples.

:func:`design_warnings` finds such columns and says what to pass. It computes
no test and changes nothing: :func:`with_design_warnings` warns of them
(:class:`DesignWarning`) and keeps the messages on a result.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from typing import Any, Hashable, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

from zu_tav.method.selection import group_mask, metadata_column

__all__ = ["DesignWarning", "Design", "ComparisonDesign", "study_design", "design_warnings"]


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


def _as_columns(columns) -> list:
    return list(columns) if isinstance(columns, (list, tuple)) else [columns]


def repeated_key(keys: pd.DataFrame) -> Optional[tuple]:
    """The first pairing key that more than one row of ``keys`` holds (rows with a missing key
    left out), as a tuple; None when every key is held once."""
    keys = keys.dropna()
    repeated = keys.duplicated(keep=False).to_numpy()
    return tuple(keys[repeated].iloc[0]) if repeated.any() else None


def key_frame(model, columns, option: str, op: str) -> pd.DataFrame:
    """The columns of a pairing or clustering key, one row per unit."""
    names = _as_columns(columns)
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


def study_design(model, by: Hashable, a: Any, b: Any, paired_by, op: str, *, min_size: int = 1,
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
    keys = key_frame(model, columns, option, op)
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


def unnamed_design(model, by, a, b, paired_by, cluster_by) -> list:
    """What the units' metadata says of the design that the call did not: a column at whose
    level the groups look assigned (give ``cluster_by``), or one that pairs the units (give
    ``paired_by``); see :func:`design_warnings`."""
    masks = two_groups(model, by, a, b, "compare")
    return design_warnings(model.metadata, masks, by=by, unit_columns=model.accumulation.units,
                           cluster_by=cluster_by, paired_by=paired_by,
                           names=(group_name_of(a), group_name_of(b)))


def group_name_of(value) -> str:
    return ", ".join(map(str, value)) if isinstance(value, (list, tuple)) else str(value)


def with_design_warnings(result, model, by, a, b, paired_by, cluster_by, op):
    """Warn (:class:`DesignWarning`) of a design the metadata shows and the call did not name,
    and keep the messages on the result."""
    found = [f"{op}: {message}" for message in unnamed_design(model, by, a, b, paired_by,
                                                              cluster_by)]
    for message in found:
        warnings.warn(message, DesignWarning, stacklevel=3)
    result.warnings = tuple(result.warnings) + tuple(found)
    return result


def _group_codes(groups, n_units: int, names) -> Tuple[np.ndarray, list]:
    """An integer group per unit (-1: not in the comparison) and the groups' names."""
    if isinstance(groups, tuple) and len(groups) == 2:
        in_a = np.asarray(groups[0], dtype=bool)
        in_b = np.asarray(groups[1], dtype=bool)
        if in_a.shape != (n_units,) or in_b.shape != (n_units,):
            raise ValueError(f"design_warnings: the group masks must have length {n_units} (one "
                             f"entry per row of the metadata), got shapes {in_a.shape} and "
                             f"{in_b.shape}")
        if np.any(in_a & in_b):
            raise ValueError("design_warnings: a unit is in both groups; the masks must not overlap")
        codes = np.full(n_units, -1, dtype=np.int64)
        codes[in_a] = 0
        codes[in_b] = 1
        return codes, list(names)
    labels = pd.Series(np.asarray(groups, dtype=object))
    if len(labels) != n_units:
        raise ValueError(f"design_warnings: the group labels must have length {n_units} (one per "
                         f"row of the metadata), got {len(labels)}")
    codes, uniques = pd.factorize(labels, use_na_sentinel=True)
    return codes.astype(np.int64), list(uniques)


def _columns(metadata: pd.DataFrame) -> Iterable[Tuple[Hashable, pd.Series]]:
    """The metadata's columns, then the unit index's named levels that are not columns."""
    for name in metadata.columns:
        yield name, metadata[name]
    for name in metadata.index.names:
        if name is not None and name not in metadata.columns:
            yield name, pd.Series(metadata.index.get_level_values(name), index=metadata.index)


def _counts(values: pd.Series, groups: np.ndarray, n_groups: int):
    """Per value of the column among the compared units: the units it holds in each group,
    and the value code of each unit (-1: not compared or missing). None when the column's
    values cannot be told apart (not hashable)."""
    try:
        codes, uniques = pd.factorize(values, use_na_sentinel=True)
    except TypeError:
        return None
    codes = np.where(groups >= 0, codes, -1)
    used = codes >= 0
    if not used.any():
        return None
    # Renumber the values among the compared units so that equal partitions give equal codes.
    _, first, codes_used = np.unique(codes[used], return_index=True, return_inverse=True)
    order = np.argsort(np.argsort(first))
    partition = np.full(len(codes), -1, dtype=np.int64)
    partition[used] = order[codes_used]
    table = np.zeros((len(first), n_groups), dtype=np.int64)
    np.add.at(table, (partition[used], groups[used]), 1)
    return table, partition


def _names(columns: List[Hashable]) -> str:
    if len(columns) == 1:
        return repr(columns[0])
    return repr(columns[0]) + " (or " + ", ".join(map(repr, columns[1:])) + ", the same partition)"


def _cluster_message(columns, table, group_names) -> str:
    column = columns[0]
    per_group = ", ".join(f"{int((table[:, g] > 0).sum())} in {name!r}"
                          for g, name in enumerate(group_names))
    sizes = table.sum(axis=1)
    held = (f"{int(sizes.min())}" if sizes.min() == sizes.max()
            else f"{int(sizes.min())} to {int(sizes.max())}")
    return (f"{_names(columns)} looks like the level at which the groups were assigned: each of "
            f"its {len(table)} values ({per_group}) holds {held} units of one group only, and "
            f"units that share a value are not independent; pass cluster_by={column!r} to test "
            f"the values of {column!r} (each weighing once) instead of the units")


def _pair_message(columns, table, group_names) -> str:
    column = columns[0]
    sides = " and one to ".join(repr(name) for name in group_names)
    return (f"{_names(columns)} pairs the units: each of its {len(table)} values gives exactly "
            f"one unit to {sides}, so the groups are not independent samples; pass "
            f"paired_by={column!r} to test the differences within the pairs")


def design_warnings(
    metadata: pd.DataFrame,
    groups: Union[Tuple[np.ndarray, np.ndarray], Sequence],
    *,
    by: Optional[Hashable] = None,
    unit_columns: Sequence[Hashable] = (),
    cluster_by=None,
    paired_by=None,
    names: Sequence[Hashable] = ("a", "b"),
) -> List[str]:
    """The clusters and pairs the metadata shows and the comparison was not told about.

    Parameters
    ----------
    metadata : pandas.DataFrame
        One row per unit; its columns and the named levels of its index are
        examined.
    groups : (mask, mask) or sequence of labels
        Either two boolean masks over the rows (the units of the first and of
        the second group), or one group label per row (missing: the unit is not
        compared).
    by : column name, optional
        The grouping column, not examined (None when the groups were given
        otherwise).
    unit_columns : list of column names
        The columns that identify the units. A single one names each unit on
        its own and is not examined; of several (meeting and speaker), each is
        examined, since a part of the units' name (the meeting) is how a
        cluster usually shows.
    cluster_by, paired_by : column name(s), optional
        What the comparison was given; a column of that kind is only looked
        for when none was.
    names : pair of labels, default ("a", "b")
        The groups' names in the messages when ``groups`` are masks.

    Returns
    -------
    list of str
        One message per partition of the compared units found (columns that
        split the units the same way share one message): first the columns to
        pass as ``cluster_by``, then those to pass as ``paired_by``. Empty when
        the design looks as given.

    Notes
    -----
    Only the compared units count, and of a column only its values that are
    present. A clustering column has two or more values in each group, every
    value holds two or more units, and every value's units lie in one group. A
    pairing column has two or more values, and each gives exactly one unit to
    each group. The grouping column and any copy of it (a column that splits
    the compared units as the groups do) are never either.
    """
    if not isinstance(metadata, pd.DataFrame):
        raise TypeError("design_warnings: metadata must be a pandas DataFrame, "
                        f"not {type(metadata).__name__}")
    groups, group_names = _group_codes(groups, len(metadata), names)
    n_groups = len(group_names)
    if n_groups < 2 or len(set(groups[groups >= 0])) < 2:
        return []
    unit_columns = [unit_columns] if isinstance(unit_columns, str) else list(unit_columns)
    skipped = {by} | (set(unit_columns) if len(unit_columns) == 1 else set())
    clusters, pairs = {}, {}
    for name, values in _columns(metadata):
        if name in skipped:
            continue
        counted = _counts(values, groups, n_groups)
        if counted is None:
            continue
        table, partition = counted
        key = partition.tobytes()
        present = table > 0
        within_one_group = (present.sum(axis=1) == 1).all()
        if within_one_group and (present.sum(axis=0) <= 1).all():
            continue  # the grouping itself under another name
        if within_one_group and (table.sum(axis=1) >= 2).all() and (present.sum(axis=0) >= 2).all():
            clusters.setdefault(key, ([], table))[0].append(name)
        elif len(table) >= 2 and (table == 1).all():
            pairs.setdefault(key, ([], table))[0].append(name)
    messages = []
    if not cluster_by:
        messages += [_cluster_message(columns, table, group_names)
                     for columns, table in clusters.values()]
    if not paired_by:
        messages += [_pair_message(columns, table, group_names)
                     for columns, table in pairs.values()]
    return messages
