"""The tables of a :class:`~zu_tav.Model` that a fit leaves to be computed when first read.

A fit of many units would otherwise spend most of its time on the kernels' fit values of
every axis (:func:`kernel_fit_table`) and hold one more table of the units' size (the
centroids) before anyone asks for either. :class:`KernelFitTable` and
:class:`CentroidTable` are the model's descriptors for them: a table given to the model
(a loaded model's) is kept as given; otherwise it is computed from the model's points,
line weights and nodes on first read, once, with the values the fit would have given.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

from zu_tav import _libtav
from zu_tav.method.fit_quality import sampled_spearman

__all__ = ["kernel_fit_table", "KernelFitTable", "CentroidTable"]


def kernel_fit_table(points: np.ndarray, centroids: np.ndarray, conf_level: float,
                     axes_index: pd.Index) -> pd.DataFrame:
    """The kernels' own fit values per axis: Pearson with Fisher's interval, and Spearman.

    Parameters
    ----------
    points, centroids : numpy.ndarray of shape (n_units, n_axes)
        The fitted units' points and centroids, in unit order (the kernels take the
        pairs once each, the earlier unit minus the later).
    conf_level : float
        The level of Fisher's interval.
    axes_index : pandas.Index
        The axis labels, the rows of the table.

    Returns
    -------
    pandas.DataFrame
        ``pearson``, ``pearson_low``, ``pearson_high`` from
        :func:`zu_tav.kernels.tav_correlation` (NaN for fewer than 3 units) and
        ``spearman``, ``spearman_se``, ``spearman_pairs``, ``spearman_sampled`` from
        :func:`zu_tav.kernels.pairwise_spearman`.
    """
    if len(points) >= 3:
        correlation = _libtav.tav_correlation(points, centroids, conf_level)
    else:
        # Two units make a single pair of differences: no correlation is defined.
        correlation = np.full((points.shape[1], 3), np.nan)
    spearman = sampled_spearman(points, centroids)
    return pd.DataFrame(
        {
            "pearson": correlation[:, 0],
            "pearson_low": correlation[:, 1],
            "pearson_high": correlation[:, 2],
            "spearman": spearman["rho"],
            "spearman_se": spearman["standard_error"],
            "spearman_pairs": spearman["pairs"],
            "spearman_sampled": spearman["sampled"],
        },
        index=axes_index,
    )


class KernelFitTable:
    """:attr:`zu_tav.Model.kernel_fit`: the table a model was given, else the kernels' values over
    its fitted units, computed on first read and kept (a frozen model keeps it the way a
    cached property would)."""

    def __get__(self, model, owner=None):
        if model is None:
            return self
        table = model.__dict__.get("_kernel_fit")
        if table is None:
            fitted = ~model.projected.to_numpy(dtype=bool)
            table = kernel_fit_table(
                model.points.to_numpy(dtype=np.float64)[fitted],
                model.centroids.to_numpy(dtype=np.float64)[fitted],
                model.settings.get("conf_level", 0.95), model.points.columns)
            model.__dict__["_kernel_fit"] = table
        return table

    def __set__(self, model, table):
        # Reached only from the model's own construction: the frozen model refuses
        # assignments before they get here.
        model.__dict__["_kernel_fit"] = table



class CentroidTable:
    """:attr:`zu_tav.Model.centroids`: the table a model was given, else each unit's node weights
    times the nodes, computed on first read and kept (as the node-position kernel gives
    them)."""

    def __get__(self, model, owner=None):
        if model is None:
            return self
        table = model.__dict__.get("_centroids")
        if table is None:
            values = _libtav.node_centroids_of_rows(
                model.line_weights.to_numpy(dtype=np.float64),
                model.nodes.to_numpy(dtype=np.float64), directed=bool(model.ordered))
            table = pd.DataFrame(values, index=model.points.index, columns=model.points.columns,
                                 copy=False)
            model.__dict__["_centroids"] = table
        return table

    def __set__(self, model, table):
        # Reached only from the model's own construction, as for kernel_fit.
        model.__dict__["_centroids"] = table
