"""Every connection's mean line weight tested between two groups: :func:`compare_connections`,
:func:`top_differences` (the connections that differ most) and :func:`compare_groups` (the
axes and the connections from one drawing of the permutations).

Each connection gets the groups' means, the interval of their difference, an
effect size, a permutation p value of Welch's t (the paired t for pairs) and a
Benjamini-Hochberg false discovery rate over all connections.
"""

from __future__ import annotations

from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav.stats.axes import compare_axes
from zu_tav.stats.design import study_design, two_groups, with_design_warnings
from zu_tav.stats.effects import cohens_d, d_z, paired_interval, welch_interval
from zu_tav.stats.permutations import (ALPHA, checked_permutations, permutation_blocks,
                                       permutation_plan, plan_notes)
from zu_tav.stats.results import ConnectionsResult, TopDifferencesResult
from zu_tav._validation import check_int, check_probability

__all__ = ["compare_connections", "top_differences", "compare_groups", "mean_difference",
           "benjamini_hochberg", "CONNECTION_COLUMNS"]

CONNECTION_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "difference", "ci_lower", "ci_upper",
                      "cohens_d", "p_value", "q_value"]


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


def mean_difference(model, by: Hashable, a: Any, b: Any, op: str) -> pd.Series:
    """Group ``a``'s mean line weights minus group ``b``'s, per connection."""
    mask_a, mask_b = two_groups(model, by, a, b, op)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    difference = weights[mask_a].mean(axis=0) - weights[mask_b].mean(axis=0)
    return pd.Series(difference, index=model.line_weights.columns, name="difference")


def _connection_table(model, by, a, b, permutations, paired_by, cluster_by, conf_level, seed,
                      op, p=None, result=ConnectionsResult, **extra):
    permutations, seed = checked_permutations(permutations, seed, op)
    conf_level = check_probability(conf_level, "conf_level", op)
    layout = study_design(model, by, a, b, paired_by, op, min_size=2, cluster_by=cluster_by)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    x, y = layout.sides(weights)
    if layout.paired:
        differences = x - y
        lower, upper = paired_interval(differences, conf_level)
        effect = d_z(differences)
    else:
        lower, upper = welch_interval(x, y, conf_level)
        effect = cohens_d(x, y)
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
    notes = plan_notes(plan, extra.get("alpha", ALPHA))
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
    return with_design_warnings(result, model, by, a, b, paired_by, cluster_by,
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
    return with_design_warnings(found, model, by, a, b, paired_by, cluster_by, op)


def compare_groups(model, by: Hashable, a: Any, b: Any, *, paired_by=None, cluster_by=None,
                   permutations: int = 10_000, conf_level: float = 0.95, seed: int = 0,
                   axes=None):
    """``(compare(...), compare_connections(...))`` of every axis and connection, the same
    results as the two calls give, with one drawing of the permutations for both (``axes``:
    the axes compared, by default every one)."""
    study_design(model, by, a, b, paired_by, "compare", cluster_by=cluster_by)  # its refusals first
    layout = study_design(model, by, a, b, paired_by, "compare_connections", min_size=2,
                    cluster_by=cluster_by)
    weights = model.line_weights.to_numpy(dtype=np.float64)
    comparison, extra_p = compare_axes(model, by, a, b, axes, paired_by, cluster_by, permutations,
                                   seed, extra=[layout.ordered(weights)])
    tests = _connection_table(model, by, a, b, permutations, paired_by, cluster_by, conf_level,
                              seed, "compare_connections", p=extra_p[0] if extra_p else None)
    with_design_warnings(comparison, model, by, a, b, paired_by, cluster_by, "compare")
    tests.warnings = comparison.warnings
    return comparison, tests
