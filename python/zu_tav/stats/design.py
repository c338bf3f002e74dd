"""Designs the user did not name: clusters and pairs read from the units' metadata.

A comparison of two groups treats its units as independent unless it is told
otherwise (``cluster_by``, ``paired_by``). The metadata often says otherwise:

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
no test and changes nothing: the caller decides how to show the messages.
"""

from __future__ import annotations

from typing import Hashable, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import pandas as pd

__all__ = ["design_warnings"]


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
