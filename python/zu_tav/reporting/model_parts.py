"""The model's parts of the report that are not sections: the points beside the metadata,
the axes whose fit is given, and the model saved into the folder."""

from __future__ import annotations

from pathlib import Path

import pandas as pd

__all__ = ["points_table", "fit_quality_axes", "MODEL_SAVE_LIMIT", "save_model"]


def points_table(model) -> tuple:
    """The units' metadata beside their points (an axis named like a metadata column gets a
    suffix), and the names of the columns to show on the page."""
    axes_table = model.points.rename(columns={c: f"{c}_axis" for c in model.points.columns
                                              if c in model.metadata.columns})
    points = pd.concat([model.metadata, axes_table], axis=1)
    projected = getattr(model, "projected", None)
    marked = []
    if projected is not None and projected.any():
        # Which points the space was fitted on: a column only when some unit was not.
        marked = ["projected" if "projected" not in points.columns else "projected_unit"]
        points.insert(len(model.metadata.columns), marked[0], projected.to_numpy(dtype=bool))
    shown = list(model.metadata.columns) + marked \
        + list(axes_table.columns[: min(2, axes_table.shape[1])])
    return points, shown


def fit_quality_axes(model, settings) -> list:
    """The axes whose fit quality the report gives: the first ``settings.axes`` (at least
    two), and the axis named with ``settings.axis``."""
    chosen = list(model.axes[: max(2, settings.axes)])
    if settings.axis is not None and settings.axis in model.axes and settings.axis not in chosen:
        chosen.append(settings.axis)
    return chosen


#: A model larger than this (its tables in memory) is saved into the report only when asked.
MODEL_SAVE_LIMIT = 200 * 2**20


def save_model(folder: Path, results) -> tuple:
    """Save the model into ``folder / "model"`` as the settings say: the names written and
    the notes for the page."""
    settings, model = results.settings, results.model
    if settings.no_model:
        return [], []
    size = sum(int(frame.memory_usage(deep=True).sum()) for frame in (
        model.line_weights, model.points, model.centroids, model.accumulation.connection_counts,
        model.accumulation.metadata))
    if size > MODEL_SAVE_LIMIT and not settings.save_model:
        return [], [f"The model was not saved into the folder: its tables take "
                    f"{size / 2**20:,.0f} MB (give --save-model, or save_model=True, to save it)."]
    try:
        model.save(folder / "model")
    except (TypeError, ValueError) as error:
        return [], [f"The model was not saved into the folder: {error}"]
    return [f"model/{p.name}" for p in sorted((folder / "model").iterdir())], []
