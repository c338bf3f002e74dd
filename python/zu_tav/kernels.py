"""The kernels of the numerical core, for callers who want the low level.

Each function takes NumPy arrays and plain Python values and returns new arrays,
tuples or dicts; none keeps state between calls. The analysis layer
(:func:`zu_tav.accumulate`, :func:`zu_tav.fit` and what follows them) is built on
these; ``help(zu_tav.kernels.<name>)`` is the reference of each.

Examples
--------
>>> import numpy as np
>>> from zu_tav import kernels
>>> kernels.undirected_connection_key(3)
(array([0, 0, 1], dtype=int64), array([1, 2, 2], dtype=int64))
>>> lines = np.array([[1, 1, 0], [0, 1, 1]], dtype=float)
>>> kernels.accumulate_stanza(lines, window_back=2, binary=False)
array([[1., 0., 0.],
       [1., 1., 2.]])
"""

# In the order of the extension's function table; each re-exported by name so that
# type checkers, which read the stub beside the extension, see them here.
from zu_tav._libtav import (
    tav_correlation as tav_correlation,
    node_positions as node_positions,
    directed_node_positions as directed_node_positions,
    directed_node_positions_combine_pairs as directed_node_positions_combine_pairs,
    move_nodes_to_unit_circle as move_nodes_to_unit_circle,
    undirected_connection_key as undirected_connection_key,
    directed_connection_key as directed_connection_key,
    node_weights_by_key as node_weights_by_key,
    node_positions_by_key as node_positions_by_key,
    node_centroids_by_key as node_centroids_by_key,
    move_nodes_to_unit_circle_by_key as move_nodes_to_unit_circle_by_key,
    tav_svd as tav_svd,
    deflate as deflate,
    orthogonal_svd as orthogonal_svd,
    complete_rotation as complete_rotation,
    means_rotation as means_rotation,
    generalized_means_rotation as generalized_means_rotation,
    ccd_window as ccd_window,
    accumulate_stanza as accumulate_stanza,
    accumulate_units as accumulate_units,
    contributing_lines as contributing_lines,
    tav_svd_thin as tav_svd_thin,
    pairwise_spearman as pairwise_spearman,
    permuted_differences as permuted_differences,
    permuted_t as permuted_t,
    relabelled_t as relabelled_t,
    pair_spearman_resamples as pair_spearman_resamples,
    tav_svd_centred as tav_svd_centred,
    node_positions_of_rows as node_positions_of_rows,
    node_centroids_of_rows as node_centroids_of_rows,
)

__all__ = [
    "tav_correlation",
    "node_positions",
    "directed_node_positions",
    "directed_node_positions_combine_pairs",
    "move_nodes_to_unit_circle",
    "undirected_connection_key",
    "directed_connection_key",
    "node_weights_by_key",
    "node_positions_by_key",
    "node_centroids_by_key",
    "move_nodes_to_unit_circle_by_key",
    "tav_svd",
    "deflate",
    "orthogonal_svd",
    "complete_rotation",
    "means_rotation",
    "generalized_means_rotation",
    "ccd_window",
    "accumulate_stanza",
    "accumulate_units",
    "contributing_lines",
    "tav_svd_thin",
    "pairwise_spearman",
    "permuted_differences",
    "permuted_t",
    "relabelled_t",
    "pair_spearman_resamples",
    "tav_svd_centred",
    "node_positions_of_rows",
    "node_centroids_of_rows",
]
