// The extension module _libtav: its docstring and the one function table, in
// registration order. Each row converts its arguments, calls one core operation and
// converts the result; the names, defaults and docstrings here are the Python surface.
// Docstrings are numpydoc (summary, description, Parameters, Returns, Raises, Examples),
// written flush left in raw strings so that help() and the generated stub show them as
// they are; their Examples run as doctests (tests/test_docs.py).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "convert.hpp"
#include "libtav/accumulation.hpp"
#include "libtav/node_model.hpp"
#include "libtav/rotations.hpp"
#include "libtav/statistics.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace zu::bind;

NB_MODULE(_libtav, m) {
    m.doc() = "_libtav — nanobind bindings for libtav (TAV rotations, node positions, CCD)";

    // 1
    m.def(
        "tav_correlation",
        [](const MatIn& points, const MatIn& centroids, double conf_level) {
            CallScope call("tav_correlation");
            const arma::mat c = to_mat(centroids);
            const arma::mat p = to_mat(points);
            return from_mat(call.done(zu::tav_correlation(p, c, conf_level)));
        },
        "points"_a, "centroids"_a, "conf_level"_a = 0.95,
        R"doc(Pearson correlation + CI between unit points and centroids.

Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].

For every dimension, the differences between the points of every pair of
units (the earlier row minus the later row) are correlated with the same
differences of the centroids. The interval comes from Fisher's
z-transformation with the number of unit pairs, N = n_units*(n_units-1)/2,
as the sample size, so it narrows much faster with the number of units than
an interval based on n_units would. The result depends on the order of the
units, because each pair's difference is taken in row order.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The units' points.
centroids : ndarray of float64, shape (n_units, n_dims)
    The units' centroids, one row per unit in the order of `points`.
    Rows or columns beyond those of `points` are not used.
conf_level : float, default 0.95
    Two-sided confidence level. It is not checked: 0 gives both bounds
    equal to r, a negative value gives a lower bound above the upper one,
    and 1, -1 or a value outside [-1, 1] gives NaN bounds.

Returns
-------
ndarray of float64, shape (n_dims, 3)
    Row d is (r, ci_lower, ci_upper) of dimension d. A dimension along
    which all points, or all centroids, are equal has r and both bounds
    NaN. With 3 units (N = 3) the interval of |r| < 1 is (-1, 1).
    NaN or infinite input values spread into the rows they enter.

Raises
------
ValueError
    `centroids` has another shape than `points` (the message names both).
IndexError
    There are too few units for a correlation (fewer than 2; exactly 2
    with more than one dimension).
TypeError
    An argument cannot be converted to its declared type (for example a
    nested list instead of an array, or None).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[0.0, 1.0], [1.0, 0.5], [3.0, -1.0], [4.0, 2.0], [6.0, 0.0]])
>>> centroids = np.array([[0.2, 0.8], [1.5, 0.2], [2.5, -0.5], [4.5, 1.5], [5.5, 0.5]])
>>> print(np.round(zu_tav.tav_correlation(points, centroids, conf_level=0.9), 3))
[[0.904 0.703 0.971]
 [0.973 0.91  0.992]])doc");

    // 2
    m.def(
        "node_positions",
        [](const MatIn& adj_mats, const MatIn& t, int num_dims) {
            CallScope call("node_positions");
            const arma::mat line_weights = to_mat(adj_mats), points = to_mat(t);
            check_finite(line_weights, "adj_mats");
            check_finite(points, "t");
            return node_positions_to_dict(
                call.done(zu::node_positions(line_weights, points, num_dims)));
        },
        "adj_mats"_a, "t"_a, "num_dims"_a,
        R"doc(Multiobjective least-squares node positions for undirected TAV.

Node positions place every code (node) in the space of the units' points so
that each unit's centroid, its node weights times the node positions, comes
as close as possible to the unit's point: an ordinary least-squares fit per
dimension, all dimensions sharing one normal matrix W.T @ W of the node
weights W. The node weights give half of each connection's value to each of
its two codes; every row is then divided by max(sum of absolute values,
0.0001), so the absolute node weights of a unit add up to 1 (an all-zero
row stays zero).

A code without weight in every unit makes the normal matrix singular; the
fit then carries on with the minimum-norm solution, which puts that code at
0 in every dimension.

Parameters
----------
adj_mats : ndarray of float64, shape (n_units, n_connections)
    The units' line weights in the undirected layout: choose(n_codes, 2)
    columns, ordered as `undirected_connection_key` lists them.
t : ndarray of float64, shape (n_units, n_point_dims)
    The units' points. Only the first `num_dims` columns are fitted.
num_dims : int
    Number of dimensions to fit, 0 <= num_dims <= n_point_dims.

Returns
-------
dict
    ``"nodes"``: ndarray, shape (n_codes, num_dims), row c is the position
    of code c. ``"centroids"``: ndarray, shape (n_units, num_dims), equal to
    ``weights @ nodes``. ``"weights"``: ndarray, shape (n_units, n_codes),
    the node weights. ``"points"``: a copy of `t`, all its columns.

Raises
------
ValueError
    `adj_mats` or `t` holds a NaN or an infinity (the message names the
    argument, `adj_mats` first); the column count of `adj_mats` is not
    choose(n_codes, 2) for any n_codes; `num_dims` is negative or larger
    than the number of columns of `t`; `t` has another number of rows than
    `adj_mats` (the message names both shapes).
RuntimeError
    No solution is found even by the minimum-norm solver.
MemoryError
    The normal matrix or the node weights cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Warns
-----
RuntimeWarning
    The normal matrix is singular (a code without weight in every unit):
    a singular system is reported as a RuntimeWarning and the fit carries on.

See Also
--------
directed_node_positions : the same fit for ordered (directed) networks.
node_positions_by_key : the same fit for any column layout.
node_centroids_by_key : centroids of nodes given from outside.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> line_weights = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=float)
>>> points = np.array([[1.0, 0.5], [-1.0, 0.5], [0.0, -1.0], [0.0, 0.0]])
>>> fit = zu_tav.node_positions(line_weights, points, num_dims=2)
>>> list(fit)
['nodes', 'centroids', 'weights', 'points']
>>> print(np.round(fit["nodes"], 6) + 0.0)  # + 0.0 prints -0.0 as 0.0
[[ 0.  2.]
 [ 2. -1.]
 [-2. -1.]]
>>> bool(np.allclose(fit["centroids"], fit["weights"] @ fit["nodes"]))
True)doc");

    // 3
    m.def(
        "directed_node_positions",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            CallScope call("directed_node_positions");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(call.done(
                zu::directed_node_positions(weights, targets, num_dims, false, self_weight)));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
        R"doc(Least-squares node positions for directed (ordered) TAV.

self_weight: weight of a self-connection (ground i -> response i) in its
code's node weight -- 2 (default) = the node's row + column sum; 1 = once.

The fit is that of `node_positions`; only the node weights differ. The
line weights are in the directed layout, where column j*n_codes + i holds
the connection from ground code i to response code j: each connection adds
its whole value to both of its codes, a self-connection `self_weight` times
its value to its code, and every row is divided by max(sum of absolute
values, 0.0001).

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_codes**2)
    The units' line weights in the directed layout
    (`directed_connection_key`).
points : ndarray of float64, shape (n_units, n_point_dims)
    The units' points. Only the first `num_dims` columns are fitted.
num_dims : int
    Number of dimensions to fit, 0 <= num_dims <= n_point_dims.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight; finite and
    >= 0. 0 ignores self-connections.

Returns
-------
dict
    ``"nodes"`` (n_codes, num_dims), ``"centroids"`` (n_units, num_dims),
    ``"weights"`` (n_units, n_codes) and ``"points"`` (a copy of `points`),
    as returned by `node_positions`.

Raises
------
ValueError
    `line_weights` or `points` holds a NaN or an infinity (the message
    names the argument); `self_weight` is negative or not finite; the
    column count of `line_weights` is not a square number; `num_dims` is
    negative.
ValueError
    `num_dims` is larger than the number of columns of `points`; `points`
    has another number of rows than `line_weights` (the message names
    both shapes).
RuntimeError
    No solution is found even by the minimum-norm solver.
MemoryError
    The normal matrix or the node weights cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Warns
-----
RuntimeWarning
    The normal matrix is singular (a code without weight in every unit):
    a singular system is reported as a RuntimeWarning, and that code is
    placed at 0.

See Also
--------
directed_node_positions_combine_pairs : fits paired ground and response rows as one.
directed_connection_key : the column layout of `line_weights`.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> # 2 codes: columns A->A, B->A, A->B, B->B
>>> line_weights = np.array([[0, 1, 0, 0], [0, 0, 1, 0], [1, 0, 0, 0], [0, 0, 0, 1]], dtype=float)
>>> points = np.array([[0.0, 1.0], [0.0, 1.0], [2.0, 1.0], [-2.0, 1.0]])
>>> fit = zu_tav.directed_node_positions(line_weights, points, num_dims=2)
>>> print(np.round(fit["nodes"], 6) + 0.0)
[[ 2.  1.]
 [-2.  1.]]
>>> print(np.round(fit["centroids"], 6) + 0.0)
[[ 0.  1.]
 [ 0.  1.]
 [ 2.  1.]
 [-2.  1.]])doc");

    // 4
    m.def(
        "directed_node_positions_combine_pairs",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            CallScope call("directed_node_positions_combine_pairs");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            return node_positions_to_dict(call.done(
                zu::directed_node_positions(weights, targets, num_dims, true, self_weight)));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "self_weight"_a = 2.0,
        R"doc(Directed node positions with paired ground+response rows combined before solving.

Rows 2k and 2k+1 of the input form a pair (a ground row and a response
row) that is fitted as one row: the pair's node-weight rows (already
normalised, so a combined row of non-negative weights adds up to 2) and its
two points are summed, and the least-squares fit of `node_positions` runs
on the combined rows. The returned centroids and weights are those of the
uncombined rows, one per input row, so the two rows of a pair can have
different centroids.

Parameters
----------
line_weights : ndarray of float64, shape (2 * n_pairs, n_codes**2)
    The line weights of the paired rows in the directed layout
    (`directed_connection_key`).
points : ndarray of float64, shape (2 * n_pairs, num_dims)
    The points of the paired rows; exactly `num_dims` columns.
num_dims : int
    Number of dimensions to fit.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight; finite and
    >= 0.

Returns
-------
dict
    ``"nodes"`` (n_codes, num_dims); ``"centroids"`` (2 * n_pairs,
    num_dims), the uncombined weights times the nodes; ``"weights"``
    (2 * n_pairs, n_codes), uncombined; ``"points"``, a copy of `points`.

Raises
------
ValueError
    `line_weights` or `points` holds a NaN or an infinity (the message
    names the argument); `self_weight` is negative or not finite; the
    column count of `line_weights` is not a square number; `num_dims` is
    negative; an odd number of rows; another number of rows in `points`
    than in `line_weights`; `points` with other than `num_dims` columns.
RuntimeError
    No solution is found even by the minimum-norm solver.
MemoryError
    The normal matrix or the node weights cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Warns
-----
RuntimeWarning
    The normal matrix of the combined rows is singular: a singular system
    is reported as a RuntimeWarning, and codes without weight are placed at 0.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> # 2 codes; two pairs of rows (ground, response)
>>> line_weights = np.array([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=float)
>>> points = np.array([[1.0, 0.0], [1.0, 0.0], [-1.0, 0.5], [-1.0, 0.5]])
>>> fit = zu_tav.directed_node_positions_combine_pairs(line_weights, points, num_dims=2)
>>> fit["centroids"].shape, fit["weights"].shape
((4, 2), (4, 2)))doc");

    // 5
    m.def(
        "move_nodes_to_unit_circle",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, bool directed, double self_weight) {
            CallScope call("move_nodes_to_unit_circle");
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(call.done(zu::move_nodes_to_unit_circle(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, directed, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a = 0, "dim_y"_a = 1, "mode"_a = "equal",
        "directed"_a = false, "self_weight"_a = 2.0,
        R"doc(Post-fit move of the nodes onto a circle in the plane of two dimensions,
with the centroids recomputed for the moved nodes.

The circle's radius is the longest node's length in that plane. mode
'equal' spaces the nodes 2*pi/n apart, keeping their order around the
origin, the longest node fixed; 'radial' moves each node out along its
own ray. Nodes of length zero in the plane, and the other dimensions,
are unchanged. Centroids are the fit's node weights (from the line
weights, as node_positions / directed_node_positions weight them) times
the moved nodes.

In 'equal' mode the order around the origin runs counterclockwise from the
positive x axis: the nodes with y >= 0 by x descending, then those with
y < 0 by x ascending (equal x keeps the code order). The fixed node is the
first code, in code order, of the largest length; n counts the nodes of
non-zero length in the plane.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The model's line weights; choose(n_codes, 2) columns, or n_codes**2
    when `directed`.
nodes : ndarray of float64, shape (n_codes, n_dims)
    The model's node positions.
dim_x, dim_y : int, defaults 0 and 1
    The 0-based columns of `nodes` spanning the plane; they must differ.
mode : {'equal', 'radial'}, default 'equal'
    How the nodes are placed on the circle (see above).
directed : bool, default False
    Ordered (directed) networks: `line_weights` in the directed layout.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight (directed
    networks only; finite and >= 0).

Returns
-------
dict
    ``"nodes"``: ndarray, shape (n_codes, n_dims), the moved nodes.
    ``"centroids"``: ndarray, shape (n_units, n_dims), the node weights
    times the moved nodes.

Raises
------
ValueError
    `dim_x` or `dim_y` is negative, not below the number of node columns,
    or both are equal; `mode` is neither 'equal' nor 'radial' (compared
    exactly, letter case included); `nodes` or `line_weights` holds a NaN
    or an infinity; the column count of `line_weights` does not fit the
    number of nodes (undirected networks need at least 2 codes);
    `self_weight` is negative or not finite (directed networks).
TypeError
    An argument cannot be converted to its declared type.

See Also
--------
move_nodes_to_unit_circle_by_key : the same move for any column layout.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> nodes = np.array([[2.0, 0.0], [0.5, 0.1], [1.0, 1.0]])
>>> line_weights = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])  # A & B, A & C, B & C
>>> moved = zu_tav.move_nodes_to_unit_circle(line_weights, nodes)
>>> print(np.round(moved["nodes"], 3) + 0.0)
[[ 2.     0.   ]
 [-1.    -1.732]
 [-1.     1.732]]
>>> print(np.round(moved["centroids"], 3) + 0.0)
[[ 0.5   -0.866]
 [-1.     0.   ]]
>>> radial = zu_tav.move_nodes_to_unit_circle(line_weights, nodes, mode="radial")
>>> print(np.round(np.hypot(radial["nodes"][:, 0], radial["nodes"][:, 1]), 3))
[2. 2. 2.])doc");

    // 6
    m.def(
        "undirected_connection_key",
        [](int n_codes, bool diagonal) {
            CallScope call("undirected_connection_key");
            return key_to_tuple(call.done(zu::undirected_connection_key(n_codes, diagonal)));
        },
        "n_codes"_a, "diagonal"_a = false,
        R"doc(Key of the undirected column layout: the two codes of every column.

(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;
with diagonal A & A, A & B, B & B, ...

Without the diagonal, column j*(j-1)/2 + k connects codes k < j; with it,
column j*(j+1)/2 + k connects codes k <= j. The first code of a pair, the
smaller one, is its "from" code. This is the column layout of
`accumulate_stanza` (without the diagonal) and of the line weights that
`node_positions` reads; the arrays can label columns or be passed as a key
to the ``*_by_key`` functions.

Parameters
----------
n_codes : int
    Number of codes, 0 <= n_codes <= 46341 (46340 with the diagonal, so
    that the column count fits a 32-bit integer).
diagonal : bool, default False
    Also one column per code with itself.

Returns
-------
from_ : ndarray of int64, shape (n_columns,)
    The first code of every column.
to : ndarray of int64, shape (n_columns,)
    The second code of every column. n_columns is n_codes*(n_codes-1)/2,
    or n_codes*(n_codes+1)/2 with the diagonal. Both are new arrays.

Raises
------
ValueError
    `n_codes` is negative or above the limit.
MemoryError
    The key cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import zu_tav
>>> from_, to = zu_tav.undirected_connection_key(3)
>>> from_.tolist(), to.tolist()
([0, 0, 1], [1, 2, 2])
>>> [f"{'ABC'[a]} & {'ABC'[b]}" for a, b in zip(from_, to)]
['A & B', 'A & C', 'B & C']
>>> [a.tolist() for a in zu_tav.undirected_connection_key(3, diagonal=True)]
[[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]])doc");

    // 7
    m.def(
        "directed_connection_key",
        [](int n_codes) {
            CallScope call("directed_connection_key");
            return key_to_tuple(call.done(zu::directed_connection_key(n_codes)));
        },
        "n_codes"_a,
        R"doc(Key of the directed column layout: ground and response code of every column.

(from, to) of the ordered columns: column j*n+i is ground i -> response j.

The from code of column c is c % n_codes (the ground), the to code is
c // n_codes (the response); the diagonal columns c = i*(n_codes+1) are
self-connections. This is the column layout of `accumulate_stanza` with
``ordered=True`` and of the line weights that `directed_node_positions`
reads.

Parameters
----------
n_codes : int
    Number of codes, 0 <= n_codes <= 46340.

Returns
-------
from_ : ndarray of int64, shape (n_codes**2,)
    The ground code of every column.
to : ndarray of int64, shape (n_codes**2,)
    The response code of every column. Both are new arrays.

Raises
------
ValueError
    `n_codes` is negative or above the limit.
MemoryError
    The key cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import zu_tav
>>> from_, to = zu_tav.directed_connection_key(2)
>>> from_.tolist(), to.tolist()
([0, 1, 0, 1], [0, 0, 1, 1])
>>> [f"{'AB'[g]} -> {'AB'[r]}" for g, r in zip(from_, to)]
['A -> A', 'B -> A', 'A -> B', 'B -> B'])doc");

    // 8
    m.def(
        "node_weights_by_key",
        [](const MatIn& line_weights, const std::vector<int>& from_, const std::vector<int>& to,
           int n_codes, double self_weight) {
            CallScope call("node_weights_by_key");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(call.done(
                zu::node_weights_by_key(to_mat(line_weights), key, n_codes, self_weight)));
        },
        "line_weights"_a, "from_"_a, "to"_a, "n_codes"_a, "self_weight"_a = 2.0,
        R"doc(Node weights of the units for any column layout given as a key.

Layout-agnostic node weights: each column counts toward each code it connects
(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.

Each column adds its whole value to both of its codes (there is no halving).
Every row is then divided by max(sum of absolute values, 0.0001): a row of
zeros stays zero, a row whose absolute values add up to less than 0.0001
ends with a sum below 1, signs are kept, and a NaN makes its whole row NaN.
Codes that no key entry names keep weight 0. The values are not checked for
NaN or infinity.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The units' line weights, one column per key entry.
from_, to : sequence of int, length n_connections
    Column k connects code ``from_[k]`` and code ``to[k]``; the keys of
    `undirected_connection_key` and `directed_connection_key` fit here.
n_codes : int
    Number of codes; every key entry must be below it.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight, finite and
    >= 0: 2 counts it as in the node's row sum plus column sum of the
    n_codes x n_codes connection matrix, 1 once, 0 not at all.

Returns
-------
ndarray of float64, shape (n_units, n_codes)
    Row i, column c is the weight of code c in unit i.

Raises
------
ValueError
    `from_` and `to` differ in length, or hold a negative entry; the key's
    length differs from the number of columns of `line_weights`; `n_codes`
    is below 1 or not above every key entry; `self_weight` is negative or
    not finite.
MemoryError
    The result cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> from_, to = zu_tav.undirected_connection_key(3)  # A & B, A & C, B & C
>>> line_weights = np.array([[1.0, 0.0, 0.0], [2.0, 2.0, 0.0], [0.0, 0.0, 0.0]])
>>> print(zu_tav.node_weights_by_key(line_weights, from_.tolist(), to.tolist(), 3))
[[0.5  0.5  0.  ]
 [0.5  0.25 0.25]
 [0.   0.   0.  ]])doc");

    // 9
    m.def(
        "node_positions_by_key",
        [](const MatIn& line_weights, const MatIn& points, int num_dims,
           const std::vector<int>& from_, const std::vector<int>& to, int n_codes,
           double self_weight) {
            CallScope call("node_positions_by_key");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return node_positions_to_dict(call.done(zu::node_positions_by_key(
                weights, targets, num_dims, key, n_codes, self_weight)));
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "from_"_a, "to"_a, "n_codes"_a,
        "self_weight"_a = 2.0,
        R"doc(Least-squares node positions for any column layout given as a key.

Layout-agnostic least-squares node positions with node_weights_by_key: the
fit of node_positions with the node weights of `node_weights_by_key`. With
the key of `directed_connection_key` it gives the results of
directed_node_positions exactly; with the key of `undirected_connection_key`
those of node_positions, for units whose non-negative line weights add up
to at least 0.0001 or to 0 (only node_positions halves each value before
the 0.0001 floor).

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The units' line weights, one column per key entry.
points : ndarray of float64, shape (n_units, n_point_dims)
    The units' points. Only the first `num_dims` columns are fitted.
num_dims : int
    Number of dimensions to fit, 0 <= num_dims <= n_point_dims.
from_, to : sequence of int, length n_connections
    Column k connects code ``from_[k]`` and code ``to[k]``.
n_codes : int
    Number of codes; every key entry must be below it.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight; finite and
    >= 0.

Returns
-------
dict
    ``"nodes"`` (n_codes, num_dims), ``"centroids"`` (n_units, num_dims),
    ``"weights"`` (n_units, n_codes) and ``"points"`` (a copy of `points`),
    as returned by `node_positions`.

Raises
------
ValueError
    `line_weights` or `points` holds a NaN or an infinity (checked first;
    the message names the argument); the key or `n_codes` is refused as by
    `node_weights_by_key`; `self_weight` is negative or not finite;
    `num_dims` is negative or larger than the number of
    columns of `points`; `points` has another number of rows than
    `line_weights` (the message names both shapes).
RuntimeError
    No solution is found even by the minimum-norm solver.
MemoryError
    The normal matrix or the node weights cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Warns
-----
RuntimeWarning
    The normal matrix is singular (a code without weight in every unit):
    a singular system is reported as a RuntimeWarning, and that code is
    placed at 0.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> line_weights = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=float)
>>> points = np.array([[1.0, 0.5], [-1.0, 0.5], [0.0, -1.0], [0.0, 0.0]])
>>> from_, to = zu_tav.undirected_connection_key(3)
>>> fit = zu_tav.node_positions_by_key(line_weights, points, 2, from_.tolist(), to.tolist(), 3)
>>> print(np.round(fit["nodes"], 6) + 0.0)
[[ 0.  2.]
 [ 2. -1.]
 [-2. -1.]])doc");

    // 10
    m.def(
        "node_centroids_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, const std::vector<int>& from_,
           const std::vector<int>& to, double self_weight) {
            CallScope call("node_centroids_by_key");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            return from_mat(call.done(
                zu::node_centroids_by_key(to_mat(line_weights), to_mat(nodes), key, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "from_"_a, "to"_a, "self_weight"_a = 2.0,
        R"doc(Centroids of given nodes for any column layout: node weights times nodes.

node_weights_by_key(...) @ nodes, with n_codes the number of rows of
`nodes`. Use it for nodes given from outside the fit, for example moved
nodes.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The units' line weights, one column per key entry.
nodes : ndarray of float64, shape (n_codes, n_dims)
    Row c is the position of code c.
from_, to : sequence of int, length n_connections
    Column k connects code ``from_[k]`` and code ``to[k]``.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight; finite and
    >= 0.

Returns
-------
ndarray of float64, shape (n_units, n_dims)
    One centroid per unit; a unit whose line weights are all zero has
    centroid 0.

Raises
------
ValueError
    `from_` and `to` differ in length or hold a negative entry;
    `line_weights` or `nodes` holds a NaN or an infinity; the key does
    not fit `line_weights` or refers to a code beyond the rows of `nodes`
    (nodes without rows are refused); `self_weight` is negative or not
    finite.
MemoryError
    The node weights cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> nodes = np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 0.0]])
>>> from_, to = zu_tav.undirected_connection_key(3)  # A & B, A & C, B & C
>>> zu_tav.node_centroids_by_key(np.array([[1.0, 0.0, 0.0]]), nodes, from_.tolist(), to.tolist())
array([[0.5, 0.5]]))doc");

    // 11
    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, const std::vector<int>& from_, const std::vector<int>& to,
           double self_weight) {
            CallScope call("move_nodes_to_unit_circle_by_key");
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            const zu::ConnectionKey key = key_from_lists(from_, to);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            return moved_nodes_to_dict(call.done(zu::move_nodes_to_unit_circle_by_key(
                to_mat(line_weights), to_mat(nodes), dim_x, dim_y, mode, key, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "dim_x"_a, "dim_y"_a, "mode"_a, "from_"_a, "to"_a,
        "self_weight"_a = 2.0,
        R"doc(Post-fit move of the nodes onto a circle, for any column layout given as a key.

move_nodes_to_unit_circle with centroids from node_centroids_by_key. The
nodes are moved as `move_nodes_to_unit_circle` moves them; the centroids
are the node weights of `node_weights_by_key` (with n_codes the number of
rows of `nodes`) times the moved nodes. Unlike `move_nodes_to_unit_circle`,
`dim_x`, `dim_y` and `mode` have no defaults here.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The model's line weights, one column per key entry.
nodes : ndarray of float64, shape (n_codes, n_dims)
    The model's node positions.
dim_x, dim_y : int
    The 0-based columns of `nodes` spanning the plane; they must differ.
mode : {'equal', 'radial'}
    'equal' spaces the nodes 2*pi/n apart keeping their order around the
    origin, the longest node fixed; 'radial' moves each node out along its
    own ray.
from_, to : sequence of int, length n_connections
    Column k connects code ``from_[k]`` and code ``to[k]``.
self_weight : float, default 2.0
    Factor of a self-connection's value in its code's weight; finite and
    >= 0.

Returns
-------
dict
    ``"nodes"``: ndarray, shape (n_codes, n_dims), the moved nodes.
    ``"centroids"``: ndarray, shape (n_units, n_dims).

Raises
------
ValueError
    `dim_x` or `dim_y` is negative, not below the number of node columns,
    or both are equal; `from_` and `to` differ in length or hold a
    negative entry; `mode` is neither 'equal' nor 'radial'; `nodes` or
    `line_weights` holds a NaN or an infinity; the key does not fit
    `line_weights` or the nodes; `self_weight` is negative or not finite.
TypeError
    An argument cannot be converted to its declared type, or `dim_x`,
    `dim_y` or `mode` is missing.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> nodes = np.array([[2.0, 0.0], [0.5, 0.1], [1.0, 1.0]])
>>> from_, to = zu_tav.undirected_connection_key(3)
>>> moved = zu_tav.move_nodes_to_unit_circle_by_key(
...     np.array([[1.0, 0.0, 0.0]]), nodes, 0, 1, "radial", from_.tolist(), to.tolist())
>>> print(np.round(moved["nodes"], 3))
[[2.    0.   ]
 [1.961 0.392]
 [1.414 1.414]])doc");

    // 12
    m.def(
        "tav_svd",
        [](const MatIn& points) {
            CallScope call("tav_svd");
            const arma::mat x = to_mat(points);
            check_finite(x, "points");
            return rotation_to_dict(call.done(zu::tav_svd(x)));
        },
        "points"_a,
        R"doc(SVD rotation of the points as given: no centring, no scaling, no rank cut.

Caller is responsible for centering upstream. Eigenvalues are the
variances along the axes, s**2 / (n_units - 1).

The rotation's columns are the right singular vectors of `points`, in order
of decreasing singular value s; no axis is dropped, whatever its singular
value. With a single unit the divisor is 1. With fewer units than
dimensions the eigenvalues from index n_units on are exactly 0 and the
corresponding axes complete the rotation to an orthonormal basis. From the
tenth axis on the label has two digits ('SVD10'), so the labels do not
sort numerically as text.

Sign convention: none. Signs come from LAPACK's SVD. A deterministic
sign rule may be added later.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The points to rotate, used as they are.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims), column j is the j-th
    axis in the input dimensions. ``"eigenvalues"``: ndarray, shape
    (n_dims,), the variance along each axis. ``"column_names"``: list of
    str, ``['SVD1', ..., 'SVDp']`` with p = n_dims. Empty points give the
    identity rotation and zero eigenvalues.

Raises
------
MemoryError
    The decomposition cannot fit in memory. The rotation is n_dims x
    n_dims whatever the number of units (8 * n_dims**2 bytes a copy, a
    few copies at the peak); for data with more dimensions than units,
    tav_svd_thin gives the axes that carry variance in n_dims x n_units.
ValueError
    `points` holds a NaN or an infinity; or it is too large for the SVD
    routine's 32-bit workspace.
RuntimeError
    The SVD fails to converge.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> svd = zu_tav.tav_svd(points)
>>> svd["column_names"]
['SVD1', 'SVD2']
>>> print(np.round(svd["eigenvalues"], 4))
[3.5352 1.1315]
>>> print(np.round(np.abs(svd["rotation"]), 4))  # signs are the SVD routine's
[[0.9571 0.2898]
 [0.2898 0.9571]])doc");

    // 13
    m.def(
        "deflate",
        [](const MatIn& data, const VecIn& axis) {
            CallScope call("deflate");
            const arma::vec a = to_vec(axis);
            return from_mat(call.done(zu::deflate(to_mat(data), a)));
        },
        "data"_a, "axis"_a,
        R"doc(Remove the component along a unit-norm axis from every row.

Project `data` onto the hyperplane orthogonal to a unit-norm axis:
  data - (data @ axis) @ axis.T

Caller is responsible for normalizing `axis`: an axis of norm t multiplies
each row's component along it by 1 - t**2 instead of removing it (the zero
axis leaves `data` unchanged). Nothing is checked for NaN or infinity: a
NaN in a row of `data` makes that row NaN, a NaN in `axis` every element.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The rows to deflate.
axis : ndarray of float64, shape (n_dims,)
    The axis, of unit length.

Returns
-------
ndarray of float64, shape (n_units, n_dims)
    A matrix of the same shape as `data`.

Raises
------
RuntimeError
    The length of `axis` differs from the number of columns of `data`.
TypeError
    An argument cannot be converted to its declared type (for example a
    2-D array for `axis`).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> data = np.array([[1.0, 2.0], [3.0, 4.0]])
>>> zu_tav.deflate(data, np.array([1.0, 0.0]))
array([[0., 2.],
       [0., 4.]]))doc");

    // 14
    m.def(
        "orthogonal_svd",
        [](const MatIn& data, const MatIn& weights, const std::vector<std::string>& named_labels) {
            CallScope call("orthogonal_svd");
            return rotation_to_dict(
                call.done(zu::orthogonal_svd(to_mat(data), to_mat(weights), named_labels)));
        },
        "data"_a, "weights"_a, "named_labels"_a,
        R"doc(Orthonormalize named axes via QR, fill the rest from SVD.

The last step of the means rotation. The named
axes in the OUTPUT are the orthonormalized Q columns, not the
original `weights` columns — use complete_rotation() to keep the
named axes verbatim.

Rotation column j < k is, up to sign, the part of named axis j orthogonal
to the named axes before it, normalised (for named axes of full column
rank; no sign rule is applied). The remaining p - k axes are the SVD axes
(`tav_svd`) of `data` projected into the orthogonal complement of the
named axes, expressed in the input dimensions. The eigenvalues of the
named axes are 0; only the SVD axes carry variances. With k = 0 the result
is ``tav_svd(data)``; with k = p the rotation is Q and `data` is not
examined. For finite input the rotation is orthonormal whatever the rank
of `weights`.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The points, used as they are (no centring).
weights : ndarray of float64, shape (n_dims, k)
    Columns are the named axes.
named_labels : sequence of str, length k
    Labels for the named axes.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims). ``"eigenvalues"``:
    ndarray, shape (n_dims,), 0 for the named axes. ``"column_names"``:
    `named_labels` followed by ``['SVD{k+1}', ..., 'SVDp']``.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    `data` has another number of columns than `weights` has rows, or
    `named_labels` another length than `weights` has columns; or the QR
    decomposition or the SVD fails.
IndexError
    More named axes than dimensions (k > n_dims).
ValueError
    The data handed to the SVD hold a NaN or an infinity (from `data` or
    `weights`).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> x = np.array([[1.0], [1.0]]) / np.sqrt(2)
>>> rot = zu_tav.orthogonal_svd(points, x, ["X"])
>>> rot["column_names"]
['X', 'SVD2']
>>> print(np.round(rot["eigenvalues"], 4))
[0.     1.6667]
>>> print(np.round(np.abs(rot["rotation"]), 4))  # signs are the QR routine's
[[0.7071 0.7071]
 [0.7071 0.7071]])doc");

    // 15
    m.def(
        "complete_rotation",
        [](const MatIn& data, const MatIn& named_axes,
           const std::vector<std::string>& named_labels) {
            CallScope call("complete_rotation");
            return rotation_to_dict(
                call.done(zu::complete_rotation(to_mat(data), to_mat(named_axes), named_labels)));
        },
        "data"_a, "named_axes"_a, "named_labels"_a,
        R"doc(Keep named axes verbatim, fill remaining axes from an SVD of the
data deflated by all named axes in parallel:
  defA = data - data @ named_axes @ named_axes.T

The last step of the generalized means rotation. The deflation is
*parallel*: each projection comes off the original data,
  defA = A - A @ v1 @ v1.T - A @ v2 @ v2.T
For mutually orthogonal axes this equals sequential deflation.
On rank-deficient data (e.g. an all-zero connection column) the
trailing axes that come from the deflated data's null space are
orthogonalised against the named axes, so the rotation is orthonormal
whenever the named axes are.

Caller is responsible for ensuring each column of `named_axes` is
unit-norm. Orthonormality between columns is NOT assumed.

Conventional labels for generalized rotation are 'GMR1', 'GMR2',
then 'SVD{k+1}'..'SVDp'.

The completing axes with a clearly positive variance are the SVD axes of
defA, in order of decreasing variance, placed unchanged. Where the data
supply too few (variance at most 1e-14 times the largest), null-space
axes and then unit vectors are made orthogonal to the named axes and to
the axes placed so far; a null-space axis keeps its tiny variance, a unit
vector gets 0, so the eigenvalues are then not sorted. With k = 0 the
result is ``tav_svd(data)``; with k = n_dims the rotation is `named_axes`
itself.

Parameters
----------
data : ndarray of float64, shape (n_units, n_dims)
    The points, used as they are (no centring).
named_axes : ndarray of float64, shape (n_dims, k)
    Columns are the named axes, each of unit length.
named_labels : sequence of str, length k
    Labels for the named axes.

Returns
-------
dict
    ``"rotation"``: ndarray, shape (n_dims, n_dims), whose first k
    columns are `named_axes` exactly. ``"eigenvalues"``: ndarray, shape
    (n_dims,), 0 for the named axes. ``"column_names"``: `named_labels`
    followed by ``['SVD{k+1}', ..., 'SVDp']``.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    `data` has another number of columns than `named_axes` has rows, or
    `named_labels` another length than `named_axes` has columns; or the
    SVD fails to converge.
IndexError
    More named axes than dimensions (k > n_dims).
ValueError
    The deflated data hold a NaN or an infinity (from `data` or
    `named_axes`).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> x = np.array([[1.0], [1.0]]) / np.sqrt(2)
>>> rot = zu_tav.complete_rotation(points, x, ["X"])
>>> rot["column_names"]
['X', 'SVD2']
>>> print(np.round(rot["rotation"][:, 0], 4))  # the named axis, exactly as given
[0.7071 0.7071]
>>> print(np.round(rot["eigenvalues"], 4))
[0.     1.6667])doc");

    // 16
    m.def(
        "means_rotation",
        [](const MatIn& points, const nb::list& group_pairs) {
            CallScope call("means_rotation");
            const std::vector<zu::GroupPair> pairs = parse_group_pairs(group_pairs);
            return rotation_to_dict(call.done(zu::means_rotation(to_mat(points), pairs)));
        },
        "points"_a, "group_pairs"_a,
        R"doc(Means rotation: one axis per contrast between two groups of units.

For each group pair, computes a normalized mean-difference axis on
the progressively-deflated data and finishes with orthogonal_svd.
The input is column-centered first.

Axis i points from the mean of group b to the mean of group a of pair i,
taken on the centred points from which the axes of the earlier pairs have
been removed; pairs given in another order can therefore give other axes.
The remaining axes are the SVD axes of what is left. The final QR step may
flip an axis's sign, so an MR axis can point from group a towards group b.
A row listed twice in a group weighs twice in its mean; the two groups may
share rows. Adding the same row vector to every point changes nothing.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The units' points; centred by the function.
group_pairs : list of length k
    Each element is (a, b) where a and b are 0-based integer index
    sequences into `points`: the rows of the first and of the second
    group of the contrast.

Returns
-------
dict
    RotationResult with column_names = ['MR1', ..., 'MRk',
    'SVD{k+1}', ..., 'SVDp']: ``"rotation"``, ndarray, shape
    (n_dims, n_dims); ``"eigenvalues"``, ndarray, shape (n_dims,), 0 for
    the MR axes and the variance along each SVD axis; ``"column_names"``,
    list of str.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
ValueError
    A group pair whose mean difference is zero (shorter than 1e-12 times
    the largest magnitude of the centred data, which is rounding noise) or
    not finite has no direction and is refused with ValueError (the
    message names the pair, counted from 1).
RuntimeError
    `group_pairs` is empty ("Unable to rotate without 2 groups."); an item
    is not a length-2 sequence; a group is not a sequence of non-negative
    ints ("std::bad_cast"); a group is empty; `points` has no rows.
IndexError
    A group index is not below n_units; or there are more pairs than
    dimensions.
TypeError
    `group_pairs` is not a list, or `points` cannot be converted to an
    array of float64.

See Also
--------
orthogonal_svd : the last step, for axes given directly.
generalized_means_rotation : axes from targets with covariate adjustment.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[2.0, 1.0], [-2.0, -1.0], [1.0, -1.0], [-1.0, 1.0]])
>>> mr = zu_tav.means_rotation(points, [([0, 2], [1, 3])])
>>> mr["column_names"]
['MR1', 'SVD2']
>>> print(np.round(np.abs(mr["rotation"][:, 0]), 4))  # the sign is the QR routine's
[1. 0.]
>>> print(np.round(mr["eigenvalues"], 4))
[0.     1.3333])doc");

    // 17
    m.def(
        "generalized_means_rotation",
        [](const MatIn& V, const MatIn& x_model, const VecIn& x_target,
           const std::vector<int>& x1_cols, bool x_categorical, int x_n_groups,
           const std::vector<int>& x_subset, bool has_y, const MatIn& y_model,
           const VecIn& y_target, const std::vector<int>& y1_cols, bool y_categorical,
           int y_n_groups, int n_lambda, int k_folds, double lasso_eps) {
            CallScope call("generalized_means_rotation");
            zu::GeneralizedMeansParams params;
            params.x_model = to_mat(x_model);
            params.x_target = to_vec(x_target);
            params.x1_cols = to_index_vector(x1_cols);
            params.x_subset = to_index_vector(x_subset);
            params.y_model = to_mat(y_model);
            params.y_target = to_vec(y_target);
            params.y1_cols = to_index_vector(y1_cols);
            params.x_categorical = x_categorical;
            params.x_n_groups = x_n_groups;
            params.has_y = has_y;
            params.y_categorical = y_categorical;
            params.y_n_groups = y_n_groups;
            params.n_lambda = n_lambda;
            params.k_folds = k_folds;
            params.lasso_eps = lasso_eps;
            return rotation_to_dict(call.done(zu::generalized_means_rotation(to_mat(V), params)));
        },
        "V"_a, "x_model"_a, "x_target"_a, "x1_cols"_a, "x_categorical"_a, "x_n_groups"_a,
        "x_subset"_a, "has_y"_a, "y_model"_a, "y_target"_a, "y1_cols"_a, "y_categorical"_a,
        "y_n_groups"_a, "n_lambda"_a = 50, "k_folds"_a = 5, "lasso_eps"_a = 0.01,
        R"doc(Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.

The x axis is the direction
in TAV space most explained by ``x_target`` after controlling for covariates
via Lasso (coordinate-descent, k-fold CV). The y axis is either a second GMR
axis (``has_y=True``) or the leading SVD of the x-deflated space.

All index lists (``x1_cols``, ``x_subset``, ``y1_cols``) are **0-based int**.
Pass an empty list ``[]`` for ``x_subset`` to use all rows.
Pass empty arrays/lists for all ``y_*`` arguments when ``has_y=False``.

The columns of a model matrix listed in its ``*1_cols`` are the target
columns; all others are covariates. With covariates, every point
dimension is regressed on the model columns by a Lasso that penalizes
only the covariates, its penalty chosen by k-fold cross-validation over
`n_lambda` penalties (folds by position, no randomness), and the part of
the points that the target columns explain is kept. Without covariates
the points are projected on the centred target. The axis is then the
covariance direction of these points on the centred target (continuous
target; it covaries positively with the target) or the leading
eigenvector of their between-group scatter (categorical target, labels
0 ... n_groups - 1 from the target values truncated toward zero; its
sign is the eigensolver's). For a categorical first target the second
axis is also made orthogonal to the difference of the means of groups 0
and 1. The points are used as passed in: no centring happens here. The
remaining axes come from `complete_rotation`.

Parameters
----------
V : ndarray of float64, shape (n_units, n_dims)
    TAV point matrix.
x_model : ndarray of float64, shape (n_units, p)
    Model matrix for the x axis: target columns and covariates.
x_target : ndarray of float64, shape (n_units,)
    Target variable of the x axis (group labels when categorical).
x1_cols : list of int
    0-based target column indices in `x_model`; the other columns are
    covariates. As many entries as `x_model` has columns means no
    covariates (no Lasso).
x_categorical : bool
    Read `x_target` as group labels instead of a continuous variable.
x_n_groups : int
    Number of groups (only used when ``x_categorical=True``; at least 2).
x_subset : list of int
    0-based row indices used for the x axis; ``[]`` uses all rows.
has_y : bool
    True computes a second GMR axis from the ``y_*`` arguments; False
    takes the leading SVD axis of the x-deflated points.
y_model : ndarray of float64, shape (n_units, p_y)
    As `x_model`, for the y axis (ignored when ``has_y=False``).
y_target : ndarray of float64, shape (n_units,)
    As `x_target` (ignored when ``has_y=False``).
y1_cols : list of int
    As `x1_cols` (ignored when ``has_y=False``).
y_categorical : bool
    As `x_categorical` (ignored when ``has_y=False``).
y_n_groups : int
    As `x_n_groups` (ignored when ``has_y=False``).
n_lambda : int, default 50
    Lambda path length.
k_folds : int, default 5
    Cross-validation folds for lambda selection.
lasso_eps : float, default 0.01
    lambda_min = lasso_eps * lambda_max.

`x_subset` restricts only the first axis; the second axis and the final
deflation use all rows. `n_lambda`, `k_folds` and `lasso_eps` are read
only where an axis has covariates; the number of folds is at least 2 and
at most one per two rows.

Returns
-------
dict
    RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',
    'SVD3', ..., 'SVDp']: ``"rotation"``, ndarray, shape
    (n_dims, n_dims), whose first two columns are the two axes;
    ``"eigenvalues"``, ndarray, shape (n_dims,), 0 for the first two
    axes; ``"column_names"``, list of str.

Raises
------
MemoryError
    The rotation cannot fit in memory: it is n_dims x n_dims whatever the
    number of units (a full basis), a few such matrices at the peak.
RuntimeError
    A continuous target without variance; a categorical target with
    fewer than 2 groups (the message names x_n_groups for either axis);
    an adjusted direction of zero length; a second axis with nothing left
    after it is made orthogonal to the first (always so with one
    dimension); an empty row selection.
ValueError
    `n_lambda` is negative or `lasso_eps` is not a positive finite number
    (where an axis has covariates); the data handed to an SVD hold a NaN
    or an infinity.
IndexError
    A row index of `x_subset` or a column index of ``*1_cols`` is out of
    range (negative indices included); or, for a categorical x target,
    `x_target` is longer than `V`.
TypeError
    An argument cannot be converted to its declared type.

References
----------
.. [1] R. Tibshirani (1996), Regression shrinkage and selection via the
   lasso, J. R. Statist. Soc. B 58(1), 267-288.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> V = np.array([[1.0, 0.2, 0.0], [0.8, -0.1, 0.3], [0.9, 0.4, -0.2],
...               [-1.0, 0.1, 0.1], [-0.7, -0.3, 0.2], [-1.1, 0.0, -0.3]])
>>> target = np.array([1.0, 1.0, 1.0, 0.0, 0.0, 0.0])
>>> gmr = zu_tav.generalized_means_rotation(
...     V, target[:, None], target, [0], False, 0, [],
...     False, np.zeros((0, 0)), np.zeros(0), [], False, 0)
>>> gmr["column_names"]
['GMR1', 'SVD2', 'SVD3']
>>> print(np.round(gmr["rotation"][:, 0], 3))
[0.992 0.126 0.018])doc");

    // 18
    m.def(
        "ccd_window",
        [](const nb::list& conversations, int max_window, int min_overlap) {
            CallScope call("ccd_window");
            return window_result_to_dict(call.done(zu::conversation_window(
                parse_conversations(conversations), max_window, min_overlap)));
        },
        "conversations"_a, "max_window"_a = 20, "min_overlap"_a = 10,
        R"doc(Conversation-window analysis: where the lagged co-variation of lines peaks and decays.

For each lag l = 0 ... max_window, the rows of every conversation are
paired with the rows l lines later; the lag-l cross-covariance matrix of
each conversation (divisor h, the number of row pairs) is pooled over the
conversations weighted by h, and the squared Frobenius norm of the pooled
matrix is corrected for the bias that finite samples add: the h-weighted
sum of the products of the total variances of the two row blocks, divided
by the squared total weight. A conversation takes part in lag l when it
has at least `min_overlap` row pairs there (n_rows - l >= min_overlap).
`peak_lag` is the lag >= 1 with the largest positive signed corrected norm
(ties go to the smaller lag); `window_size` is the first lag from the peak
on at which that value has fallen to half of the peak or below, or else
the last lag with a finite value.

Parameters
----------
conversations : list of ndarray of float64, each of shape (n_rows_c, n_codes)
    One array per conversation: rows are its lines in order, columns the
    per-line variables (for example code counts), the same columns in
    every conversation (an array without columns is left out). Values are
    used as given.
max_window : int, default 20
    The largest lag L; a value <= 0 computes lag 0 only.
min_overlap : int, default 10
    The smallest number of lagged row pairs with which a conversation
    takes part in a lag; at least 2.

Returns
-------
dict
    ``"window_size"`` (int): the suggested window, 1 when there is no
    peak. ``"peak_lag"`` (int): the lag of the peak, 0 when there is none.
    Then ndarrays of shape (L + 1,), one entry per lag: ``"lag"`` (0, 1,
    ..., L as floats); ``"frob"``, the Frobenius norm of the pooled
    cross-covariance; ``"frob_sq_unbiased"``, its square minus the bias
    term; ``"frob_unbiased_signed"``, sign(e) * sqrt(abs(e)) of that value
    e; ``"total_weight"``, the total number of row pairs that took part.
    Lags in which no conversation takes part hold NaN in the three norm
    arrays and 0 in ``total_weight``.

Raises
------
ValueError
    `min_overlap` is below 2; conversations have different numbers of
    columns.
RuntimeError
    An item of `conversations` cannot be converted to a 2-D array of
    float64 ("std::bad_cast").
MemoryError
    The per-lag arrays of `max_window` cannot fit in memory.
TypeError
    `conversations` is not a list, or another argument cannot be
    converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> lines = np.array([[0, 1], [1, 0]] * 4, dtype=float)  # 8 lines, 2 codes
>>> result = zu_tav.ccd_window([lines, lines], max_window=3, min_overlap=2)
>>> result["peak_lag"], result["window_size"]
(2, 3)
>>> print(result["total_weight"])
[16. 14. 12. 10.]
>>> print(np.round(result["frob_unbiased_signed"], 4))
[0.4792 0.4654 0.469  0.4409])doc");

    // 19
    m.def(
        "accumulate_stanza",
        [](const MatIn& codes, int window_back, int window_forward, bool binary, bool ordered) {
            CallScope call("accumulate_stanza");
            return from_mat_by_row(call.done(zu::accumulate_stanza_by_row(
                to_mat(codes), window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "window_back"_a = 1, "window_forward"_a = 0, "binary"_a = true,
        "ordered"_a = false,
        R"doc(Stanza-window accumulation: connection values of every line from a window of lines.

ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).
ordered=True: directed — focal row as response, prior window rows as ground,
returns (n_rows × n_codes²). window_forward is ignored when ordered=True.

Every row of `codes` in turn is the focal row. Its window runs from
``window_back - 1`` rows before it to `window_forward` rows after it,
clipped at the first and last rows. Undirected: with S the sum of the
window rows before the focal row x and L the sum of those after it, the
value of codes k < j is (S+x+L)[k]*(S+x+L)[j] - S[k]*S[j] - L[k]*L[j],
i.e. pairs inside the focal row, between the focal row and every other
window row, and between rows before and rows after it; pairs among the
earlier rows alone, or the later rows alone, are not counted.

Near the last row, where fewer than `window_forward` rows follow the
focal row, the window is clipped, and the rows it lacks are taken off
the earlier rows that are left out: of the h rows before the focal row
only the first h - (window_forward - rows after) (none, when that is
not positive) form S, and the other earlier rows pair with each other
and with S, counting toward the focal row. So in the last rows of a
conversation pairs among earlier rows do count: an empty last row can
have connections, and a run of equal rows gets larger values at its
end (see the examples). Ordered,
with g the sum of the window rows before the focal row: the value of
ground a -> response b is g[a]*x[b] + x[a]*x[b]/2 for a != b and
g[a]*x[a] for a == b, so a pair of distinct codes inside the focal row
counts half in each direction. Columns follow `undirected_connection_key`
and `directed_connection_key`.

Parameters
----------
codes : ndarray of float64, shape (n_rows, n_codes)
    One row per line in conversation order, one column per code; values
    are used as given (counts, presence flags or any real numbers). NaN
    is not checked and spreads into the rows whose window contains it.
window_back : int, default 1
    The number of lines of the window up to and including the focal
    line; 2147483647 reaches back to the first line, 0 acts as 1.
window_forward : int, default 0
    The number of lines after the focal line (undirected mode only);
    2147483647 reaches to the last line.
binary : bool, default True
    Every positive value of the result becomes 1 (zeros, negative values
    and NaN stay).
ordered : bool, default False
    Directed connections (see above) instead of undirected ones.

Returns
-------
ndarray of float64, shape (n_rows, n_codes*(n_codes-1)//2) or (n_rows, n_codes**2)
    Row i holds the connection values of line i: undirected, or with
    ``ordered=True`` directed.

Raises
------
ValueError
    `window_back` is negative; `window_forward` is negative (undirected
    mode) or, other than 2147483647, reaches past row 2147483647; `codes`
    has more than 46341 columns (46340 when ordered).
MemoryError
    The result cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type (for example a
    nested list for `codes`, or 1 for a bool).

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> codes = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)  # codes A, B, C
>>> zu_tav.accumulate_stanza(codes)  # each line alone: A & B, A & C, B & C
array([[1., 0., 0.],
       [0., 0., 1.],
       [0., 1., 0.]])
>>> zu_tav.accumulate_stanza(codes, window_back=2, binary=False)
array([[1., 0., 0.],
       [1., 1., 2.],
       [1., 2., 1.]])
>>> zu_tav.accumulate_stanza(codes, window_back=2, ordered=True).shape
(3, 9)

Where forward lines are clipped at the end, pairs among the earlier lines
count toward the focal line: the empty last line gets a connection, and
the last of five equal lines gets 4 where the middle ones get 7 (one pair
inside the focal line, two with the line before, two with the line after,
two between those) and the first 3.

>>> zu_tav.accumulate_stanza(np.array([[1., 1.], [0., 0.]]), window_back=2,
...                          window_forward=1)
array([[1.],
       [1.]])
>>> zu_tav.accumulate_stanza(np.ones((5, 2)), window_back=2, window_forward=1,
...                          binary=False).ravel()
array([3., 7., 7., 7., 4.]))doc");

    // 20
    m.def(
        "accumulate_units",
        [](const MatAnyOrder& codes, const IdsIn& conversation, const IdsIn& unit,
           std::int64_t n_units, int window_back, int window_forward, bool binary,
           bool ordered) {
            CallScope call("accumulate_units");
            const arma::mat lines = view_or_copy(codes);
            return from_mat_by_row(call.done(zu::accumulate_units_by_row(
                lines, {conversation.data(), conversation.shape(0)}, {unit.data(), unit.shape(0)},
                n_units, window_back, window_forward, binary, ordered)));
        },
        "codes"_a, "conversation"_a, "unit"_a, "n_units"_a, "window_back"_a = 1,
        "window_forward"_a = 0, "binary"_a = true, "ordered"_a = false,
        R"doc(Stanza-window accumulation summed by unit, one conversation at a time.

Row u of the result is the sum, over the lines of unit u, of each line's
row of accumulate_stanza(codes of the line's own conversation, window_back,
window_forward, binary, ordered): windows never cross conversations, and
no per-line result is ever held. The cost per line does not depend on the
window's length. Integer-valued codes give exact sums.

Parameters
----------
codes : ndarray of float64, shape (n_lines, n_codes)
    One row per line. A Fortran-ordered (column-major) array is read in
    place; any other order is copied once.
conversation : ndarray of int64, shape (n_lines,)
    Conversation id of each line. The lines of a conversation must be
    consecutive, in their order of speech.
unit : ndarray of int64, shape (n_lines,)
    Unit id of each line, in [0, n_units). A unit may speak in several
    conversations.
n_units : int
    Number of units: the rows of the result.
window_back, window_forward, binary, ordered
    As in accumulate_stanza: the window's lines up to and including the
    focal line (2147483647 for the whole conversation so far), the lines
    after it (ignored when ordered), values above 0 counted as 1, and the
    directed layout. As there, in a conversation's last lines, where
    fewer than window_forward lines follow, pairs among the earlier lines
    of the clipped window count toward the focal line (see the example).

Returns
-------
ndarray of float64, shape (n_units, n_connections)
    choose(n_codes, 2) columns (undirected_connection_key's order) or
    n_codes**2 when ordered (directed_connection_key's order).

Raises
------
ValueError
    Lengths that disagree, a unit id outside [0, n_units), a conversation
    whose lines are not consecutive, a negative window or n_units, a
    non-finite code (naming the first bad line), too many codes.
MemoryError
    A result larger than the machine's memory.

Examples
--------
>>> import numpy as np
>>> from zu_tav import accumulate_units
>>> codes = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1], [0, 1, 1]], dtype=float)
>>> accumulate_units(codes, conversation=np.array([0, 0, 0, 1]),
...                  unit=np.array([0, 1, 0, 1]), n_units=2, window_back=2)
array([[2., 1., 1.],
       [1., 1., 2.]])

Unit 1 says nothing in the last line of its conversation, yet that line's
clipped window (one line back, one forward that does not exist) pairs
unit 0's codes A and B, which count for unit 1:

>>> accumulate_units(np.array([[1., 1.], [0., 0.]]), conversation=np.array([0, 0]),
...                  unit=np.array([0, 1]), n_units=2, window_back=2, window_forward=1)
array([[1.],
       [1.]]))doc");

    // 21
    m.def(
        "tav_svd_thin",
        [](const MatIn& points) {
            CallScope call("tav_svd_thin");
            return rotation_to_dict(call.done(zu::tav_svd_thin(to_mat(points))));
        },
        "points"_a,
        R"doc(Principal axes from the thin SVD: at most min(n_units, n_dims) axes.

The leading axes of ``tav_svd``, without the axes beyond the rank that
only a square rotation has: with more dimensions than units (p > n) the
decomposition costs time and memory proportional to n * p, where
``tav_svd`` builds the full p x p rotation.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
    The data, usually centred (it is not centred here).

Returns
-------
dict
    ``rotation``: ndarray of float64, shape (n_dims, r) with
    r = min(n_units, n_dims), the axes as orthonormal columns;
    ``eigenvalues``: ndarray of shape (r,), s**2 / (n_units - 1) in
    descending order (s**2 for a single unit); ``column_names``:
    ``["SVD1", ..., "SVDr"]``. The signs are those LAPACK returns. Axes
    with eigenvalue 0 (beyond the data's rank) span an arbitrary part of
    the null space; drop them when only the data's rank counts.

Raises
------
ValueError
    `points` contains NaN or Inf, or is too large for the SVD routine.
RuntimeError
    The SVD did not converge.
MemoryError
    The decomposition cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> rng = np.random.default_rng(0)
>>> wide = rng.normal(size=(4, 10))              # 4 units, 10 dimensions
>>> thin = zu_tav.tav_svd_thin(wide)
>>> thin["rotation"].shape, thin["column_names"][-1]
((10, 4), 'SVD4')
>>> full = zu_tav.tav_svd(wide)
>>> bool(np.allclose(thin["eigenvalues"], full["eigenvalues"][:4]))
True
>>> bool(np.allclose(np.abs(thin["rotation"]), np.abs(full["rotation"][:, :4])))
True)doc");

    // 22
    m.def(
        "pairwise_spearman",
        [](const MatIn& points, const MatIn& centroids, std::int64_t max_exact_pairs,
           std::int64_t sample_pairs, std::uint64_t seed) {
            CallScope call("pairwise_spearman");
            const arma::mat p = to_mat(points), c = to_mat(centroids);
            const zu::PairSpearman fit =
                call.done(zu::pairwise_spearman(p, c, max_exact_pairs, sample_pairs, seed));
            nb::dict d;
            d["rho"] = from_vec(fit.rho);
            d["standard_error"] = from_vec(fit.standard_error);
            d["pairs"] = fit.pairs;
            d["sampled"] = fit.sampled;
            return d;
        },
        "points"_a, "centroids"_a, nb::kw_only(), "max_exact_pairs"_a = 100000,
        "sample_pairs"_a = 50000, "seed"_a = 0,
        R"doc(Spearman correlation of the pairwise differences of points and centroids.

For every dimension, the differences between the points of a pair of
units (the earlier row minus the later row) are ranked, so are the same
differences of the centroids, and the two rankings are correlated (ties
share their average rank, as in ``scipy.stats.spearmanr``). With at most
`max_exact_pairs` unit pairs every pair is used; above that, `sample_pairs`
pairs of two different units, every pair equally likely (drawn with
replacement from a generator seeded with `seed`, the same on every
machine). Such a sampled rho estimates the all-pairs value with the
standard error (1 - rho**2) * sqrt(1.06 / (m - 3)) for m pairs (Fieller,
Hartley and Pearson's variance of Spearman's rho on Fisher's z scale):
about 0.0046 * (1 - rho**2) for 50,000 pairs. Ranking is a radix sort,
linear in the pairs; two threads share the dimensions.

Parameters
----------
points : ndarray of float64, shape (n_units, n_dims)
centroids : ndarray of float64, shape (n_units, n_dims)
max_exact_pairs : int, default 100000
    Up to this many pairs, n_units * (n_units - 1) / 2, every pair is used;
    at most 4294967295.
sample_pairs : int, default 50000
    The number of pairs drawn above it; 4 to 4294967295.
seed : int, default 0
    The seed of the pair sample.

Returns
-------
dict
    ``rho``: ndarray of shape (n_dims,), NaN for a dimension along which
    the points or the centroids do not vary (and for fewer than 2 units);
    ``standard_error``: ndarray of shape (n_dims,), 0 when every pair was
    used; ``pairs``: int, the pairs used; ``sampled``: bool.

Raises
------
ValueError
    Shapes that differ, NaN or Inf, a pair count out of range.
MemoryError
    The rankings cannot fit in memory (48 bytes a pair per thread).
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> points = np.array([[0.0], [1.0], [3.0], [4.0], [6.0]])
>>> centroids = np.array([[0.2], [1.5], [2.5], [4.5], [5.5]])
>>> fit = zu_tav.pairwise_spearman(points, centroids)   # 5 units: every one of 10 pairs
>>> print(np.round(fit["rho"], 3), fit["pairs"], fit["sampled"])
[0.876] 10 False

600 units make 179,700 pairs: a sample of 50,000 lies within about one
standard error of the value over every pair.

>>> rng = np.random.default_rng(0)
>>> points = rng.normal(size=(600, 2))
>>> centroids = points + rng.normal(size=(600, 2))
>>> sampled = zu_tav.pairwise_spearman(points, centroids)
>>> print(np.round(sampled["rho"], 3), np.round(sampled["standard_error"], 4), sampled["pairs"])
[0.646 0.684] [0.0027 0.0024] 50000
>>> every = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=200_000)
>>> print(np.round(every["rho"], 3), every["pairs"])
[0.649 0.68 ] 179700)doc");
}
