"""The report of more than two groups: the omnibus test first, then which pairs differ after the
correction, as sentences made from the findings rows, the tables of the omnibus test and of the
pairs, each group's mean network, and the methods paragraph.

Every number comes from the results (:attr:`Results.groups_comparison` and
:attr:`Results.findings`); nothing here computes a statistic. The section itself is registered
in :data:`zu_tav.reporting.sections.SECTIONS`, which calls :func:`fill_groups_part`.
"""

from __future__ import annotations

import pandas as pd

from zu_tav.reporting.numbers import format_number, format_p

__all__ = ["GROUPS_FILES", "groups_sentences", "groups_methods", "omnibus_table",
           "pairs_table", "fill_groups_part"]

#: The files of the section of more than two groups, and what they hold.
GROUPS_FILES = {
    "omnibus.csv": "more than two groups: the omnibus permutation test over every connection",
    "pairs.csv": "more than two groups: every pair of groups on each axis, its difference, "
                 "interval, p and corrected p",
    "group_networks.png": "more than two groups: each group's mean network",
}


def _p(p) -> str:
    text = format_p(p)
    return "not available" if not text else text if text.startswith("<") else f"= {text}"


def _correction(result) -> str:
    return ("Holm's method (family-wise error)" if result.correction == "holm"
            else "the Benjamini-Hochberg procedure (false discovery rate)")


def groups_sentences(results, alpha: float) -> list:
    """The findings of more than two groups in words: the omnibus result, then the pairs that
    differ after the correction; each read from the findings rows."""
    result, found = results.groups_comparison, results.findings
    design = result.design
    omnibus = found[found["kind"] == "groups"].iloc[0]
    sizes = ", ".join(f"{g} ({n} units{f' in {c} clusters' if design.n_clusters else ''})"
                      for g, n, c in zip(design.groups, design.n_units,
                                         design.n_clusters or [None] * len(design.groups)))
    first = (f"The {len(design.groups)} groups of {design.by} ({sizes}) were compared in the "
             f"full space by the {omnibus['test']}: between-group sum of squares "
             f"{format_number(omnibus['statistic'], decimals=4)}")
    if pd.isna(omnibus["p_value"]):
        first += ("; no valid test was run: give permutations (--permutations N) for the "
                  "omnibus test.")
        return [first]
    verdict = ("the groups differ" if omnibus["stated_significant"] else
               f"no difference among the groups at alpha {format_number(alpha, decimals=2)}")
    first += f", p {_p(omnibus['p_value'])}: {verdict}."
    if result.omnibus.min_p is not None and result.omnibus.min_p > alpha:
        first += (f" This design cannot reach p below "
                  f"{format_number(result.omnibus.min_p, decimals=3)}, so it cannot show a "
                  "difference at this alpha.")
    pairs = found[found["kind"] == "pair"]
    stated = pairs[pairs["stated_significant"].astype(bool)]
    over = f"{_correction(result)}, at {format_number(alpha, decimals=2)}"
    if stated.empty:
        second = (f"No pair of groups differs on an axis after {over} (over the {len(pairs)} "
                  "pair-and-axis tests).")
    else:
        named = [f"{row['about']} (difference {format_number(row['statistic'], decimals=3)}, "
                 f"corrected p {_p(row['q_value'])})" for _, row in stated.iterrows()]
        second = (f"{len(stated)} of the {len(pairs)} pair-and-axis tests differ after {over}: "
                  + "; ".join(named) + ".")
    smallest = _smallest_pair_p(result)
    floor = len(pairs) * smallest
    if result.correction == "holm" and result.permutations and floor > alpha:
        by_count = smallest <= 1 / (result.permutations + 1.0) + 1e-15
        limit = (f"With {result.permutations:,} permutations" if by_count else
                 "With so few units (or clusters) a group, whose relabellings are all counted,")
        second += (f" {limit} no pair's p can be below {format_number(smallest, decimals=4)}, "
                   f"so Holm's correction over {len(pairs)} tests cannot bring one below "
                   f"{format_number(min(1.0, floor), decimals=3)}: "
                   + ("give more permutations (--permutations) to test the pairs at this alpha."
                      if by_count else
                      "this design cannot tell the pairs apart at this alpha; compare fewer "
                      "groups (--compare) or fewer axes (--axes), or read the omnibus test."))
    if not omnibus["stated_significant"] and not stated.empty:
        second += (" The omnibus test does not support a difference, so read these pairs "
                   "with caution.")
    return [first, second]


def _smallest_pair_p(result) -> float:
    """The smallest permutation p any pair can reach: one over the permutations plus one, or,
    where every relabelling of the pair's units (or clusters) can be counted, the share of
    them as extreme as the data itself at the least (two of them for groups of one size)."""
    from math import comb

    table = result.pairwise
    floor = 1.0 / (result.permutations + 1.0) if result.permutations else 1.0
    clustered = table["n_clusters_a"].notna().all() if "n_clusters_a" in table else False
    sizes_a = table["n_clusters_a"] if clustered else table["n_a"]
    sizes_b = table["n_clusters_b"] if clustered else table["n_b"]
    reachable = []
    for a, b in zip(sizes_a.astype(int), sizes_b.astype(int)):
        splits = comb(a + b, a)
        reachable.append(max(floor, (2 if a == b else 1) / splits))
    return min(reachable) if reachable else floor


def omnibus_table(result) -> pd.DataFrame:
    """The omnibus test as one row: statistic, p, permutations, exact or not, clusters."""
    omnibus, design = result.omnibus, result.design
    return pd.DataFrame([{
        "groups": ", ".join(map(str, design.groups)),
        "statistic": omnibus.statistic, "p_value": omnibus.p_value,
        "permutations": omnibus.count, "exact": omnibus.exact, "min_p": omnibus.min_p,
        "clusters": (", ".join(f"{g}: {n}" for g, n in zip(design.groups, design.n_clusters))
                     if design.n_clusters else "none"),
    }], index=pd.Index([str(design.by)], name="by"))


#: The pairs table's columns on the page (every column follows, folded).
PAIR_KEY_COLUMNS = ["pair", "axis", "difference", "ci_lower", "ci_upper", "p_value", "q_value",
                    "significant"]


def pairs_table(results) -> pd.DataFrame:
    """One row per pair and axis: the difference, its interval, p, the corrected p and whether
    the page calls it a difference (from the findings rows)."""
    result, found = results.groups_comparison, results.findings
    pairs = found[found["kind"] == "pair"].reset_index(drop=True)
    table = result.pairwise.reset_index(drop=True)
    return pd.DataFrame({
        "pair": table["group_a"].astype(str) + " vs " + table["group_b"].astype(str),
        "axis": table["axis"], "mean_a": table["mean_a"], "mean_b": table["mean_b"],
        "difference": table["difference"], "ci_lower": pairs["effect_low"],
        "ci_upper": pairs["effect_high"], "p_value": pairs["p_value"],
        "q_value": pairs["q_value"], "significant": pairs["stated_significant"],
        "axis_note": table["axis_note"]})


def groups_methods(results) -> str:
    """The methods paragraph of more than two groups: the omnibus test and the correction."""
    result, settings = results.groups_comparison, results.settings
    design = result.design
    unit = ("the clusters' mean line weights (each cluster weighing once; whole clusters "
            "relabelled)" if design.kind == "clustered" else "the units' line weights")
    count = ("every distinct relabelling once (an exact test)" if result.omnibus.exact else
             f"{result.omnibus.count:,} random relabellings" if result.omnibus.count else
             "no permutations")
    return (f"The {len(design.groups)} groups of {design.by} ({', '.join(map(str, design.groups))})"
            f" were compared first by an omnibus permutation test in the full space of "
            f"connections: the between-group sum of squares of {unit}, "
            f"sum over groups of n_g times the squared distance between the group's mean and "
            f"the mean of all compared units, its p value from {count}; it takes no axis, so it "
            f"is valid whatever the rotation was built from. Every pair of groups was then "
            f"compared on each tested axis as two groups are (Welch's t, its p from "
            f"permutations; an axis built from the groups by the distance between the pair's "
            f"means over all connections), and the pairs' p values were adjusted together by "
            f"{_correction(result)} at {settings.alpha:g}. The connections were not tested one "
            f"by one for more than two groups; compare two groups (compare=(column, a, b)) to "
            f"test them.")


def fill_groups_part(run, part, new_figure) -> None:
    """The section of more than two groups: the omnibus and pairs tables (also as CSV), each
    group's mean network, and the note on the connections."""
    import zu_tav

    results = run.results
    result, settings = results.groups_comparison, results.settings
    by, values = results.groups[0], list(results.groups[1:])
    omnibus, pairs = omnibus_table(result), pairs_table(results)
    run.table(part, "omnibus.csv", omnibus)
    run.table(part, "pairs.csv", pairs, index=False)
    for sentence in groups_sentences(results, settings.alpha):
        part.paragraph(sentence)
    part.subheading("The omnibus test", level=3)
    part.table(omnibus, caption=(
        "statistic: the between-group sum of squares of the line weights over every connection; "
        "p_value: its permutation p; permutations: the relabellings counted; exact: each "
        "distinct relabelling once; min_p: the smallest p the design can reach; clusters: the "
        "clusters of each group, whose means were the observations."))
    part.subheading("Every pair of groups on each axis", level=3)
    level = int(round(100 * settings.conf_level))
    over = " over the clusters' means" if result.design.n_clusters else ""
    part.table(pairs, index=False, caption=(
        f"difference: mean_a minus mean_b, the first group of the pair less the second; "
        f"ci_lower and ci_upper: its {level}% Welch interval{over} (descriptive on an axis "
        f"built from the groups); p_value: the pair's test (see axis_note); q_value: p "
        f"adjusted by {_correction(result)} over every pair and axis; significant: q_value "
        f"below {format_number(settings.alpha, decimals=2)}. The groups' means and the "
        "axis_note are in the table of all columns and in pairs.csv."), max_rows=40,
        key=PAIR_KEY_COLUMNS)
    from zu_tav.pictures.labels import counted_units
    from zu_tav.pictures.palette import group_color
    from zu_tav.stats.figures import group_means

    def draw():
        numbers = group_means(results.model, by, values, "report")
        # Two panes across at most: three across draws the codes' names too small to read
        # on a narrow screen.
        columns = min(len(values), 2)
        rows = -(-len(values) // columns)
        figure = new_figure((4.2 * columns, 4.2 * rows))
        panes = figure.subplots(rows, columns, squeeze=False).ravel()
        for k, (value, n, pane) in enumerate(zip(values, numbers.sizes, panes)):
            zu_tav.plot_network(results.model, units={by: value}, ax=pane,
                                color=group_color(k),
                                title=f"{value} ({counted_units(results.model, n)})",
                                largest=numbers.largest)
        for pane in panes[len(values):]:
            pane.set_visible(False)
        return figure

    png = run.picture(part, "group_networks", draw)
    part.image(png, f"The mean network of each group of {by}",
               "Each pane is one group's mean network in its colour, all on one scale: a "
               "line's thickness is the group's mean strength of that connection, the thickest "
               "the strongest of any group.",
               files="group_networks.png, group_networks.svg")
    part.paragraph("The connections are not tested one by one for more than two groups: the "
                   "omnibus test covers every connection at once. To test the connections of "
                   f"two groups, compare them alone (--compare {by} A B).", note=True)
