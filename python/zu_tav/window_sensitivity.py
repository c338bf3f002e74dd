"""Whether the findings hinge on the window: the windows to check, the comparison run again
at each (a whole analysis with the same settings and seed), and whether the findings hold."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    from zu_tav.analysis import Results, Settings


def sensitivity_windows(settings: Settings, window) -> list:
    """The windows of the sensitivity check (none for the whole conversation)."""
    if settings.sensitivity == "none" or window == "whole":
        return []
    if settings.sensitivity == "auto":
        return [w for w in (window - 1, window + 1, window + 3) if w >= 2 and w != window]
    return [w for w in settings.sensitivity if w != window]


def sensitivity(results: Results, data, windows: list):
    """The comparison at other windows, each a whole analysis with the same settings and seed
    (excerpts left out), so its p values are as valid as the main one's, and each of its
    random steps takes the same derived seed as the main window's (:mod:`zu_tav.seeds`).

    Two groups: per window the headline axis, its effect with its interval (``effect_low``,
    ``effect_high``) and p, the connections called different and how many of the main
    window's are among them, and the correlation of the units' points on the headline axes
    (up to the axes' signs).

    More than two groups: per window the omnibus test's ``statistic`` and ``p_value``, the
    pair-and-axis tests called different after the correction (``significant_pairs``) and how
    many of the main window's are among them (``kept_of_main``), and the correlation of the
    units' points on the first axis compared (``axis``, up to sign).
    """
    import pandas as pd

    from zu_tav.analysis import Analysis

    settings = results.settings
    several = results.groups_comparison is not None
    row = _groups_row if several else _two_groups_row
    rows = [row(results, results)]
    for w in windows:
        other = Analysis(settings.replace(window=w, sensitivity="none", excerpts=0)).run(data)
        rows.append({**row(other, results), "window": w})
    return pd.DataFrame(rows).sort_values("window").set_index("window")


def _points_r(main_points, points) -> float:
    """The correlation of the units' points on two axes, signed (the caller takes its size)."""
    import numpy as np

    points = points.reindex(main_points.index)
    return float(np.corrcoef(main_points.to_numpy(), points.to_numpy())[0, 1])


def _two_groups_row(other: Results, results: Results) -> dict:
    """One window's row for two groups; ``other`` is ``results`` for the main window."""
    main = results.findings
    main_connections = _stated(main, "connection")
    head = other.findings.iloc[0]
    if other is results:
        return {"window": results.window, "main": True, "axis": head["about"],
                "effect_size": head["effect_size"], "effect_low": head["effect_low"],
                "effect_high": head["effect_high"], "p_value": head["p_value"],
                "significant_connections": len(main_connections),
                "kept_of_main": len(main_connections), "points_r": 1.0}
    significant = _stated(other.findings, "connection")
    r = _points_r(results.model.points[main.iloc[0]["about"]], other.model.points[head["about"]])
    sign = 1.0 if r >= 0 else -1.0
    # The axes' signs are fixed by each fit: the effect is read in the main axis's direction.
    return {"window": other.window, "main": False, "axis": head["about"],
            "effect_size": sign * head["effect_size"],
            # A turned axis turns its interval: its ends swap places.
            "effect_low": head["effect_low"] if sign > 0 else -head["effect_high"],
            "effect_high": head["effect_high"] if sign > 0 else -head["effect_low"],
            "p_value": head["p_value"], "significant_connections": len(significant),
            "kept_of_main": len(significant & main_connections), "points_r": abs(r)}


def _groups_row(other: Results, results: Results) -> dict:
    """One window's row for more than two groups; ``other`` is ``results`` for the main one."""
    found = other.findings
    omnibus = found[found["kind"] == "groups"].iloc[0]
    pairs = _stated(found, "pair")
    main_pairs = _stated(results.findings, "pair")
    axis = str(results.groups_comparison.pairwise["axis"].iloc[0])
    if other is results:
        r = 1.0
    elif axis in other.model.points.columns:
        r = abs(_points_r(results.model.points[axis], other.model.points[axis]))
    else:
        r = float("nan")  # the other window's fit has no such axis
    return {"window": other.window, "main": other is results, "axis": axis,
            "statistic": float(omnibus["statistic"]), "p_value": float(omnibus["p_value"]),
            "significant_pairs": len(pairs), "kept_of_main": len(pairs & main_pairs),
            "points_r": r}


def _stated(found, kind: str) -> set:
    """The ``about`` of the findings rows of ``kind`` stated significant."""
    rows = found[found["kind"] == kind]
    return set(rows.loc[rows["stated_significant"].astype(bool), "about"])


def sensitivity_holds(results: Results) -> Optional[bool]:
    """Whether the findings hold at every window checked.

    Two groups: the headline's sign kept and p below alpha, and at least half of the main
    window's significant connections still significant. More than two groups: the omnibus
    test's verdict kept (p below alpha at every window when it was below at the main window,
    not below at any when it was not), and at least half of the main window's significant
    pairs still significant; None when the main window's omnibus test has no p (no
    permutations).
    """
    import numpy as np

    table = results.sensitivity
    if table is None or len(table) < 2:
        return None
    main = table[table["main"]].iloc[0]
    others = table[~table["main"]]
    alpha = results.settings.alpha
    if "significant_pairs" in table.columns:
        if np.isnan(main["p_value"]):
            return None
        # A NaN p at another window is no test there, so the verdict is not kept.
        below = others["p_value"].lt(alpha)
        kept_verdict = bool(below.all() if main["p_value"] < alpha
                            else (others["p_value"].ge(alpha)).all())
        half = bool((others["kept_of_main"] >= 0.5 * main["significant_pairs"]).all())
        return kept_verdict and half
    sign = np.sign(main["effect_size"])
    kept_sign = bool((np.sign(others["effect_size"]) == sign).all())
    below = bool((others["p_value"] < alpha).all())
    half = bool((others["kept_of_main"] >= 0.5 * main["significant_connections"]).all())
    return kept_sign and below and half
