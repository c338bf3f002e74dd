// The node model of the function table: node weights, least-squares node positions,
// centroids and the unit-circle move, for the fixed layouts and for any key.
// Each row converts its arguments, calls one core operation and converts the result.
// Docstrings are numpydoc, flush left in raw strings so that help() and the generated
// stub show them as they are; their Examples run as doctests (tests/test_docs.py).
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings.hpp"
#include "convert.hpp"
#include "libtav/node_model.hpp"

namespace zu::bind {

using namespace nanobind::literals;

// Registers the node-model operations on the Python module: fitting node positions, computing
// weights and centroids, and moving nodes onto a circle. In the bodies below, a CallScope opens
// first, the array and key converters feed one core operation, and its result passes through
// call.done before it becomes a NumPy array or a dict. The three functions share no state of their
// own and only add entries to the module they are given, so what matters is the order inside a
// body: scope, checks, core, warnings, conversion. The fits by row read the caller's memory in
// place, while the others go through to_mat.
void bind_node_model(nb::module_& m) {
    // The fit works on normalised node weights, not on the raw columns. In the docstring's example
    // the row [1, 0, 0] gives half of 1 to codes 0 and 1, so its weights are [0.5, 0.5, 0]. With
    // the fitted nodes (0, 2) and (2, -1) the centroid is (1, 0.5), which is exactly that unit's
    // point.
    m.def(
        "node_positions",
        [](const MatIn& adj_mats, const MatIn& t, int num_dims) {
            // The scope has to exist before the first conversion: the converters take the
            // operation's name for their messages from it, and library warnings are collected only
            // while it lives. Being the first local, it is also destroyed last, after the
            // matrices.
            CallScope call("node_positions");
            // Both tables are converted before either is checked, because check_finite takes a
            // matrix and not the array. They are kept as named locals since each is read twice,
            // once by the check and once by the fit.
            const arma::mat line_weights = to_mat(adj_mats), points = to_mat(t);
            // The order of the two checks decides which parameter the message names when both
            // tables hold a NaN or an infinity: adj_mats wins. The strings are the Python argument
            // names, so they must follow any renaming of the arguments.
            check_finite(line_weights, "adj_mats");
            check_finite(points, "t");
            // The nesting sets the order: the core fit runs to its end, done then issues the
            // collected warnings, and only after that is the dict built. A warning that the
            // caller's filters turn into an error therefore leaves before any result exists. done
            // returns a reference to the temporary result, which lives until the end of this full
            // expression, so the dict must be built inside it.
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

    // self_weight changes a row only when self-connections share it with others. For two codes,
    // the row [1, 1, 0, 0] holds A->A and B->A: with 2.0 code A gets 2 + 1 = 3 and B gets 1,
    // normalised to [0.75, 0.25], while with 1.0 they get 2 and 1, normalised to [2/3, 1/3]. A row
    // with nothing but A->A ends as [1, 0] under both.
    m.def(
        "directed_node_positions",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            CallScope call("directed_node_positions");
            // The locals are called weights and targets because the lambda's own parameters
            // already hold the names line_weights and points. The strings given to the checks
            // below keep the Python names, which are the ones a caller knows.
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            // The literal false is the switch for combining pairs: here each input row enters the
            // fit as a row of its own. The paired variant below calls the same core function with
            // true, so a change to that function's parameters has to be made in both places.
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

    // Pairing changes the rows of the fit, not the rows of the result. In the docstring's example
    // rows 0 and 1 have node weights [0.5, 0.5] and [1, 0] and the point (1, 0) each, so the
    // solver sees [1.5, 0.5] with the target (2, 0). The nodes come out as (2, -0.25) and (-2,
    // 0.75), and the uncombined weights give the two rows the different centroids (0, 0.25) and
    // (2, -0.25).
    m.def(
        "directed_node_positions_combine_pairs",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, double self_weight) {
            CallScope call("directed_node_positions_combine_pairs");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            // The whole tables are checked before the core sums the rows of a pair, so a refusal
            // speaks of the parameter as the caller passed it. After summing, an infinity in one
            // row and its negative in the other would show up as a NaN that neither row held.
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            // The literal true asks the core to combine rows 2k and 2k + 1. Nothing in this body
            // looks at the number of rows, so an odd count, or points with other than num_dims
            // columns, is left to this call to refuse.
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

    // The argument names further down are matched to the lambda's parameters by position alone.
    // dim_x and dim_y are both int, and line_weights and nodes have the same type, so swapping two
    // of those names would still compile and would hand keyword callers the wrong values. The
    // defaults belong to this function; the by-key variant has none for the plane and the mode.
    m.def(
        "move_nodes_to_unit_circle",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, bool directed, double self_weight) {
            CallScope call("move_nodes_to_unit_circle");
            // Tests the two column numbers before any table is converted, so a wrong plane costs
            // no copy. It receives only the two numbers and so cannot compare them with the number
            // of columns of nodes; that bound can be tested only once the matrix is known.
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            // Called only for the exception it raises on an unknown mode, which is why the result
            // is discarded with a cast to void. The core call below is given the string again and
            // not the parsed value.
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            // The two conversions are arguments of one call, and C++ does not fix which of them
            // runs first, so nothing may depend on that order. This body has no check_finite,
            // unlike the fits above: the refusal of NaN and infinities that the docstring promises
            // rests on the calls made here.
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
}

// Kept apart from the fixed-layout functions because the module registers the connection-key
// functions between the two groups, and the generated stub and help() follow the order of
// registration. Merging the two functions would change that order.
void bind_node_model_by_key(nb::module_& m) {
    // The missing halving matters only for rows close to the 0.0001 floor. An undirected row
    // [0.00008, 0, 0] gives codes 0 and 1 0.00008 each here, a sum of 0.00016, and so the weights
    // 0.5 and 0.5. node_positions halves first, has a sum of 0.00008, divides by 0.0001 instead
    // and ends with 0.4 and 0.4.
    m.def(
        "node_weights_by_key",
        [](const MatIn& line_weights, const std::vector<int>& from_, const std::vector<int>& to,
           int n_codes, double self_weight) {
            CallScope call("node_weights_by_key");
            // Building the key first means that lists of different lengths or with negative
            // entries are refused before the table is converted. The key is made from the two
            // lists alone, so its fit with n_codes and with the columns of line_weights can be
            // tested only in the call below.
            const zu::ConnectionKey key = key_from_lists(from_, to);
            // No finiteness check stands here on purpose of the documented contract: a NaN is let
            // through and spreads over its own row when that row is divided by its sum. Adding
            // check_finite would turn such results into errors. The result is one matrix, so it
            // leaves as an array and not as a dict.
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

    // n_codes is a parameter of its own because the key cannot supply it: a code that no column
    // touches would be missed by taking the largest entry plus one. Such a code still gets its row
    // in the nodes, and as it has no weight in any unit, it makes the normal matrix singular and
    // is placed at 0.
    m.def(
        "node_positions_by_key",
        [](const MatIn& line_weights, const MatIn& points, int num_dims,
           const std::vector<int>& from_, const std::vector<int>& to, int n_codes,
           double self_weight) {
            CallScope call("node_positions_by_key");
            const arma::mat weights = to_mat(line_weights), targets = to_mat(points);
            // Both finiteness checks come before the key is built, so a call with a NaN and a
            // malformed key reports the NaN. Moving the key up would change which error the caller
            // sees and contradict the docstring, which says these are checked first.
            check_finite(weights, "line_weights");
            check_finite(targets, "points");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            // The key takes the place of the layout flags of the fixed functions: there is no
            // directed switch and no combining of pairs, and a self-connection is simply a column
            // whose two codes are equal. The result goes through the same converter as the other
            // fits, which keeps the four dict entries alike.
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

    // There is no n_codes argument because the rows of nodes supply the count. In the docstring's
    // example the row [1, 0, 0] gives the weights [0.5, 0.5, 0], and times the nodes (1, 0), (0,
    // 1) and (0, 0) that is the centroid (0.5, 0.5).
    m.def(
        "node_centroids_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, const std::vector<int>& from_,
           const std::vector<int>& to, double self_weight) {
            CallScope call("node_centroids_by_key");
            const zu::ConnectionKey key = key_from_lists(from_, to);
            // Both tables are converted inside the argument list, after the key has been accepted,
            // and stay alive until the array has been made. This body does not check them for NaN
            // or infinities, so that refusal has to come from the calls in this statement.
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

    // The key affects only the centroids; where the nodes go depends on nodes, the plane and the
    // mode. In the radial example the radius is 2, the length of node 0. Node 1 at (0.5, 0.1) has
    // length 0.51, is scaled by about 3.92 and lands at (1.961, 0.392), so the unit that connects
    // codes 0 and 1 gets the centroid (1.98, 0.196).
    m.def(
        "move_nodes_to_unit_circle_by_key",
        [](const MatIn& line_weights, const MatIn& nodes, int dim_x, int dim_y,
           const std::string& mode, const std::vector<int>& from_, const std::vector<int>& to,
           double self_weight) {
            CallScope call("move_nodes_to_unit_circle_by_key");
            // The cheap tests run in a fixed order, the plane, then the key, then the mode, and
            // all of them before the tables are converted. With several wrong arguments that order
            // decides which error is raised.
            zu::check_unit_circle_dimensions(dim_x, dim_y);
            const zu::ConnectionKey key = key_from_lists(from_, to);
            static_cast<void>(zu::unit_circle_mode(mode));  // a bad mode before the copies
            // The mode goes in as the string, although it was parsed a line earlier, and the key
            // stands where the fixed-layout function has its directed flag. The number of codes is
            // not passed, so it has to follow from the rows of nodes.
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
}


// Registers the pair of functions that avoid copying the large tables. They belong together: a
// caller can fit with centroids=False and later ask the second function for the centroids, giving
// it the same line weights, directed and self_weight.
void bind_node_positions_of_rows(nb::module_& m) {
    m.def(
        "node_positions_of_rows",
        [](const MatIn& line_weights, const MatIn& points, int num_dims, bool directed,
           double self_weight, bool centroids) {
            // The scope is given the name of the operation whose fit this repeats, not the name
            // registered above, so messages and warnings read the same on both routes. The scope
            // takes a plain character pointer, and string literals last for the whole program, so
            // choosing between two of them leaves nothing to keep alive.
            CallScope call(directed ? "directed_node_positions" : "node_positions");
            // A C-order table of 20 units and 3 connections has the value of unit i, connection q
            // at i * 3 + q, which is where a column-major 3 x 20 matrix keeps element (q, i). The
            // core therefore gets units as columns and must only read them, since the memory is
            // the caller's. The result is moved into a named object: done returns a reference to a
            // temporary that ends with this statement, so binding a reference here would dangle.
            UnitNodeFit fit = call.done(zu::node_positions_of_units(
                rows_as_columns(line_weights), rows_as_columns(points), num_dims, directed,
                self_weight, centroids));
            nb::dict d;
            // The nodes have one row per code and not per unit, so the ordinary conversion is
            // cheap here even for a table with very many units.
            d["nodes"] = from_mat(fit.nodes);
            // The centroids come with units as columns, so their buffer already has the C-order
            // layout of an array with one row per unit and can be handed over. The move gives that
            // buffer away: fit.centroids must not be read afterwards, and fit cannot be const.
            // Without the flag the entry is absent from the dict, not empty or None.
            if (centroids) d["centroids"] = from_mat_by_row(std::move(fit.centroids));
            return d;
        },
        "line_weights"_a, "points"_a, "num_dims"_a, "directed"_a = false,
        "self_weight"_a = 2.0, "centroids"_a = true,
        R"doc(The nodes and centroids of `node_positions` or `directed_node_positions`, without copies.

The same least-squares fit, read from the C-order tables where they lie:
the only array of the units' size it makes is the node weights (n_units x
n_codes) and the centroids it returns; neither the line weights nor the
points are copied, and the weights and points are not returned.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The undirected layout (choose(n_codes, 2) columns) or, with
    `directed`, the directed one (n_codes**2 columns).
points : ndarray of float64, shape (n_units, n_point_dims)
    The units' points; the first `num_dims` columns are fitted.
num_dims : int
    Number of dimensions to fit, 0 <= num_dims <= n_point_dims.
directed : bool, default False
    Fit as `directed_node_positions` does (pairs not combined).
self_weight : float, default 2.0
    With `directed`, the weight of a self-connection in its code's node
    weight.
centroids : bool, default True
    Also compute the centroids; False leaves them to
    `node_centroids_of_rows`, which gives the same values.

Returns
-------
dict
    ``"nodes"``: ndarray, shape (n_codes, num_dims); ``"centroids"`` (with
    `centroids`): ndarray, shape (n_units, num_dims). Equal, up to rounding,
    to those of `node_positions` (or `directed_node_positions`) of the same
    tables.

Raises
------
ValueError
    As `node_positions`: NaN or Inf, a column count of no layout,
    `num_dims` out of range, tables of different numbers of rows.
MemoryError
    The fit cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> rng = np.random.default_rng(0)
>>> weights, points = rng.random((20, 3)), rng.normal(size=(20, 2))
>>> fast = zu_tav.kernels.node_positions_of_rows(weights, points, 2)
>>> whole = zu_tav.node_positions(weights, points, 2)
>>> bool(np.allclose(fast["centroids"], whole["centroids"], rtol=1e-12, atol=0))
True)doc");

    // Repeats the weighting step for nodes that are already known, without solving anything.
    // directed and self_weight must match those of the fit, or the centroids belong to other node
    // weights. The shape of nodes is not tested in this body but left to the core call.
    m.def(
        "node_centroids_of_rows",
        [](const MatIn& line_weights, const MatIn& nodes, bool directed, double self_weight) {
            // This name is the prefix of warnings and messages, and it differs from the registered
            // name node_centroids_of_rows. Anyone who filters warnings by their text has to match
            // this one.
            CallScope call("node_centroids");
            // Only the line weights are viewed in place with units as columns; the nodes go
            // through to_mat and keep one row per code. done passes a temporary on as an rvalue,
            // which is what lets from_mat_by_row take over the buffer without std::move. If the
            // result were first stored in a variable, it would have to be moved explicitly.
            return from_mat_by_row(call.done(zu::node_centroids_of_units(
                rows_as_columns(line_weights), to_mat(nodes), directed, self_weight)));
        },
        "line_weights"_a, "nodes"_a, "directed"_a = false, "self_weight"_a = 2.0,
        R"doc(The centroids `node_positions_of_rows` gives, for given nodes.

Each unit's node weights (as `node_positions` or, with `directed`,
`directed_node_positions` computes them) times the nodes, read from the
C-order line weights where they lie; the centroids are handed over
without a copy.

Parameters
----------
line_weights : ndarray of float64, shape (n_units, n_connections)
    The undirected or (with `directed`) the directed layout.
nodes : ndarray of float64, shape (n_codes, num_dims)
    The node positions.
directed : bool, default False
    Node weights of the directed layout.
self_weight : float, default 2.0
    With `directed`, the weight of a self-connection.

Returns
-------
ndarray, shape (n_units, num_dims)
    The same values as the ``"centroids"`` of `node_positions_of_rows`.

Raises
------
ValueError
    NaN or Inf, a column count of no layout, or nodes whose rows are not
    the layout's codes.
MemoryError
    The centroids cannot fit in memory.
TypeError
    An argument cannot be converted to its declared type.

Examples
--------
>>> import numpy as np
>>> import zu_tav
>>> rng = np.random.default_rng(0)
>>> weights, points = rng.random((20, 3)), rng.normal(size=(20, 2))
>>> fit = zu_tav.kernels.node_positions_of_rows(weights, points, 2)
>>> again = zu_tav.kernels.node_centroids_of_rows(weights, fit["nodes"])
>>> bool(np.array_equal(again, fit["centroids"]))
True)doc");
}

}  // namespace zu::bind
