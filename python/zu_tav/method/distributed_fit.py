"""The SVD fit on a Dask cluster: line weights, centring, decomposition and points on the workers.

The unit table is sent to the workers in blocks of rows and held there as a Dask array.
Each block is normalised where it lies, the column means are combined from the blocks'
sums, and the centred line weights are decomposed by a tall-skinny QR
(``dask.array.linalg.tsqr``): each block is factored on its worker, and only the small
connections x connections factor R comes back. The SVD of R on the client gives the
axes (the right singular vectors of R are those of the centred line weights) and their
variances; the points, the centred line weights times the axes, are computed on the
workers again. What follows (node positions, variance shares, fit statistics) works on
the points and line weights and is that of :func:`zu_tav.fit`.

Only the SVD rotation is fitted here, and only when the units outnumber the connections
(a tall-skinny table). Every other case (means, generalized and named rotations, whose
rotations are built on the client from the whole centred table; ``fit_units``; more
connections than units) is :func:`zu_tav.fit` in the calling process.
"""

from __future__ import annotations

from typing import Any, Optional, Union

import numpy as np

from zu_tav._validation import INT32_MAX, check_bool, check_int, check_probability
from zu_tav.method.accumulation import Accumulation
from zu_tav.method.cluster import require
from zu_tav.method.fit_quality import FIT_RESAMPLES
from zu_tav.method.fitting import fit, model_of_points
from zu_tav.method.rotations import Rotation, SVDRotation, check_rotation
from zu_tav.method.rotations.axes import svd_signs

__all__ = ["fit_dask", "fits_on_cluster"]


def fits_on_cluster(accumulation: Accumulation, rotation: Union[str, Rotation] = "svd",
                    fit_units: Any = None) -> bool:
    """Whether :func:`fit_dask` decomposes this fit on the workers (else it is :func:`fit`)."""
    if fit_units is not None or type(check_rotation(rotation)) is not SVDRotation:
        return False
    n, p = accumulation.connection_counts.shape
    return 2 <= p <= n


def _row_blocks(n: int, p: int, workers: int) -> tuple:
    """Near-equal blocks of rows, each at least ``p`` rows (as a QR of a block needs), about
    two per worker."""
    count = max(1, min(n // max(p, 1), 2 * max(workers, 1)))
    return tuple(n // count + (k < n % count) for k in range(count))


def _unit_array(counts: np.ndarray, connected, workers: int):
    """The unit table as a Dask array of row blocks, sent to the workers block by block."""
    da = require("dask.array")
    sizes = _row_blocks(*counts.shape, workers)
    starts = np.concatenate([[0], np.cumsum(sizes)])
    if connected is None:
        return da.from_array(counts, chunks=(sizes, counts.shape[1]))
    # Scattered, not embedded in the task graph: the scheduler never holds the table.
    futures = connected.scatter([counts[a:b] for a, b in zip(starts[:-1], starts[1:])])
    dask = require("dask")
    blocks = [da.from_delayed(dask.delayed(future), shape=(b - a, counts.shape[1]),
                              dtype=np.float64)
              for future, a, b in zip(futures, starts[:-1], starts[1:])]
    return da.concatenate(blocks, axis=0)


def fit_dask(
    accumulation: Accumulation,
    *,
    rotation: Union[str, Rotation] = "svd",
    normalize: bool = True,
    center: bool = True,
    conf_level: float = 0.95,
    fit_resamples: int = FIT_RESAMPLES,
    fit_seed: int = 0,
    fit_units: Any = None,
    client: Optional[Any] = None,
):
    """:func:`zu_tav.fit` with the SVD decomposition on a Dask cluster.

    The line weights, their centring, the SVD rotation and the points are computed on
    the workers (see the module's description); the model equals that of
    :func:`zu_tav.fit` to rounding (about 1e-12 relative; the same sign rule: each
    axis's largest-magnitude loading positive). Axes of no variance (beyond the
    centred line weights' rank) are any orthonormal completion, as on the local path,
    and need not be the same ones.

    Parameters
    ----------
    accumulation, rotation, normalize, center, conf_level, fit_resamples, fit_seed, fit_units
        As in :func:`zu_tav.fit`. Any rotation but the SVD rotation, a ``fit_units``
        selection, or a table with fewer units than connections is fitted by
        :func:`zu_tav.fit` in this process.
    client : dask.distributed.Client, optional
        The cluster; by default the current client, or Dask's local scheduler when
        there is none.

    Returns
    -------
    Model

    Raises
    ------
    TypeError, ValueError
        As :func:`zu_tav.fit`.
    ImportError
        Dask is not installed.

    Examples
    --------
    >>> import numpy as np, zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> from zu_tav.method.distributed_fit import fit_dask
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES, window_back=3)
    >>> here, there = zu_tav.fit(acc), fit_dask(acc)
    >>> bool(np.allclose(here.points, there.points, rtol=1e-10, atol=1e-12))
    True
    """
    if not isinstance(accumulation, Accumulation):
        raise TypeError(f"fit: accumulation must be an Accumulation from zu_tav.accumulate, not "
                        f"{type(accumulation).__name__}")
    options = dict(rotation=rotation, normalize=normalize, center=center, conf_level=conf_level,
                   fit_resamples=fit_resamples, fit_seed=fit_seed, fit_units=fit_units)
    if not fits_on_cluster(accumulation, rotation, fit_units):
        return fit(accumulation, **options)
    settings = {
        "rotation": rotation,
        "normalize": check_bool(normalize, "normalize", "fit"),
        "center": check_bool(center, "center", "fit"),
        "conf_level": check_probability(conf_level, "conf_level", "fit"),
        "fit_resamples": check_int(fit_resamples, "fit_resamples", "fit", low=1, high=INT32_MAX),
        "fit_seed": check_int(fit_seed, "fit_seed", "fit", low=0),
        "fit_units": None,
    }
    counts = accumulation.connection_counts.to_numpy(dtype=np.float64)
    if not counts.any():
        return fit(accumulation, **options)  # refused there, with its message
    lw, means, r, eigenvalues, names, points, total = _decompose(
        counts, settings["normalize"], settings["center"], client)
    return model_of_points(accumulation, lw, means, (r, eigenvalues, names), points, total,
                           settings)


def _decompose(counts: np.ndarray, normalize: bool, center: bool, connected):
    """Line weights, column means, signed SVD axes, eigenvalues, axis names, points and the
    centred line weights' total variance, the large steps on the workers."""
    dask = require("dask")
    da = require("dask.array")
    if connected is None:
        from zu_tav.method.cluster import current_client

        connected = current_client()
    workers = len(connected.nthreads()) if connected is not None else 1
    n, p = counts.shape
    table = _unit_array(counts, connected, workers)
    if normalize:
        norms = da.sqrt((table * table).sum(axis=1, keepdims=True))
        lw = da.where(norms > 0, table / da.where(norms > 0, norms, 1.0), 0.0)
    else:
        lw = table
    means = lw.mean(axis=0) if center else da.zeros(p, chunks=p)
    centred = (lw - means).persist()
    _, r_factor = da.linalg.tsqr(centred)
    total = centred.var(axis=0, ddof=1).sum() if n > 1 else da.zeros(())
    lw_values, mean_values, r_values, total_value = dask.compute(lw, means, r_factor, total)
    _, singular, axes_t = np.linalg.svd(r_values)
    axes = np.ascontiguousarray(axes_t.T)
    svd_signs(axes, range(axes.shape[1]))
    eigenvalues = singular ** 2 / max(n - 1, 1)
    points = (centred @ da.from_array(axes, chunks=axes.shape)).compute()
    names = [f"SVD{k + 1}" for k in range(axes.shape[1])]
    return (np.ascontiguousarray(lw_values), np.asarray(mean_values), axes, eigenvalues, names,
            np.ascontiguousarray(points), float(total_value))
