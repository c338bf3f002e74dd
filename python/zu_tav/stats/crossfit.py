"""Cross-fitted scores: each unit placed on an axis that was fitted without it.

An SVD axis is the direction of largest spread of all the units, so a unit's own noise helps
choose it. A group whose units spread widely then shows more spread along the axis than it
has in any fixed direction, and a t test of the groups on the units' points is conservative
(with 13 units of three times the spread against 39, 66 connections and no difference,
Welch's t on SVD1 rejects 2.4% of null studies at 0.05). Placed on the axis as fitted
without it (its fold left out), a unit's score no longer carries its own part in the choice,
and the tests keep their level (5.5% in the same studies, with more power).

The folds are the blocks the design moves whole: clusters, pairs, or single units. With at
most :data:`MAX_FOLDS` blocks each is a fold of its own (leave one out); with more, the blocks,
in sorted order, are dealt to :data:`MAX_FOLDS` folds in turn. A fold's axes are matched to
the model's by their loadings (the most similar of the fold's leading axes, with its sign).
Units projected into a space fitted on others (``fit(..., fit_units=...)``) took no part in
the fit and keep their points.
"""

from __future__ import annotations

from typing import Optional, Sequence

import numpy as np
import pandas as pd

__all__ = ["MAX_FOLDS", "FLOP_BUDGET", "crossfit_scores"]

#: The most folds the units are split into; up to this many blocks, each is left out alone.
MAX_FOLDS = 200

#: The arithmetic (floating-point operations, about) the folds' axes may take; a larger
#: model is not cross-fitted (its connections are many, and one unit's part in the choice of
#: an axis is small: of the order of the connections over the units).
FLOP_BUDGET = 4e10

#: The fold's leading axes searched for the one most like each axis of the model, beyond the
#: axis's own position (axes of close spread can swap places when a fold is left out).
SPARE_AXES = 3


def crossfit_scores(model, axes: Sequence[str], blocks: Optional[Sequence] = None
                    ) -> Optional[pd.DataFrame]:
    """The units' scores on ``axes``, each unit's from the axes fitted without its fold.

    Parameters
    ----------
    model : Model
        A model fitted with the SVD rotation.
    axes : sequence of str
        Axes of the model (``"SVD1"``, ...).
    blocks : sequence, optional
        One value per unit of the model (in the order of ``model.points``): the units that
        must be left out together (a cluster, a pair). By default each unit is its own block.

    Returns
    -------
    pandas.DataFrame or None
        Units x axes, indexed as ``model.points``; None when the folds' decompositions would
        take more than :data:`FLOP_BUDGET` or fewer than two blocks fitted the space.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES)
    >>> model = zu_tav.fit(acc)
    >>> scores = crossfit_scores(model, ["SVD1"])
    >>> scores.shape
    (48, 1)
    >>> bool(abs(scores["SVD1"].corr(model.points["SVD1"])) > 0.9)
    True
    """
    values = model.line_weights.to_numpy(dtype=np.float64)
    loadings = model.rotation[list(axes)].to_numpy(dtype=np.float64)
    positions = [model.rotation.columns.get_loc(a) for a in axes]
    fitted = ~model.projected.to_numpy(dtype=bool)
    scores = model.points[list(axes)].to_numpy(dtype=np.float64).copy()
    keys = np.arange(len(values)) if blocks is None else np.asarray(blocks, dtype=object)
    ids = pd.factorize(pd.Series(keys[fitted]).astype(str), sort=True)[0]
    n_blocks = int(ids.max()) + 1 if len(ids) else 0
    if n_blocks < 2:
        return None
    folds = ids % MAX_FOLDS
    n_folds = min(n_blocks, MAX_FOLDS)
    rows, width = int(fitted.sum()), values.shape[1]
    if _cost(rows, width, n_folds) > FLOP_BUDGET:
        return None
    leading = min(max(positions) + 1 + SPARE_AXES, width, rows - 1)
    center = bool(model.settings.get("center", True))
    inside = np.flatnonzero(fitted)
    # Every fold's cross-products are those of all fitted units less the fold's own: the
    # units' table is read once, not once a fold. The values are first taken about the
    # fitted units' mean, so that a fold's centring moves them little and the differences
    # of cross-products keep their digits.
    shift = values[inside].mean(axis=0) if center else np.zeros(width)
    total_cross, total_sum = _cross_products(values, inside, shift)
    for fold in range(n_folds):
        out = inside[folds == fold]
        kept = rows - len(out)
        if kept <= width:
            # No more units than connections: an SVD of the fold's units themselves.
            rest = values[inside[folds != fold]]
            mean = rest.mean(axis=0) if center else np.zeros(width)
            fold_axes = np.linalg.svd(rest - mean, full_matrices=False)[2][:leading].T
        else:
            fold_cross, fold_sum = _cross_products(values, out, shift)
            cross = total_cross - fold_cross
            offset = (total_sum - fold_sum) / kept if center else np.zeros(width)
            cross = cross - kept * np.outer(offset, offset)
            mean = shift + offset
            fold_axes = _leading_axes(cross, leading)
        matched = _match(fold_axes, loadings)
        scores[out] = (values[out] - mean) @ matched
    return pd.DataFrame(scores, index=model.points.index, columns=list(axes))


def _cost(rows: int, width: int, n_folds: int) -> float:
    """About the arithmetic of the folds' axes: the cross-products of the units once and a
    decomposition of connections x connections a fold, or, with no more units than
    connections, an SVD of the units a fold."""
    if rows - 1 > width:
        return float(rows) * width * width + float(n_folds) * width ** 3
    return float(n_folds) * rows * width * min(rows, width)


#: Units a block of :func:`_cross_products` takes at once.
BLOCK_ROWS = 65_536


def _cross_products(values: np.ndarray, rows: np.ndarray, shift: np.ndarray) -> tuple:
    """``X.T @ X`` and the column sums of ``X``, the rows ``rows`` of ``values`` less
    ``shift``, taken in blocks of rows (no copy of the whole table)."""
    width = values.shape[1]
    cross, total = np.zeros((width, width)), np.zeros(width)
    for start in range(0, len(rows), BLOCK_ROWS):
        block = values[rows[start:start + BLOCK_ROWS]] - shift
        cross += block.T @ block
        total += block.sum(axis=0)
    return cross, total


def _leading_axes(cross: np.ndarray, count: int) -> np.ndarray:
    """The ``count`` leading eigenvectors of a fold's cross-products ``cross`` (connections x
    connections, of its centred units), as columns: its units' leading right singular
    vectors."""
    eigenvalues, vectors = np.linalg.eigh((cross + cross.T) / 2)
    return vectors[:, ::-1][:, :count]


def _match(fold_axes: np.ndarray, loadings: np.ndarray) -> np.ndarray:
    """For each of the model's axes (columns of ``loadings``), in order, the fold's axis most
    like it and not yet taken, turned to point the same way."""
    similarity = fold_axes.T @ loadings
    taken = np.zeros(fold_axes.shape[1], dtype=bool)
    matched = np.empty_like(loadings)
    for j in range(loadings.shape[1]):
        strength = np.where(taken, -1.0, np.abs(similarity[:, j]))
        best = int(np.argmax(strength))
        taken[best] = True
        matched[:, j] = fold_axes[:, best] * (1.0 if similarity[best, j] >= 0 else -1.0)
    return matched
