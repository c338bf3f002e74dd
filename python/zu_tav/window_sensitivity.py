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
    """The comparison at other windows: per window the headline axis, its effect with its
    interval (``effect_low``, ``effect_high``) and p, the connections called different and how
    many of the main window's are among them, and the correlation of the units' points on the
    headline axes (up to the axes' signs).

    Each window is a whole analysis with the same settings and seed (excerpts left out), so
    its p values are as valid as the main one's, and each of its random steps takes the same
    derived seed as the main window's (:mod:`zu_tav.seeds`).
    """
    import numpy as np
    import pandas as pd

    from zu_tav.analysis import Analysis

    settings = results.settings
    main = results.findings
    main_head = main.iloc[0]
    main_connections = set(main[(main["kind"] == "connection") & main["stated_significant"]]
                           ["about"])
    main_points = results.model.points[main_head["about"]]
    rows = [{"window": results.window, "main": True, "axis": main_head["about"],
             "effect_size": main_head["effect_size"], "effect_low": main_head["effect_low"],
             "effect_high": main_head["effect_high"], "p_value": main_head["p_value"],
             "significant_connections": len(main_connections),
             "kept_of_main": len(main_connections), "points_r": 1.0}]
    for w in windows:
        other = Analysis(settings.replace(window=w, sensitivity="none", excerpts=0)).run(data)
        found = other.findings
        head = found.iloc[0]
        significant = set(found[(found["kind"] == "connection") & found["stated_significant"]]
                          ["about"])
        points = other.model.points[head["about"]].reindex(main_points.index)
        r = float(np.corrcoef(main_points.to_numpy(), points.to_numpy())[0, 1])
        sign = 1.0 if r >= 0 else -1.0
        # The axes' signs are fixed by each fit: the effect is read in the main axis's direction.
        rows.append({"window": w, "main": False, "axis": head["about"],
                     "effect_size": sign * head["effect_size"],
                     # A turned axis turns its interval: its ends swap places.
                     "effect_low": head["effect_low"] if sign > 0 else -head["effect_high"],
                     "effect_high": head["effect_high"] if sign > 0 else -head["effect_low"],
                     "p_value": head["p_value"], "significant_connections": len(significant),
                     "kept_of_main": len(significant & main_connections),
                     "points_r": abs(r)})
    table = pd.DataFrame(rows).sort_values("window").set_index("window")
    return table


def sensitivity_holds(results: Results) -> Optional[bool]:
    """Whether the findings hold at every window checked: the headline's sign kept and p below
    alpha, and at least half of the main window's significant connections still significant."""
    import numpy as np

    table = results.sensitivity
    if table is None or len(table) < 2:
        return None
    main = table[table["main"]].iloc[0]
    others = table[~table["main"]]
    sign = np.sign(main["effect_size"])
    kept_sign = bool((np.sign(others["effect_size"]) == sign).all())
    below = bool((others["p_value"] < results.settings.alpha).all())
    half = bool((others["kept_of_main"] >= 0.5 * main["significant_connections"]).all())
    return kept_sign and below and half
