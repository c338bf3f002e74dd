"""What the settings ask of a fitted model: the comparison and the connections' tests, the
movement between segments, the regression, the findings and the excerpts, gathered into
:class:`zu_tav.analysis.Results`."""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Optional

from zu_tav._resolve import named_segment
from zu_tav.seeds import step_seed
from zu_tav.stats.findings import findings, tested_axes

if TYPE_CHECKING:
    from zu_tav.analysis import Results, Settings


def no_progress(description: str):
    """No progress shown: each step runs in a context that does nothing."""
    import contextlib

    return contextlib.nullcontext()


def analyse_model(model, settings: Settings, groups: Optional[tuple],
                  step: Callable = no_progress) -> Results:
    """The comparison, the connections' tests and the excerpts of a fitted model."""
    from zu_tav.analysis import Excerpts, Results
    from zu_tav.stats import connections as stats

    acc = model.accumulation
    results = Results(settings=settings, accumulation=acc, model=model,
                      window=window_setting(acc), groups=groups)
    results.warnings.extend(str(w) for w in getattr(model, "warnings", []) or [])
    left_out = len(getattr(acc, "left_out", ()))
    if left_out:
        results.warnings.append(f"{left_out} units with fewer than {acc.min_lines} lines were "
                                "left out (min_lines).")
    if getattr(acc, "segments", None) is not None:
        _over_time(results, settings)
    if settings.regress is not None:
        from zu_tav.stats.regression import regress

        with step("regressing"):
            results.regression = regress(model, settings.regress,
                                         permutations=settings.permutations,
                                         seed=step_seed(settings.seed, "regression"),
                                         cluster_by=_as_list(settings.cluster_by),
                                         conf_level=settings.conf_level)
    if groups is None or len(groups) > 3:
        if groups is not None:
            with step("comparing groups"):
                _several_groups(results, settings)
        results.findings = findings(results, settings)
        return results
    with step("comparing groups"):
        # One drawing of the permutations serves the axes and the connections.
        results.comparison, results.connections = stats.compare_groups(
            model, *groups, axes=tested_axes(model, groups, settings),
            paired_by=_as_list(settings.paired_by),
            cluster_by=_as_list(cluster_by(settings, acc)),
            permutations=settings.permutations, conf_level=settings.conf_level,
            seed=step_seed(settings.seed, "permutations"))
        results.warnings.extend(results.comparison.warnings)
        top = _supported_first(results.connections.table, settings)
        # Untested connections (no permutations) are neither significant nor not.
        top["significant"] = (top["q_value"] < settings.alpha).astype("boolean").mask(
            top["q_value"].isna())
        results.top = top
    results.findings = findings(results, settings)
    with step("reading excerpts"):
        if settings.excerpts > 0:
            by, a, b = groups
            for connection, row in top.iterrows():
                value = a if row["difference"] >= 0 else b
                found = Excerpts(connection, value, row)
                if acc.lines is None:
                    found.reason = ("the lines are not kept when the table is accumulated on a "
                                    "Dask cluster; run without --scheduler/--workers to read "
                                    "them")
                else:
                    found.lines = model.excerpts(connection, units={by: value},
                                                 n=settings.excerpts,
                                                 seed=step_seed(settings.seed, "excerpts"))
                results.excerpts.append(found)
    return results



def _several_groups(results: Results, settings: Settings) -> None:
    """More than two groups: the omnibus test and every pair on the axes."""
    from zu_tav.stats.axes import compare

    model, (by, *values) = results.model, results.groups
    result = compare(model, by, groups=values,
                     axes=tested_axes(model, results.groups, settings),
                     cluster_by=_as_list(cluster_by(settings, model.accumulation)),
                     permutations=settings.permutations, seed=step_seed(settings.seed, "permutations"),
                     correction=settings.correction or "holm")
    results.groups_comparison = result
    results.warnings.extend(result.warnings)


def _supported_first(table, settings: Settings):
    """The ``top`` connections whose excerpts the report shows: those the tests support (q below
    alpha), largest difference first, then, if too few, the largest of the others."""
    import numpy as np

    size = table["difference"].abs().to_numpy()
    supported = (table["q_value"] < settings.alpha).to_numpy()
    order = np.lexsort((-size, ~supported))[: settings.top]
    top = table.iloc[order].copy()
    # Untested connections (no permutations) are neither significant nor not.
    top["significant"] = (top["q_value"] < settings.alpha).astype("boolean").mask(
        top["q_value"].isna())
    return top


def cluster_by(settings: Settings, acc) -> Optional[tuple]:
    """The clusters of the comparison: those given, or with segments the units themselves
    (a unit's segments are not independent of each other)."""
    if settings.cluster_by is not None:
        return settings.cluster_by
    if getattr(acc, "segments", None) is not None and settings.paired_by is None:
        return tuple(name for name in acc.units if name != "segment")
    return None


def _over_time(results: Results, settings: Settings) -> None:
    """The segments' mean points, and the tests of movement between two segments."""
    from zu_tav.stats.trajectories import change, segment_means

    acc, groups = results.accumulation, results.groups
    segments = list(acc.segments)
    if settings.change is None:
        results.change = (segments[0], segments[-1])
    else:
        results.change = tuple(named_segment(segments, given) for given in settings.change)
    results.trajectories = segment_means(
        results.model, by=groups[0] if groups else None,
        groups=list(groups[1:]) if groups else None, conf_level=settings.conf_level)
    # The groups' movement is compared for two groups; with more, the units' change alone.
    two = groups is not None and len(groups) == 3
    results.movement = change(
        results.model, *results.change, by=groups[0] if two else None,
        groups=list(groups[1:]) if two else None, cluster_by=settings.cluster_by,
        permutations=settings.permutations, seed=step_seed(settings.seed, "movement"))


def window_setting(acc):
    """The window of an accumulation as the settings give it: lines, or "whole"."""
    from zu_tav.method.accumulation import WHOLE

    return "whole" if acc.window_back in ("whole", WHOLE) else int(acc.window_back)


def _as_list(value):
    """Column names as the tests take them: one name as itself, several as a list."""
    if value is None:
        return None
    return list(value) if len(value) > 1 else value[0]


#: The settings a report written again from its saved model may change: how it is drawn and
#: told, not what was fitted.
RERENDER_SETTINGS = ("dpi", "alpha", "conf_level", "excerpts", "top", "title")


def saved_results(folder, **overrides) -> Results:
    """The results of a report folder's saved model under the folder's study settings, with
    ``overrides`` (of :data:`RERENDER_SETTINGS`); no data is read.

    The model is loaded from ``folder/model`` and analysed again as the study file says
    (groups, design, permutations, seed), so the tables equal the folder's own; the window's
    sensitivity and the excerpts need the lines, which a saved model does not keep.

    Raises
    ------
    ValueError
        ``folder`` is not a report folder, holds no saved model or a damaged one, or an
        override is out of range (SettingError, a ValueError, names it).
    """
    from pathlib import Path

    from zu_tav import _resolve
    from zu_tav.analysis import Settings
    from zu_tav.io.saved import load_model
    from zu_tav.io.study import STUDY_FILE, read_study

    folder = Path(folder)
    unknown = sorted(set(overrides) - set(RERENDER_SETTINGS))
    if unknown:
        raise TypeError(f"report: {', '.join(unknown)} cannot change when a report is written "
                        f"again from its saved model (only {', '.join(RERENDER_SETTINGS)} can)")
    if not folder.is_dir():
        raise ValueError(f"report: {str(folder)!r} is not a folder; give a folder written by "
                         "zu-tav analyze")
    if not (folder / STUDY_FILE).is_file():
        raise ValueError(f"report: {str(folder)!r} holds no {STUDY_FILE}, so it is not a "
                         "report folder of zu-tav analyze (or zu_tav.report)")
    if not (folder / "model").is_dir():
        raise ValueError(
            f"report: {str(folder)!r} holds no saved model (model/): it was written with "
            "--no-model, or its model was over 200 MB without --save-model; run "
            f"zu-tav analyze --study {folder / STUDY_FILE} to analyse the data again")
    values = read_study(folder / STUDY_FILE)
    model = load_model(folder / "model")
    acc = model.accumulation
    # What was fitted stays: the window is the model's, and no other window is tried.
    values.update(overrides, window=window_setting(acc), sensitivity="none")
    settings = Settings(**values)
    results = analyse_model(model, settings, _resolve.compared_groups(acc, settings))
    results.warnings.append(
        f"Written again from the model saved in {folder.name}/model, without the data: the "
        "window's sensitivity and the excerpts need the lines of talk, which a saved model does "
        f"not keep; zu-tav analyze --study {folder.name}/{STUDY_FILE} runs the whole analysis "
        "again from the data.")
    return results
