"""Adjusted effects tested by permutation: the Freedman-Lane test of one coefficient.

When the groups also differ in a covariate (experience, talk length) that moves
the outcome, a test of the raw group difference finds the covariate's effect.
The adjusted question is whether the target (the group, or any variable) still
explains the outcome once the covariates have explained what they can: the t
statistic of the target's coefficient in the regression on target and
covariates. Its null distribution comes from the Freedman-Lane permutation:

1. fit the reduced model (intercept and covariates, no target) and keep its
   fitted values and residuals;
2. permute the residuals, add them back to the fitted values, and refit the full
   model (intercept, target, covariates) to the new outcome;
3. the permuted statistic is that refit's t of the target.

The residuals of the reduced model carry whatever the target adds, and nothing
of what the covariates explain, so the permuted data keep the covariates'
effect and lose the target's.

Every permutation is one row of an index matrix; a block of them is applied
with two matrix products (the target's coefficient and the residual sum of
squares follow from the permuted residuals projected on the target and on the
covariates), so thousands of permutations cost a few products.

With clusters (the level at which the target was assigned), the regression is
run on the clusters' mean outcomes, each cluster weighing once, and the
clusters' residuals are permuted: a cluster moves whole. That needs the target
and the covariates constant within each cluster; otherwise the test is refused.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Hashable, Optional, Sequence

import numpy as np
import pandas as pd

__all__ = ["AdjustedTest", "freedman_lane", "permutation_indices"]

#: Entries of the permuted index and projection matrices held at once (float64: about 32 MB).
BLOCK_ENTRIES = 4_000_000

#: Relative size below which a singular value of the covariates counts as 0.
RANK_TOLERANCE = 1e-10


@dataclass(frozen=True, eq=False)
class AdjustedTest:
    """The Freedman-Lane test of a target's coefficient, per outcome column.

    Attributes
    ----------
    coefficient : numpy.ndarray
        The target's coefficient in the full model, per outcome column.
    t : numpy.ndarray
        Its t statistic (coefficient over its standard error).
    p_value : numpy.ndarray
        Two-sided permutation p values, (hits + 1) / (permutations + 1), a hit
        being a permuted |t| at least the observed one.
    p_joint : float
        One p value for all outcome columns at once: the statistic is the sum
        of the columns' t^2 (the same permutations).
    n : int
        The rows regressed: units, or clusters with ``clusters``.
    n_units : int
        The units given.
    df_residual : int
        The full model's residual degrees of freedom.
    permutations, seed : int
        The settings used.
    """

    coefficient: np.ndarray
    t: np.ndarray
    p_value: np.ndarray
    p_joint: float
    n: int
    n_units: int
    df_residual: int
    permutations: int
    seed: int


#: Permutations drawn from one generator: the stream is cut into chunks of this many.
STREAM_CHUNK = 256


def permutation_indices(n: int, count: int, seed: int, first: int = 0) -> np.ndarray:
    """Rows ``first`` ... ``first + count - 1`` of the seeded stream of permutations of ``n`` rows.

    The stream is the same whatever the blocks it is read in: its chunk ``c``
    (permutations ``c * STREAM_CHUNK`` onwards) comes from a generator seeded by
    ``(seed, c)``, each permutation the order of a row of uniform draws.
    """
    rows = np.empty((count, n), dtype=np.intp)
    done = 0
    while done < count:
        chunk, offset = divmod(first + done, STREAM_CHUNK)
        draws = np.random.default_rng([seed, chunk]).random((STREAM_CHUNK, n))
        take = min(STREAM_CHUNK - offset, count - done)
        rows[done:done + take] = np.argsort(draws[offset:offset + take], axis=1, kind="stable")
        done += take
    return rows


def _as_matrix(values, name: str, n: Optional[int], op: str) -> np.ndarray:
    array = np.asarray(values, dtype=np.float64)
    if array.ndim == 1:
        array = array[:, None]
    if array.ndim != 2:
        raise ValueError(f"{op}: {name} must be one value per unit or a matrix with one row "
                         f"per unit, got shape {array.shape}")
    if n is not None and array.shape[0] != n:
        raise ValueError(f"{op}: {name} has {array.shape[0]} rows, the outcome {n}")
    if not np.isfinite(array).all():
        raise ValueError(f"{op}: {name} holds a missing or infinite value; leave those units out")
    return array


def _cluster_rows(y, target, covariates, clusters, op: str):
    """The clusters' mean outcomes and their target and covariate values (constant within)."""
    labels = pd.Series(np.asarray(clusters, dtype=object))
    if len(labels) != len(y):
        raise ValueError(f"{op}: clusters has {len(labels)} entries, the outcome {len(y)} rows")
    if labels.isna().any():
        raise ValueError(f"{op}: a unit has no cluster; leave it out or give it one")
    codes, names = pd.factorize(labels)
    k = len(names)
    sizes = np.bincount(codes, minlength=k).astype(np.float64)

    def means(matrix):
        sums = np.zeros((k, matrix.shape[1]))
        np.add.at(sums, codes, matrix)
        return sums / sizes[:, None]

    for what, matrix in (("the target", target), ("a covariate", covariates)):
        if matrix.shape[1] == 0:
            continue
        centre = means(matrix)
        spread = np.abs(matrix - centre[codes]).max(axis=1)
        size = np.maximum(np.abs(matrix).max(axis=1), 1.0)
        varies = np.flatnonzero(spread > 1e-12 * size)
        if varies.size:
            cluster = names[codes[varies[0]]]
            column = int(np.argmax(np.abs(matrix[varies[0]] - centre[codes[varies[0]]])))
            detail = "" if what == "the target" else f" (column {column})"
            raise ValueError(
                f"{op}: {what}{detail} varies within cluster {cluster!r}; clusters are permuted "
                "whole, which keeps the test valid only when the target and the covariates are "
                "constant within each cluster (give cluster-level covariates, such as their "
                "cluster means, or test without clusters)")
    return means(y), means(target), means(covariates)


def _basis(columns: np.ndarray) -> np.ndarray:
    """An orthonormal basis of the columns' span (collinear columns add nothing)."""
    u, s, _ = np.linalg.svd(columns, full_matrices=False)
    return u[:, s > RANK_TOLERANCE * max(s.max(initial=0.0), 1.0)]


def freedman_lane(
    y,
    target,
    covariates=None,
    *,
    permutations: int = 9999,
    seed: int = 0,
    clusters: Optional[Sequence[Hashable]] = None,
) -> AdjustedTest:
    """The Freedman-Lane permutation test of ``target``'s coefficient, adjusted for ``covariates``.

    Parameters
    ----------
    y : array of shape (n,) or (n, m)
        The outcome per unit; each column is tested on its own (and all
        together in ``p_joint``).
    target : array of shape (n,)
        The variable whose adjusted effect is tested (a 0/1 group indicator,
        or any numbers).
    covariates : array of shape (n,) or (n, k), optional
        What the effect is adjusted for; an intercept is always in both
        models. None: the intercept alone (the test of the difference of
        means by permutation, studentized).
    permutations : int, default 9999
        Permutations of the reduced model's residuals (>= 1).
    seed : int, default 0
        Seeds the permutations (>= 0).
    clusters : array of shape (n,), optional
        The cluster of each unit; the test is run on the clusters' means and
        permutes whole clusters. The target and the covariates must be
        constant within each cluster.

    Returns
    -------
    AdjustedTest

    Raises
    ------
    ValueError
        Shapes that do not agree, missing or infinite values, a target or a
        covariate that varies within a cluster, a target that the covariates
        explain entirely, or too few rows for the full model to leave a
        residual degree of freedom.
    """
    op = "freedman_lane"
    if isinstance(permutations, bool) or not isinstance(permutations, (int, np.integer)) \
            or permutations < 1:
        raise ValueError(f"{op}: permutations must be an integer >= 1, got {permutations!r}")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(f"{op}: seed must be an integer >= 0, got {seed!r}")
    y = _as_matrix(y, "the outcome", None, op)
    n_units = y.shape[0]
    target = _as_matrix(target, "the target", n_units, op)
    if target.shape[1] != 1:
        raise ValueError(f"{op}: the target must be one value per unit, got {target.shape[1]} columns")
    covariates = (np.empty((n_units, 0)) if covariates is None
                  else _as_matrix(covariates, "the covariates", n_units, op))
    if clusters is not None:
        y, target, covariates = _cluster_rows(y, target, covariates, clusters, op)
    n = y.shape[0]

    q = _basis(np.column_stack([np.ones(n), covariates]))
    x = target[:, 0] - q @ (q.T @ target[:, 0])
    sxx = float(x @ x)
    if sxx <= RANK_TOLERANCE * max(float(target[:, 0] @ target[:, 0]), 1.0):
        raise ValueError(f"{op}: the covariates (with the intercept) explain the target entirely: "
                         "its adjusted effect cannot be told apart from theirs")
    df = n - q.shape[1] - 1
    if df < 1:
        raise ValueError(f"{op}: {n} rows leave no residual degree of freedom for the target and "
                         f"{q.shape[1]} intercept and covariate terms")
    residuals = y - q @ (q.T @ y)
    total = (residuals ** 2).sum(axis=0)

    def t_of(x_rows: np.ndarray, q_rows: np.ndarray) -> np.ndarray:
        # x_rows @ R is x' P R; q_rows the covariate basis as it meets the permuted residuals.
        numerator = x_rows @ residuals
        covariate_part = (q_rows @ residuals).reshape(len(x_rows), q.shape[1], -1)
        rss = total - (covariate_part ** 2).sum(axis=1) - numerator ** 2 / sxx
        with np.errstate(divide="ignore", invalid="ignore"):
            return numerator / np.sqrt(sxx * np.maximum(rss, 0.0) / df)

    observed = t_of(x[None, :], q.T.copy())[0]
    joint = float(np.sum(observed ** 2))
    size = np.maximum(np.abs(observed), 1.0)
    thresholds = np.abs(observed) - 1e-9 * size
    joint_threshold = joint - 1e-9 * max(joint, 1.0)
    hits = np.zeros(y.shape[1], dtype=np.int64)
    joint_hits = 0
    block = max(1, min(permutations, BLOCK_ENTRIES // (n * (q.shape[1] + 1))))
    for start in range(0, permutations, block):
        rows = permutation_indices(n, min(block, permutations - start), seed, start)
        count = len(rows)
        # Permuted residual i is residual rows[b, i]: x' P R puts x_i at column rows[b, i].
        x_rows = np.zeros((count, n))
        np.put_along_axis(x_rows, rows, np.broadcast_to(x, rows.shape), axis=1)
        q_rows = np.zeros((count, q.shape[1], n))
        np.put_along_axis(q_rows, np.broadcast_to(rows[:, None, :], q_rows.shape),
                          np.broadcast_to(q.T[None], q_rows.shape), axis=2)
        permuted = t_of(x_rows, q_rows.reshape(count * q.shape[1], n))
        hits += (np.abs(permuted) >= thresholds).sum(axis=0)
        joint_hits += int(((permuted ** 2).sum(axis=1) >= joint_threshold).sum())
    coefficient = (x @ y) / sxx
    return AdjustedTest(
        coefficient=coefficient,
        t=observed,
        p_value=(hits + 1.0) / (permutations + 1.0),
        p_joint=(joint_hits + 1.0) / (permutations + 1.0),
        n=n,
        n_units=n_units,
        df_residual=df,
        permutations=int(permutations),
        seed=int(seed),
    )
