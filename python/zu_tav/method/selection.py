"""Choosing units of a model: by mask, by label or by metadata values.

Shared by the pictures, the group statistics and the excerpts, so that every
operation reads ``units=`` the same way and refuses it with the same words.
"""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np
import pandas as pd


def values_of(value) -> list:
    """A single value or a collection of values, as a list."""
    if isinstance(value, (list, tuple, set, frozenset, np.ndarray, pd.Index)):
        return list(value)
    return [value]


def metadata_column(metadata: pd.DataFrame, name, op: str) -> pd.Series:
    """A column that describes the units: a metadata column or a level of the unit index.

    The metadata is looked at first; a column that names the units (such as the
    speaker when the units are conversation and speaker) is found among the unit
    index's levels. A column that varies within a unit is in neither and refused.
    """
    if name in metadata.columns:
        return metadata[name]
    index = metadata.index
    if name is not None and name in index.names:
        return pd.Series(index.get_level_values(name), index=index, name=name)
    raise ValueError(
        f"{op}: {name!r} is not a metadata column; the metadata has "
        + (", ".join(map(repr, metadata.columns)) or "no columns")
    )


def group_mask(metadata: pd.DataFrame, by, value, op: str) -> np.ndarray:
    """The units whose ``by`` value equals ``value`` (or is in it); never empty."""
    column = metadata_column(metadata, by, op)
    mask = column.isin(values_of(value)).to_numpy()
    if not mask.any():
        present = ", ".join(map(repr, pd.unique(column)[:10]))
        raise ValueError(f"{op}: no unit has {by!r} equal to {value!r}; the values of {by!r} are {present}")
    return mask


def unit_mask(model, units: Any, op: str) -> np.ndarray:
    """A boolean mask over the model's units from ``units``.

    ``None`` chooses every unit; a boolean array or Series (aligned to the units)
    is used as it is; a mapping ``{column: value or values}`` keeps the units whose
    metadata match every entry; any other list is read as unit labels.
    """
    index = model.points.index
    n = len(index)
    if units is None:
        return np.ones(n, dtype=bool)
    if isinstance(units, Mapping):
        mask = np.ones(n, dtype=bool)
        for column, value in units.items():
            mask &= group_mask(model.metadata, column, value, op)
        if not mask.any():
            raise ValueError(f"{op}: no unit matches {dict(units)!r}")
        return mask
    if isinstance(units, pd.Series) and pd.api.types.is_bool_dtype(units):
        units = units.reindex(index)
        if units.isna().any():
            raise ValueError(f"{op}: the boolean Series of units does not cover every unit")
        units = units.to_numpy(dtype=bool)
    array = np.asarray(units)
    if array.dtype == bool:
        if array.shape != (n,):
            raise ValueError(f"{op}: a boolean mask of units must have length {n}, got shape {array.shape}")
        if not array.any():
            raise ValueError(f"{op}: the mask chooses no unit")
        return array.copy()
    labels = values_of(units)
    found = index.isin(labels)
    missing = [label for label in labels if label not in index]
    if missing:
        raise ValueError(f"{op}: units not in the model: " + ", ".join(map(repr, missing[:5])))
    return np.asarray(found, dtype=bool)
