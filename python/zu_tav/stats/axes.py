"""The two groups compared on each axis of a model: :func:`compare`.

Welch's t test, the Mann-Whitney U test and Cohen's d, or, for a paired design,
the paired t test, the Wilcoxon signed-rank test and d_z; with a permutation p
value per axis, and, for the axis of largest |t|, one that accounts for choosing
it. An axis built from the compared groups themselves is tested in the full space
it was chosen from instead (adjusted for the covariates its rotation accounted
for), since every test along it would be circular.
"""

from __future__ import annotations

import warnings
from typing import TYPE_CHECKING, Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav.method.rotations import SVDRotation, check_rotation
from zu_tav.method.selection import metadata_column
from zu_tav.stats.crossfit import crossfit_scores
from zu_tav.stats.design import Design, DesignWarning, study_design, with_design_warnings
from zu_tav.stats.distributions import mann_whitney_u, welch_t
from zu_tav.stats.effects import cohens_d, d_z
from zu_tav.stats.permutations import (checked_permutations, permutation_blocks,
                                       permutation_plan, plan_notes)
from zu_tav.stats.results import ComparisonResult

if TYPE_CHECKING:
    from zu_tav.stats.groups import GroupsComparisonResult

__all__ = ["compare", "compare_axes", "BUILT_FROM_NOTE"]

#: The note of the axes whose tests took cross-fitted scores.
CROSSFIT_NOTE = ("the tests of the SVD axes (t, U, their p values and the permutation tests) "
                 "take each unit's score on the axes fitted without its {block}, so that the "
                 "spread that chose an axis does not inflate its tests; the means, spreads and "
                 "effect sizes are the points'")

#: The note of an axis built from the compared groups.
BUILT_FROM_NOTE = ("axis built from these groups: only the permutation test in the full space "
                   "is valid; the effect size is descriptive")


def _axis_labels(model, axes) -> list:
    if axes is None:
        return list(model.axes)
    if isinstance(axes, (str, int, np.integer)):
        axes = [axes]
    return [model.axes[model.axis_position(axis)] for axis in axes]


def _built_from_groups(model, position: int, layout: Design) -> bool:
    """Whether the axis at ``position`` was computed from the compared groups' own units."""
    rotation = model.settings.get("rotation")
    # "svd" stays a string in the settings: its axes are found without any groups.
    built_from = getattr(rotation, "built_from", None)
    if built_from is None:
        return False
    return bool(built_from(position, model.metadata, layout.rows_a, layout.rows_b))


def compare(model, by: Hashable, a: Any = None, b: Any = None, *,
            groups: Optional[Sequence[Any]] = None,
            axes: Optional[Union[int, str, Sequence[Union[int, str]]]] = None,
            paired_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            cluster_by: Optional[Union[Hashable, Sequence[Hashable]]] = None,
            permutations: int = 10_000, seed: int = 0,
            correction: str = "holm") -> Union[ComparisonResult, "GroupsComparisonResult"]:
    """Compare two groups of units, or several, on each axis of a model.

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
    groups : list of values (or lists of values), optional
        Instead of ``a`` and ``b``: the groups to compare, each a value or a
        list of values of ``by``, in order. Two groups are compared as ``a``
        and ``b`` are. Three or more give a :class:`GroupsComparisonResult`:
        an omnibus permutation test over every connection and every pair of
        groups on the axes (see Returns). Not together with ``a``, ``b``, nor
        (for more than two groups) with ``paired_by``.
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
    correction : {"holm", "bh"}, default "holm"
        With three or more ``groups``: how the pairs' p values are adjusted,
        together over every pair of groups and every axis tested (one family
        of (k choose 2) x axes tests). ``"holm"``: Holm's step-down method,
        which holds the family-wise error rate; ``"bh"``: Benjamini-Hochberg,
        which holds the false discovery rate. Unused for two groups.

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

    GroupsComparisonResult
        With three or more ``groups``. Its ``omnibus`` is the permutation test
        of the between-group sum of squares of the line weights over every
        connection, ``sum_g n_g * ||m_g - m||^2`` (``m_g`` the mean of group
        g, ``m`` that of the compared units): it takes no axis, so it is valid
        whatever the rotation was built from. With ``cluster_by`` the
        observations are the clusters' means (each cluster once), ``n_g`` the
        clusters of group g, and whole clusters are relabelled. The group
        labels are shuffled ``permutations`` times (p = (hits + 1) / (N + 1)),
        or, when the design has no more distinct relabellings than that, each
        is taken once (exact); ``omnibus.min_p`` is the smallest p it can
        reach. Its ``pairwise`` table has one row per pair of groups (in the
        order given: the first with the second, the first with the third, ...,
        the second with the third, ...) and axis: ``group_a``, ``group_b``,
        ``axis``, ``n_a``, ``n_b`` (and ``n_clusters_a``, ``n_clusters_b``),
        ``mean_a``, ``mean_b``, ``difference`` (``mean_a - mean_b``), ``t``
        and ``t_p`` (Welch's t), ``permutation_p`` and ``permutation_test``
        (with permutations), ``p_adjusted`` and ``axis_note``; each pair is
        compared exactly as ``compare(model, by, group_a, group_b)`` compares
        it (its clusters, cross-fitted scores and axes built from the groups
        alike). ``p_adjusted`` is the permutation p (Welch's ``t_p`` without
        permutations) adjusted by ``correction`` over every pair and axis of
        the table whose p is not NaN. ``design``, ``permutations``, ``seed``,
        ``correction``, ``notes`` and ``warnings`` describe it; ``summary()``
        prints it.

    Raises
    ------
    ValueError
        ``by`` (or a ``paired_by`` or ``cluster_by`` column) does not describe
        the units, a group value does not occur (the message lists the values
        present), the groups share units, a pairing key has two units of one
        group or fewer than 2 pairs match, a cluster holds units of both groups
        or a group has fewer than 2 clusters, ``paired_by`` and ``cluster_by``
        are both given, or an axis is not in the model. With ``groups``: ``a``
        or ``b`` given too, fewer than two groups, a value in two groups, a
        group of fewer than two units (or clusters), ``paired_by`` with more
        than two groups, or an unknown ``correction``.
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
    if groups is not None:
        from zu_tav.stats.groups import checked_groups, compare_groups

        groups = checked_groups(groups, a, b, paired_by, "compare")
        if len(groups) > 2:
            permutations, seed = checked_permutations(permutations, seed, "compare")
            return compare_groups(model, by, groups, axes=axes, cluster_by=cluster_by,
                                  permutations=permutations, seed=seed, correction=correction)
        a, b = groups
    elif a is None or b is None:
        raise ValueError("compare: give the two groups as a and b, or several groups as "
                         "groups=[...]")
    result = compare_axes(model, by, a, b, axes, paired_by, cluster_by, permutations, seed)[0]
    return with_design_warnings(result, model, by, a, b, paired_by, cluster_by, "compare")


def compare_axes(model, by, a, b, axes, paired_by, cluster_by, permutations, seed, extra=()):
    """``(result, extra_p)``: the result of :func:`compare` before the design warnings the
    metadata shows, and the permutation p values of the ``extra`` blocks of Welch's t (rows
    ordered as :meth:`Design.ordered` orders them), drawn from the same relabellings."""
    op = "compare"
    permutations, seed = checked_permutations(permutations, seed, op)
    layout = study_design(model, by, a, b, paired_by, op, cluster_by=cluster_by)
    labels = _axis_labels(model, axes)
    points = model.points[labels].to_numpy(dtype=np.float64)
    tested, crossfit_note = _tested_scores(model, labels, layout)
    x, y = layout.sides(points)
    tx, ty = layout.sides(tested)
    if layout.paired:
        table = _paired_axis_table(x, y, layout, tx - ty)
        tests = ["paired t", "Wilcoxon signed-rank"]
        invalid = ["paired_t_p", "wilcoxon_p"]
    else:
        table = _independent_axis_table(x, y, tx, ty)
        tests = ["Welch t", "Mann-Whitney U"]
        invalid = ["t_p", "u_p"]
        if layout.clustered:
            table["n_a"], table["n_b"] = layout.n_a, layout.n_b
            table.insert(2, "n_clusters_a", len(x))
            table.insert(3, "n_clusters_b", len(y))
    table.index = pd.Index(labels, name="axis")
    built = [label for label in labels
             if _built_from_groups(model, model.axes.index(label), layout)]
    notes, warned = ([crossfit_note] if crossfit_note else []), []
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
        extra_p, largest_p = _add_axis_permutations(table, model, labels, tested, layout, built,
                                                    plan, extra, free)
        notes.extend(plan_notes(plan))
        if np.isnan(table["permutation_p"]).any():
            notes.append("a permutation test of Welch's t needs at least two units (or clusters) "
                         "in each group")
    result = ComparisonResult(table, layout.public(by, a, b), tests=tests, built_from=built,
                              largest=largest, largest_p=largest_p, permutations=permutations,
                              seed=seed, plan=plan, notes=notes, warned=warned)
    return result, extra_p


def _tested_scores(model, labels: list, layout: Design):
    """The scores the axes' tests take, and the note that says so: on a model of SVD axes the
    units' cross-fitted scores (each unit's fold the block the design moves whole: its pair,
    its cluster or itself), elsewhere (or where cross-fitting is out of reach) the points."""
    points = model.points[labels].to_numpy(dtype=np.float64)
    # The settings keep a name as given ("svd") or the rotation object: one lookup for both.
    if not isinstance(check_rotation(model.settings.get("rotation", "svd")), SVDRotation):
        return points, ""
    keys = np.arange(len(points)).astype(object)
    if layout.paired:
        for pair, rows in enumerate(zip(layout.rows_a, layout.rows_b)):
            keys[list(rows)] = f"pair {pair}"
        block = "pair"
    elif layout.clustered:
        for k, rows in enumerate(list(layout.clusters_a) + list(layout.clusters_b)):
            keys[rows] = f"cluster {k}"
        block = "cluster"
    else:
        block = "unit"
    scores = crossfit_scores(model, labels, keys)
    if scores is None:
        return points, ""
    return scores.to_numpy(dtype=np.float64), CROSSFIT_NOTE.format(block=block)


def _independent_axis_table(x: np.ndarray, y: np.ndarray, tx: np.ndarray,
                            ty: np.ndarray) -> pd.DataFrame:
    """The groups on each axis: means, spreads and effect sizes of the points ``x``, ``y``,
    tests of the scores ``tx``, ``ty`` (the same rows; cross-fitted on SVD axes)."""
    d = cohens_d(x, y)
    n_axes = x.shape[1]
    # Every axis at once: the tests take the columns as separate samples.
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        if len(x) >= 2 and len(y) >= 2:
            t, t_p = welch_t(tx, ty)
        else:
            t = t_p = np.full(n_axes, np.nan)
        u, u_p = mann_whitney_u(tx, ty)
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


def _paired_axis_table(x: np.ndarray, y: np.ndarray, layout: Design,
                       tested: np.ndarray) -> pd.DataFrame:
    """Pairs on each axis: the points' means and differences, the tests of the differences
    ``tested`` (the same pairs; of cross-fitted scores on SVD axes)."""
    from scipy import stats  # slow to import: only a paired design needs it

    differences = x - y
    effect = d_z(differences)
    rows = []
    for j in range(x.shape[1]):
        dj = differences[:, j]
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore", RuntimeWarning)
            paired = stats.ttest_1samp(tested[:, j], 0.0)
        w, w_p = _wilcoxon(tested[:, j])
        rows.append({
            "n_a": layout.n_a, "n_b": layout.n_b, "n_pairs": layout.n_pairs,
            "mean_a": float(x[:, j].mean()), "mean_b": float(y[:, j].mean()),
            "difference": float(dj.mean()), "sd_difference": float(dj.std(ddof=1)),
            "paired_t": float(paired.statistic), "paired_t_p": float(paired.pvalue),
            "wilcoxon_w": w, "wilcoxon_p": w_p, "d_z": float(effect[j]),
        })
    return pd.DataFrame(rows)


def _add_axis_permutations(table, model, labels, points, layout, built, plan, extra=(), free=()):
    # ``points``: the scores the axes' tests take (cross-fitted on SVD axes). Every test draws
    # the same relabellings (one seed): they are drawn once for all.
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
    from zu_tav.method.rotations import covariate_block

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
