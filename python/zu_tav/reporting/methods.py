"""The methods paragraph of a report: how the lines were windowed, normalised and rotated, which
tests were used, with every number taken from the results.

:func:`methods` gives the paragraphs a researcher can paste into a paper and edit;
the report writes them as ``methods.md`` and shows them in its "Methods" section.
"""

from __future__ import annotations

from typing import List

__all__ = ["methods"]


def _n(value: int, one: str, many: str) -> str:
    return f"{value:,} {one if value == 1 else many}"


def _names(values) -> str:
    values = [str(v) for v in values]
    return values[0] if len(values) == 1 else ", ".join(values[:-1]) + " and " + values[-1]


def _versions() -> str:
    import numpy
    import pandas
    import scipy

    from zu_tav import __version__

    return (f"zu_tav {__version__} (with NumPy {numpy.__version__}, pandas {pandas.__version__} "
            f"and SciPy {scipy.__version__})")


def methods(results) -> List[str]:
    """The methods of an analysis in plain sentences, one paragraph per step.

    Parameters
    ----------
    results : Results
        From :func:`zu_tav.analyze` (or the report of a model).

    Returns
    -------
    list of str
        The paragraphs: the data, the window, the networks and the space, the
        comparison and its tests, the movement over time, the fit, the software.
    """
    from zu_tav.method.rotations import describe_rotation

    settings, acc, model = results.settings, results.accumulation, results.model
    paragraphs = []
    n_lines = len(acc.lines.index) if acc.lines is not None else None
    data = (f"The data were {_n(n_lines, 'line', 'lines')} of talk" if n_lines is not None
            else "The data were lines of talk")
    units = acc.n_units
    paragraphs.append(
        f"{data} in {_n(len(acc.conversations), 'conversation', 'conversations')} "
        f"(identified by {_names(acc.conversation)}), each line coded for "
        f"{_n(len(acc.codes), 'code', 'codes')} ({_names(acc.codes)}). The units of analysis "
        f"were {_n(units, 'unit', 'units')}, identified by {_names(acc.units)}."
        + (f" Units with fewer than {acc.min_lines} lines were left out "
           f"({_n(len(acc.left_out), 'unit', 'units')})."
           if getattr(acc, "min_lines", 0) else ""))
    window = results.window
    if window == "whole":
        reach = "the whole conversation up to each line"
    else:
        reach = f"a moving window of {window} lines (each line and the {int(window) - 1} before it)"
    why = "The window was chosen by the researcher."
    suggestion = results.window_suggestion
    if suggestion is not None:
        why = (f"The window was suggested from the same table: the lagged co-occurrence of the "
               f"codes, pooled over {suggestion.n_conversations} conversations, reaches to lag "
               f"{suggestion.window_back - 1} before it has faded to half its peak; the "
               f"suggestion was {'reliable' if suggestion.reliable else 'not reliable'}"
               + (f" (its peak against the peaks of the lines shuffled within conversations: "
                  f"p = {suggestion.noise_p:.2g})" if getattr(suggestion, "noise_p", None)
                  is not None else "") + ".")
    direction = ("directed (from the earlier lines of the window to the focal line)"
                 if acc.ordered else "undirected")
    paragraphs.append(
        f"Each line's connections between codes were counted within {reach}, never across "
        f"conversations, as {direction} co-occurrences"
        f"{' counted once per line' if acc.binary else ''}, and summed per unit. {why}")
    paragraphs.append(
        "Each unit's network was normalised to unit length (its connection counts divided by "
        "their Euclidean norm), the networks were centred by their mean, and the space was "
        f"rotated by {_rotation(describe_rotation(model.settings.get('rotation')))}. The codes "
        "were placed "
        "as nodes by least squares so that each unit's point lies near the weighted mean of the "
        "nodes of its connections.")
    if results.comparison is not None:
        paragraphs.append(_comparison(results))
    if results.groups_comparison is not None:
        from zu_tav.reporting.groups import groups_methods

        paragraphs.append(groups_methods(results))
    if results.sensitivity is not None:
        others = [str(w) for w in results.sensitivity.index if not results.sensitivity.loc[w, "main"]]
        paragraphs.append(
            f"To see whether the findings hinge on the window, the comparison was run again, "
            f"with the same settings and seed, at windows of {_names(others)} lines.")
    if results.movement is not None and len(results.movement):
        first, last = results.change
        paragraphs.append(
            f"The units' networks were accumulated per segment ({_names(acc.segments)}) and "
            "placed in one space. Movement between segments "
            f"{first} and {last} was tested on the first two axes by each unit's change, its "
            "sign flipped at random under the null (the paired t); with two groups, whether they "
            "move differently by Welch's t of the changes, the group labels permuted with each "
            "unit's path whole. Units that share conversations were permuted together, and "
            "Holm's method adjusted the p values over the axes.")
    quality = model.fit_quality_of(model.axes[:1]) if len(model.axes) else model.kernel_fit
    if "r" in quality.columns:
        paragraphs.append(
            "How well the node positions reproduce the units' points was measured per axis by "
            "the Pearson and Spearman correlations between the differences of the points and of "
            "the network centroids over every pair of units (in both orders), with intervals "
            "from a seeded bootstrap over units (studentized on Fisher's z scale for Pearson's, "
            "bias-corrected and accelerated for Spearman's); the fitted space is held fixed in "
            "them.")
    paragraphs.append(
        f"The analysis used {_versions()}; {_seeds(results)} "
        "Cite the software as its CITATION.cff gives: The zu_tav developers, zu_tav.")
    return paragraphs


def _seeds(results) -> str:
    """The study's seed and the seeds derived from it of the random steps that ran."""
    from zu_tav.io.provenance import run_seeds

    seeds, settings = run_seeds(results), results.settings
    permuted = settings.permutations > 0
    ran = {"window suggestion": results.window_suggestion is not None,
           "fit quality bootstrap": len(results.model.axes) > 0,
           "permutations": results.comparison is not None and permuted,
           "movement": results.movement is not None and permuted,
           "regression": results.regression is not None and permuted,
           "excerpts": any(found.lines is not None for found in results.excerpts)}
    steps = [f"{step} {seeds[step]}" for step, done in ran.items() if done]
    said = f"the study's seed was {settings.seed}"
    if not steps:
        return said + "."
    return (f"{said}, and each random step drew from its own seed derived from it as "
            f"NumPy's SeedSequence([seed, the step's key]) (zu_tav.seeds): {_names(steps)}.")


def _rotation(described: str) -> str:
    """A rotation's description as a sentence says it."""
    kind, _, detail = described.partition(": ")
    if kind == "means" and " vs " not in detail:  # the groups listed: more than two
        return (f"a means rotation of several groups, its axes through the groups' means, "
                f"weighted by the groups' sizes, the first carrying the most of their spread "
                f"({detail})")
    return {"svd": "a singular value decomposition (axes of largest variance)",
            "means": f"a means rotation, its first axis through the two groups' means ({detail})",
            "generalized": f"a generalized means rotation ({detail})",
            "named axes": "axes named by the researcher"}.get(kind, described)


def _comparison(results) -> str:
    settings, comparison = results.settings, results.comparison
    design = comparison.design
    by, a, b = results.groups
    how = {"independent": "as independent groups of units",
           "paired": f"as pairs matched by {_names(design.paired_by if isinstance(design.paired_by, (list, tuple)) else [design.paired_by])}",
           "clustered": "with the clusters at whose level the groups were assigned "
                        f"({_names(design.cluster_by if isinstance(design.cluster_by, (list, tuple)) else [design.cluster_by])}) as the units of the tests, "
                        "each cluster's mean weighing once"}[design.kind]
    statistic = "the paired t" if design.kind == "paired" else "Welch's t"
    moves = ("flipping the sign of each pair's difference" if design.kind == "paired" else
             "moving whole clusters between the groups" if design.kind == "clustered" else
             "permuting the group labels among the units")
    count = ("every distinct relabelling once (an exact test)" if comparison.exact else
             f"{settings.permutations:,} random relabellings" if settings.permutations else
             "no permutations")
    head = results.findings.iloc[0]
    if comparison.built_from:
        axis = (f"The headline axis, {head['about']}, was built from the two groups, so its own "
                "tests would be circular; it was tested by the distance between the groups' "
                "means over all connections under the same relabellings.")
    elif settings.axis is not None:
        axis = f"The headline axis, {head['about']}, was named in advance."
    else:
        axis = (f"The headline axis was the one of the first {len(comparison.table)} axes on "
                f"which {statistic} was largest in size, and it was tested for that choice: the "
                "largest |t| over those axes under every relabelling.")
    return (f"The units with {by} {a} were compared with those with {by} {b} {how}. Each "
            f"connection's mean strength was compared by {statistic}, its p value from {count}, "
            f"{moves}, and the false discovery rate over all connections was controlled by "
            f"the Benjamini-Hochberg procedure at {settings.alpha:g}. {axis} Effect sizes are "
            f"Cohen's d{' (d_z for pairs)' if design.kind == 'paired' else ''} with intervals "
            "from the noncentral t distribution.")
