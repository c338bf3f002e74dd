"""The claims a report states, and the headline it leads with: one row per claim, each with
its valid test, its p (and q), whether it is stated as a difference, and its effect with
the effect's interval and its size in words."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

from zu_tav._settings import SettingError

if TYPE_CHECKING:
    from zu_tav.analysis import Results, Settings


#: Effect sizes in words: below 0.2 negligible, then small, medium from 0.5, large from 0.8.
MAGNITUDES = ((0.2, "negligible"), (0.5, "small"), (0.8, "medium"), (float("inf"), "large"))

FINDING_COLUMNS = ["kind", "about", "test", "statistic", "p_value", "q_value",
                   "stated_significant", "effect", "effect_size", "effect_low", "effect_high",
                   "magnitude", "variance"]


def _effect_interval(size: float, design, conf_level: float) -> tuple:
    """The interval of Cohen's d (or d_z) by inverting the noncentral t."""
    from zu_tav.stats.effects import cohens_d_interval, d_z_interval

    import numpy as np

    if design.kind == "paired":
        low, high = d_z_interval([size], design.n_pairs, conf_level)
    else:
        n_a, n_b = ((design.n_clusters_a, design.n_clusters_b) if design.kind == "clustered"
                    else (design.n_a, design.n_b))
        low, high = cohens_d_interval([size], n_a, n_b, conf_level)
    return float(np.ravel(low)[0]), float(np.ravel(high)[0])


def magnitude(size) -> str:
    """An effect size (Cohen's d or d_z) in words; "" when it is not a number."""
    import math

    if size is None or not isinstance(size, (int, float)) or math.isnan(size):
        return ""
    return next(word for bound, word in MAGNITUDES if abs(size) < bound or bound == float("inf"))



def headline(results: Results) -> dict:
    """The axis the report leads with, how it was chosen, and its valid test.

    Fixed in advance when the axis was built from the compared groups (the first
    such axis) or named with ``axis``; else the axis of largest |t| among those
    compared, tested for that choice (the largest |t| under every relabelling).
    """
    import math

    settings, comparison = results.settings, results.comparison
    table, design = comparison.table, comparison.design
    paired = design.kind == "paired"
    t_name = "paired t" if paired else "Welch's t"
    on = " on the clusters' means" if design.kind == "clustered" else ""
    how = ("the signs of the within-pair differences flipped" if paired else
           "whole clusters permuted between the groups" if design.kind == "clustered" else
           "the groups permuted among the units")
    if settings.axis is not None:
        axis, chosen = settings.axis, "named"
    elif comparison.built_from:
        axis, chosen = comparison.built_from[0], "built"
    else:
        axis, chosen = comparison.largest or table.index[0], "largest"
    row = table.loc[axis]
    statistic = float(row["paired_t" if paired else "t"])
    permuted = bool(settings.permutations) and "permutation_p" in table.columns
    if axis in comparison.built_from:
        test = ("permutation test of the groups' distance over all connections (the axis was "
                f"built from these groups, so its own tests would be circular; {how})")
        p = float(row["permutation_p"]) if permuted else math.nan
    elif chosen == "named":
        test = f"permutation test of {t_name}{on} on {axis}, named in advance ({how})"
        p = float(row["permutation_p"]) if permuted else float(
            row["paired_t_p" if paired else "t_p"])
        if not permuted:
            test = f"{t_name} test{on} on {axis}, named in advance"
    else:
        n = len([a for a in table.index if a not in comparison.built_from])
        test = (f"the largest |{t_name}|{on} of the {n} axes compared, tested for that choice: "
                f"the largest |t| over the {n} axes under every relabelling ({how})")
        p = comparison.largest_p if permuted else math.nan
    effect = "d_z" if paired else "cohens_d"
    size = float(row[effect])
    return {"axis": axis, "chosen": chosen, "test": test, "statistic": statistic, "p_value": p,
            "effect": effect, "effect_size": size, "magnitude": magnitude(size),
            "variance": float(results.model.variance[axis])}


def findings(results: Results, settings: Settings):
    """The claims of the report, one row each (:attr:`Results.findings`)."""
    import math

    import pandas as pd

    rows = []
    if results.groups_comparison is not None:
        rows.extend(groups_rows(results.groups_comparison, settings))
    if results.comparison is not None:
        head = headline(results)
        low, high = _effect_interval(head["effect_size"], results.comparison.design,
                                     settings.conf_level)
        rows.append({"kind": "axis", "about": head["axis"], "test": head["test"],
                     "statistic": head["statistic"], "p_value": head["p_value"],
                     "q_value": math.nan,
                     "stated_significant": bool(head["p_value"] < settings.alpha),
                     "effect": head["effect"], "effect_size": head["effect_size"],
                     "effect_low": low, "effect_high": high,
                     "magnitude": head["magnitude"], "variance": head["variance"]})
        connections = results.connections
        design = connections.design.kind
        t_name = "paired t" if design == "paired" else "Welch's t"
        on = " on the clusters' means" if design == "clustered" else ""
        tested = bool(connections.permutations)
        test = (f"difference of mean strength; permutation test of {t_name}{on}, "
                "Benjamini-Hochberg over all connections") if tested else             "difference of mean strength (not tested: no permutations)"
        for label, row in connections.table.iterrows():
            q = float(row["q_value"])
            size = float(row["cohens_d"])
            low, high = _effect_interval(size, connections.design, settings.conf_level)
            rows.append({"kind": "connection", "about": label, "test": test,
                         "statistic": float(row["difference"]),
                         "p_value": float(row["p_value"]), "q_value": q,
                         "stated_significant": bool(tested and q < settings.alpha),
                         "effect": "d_z" if design == "paired" else "cohens_d",
                         "effect_size": size, "effect_low": low, "effect_high": high,
                         "magnitude": magnitude(size), "variance": math.nan})
    if results.regression is not None:
        table = results.regression.table
        for term, row in table.iterrows():
            if term == "Intercept":
                continue
            rows.append({"kind": "regression", "about": f"{results.regression.formula}: {term}",
                         "test": "least squares; permutation p by Freedman-Lane (the other "
                                 "terms' effect kept)",
                         "statistic": float(row["t"]), "p_value": float(row["p_perm"]),
                         "q_value": math.nan,
                         "stated_significant": bool(row["p_perm"] < settings.alpha),
                         "effect": "coefficient", "effect_size": float(row["coefficient"]),
                         "effect_low": float(row["low"]), "effect_high": float(row["high"]),
                         "magnitude": "", "variance": math.nan})
    if results.movement is not None and len(results.movement):
        first, last = results.change
        for _, row in results.movement.iterrows():
            what = ("the units' mean change" if row["test"] == "change" else
                    "the difference between the groups' mean changes")
            rows.append({"kind": row["test"], "about": f"{row['axis']}: {first} to {last}",
                         "test": f"{what}; permutation test of "
                                 f"{'the paired t (signs flipped)' if row['test'] == 'change' else 'Welch t (group labels permuted, paths whole)'}"
                                 ", Holm over the axes",
                         "statistic": float(row["statistic"]), "p_value": float(row["p_value"]),
                         "q_value": float(row["p_holm"]),
                         "stated_significant": bool(row["p_holm"] < settings.alpha),
                         "effect": "", "effect_size": math.nan, "effect_low": math.nan,
                         "effect_high": math.nan, "magnitude": "",
                         "variance": float(results.model.variance[row["axis"]])})
    return pd.DataFrame(rows, columns=FINDING_COLUMNS)


def groups_rows(result, settings: Settings) -> list:
    """The findings of more than two groups: the omnibus test (``kind="groups"``), then one
    row per pair and axis (``kind="pair"``), its p adjusted over every pair and axis."""
    import math

    from zu_tav.stats.groups import pair_intervals

    omnibus, design = result.omnibus, result.design
    names = ", ".join(map(str, design.groups))
    how = ("whole clusters relabelled, each cluster's mean one observation"
           if design.kind == "clustered" else "the group labels permuted among the units")
    exact = "exact, every distinct relabelling once" if omnibus.exact else \
        f"{omnibus.count:,} random relabellings"
    test = (f"omnibus permutation test of the between-group sum of squares over every "
            f"connection ({how}; {exact})" if omnibus.count else
            "between-group sum of squares over every connection (not tested: no permutations)")
    empty = {"effect": "", "effect_size": math.nan, "effect_low": math.nan,
             "effect_high": math.nan, "magnitude": "", "variance": math.nan}
    rows = [{"kind": "groups", "about": f"{design.by}: {names}", "test": test,
             "statistic": float(omnibus.statistic), "p_value": float(omnibus.p_value),
             "q_value": math.nan,
             "stated_significant": bool(omnibus.p_value < settings.alpha), **empty}]
    correction = ("Holm over every pair and axis" if result.correction == "holm"
                  else "Benjamini-Hochberg over every pair and axis")
    permuted = bool(result.permutations)
    on = " on the clusters' means" if design.kind == "clustered" else ""
    intervals = pair_intervals(result.pairwise, settings.conf_level)
    for (_, row), (_, interval) in zip(result.pairwise.iterrows(), intervals.iterrows()):
        note = str(row.get("axis_note") or "")
        if note:
            base = f"{row['axis']}: {note}"
        elif permuted:
            base = f"permutation test of Welch's t{on} on {row['axis']}"
        else:
            base = f"Welch's t test{on} on {row['axis']}"
        p = float(row["permutation_p"]) if permuted else float(row["t_p"])
        q = float(row["p_adjusted"])
        rows.append({"kind": "pair", "about": f"{row['group_a']} vs {row['group_b']}: "
                                              f"{row['axis']}",
                     "test": f"{base}; {correction}", "statistic": float(row["difference"]),
                     "p_value": p, "q_value": q,
                     "stated_significant": bool(q < settings.alpha), **empty,
                     "effect": "difference", "effect_size": float(row["difference"]),
                     "effect_low": float(interval["ci_lower"]),
                     "effect_high": float(interval["ci_upper"])})
    return rows


def tested_axes(model, groups: tuple, settings: Settings) -> list:
    """The axes the groups are compared on: the first ``axes`` axes and the one named, less
    those on which the groups' means cannot differ (every group's mean the same by the
    rotation's construction, as on the axes after a means rotation's contrasts)."""
    import numpy as np

    from zu_tav.method.selection import group_mask
    from zu_tav.stats.design import two_groups

    labels = list(model.axes[: settings.axes])
    if settings.axis is not None:
        if settings.axis not in model.axes:
            shown = ", ".join(model.axes[:8]) + (", ..." if len(model.axes) > 8 else "")
            raise SettingError(f"axis: the model has no axis {settings.axis!r}; its axes are "
                               f"{shown}", f"--axis: the model has no axis {settings.axis!r}; "
                               f"its axes are {shown}")
        if settings.axis not in labels:
            labels.append(settings.axis)
    by, values = groups[0], groups[1:]
    if len(values) == 2:
        masks = two_groups(model, by, *values, "compare")
    else:
        masks = [group_mask(model.metadata, by, value, "compare") for value in values]
    points = model.points[labels].to_numpy(dtype=np.float64)
    means = np.array([points[mask].mean(axis=0) for mask in masks])
    # The largest difference between two groups' means: 0 when every group's mean is the same.
    difference = means.max(axis=0) - means.min(axis=0)
    scale = np.abs(points).max(axis=0)
    kept = [label for label, d, s in zip(labels, difference, scale)
            if d > 1e-9 * max(s, 1e-300) or label == settings.axis]
    return kept or labels[:1]
