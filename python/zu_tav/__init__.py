"""zu_tav: network analysis of coded discourse.

Researchers code conversations line by line, one column per code. zu_tav turns
those lines into connection values over a moving window of lines, places the
units and the codes (the nodes) in a space of few dimensions, rotates that space
by principal axes or by contrasts between groups, and measures how well the
nodes reproduce the units. The numerical core, libtav, is C++ (Armadillo over
OpenBLAS); its functions, the kernels, are re-exported here.

Main entry points
-----------------
zu_tav.accumulate
    A table of coded lines to an accumulation: the connection values of every
    unit, in one kernel call.
zu_tav.fit
    An accumulation to a fitted model: the units' points, the rotation, the
    node positions and the fit statistics.
zu-tav
    The command line (also ``python -m zu_tav``): a table in, a report out.
The kernels
    accumulate_stanza, undirected_connection_key and directed_connection_key
    (connection values and their column layouts); node_weights_by_key,
    node_positions, directed_node_positions,
    directed_node_positions_combine_pairs, node_positions_by_key,
    node_centroids_by_key, move_nodes_to_unit_circle and
    move_nodes_to_unit_circle_by_key (the node model); tav_svd, deflate,
    orthogonal_svd, complete_rotation, means_rotation and
    generalized_means_rotation (rotations); tav_correlation and ccd_window
    (statistics); accumulate_units (connection values summed by unit).
    ``help(zu_tav.<name>)`` is the reference of each.

The kernels take NumPy arrays of float64 (arrays of other dtypes or memory
orders are converted to a new array first; read-only arrays are accepted and
never modified), Python ints, floats, booleans, strings and lists. They return
new NumPy arrays, tuples or dicts and keep no state between calls. A refused
argument raises ValueError with a message that begins with the operation's
name; an argument of the wrong type raises TypeError.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> lines = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)  # codes A, B, C
>>> zu_tav.accumulate_stanza(lines, window_back=2, binary=False)
array([[1., 0., 0.],
       [1., 1., 2.],
       [1., 2., 1.]])
"""

from importlib.metadata import PackageNotFoundError as _PackageNotFoundError
from importlib.metadata import version as _version

# The kernels, in the order of the extension's function table. Each is re-exported by
# name so that type checkers, which read the stub beside the extension, see them here.
from ._libtav import (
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
)

try:
    __version__: str = _version("zu_tav")
except _PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0.1.0"

# The public names, one block per module.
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
]

from . import datasets as datasets  # noqa: E402
from .accumulate import (  # noqa: E402
    Accumulation as Accumulation,
    accumulate as accumulate,
    connection_labels as connection_labels,
)

__all__ += ["datasets", "Accumulation", "accumulate", "connection_labels"]

from .model import (  # noqa: E402
    GeneralizedRotation as GeneralizedRotation,
    MeansRotation as MeansRotation,
    Model as Model,
    NamedAxes as NamedAxes,
    SVDRotation as SVDRotation,
    Summary as Summary,
    describe_rotation as describe_rotation,
    fit as fit,
)

__all__ += ["GeneralizedRotation", "MeansRotation", "Model", "NamedAxes", "SVDRotation",
            "Summary", "describe_rotation", "fit"]
from .stats import compare, compare_connections, top_differences  # noqa: E402

__all__ += ["compare", "compare_connections", "top_differences"]
from .window import WindowSuggestion, suggest_window  # noqa: E402

__all__ += ["WindowSuggestion", "suggest_window"]
from .excerpts import excerpts  # noqa: E402

__all__ += ["excerpts"]
from .plots import (  # noqa: E402
    plot_comparison,
    plot_difference,
    plot_network,
    plot_points,
    plot_space,
    plot_window,
    save_figure,
)

__all__ += ["plot_comparison", "plot_difference", "plot_network", "plot_points", "plot_space",
            "plot_window", "save_figure"]
from .distributed import read_coded as read_coded  # noqa: E402  (imports Dask only when called)

__all__ += ["read_coded"]
