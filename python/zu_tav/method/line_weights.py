"""Line weights: each unit's connection counts divided by their Euclidean norm."""

from __future__ import annotations

import numpy as np

__all__ = ["weigh_lines"]


def weigh_lines(counts: np.ndarray, normalize: bool) -> np.ndarray:
    """The line weights of connection counts: each unit's row divided by its Euclidean norm.

    Parameters
    ----------
    counts : numpy.ndarray of shape (n_units, n_connections)
        The units' connection counts.
    normalize : bool
        Divide by the norm; False returns a float64 copy of the counts.

    Returns
    -------
    numpy.ndarray
        A new C-order array; a unit without connections keeps a row of zeros.

    Examples
    --------
    >>> weigh_lines(np.array([[3.0, 4.0], [0.0, 0.0]]), True)
    array([[0.6, 0.8],
           [0. , 0. ]])
    """
    # C order whatever the counts' order (a frame's values are often column-major), so
    # that the kernels read the line weights where they lie.
    if not normalize:
        return np.array(counts, dtype=np.float64, order="C", copy=True)
    norms = np.sqrt(np.einsum("ij,ij->i", counts, counts))
    out = np.zeros(counts.shape, dtype=np.float64)
    nonzero = norms > 0
    np.divide(counts, norms[:, None], out=out, where=nonzero[:, None])
    return out
