"""The report's words: the findings as sentences, every number from the results, and the
notes and settings the page states beside its tables.

Nothing here computes a statistic: each sentence reads the results' tables (the
comparison, the connections' tests, the findings, the movement, the regression, the
sensitivity, the fit quality) and says what they hold, with numbers formatted for
reading (:mod:`zu_tav.reporting.numbers`).
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pandas as pd

from zu_tav.reporting.numbers import format_number, format_p

__all__ = ["p_clause", "as_list", "listed", "window_text", "longest_conversation", "group_sentence",
           "connection_sentence", "fit_sentence", "comparison_note", "movement_sentence",
           "regression_sentence", "sensitivity_sentence", "sensitivity_caption",
           "settings_pairs", "reading_notes"]


def p_clause(p) -> str:
    text = format_p(p)
    if not text:
        return "not available"
    return text if text.startswith("<") else f"= {text}"


def as_list(value) -> list:
    if value is None:
        return []
    return list(value) if isinstance(value, (list, tuple)) else [value]


def listed(names, shown: int = 8) -> str:
    """Names in a sentence: "a, b and c", the first ``shown`` and how many more.

    >>> listed(["Data", "Claim", "Plan"]), listed("abcde", shown=2)
    ('Data, Claim and Plan', 'a, b and 3 more')
    """
    names = [str(n) for n in names]
    if len(names) > shown:
        return ", ".join(names[:shown]) + f" and {len(names) - shown} more"
    return " and ".join([", ".join(names[:-1]), names[-1]]) if len(names) > 1 else "".join(names)


def window_text(window, longest: Optional[int] = None) -> str:
    from zu_tav.method.accumulation import WHOLE

    if window in ("whole", WHOLE):
        return "the whole conversation up to each line"
    text = f"{window} lines (each line and the {int(window) - 1} before it)"
    if longest is not None and int(window) >= longest:
        text += (f"; no conversation is longer than {longest} lines, so the window equals the "
                 "whole conversation up to each line")
    return text


def longest_conversation(acc) -> Optional[int]:
    """The lines of the longest conversation, when the accumulation kept its lines."""
    if acc.lines is None or not len(acc.lines.conversation):
        return None
    return int(np.bincount(acc.lines.conversation).max())


def group_sentence(results, alpha: float) -> str:
    """The headline: the axis fixed in advance, or chosen and tested for the choice."""
    from zu_tav.stats.findings import headline

    by, a, b = results.groups
    comparison = results.comparison
    layout, table = comparison.design, comparison.table
    head = headline(results)
    axis, row = head["axis"], table.loc[head["axis"]]
    paired, clustered = layout.kind == "paired", layout.kind == "clustered"
    mean_a, mean_b = format_number(row["mean_a"], decimals=2), format_number(row["mean_b"], decimals=2)
    if paired:
        sizes = (f"{layout.n_pairs} pairs matched by "
                 f"{', '.join(map(str, as_list(layout.paired_by)))}")
    elif clustered:
        sizes = (f"n = {layout.n_a} units in {layout.n_clusters_a} "
                 f"{'/'.join(map(str, as_list(layout.cluster_by)))} clusters against "
                 f"{layout.n_b} units in {layout.n_clusters_b}; the groups were assigned to "
                 "whole clusters, so every test is on the clusters' means")
    else:
        sizes = f"n = {layout.n_a} and {layout.n_b}, independent groups"
    if head["chosen"] == "built":
        lead = (f"{axis}, the axis through the two groups' means (fixed by the rotation before "
                "any test)")
    elif head["chosen"] == "named":
        lead = f"{axis}, the axis named in advance"
    else:
        lead = (f"{axis}, of the {len(table)} axes compared the one that separates the groups "
                "most")
    effect = "d_z" if paired else "Cohen's d"
    size = format_number(head["effect_size"], decimals=2)
    words = head["magnitude"]
    if head["chosen"] == "built":
        words = "descriptive only: the axis was built to separate these groups"
    found = results.findings.iloc[0]
    interval = ""
    if pd.notna(found["effect_low"]) and head["chosen"] != "built":
        interval = (f" (interval {format_number(found['effect_low'], decimals=2)} to "
                    f"{format_number(found['effect_high'], decimals=2)})")
    sentence = (f"On {lead}, the units with {by} {a} and {by} {b} ({sizes}) lie at {mean_a} "
                f"against {mean_b} ({effect} {size}{interval}, {words}; {axis} carries "
                f"{format_number(100 * head['variance'], decimals=1)}% of the variance).")
    p = head["p_value"]
    if pd.isna(p):
        sentence += (" No valid test was run: give permutations (--permutations N) for the "
                     "permutation test of this choice.")
    else:
        verdict = ("a difference" if p < alpha else
                   f"no difference at alpha {format_number(alpha, decimals=2)}")
        over = ("; every distinct relabelling taken once" if comparison.exact else
                f"; {comparison.permutations:,} permutations" if comparison.permutations
                else "")
        sentence += f" Test: {head['test']}{over}: p {p_clause(p)}, {verdict}."
        if comparison.min_p is not None and comparison.min_p > alpha:
            sentence += (f" This design cannot reach p below {format_number(comparison.min_p, decimals=3)}"
                         ", so it cannot show a difference at this alpha.")
    alone = layout.unpaired_a + layout.unpaired_b
    if paired and alone:
        sentence += f" {alone} units without a partner in the other group were left out."
    if layout.left_out:
        sentence += f" {layout.left_out} units without a group, pair or cluster value were left out."
    return sentence


def connection_sentence(results, alpha: float) -> str:
    by, a, b = results.groups
    result = results.connections
    tests, permutations = result.table, result.permutations
    if not permutations:
        return ("The connections were not tested (no permutations were asked for); the table "
                "of connections shows their differences with intervals only.")
    found = results.findings[results.findings["kind"] == "connection"].set_index("about")
    significant = tests[found["stated_significant"].reindex(tests.index).fillna(False)
                        .to_numpy(dtype=bool)].copy()
    count = f"{len(tests)} connections"
    how = (f"permutation tests with {permutations:,} permutations"
           if not result.exact else "exact permutation tests")
    if significant.empty:
        return (f"No connection's mean strength differs between {by} {a} and {b} with a false "
                f"discovery rate below {format_number(alpha, decimals=2)} ({how}, "
                f"Benjamini-Hochberg over all {count}).")
    significant = significant.reindex(significant["difference"].abs()
                                      .sort_values(ascending=False).index)
    effect = "d_z" if result.design.kind == "paired" else "d"
    named = []
    for label, row in significant.head(6).iterrows():
        more = a if row["difference"] > 0 else b
        named.append(f"{label} (more among {more}: {format_number(row['difference'], decimals=3)}, "
                     f"{int(round(100 * result.conf_level))}% interval "
                     f"{format_number(row['ci_lower'], decimals=3)} to {format_number(row['ci_upper'], decimals=3)},"
                     f" {effect} {format_number(row['cohens_d'], decimals=2)} "
                     f"{found.loc[label, 'magnitude']}, q {p_clause(row['q_value'])})")
    rest = len(significant) - len(named)
    listed = "; ".join(named) + (f"; and {rest} more" if rest > 0 else "")
    return (f"{len(significant)} of {count} differ between {by} {a} and {b} with q below "
            f"{format_number(alpha, decimals=2)} ({how}, Benjamini-Hochberg): {listed}.")


def fit_sentence(model) -> str:
    lead = list(model.axes[: min(2, len(model.axes))])
    parts = []
    for axis in lead:
        q = model.fit_quality_of([axis]).loc[axis]
        # Three decimals, as in the table: a fit of 0.997 must not read as a perfect 1.00.
        parts.append(f"{axis} r = {format_number(q['r'], decimals=3)} "
                     f"(interval {format_number(q['r_low'], decimals=3)} to "
                     f"{format_number(q['r_high'], decimals=3)}), Spearman "
                     f"{format_number(q['rho'], decimals=3)} "
                     f"({format_number(q['rho_low'], decimals=3)} to "
                     f"{format_number(q['rho_high'], decimals=3)})")
    shares = ", ".join(f"{axis} {format_number(100 * model.variance[axis], decimals=1)}%" for axis in lead)
    level = int(round(100 * model.settings.get("conf_level", 0.95)))
    resamples = model.settings.get("fit_resamples", 1000)
    return (f"How well the network picture fits the points (the correlation between the "
            f"points' and the networks' centroids' differences over every pair of units, in "
            f"both orders): {'; '.join(parts)}; {level}% intervals from a bootstrap over units "
            f"({resamples:,} resamples; studentized on Fisher's z for r, bias-corrected and "
            f"accelerated for Spearman), for units of the same population placed in this model (a refit would "
            f"add its own variation). Share of the variance: {shares}.")


def comparison_note(result) -> str:
    comparison = result.table
    if result.design.kind == "paired":
        text = ("A paired design: paired_t and paired_t_p are the paired t test, wilcoxon_w and "
                "wilcoxon_p the Wilcoxon signed-rank test of the within-pair differences (pairs "
                "without a difference left out); d_z is the mean difference over the standard "
                "deviation of the differences; n_pairs counts the complete pairs used, units "
                "without a partner are left out.")
    else:
        text = ("t and t_p: Welch's t test of the difference of the means; u and u_p: the "
                "Mann-Whitney test; cohens_d: the difference of the means in pooled standard "
                "deviations.")
    if "permutation_p" in comparison.columns:
        text += (" permutation_p: the groups permuted among the units (signs flipped within "
                 "pairs when paired); permutation_test says what was measured: 'axis' Welch's "
                 "t on the axis (the paired t when paired), 'full space' the distance between the "
                 "means over all connections, for an axis built from these groups.")
    return text


def movement_sentence(results) -> str:
    """The findings of movement in words."""
    first, last = results.change
    found = results.findings
    said = []
    for kind, what in (("change", "The units move"), ("group x time", "The groups move differently")):
        rows = found[found["kind"] == kind]
        if rows.empty:
            continue
        moved = rows[rows["stated_significant"]]
        if moved.empty:
            best = rows.loc[rows["q_value"].idxmin()] if rows["q_value"].notna().any() \
                else rows.iloc[0]
            said.append(f"{what.replace('move', 'do not move', 1) if kind == 'change' else 'The groups do not move differently'} "
                        f"between {first} and {last} on the first two axes at alpha "
                        f"{format_number(results.settings.alpha, decimals=2)} (smallest Holm "
                        f"p {p_clause(best['q_value'])}).")
        else:
            named = ", ".join(f"{r['about'].split(':')[0]} (t = {format_number(r['statistic'], decimals=2)}, "
                              f"Holm p {p_clause(r['q_value'])})" for _, r in moved.iterrows())
            said.append(f"{what} between {first} and {last} on {named}.")
    left_out = int(results.movement["left_out"].iloc[0]) if len(results.movement) else 0
    if left_out:
        said.append(f"{left_out} units without lines in both segments were left out.")
    return " ".join(said)


def regression_sentence(results) -> str:
    rows = results.findings[results.findings["kind"] == "regression"]
    formula = results.regression.formula
    said = []
    for _, row in rows.iterrows():
        term = row["about"][len(formula) + 2:]
        what = "goes with" if row["stated_significant"] else "does not clearly go with"
        said.append(f"{term} (coefficient {format_number(row['effect_size'], decimals=3)}, "
                    f"interval {format_number(row['effect_low'], decimals=3)} to "
                    f"{format_number(row['effect_high'], decimals=3)}, permutation p "
                    f"{p_clause(row['p_value'])}: {what} the outcome)")
    return (f"In {formula} (R² {format_number(results.regression.r2, decimals=3)}): "
            + "; ".join(said) + ".") if said else f"{formula}: no term to test."


def sensitivity_sentence(results) -> str:
    from zu_tav.window_sensitivity import sensitivity_holds

    table = results.sensitivity
    others = [str(w) for w in table.index if not table.loc[w, "main"]]
    holds = sensitivity_holds(results)
    windows = ", ".join(others)
    if "significant_pairs" in table.columns:
        return _groups_sensitivity_sentence(results, holds, windows)
    if holds:
        return (f"The findings hold at windows {windows} beside the window used "
                f"({results.window}): the headline keeps its direction with p below "
                f"{format_number(results.settings.alpha, decimals=2)} at each, and at least half "
                "of the connections that differ still differ.")
    return (f"The findings do not all hold at windows {windows} beside the window used "
            f"({results.window}): at one of them the headline changes direction or its p is not "
            f"below {format_number(results.settings.alpha, decimals=2)}, or fewer than half of "
            "the connections that differ still differ (see 'Does it hinge on the window?').")


def sensitivity_caption(table) -> str:
    """The caption of the table of the window's sensitivity (two groups or more)."""
    if "significant_pairs" in table.columns:
        return ("Per window: the omnibus test's statistic (the between-group sum of squares) "
                "and p; significant_pairs, the pair-and-axis tests called different after the "
                "correction, and kept_of_main, how many of the main window's are among them; "
                "points_r, the correlation of the units' points on the axis named (up to "
                "sign). Each window is a whole analysis with the same settings and seed.")
    main = ", ".join(str(w) for w in table.index[table["main"].astype(bool)])
    return (f"Per window (the main window is {main} lines): the headline axis's effect (read in "
            "the main window's direction) with its interval (effect_low, effect_high) and p, and "
            "how many of the main window's connections called different are called different "
            "there too (kept_of_main). The table of all columns adds the headline axis, every "
            "connection called different at the window (significant_connections) and points_r, "
            "the correlation of the units' points on the headline axes (up to sign). Each "
            "window is a whole analysis with the same settings and seed.")


def _groups_sensitivity_sentence(results, holds, windows: str) -> str:
    """Whether the findings of more than two groups hold at the other windows."""
    table, alpha = results.sensitivity, format_number(results.settings.alpha, decimals=2)
    main = table[table["main"]].iloc[0]
    beside = f"at windows {windows} beside the window used ({results.window})"
    if holds is None:
        return (f"Whether the findings hold {beside} cannot be told: the omnibus test has no "
                "p without permutations (--permutations N).")
    pairs = int(main["significant_pairs"])
    below = bool(main["p_value"] < results.settings.alpha)
    verdict = (f"the omnibus test's p stays below {alpha}" if below else
               f"the omnibus test's p stays at or above {alpha}")
    if holds:
        kept = ("no pair-and-axis test differs at the window used" if not pairs else
                f"at least half of the {pairs} pair-and-axis tests that differ still differ")
        return f"The findings hold {beside}: {verdict} at each, and {kept}."
    fewer = (f", or fewer than half of the {pairs} pair-and-axis tests that differ still "
             "differ" if pairs else "")
    return (f"The findings do not all hold {beside}: at one of them the omnibus test's p "
            f"is {'not below' if below else 'below'} {alpha}{fewer} (see 'Does it hinge on "
            "the window?').")


def settings_pairs(results, source, origin=None) -> list:
    from zu_tav.method.rotations import describe_rotation

    settings, model, groups = results.settings, results.model, results.groups
    acc = model.accumulation
    n_lines = len(acc.lines.index) if acc.lines is not None else None
    window = window_text(results.window, longest_conversation(acc))
    if results.window_suggestion is not None:
        window += " (the suggested window)"
    pairs = [
        ("data", source or "a table given in Python"),
        ("lines of talk", n_lines if n_lines is not None else "not kept"),
        ("units", f"{acc.n_units}, identified by {', '.join(map(str, acc.units))}"),
        ("conversations", f"{len(acc.conversations)}, identified by "
                          f"{', '.join(map(str, acc.conversation))}"),
        ("codes", ", ".join(map(str, acc.codes))),
        ("window", window),
        ("connections", f"{acc.connection_counts.shape[1]} "
                        f"{'directed (earlier lines > focal line)' if acc.ordered else 'undirected'}"),
        ("rotation", describe_rotation(model.settings.get("rotation"))),
        ("comparison", f"{groups[0]}: {' vs '.join(map(str, groups[1:]))}" if groups
         else "none"),
    ]
    if origin:
        pairs.insert(0, ("settings from", origin))
    if groups:
        paired_by = settings.paired_by
        compared = (results.comparison if results.comparison is not None
                    else results.groups_comparison)
        clusters = compared.design.cluster_by if compared is not None else None
        pairs.append(("design", f"paired by {', '.join(map(str, paired_by))}"
                      if paired_by is not None else
                      f"clustered: the groups were assigned to whole "
                      f"{', '.join(map(str, as_list(clusters)))}" if clusters is not None
                      else "independent groups"))
        pairs.append(("permutations", f"{settings.permutations:,}" if settings.permutations
                      else "none"))
        if results.groups_comparison is not None:
            pairs.append(("correction of the pairs", "Holm (family-wise error)"
                          if settings.correction in (None, "holm") else
                          "Benjamini-Hochberg (false discovery rate)"))
            pairs.append(("alpha", format_number(settings.alpha, decimals=3)))
        else:
            pairs.append(("false discovery rate", format_number(settings.alpha, decimals=3)))
    return pairs


def reading_notes() -> list:
    return [
        "Each unit's talk is summarised as a network: how often two codes occur together "
        "within the window of recent lines. The strengths are normalised, so units that talk "
        "more are not simply larger.",
        "Every unit becomes a point in a space of axes; units with similar networks lie close "
        "together. The codes are placed as nodes so that each unit's point sits near the "
        "weighted middle of the codes it connects, which is what lets the axes be read through "
        "the codes near their ends.",
        "The fit quality says how faithfully the node picture tells the points apart (a "
        "correlation of 1 is perfect).",
        "With a comparison, each connection's difference between the groups is tested by "
        "permuting the groups, and the q values control the false discovery rate over all "
        "connections; the excerpts show lines of talk behind the connections that differ most.",
    ]
