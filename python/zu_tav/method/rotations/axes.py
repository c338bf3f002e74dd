"""The pieces every built-in rotation shares: the SVD axes, the sign rule, the groups of units.

:func:`svd_axes` and :func:`svd_signs` make and sign the SVD axes that complete every
rotation; :func:`orient_toward` points an axis toward larger values of a target;
:func:`group_rows` and :func:`plain_value` read the groups and settings a rotation is
built from.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav.method.selection import group_mask

__all__ = ["SIGN_TIE_TOLERANCE", "svd_rotation", "svd_axes", "svd_signs", "orient_toward",
           "group_rows", "plain_value"]

#: SVD loadings whose magnitudes differ by less than this share of the largest are tied
#: for the sign rule; the first tied connection decides.
SIGN_TIE_TOLERANCE = 1e-9


def svd_rotation(centred: np.ndarray):
    """The SVD axes of the centred line weights, each signed by its largest loading."""
    r, eigenvalues, names = svd_axes(centred)
    svd_signs(r, range(r.shape[1]))
    return r, eigenvalues, names


def plain_value(value):
    """A column name or group value as a plain Python value (NumPy scalars unwrapped)."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, (list, tuple, np.ndarray, pd.Index)):
        return [plain_value(v) for v in list(value)]
    return value


def group_rows(metadata: pd.DataFrame, by, value, op: str) -> list:
    return np.flatnonzero(group_mask(metadata, by, value, op)).tolist()


def svd_signs(rotation: np.ndarray, columns: Sequence[int]) -> None:
    """Each given axis flipped, in place, so that its largest-magnitude loading is positive.

    Loadings within :data:`SIGN_TIE_TOLERANCE` (relative) of the largest magnitude count
    as tied, and the first of them in connection order decides: an SVD computed from the
    units in another order differs in the last bits, which must not decide the sign.
    """
    for j in columns:
        axis = rotation[:, j]
        if not axis.size:
            continue
        magnitude = np.abs(axis)
        largest = float(magnitude.max())
        if largest == 0.0:
            continue
        decisive = int(np.flatnonzero(magnitude >= largest * (1.0 - SIGN_TIE_TOLERANCE))[0])
        if axis[decisive] < 0:
            rotation[:, j] = -axis


def orient_toward(rotation: np.ndarray, j: int, centred: np.ndarray, values: np.ndarray,
                   rows=None) -> None:
    """Flip axis j so that the points' projections grow with the given values."""
    scores = centred @ rotation[:, j]
    if rows is not None:
        scores, values = scores[rows], values[rows]
    v = values - values.mean()
    if float(np.dot(scores - scores.mean(), v)) < 0:
        rotation[:, j] = -rotation[:, j]


def svd_axes(centred: np.ndarray):
    """The SVD rotation: every axis of ``tav_svd`` when the units outnumber the
    connections, else the thin decomposition's axes up to the data's rank."""
    n, p = centred.shape
    if p <= n:
        result = _libtav.tav_svd(centred)
        return (np.array(result["rotation"], dtype=np.float64), np.asarray(result["eigenvalues"]),
                list(result["column_names"]))
    # Wider than tall: the axes beyond the rank carry no variance and would cost
    # p x p; the rank is counted as NumPy's matrix_rank counts it.
    result = _libtav.tav_svd_thin(centred)
    eigenvalues = np.asarray(result["eigenvalues"])
    singular = np.sqrt(eigenvalues * max(n - 1, 1))
    tolerance = singular[:1].max(initial=0.0) * max(n, p) * np.finfo(np.float64).eps
    rank = int(np.count_nonzero(singular > tolerance))
    return (np.array(result["rotation"][:, :rank], dtype=np.float64), eigenvalues[:rank].copy(),
            list(result["column_names"])[:rank])
