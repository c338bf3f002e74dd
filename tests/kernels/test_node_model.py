"""Node model: node weights, least-squares node positions, centroids, unit-circle move."""

import math
import re
import warnings

import numpy as np
import pytest

import zu_tav

SQ3 = math.sqrt(3.0)
NONFINITE = "contains NaN or Inf — filter or impute rows with non-finite values before calling"


# ---------------------------------------------------------------- independent references


def undirected_pairs(n):
    """(from, to) of the undirected columns in column order: (0,1), (0,2), (1,2), (0,3), ..."""
    return [(k, j) for j in range(n) for k in range(j)]


def directed_pairs(n):
    """(ground, response) of column c = response*n + ground."""
    return [(c % n, c // n) for c in range(n * n)]


def incidence(pairs, n, share=1.0, self_weight=2.0):
    """Matrix A with line_weights @ A = node weights before normalisation."""
    a = np.zeros((len(pairs), n))
    for c, (f, t) in enumerate(pairs):
        if f == t:
            a[c, f] += self_weight
        else:
            a[c, f] += share
            a[c, t] += share
    return a


def normalised(w):
    return w / np.maximum(np.abs(w).sum(axis=1), 1e-4)[:, None]


def ref_undirected_weights(lw, n):
    return normalised(lw @ incidence(undirected_pairs(n), n, share=0.5))


def ref_directed_weights(lw, n, self_weight=2.0):
    return normalised(lw @ incidence(directed_pairs(n), n, self_weight=self_weight))


def ref_nodes(w, p, num_dims):
    """Minimum-norm least-squares solution of the normal equations (W'W) x = W'p."""
    g = w.T @ w
    return np.column_stack(
        [np.linalg.lstsq(g, w.T @ p[:, i], rcond=None)[0] for i in range(num_dims)]
    ).reshape(w.shape[1], num_dims)


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(20240611)


def sparse_weights(rng, n_units, n_columns):
    lw = rng.gamma(1.0, 1.0, size=(n_units, n_columns))
    lw[rng.random(lw.shape) < 0.6] = 0.0
    return lw


@pytest.fixture(scope="module")
def undirected_model(rng):
    n_codes, n_units = 30, 3000
    lw = sparse_weights(rng, n_units, n_codes * (n_codes - 1) // 2)
    lw[5] = 0.0  # a unit without connections
    points = rng.normal(size=(n_units, 4))
    return n_codes, lw, points


@pytest.fixture(scope="module")
def directed_model(rng):
    n_codes, n_units = 20, 2000
    lw = sparse_weights(rng, n_units, n_codes * n_codes)
    points = rng.normal(size=(n_units, 3))
    return n_codes, lw, points


def key_lists(pairs):
    return [f for f, _ in pairs], [t for _, t in pairs]


# ---------------------------------------------------------------- node weights


def undirected_weights(lw):
    return zu_tav.node_positions(np.asarray(lw, float), np.zeros((len(lw), 1)), 0)["weights"]


def directed_weights(lw, self_weight=2.0):
    lw = np.asarray(lw, float)
    return zu_tav.directed_node_positions(lw, np.zeros((len(lw), 1)), 0, self_weight)["weights"]


@pytest.mark.parametrize(
    "line_weights, expected",
    [
        ([1, 0, 0], [0.5, 0.5, 0]),
        ([2, 2, 0], [0.5, 0.25, 0.25]),
        ([0.00002, 0, 0], [0.1, 0.1, 0]),  # below the floor: divided by 0.0001
        ([1, -1, 0], [0, 0.5, -0.5]),  # signs kept, the sum uses absolute values
        ([0, 0, 0], [0, 0, 0]),
    ],
)
def test_undirected_node_weights_of_worked_units(line_weights, expected):
    np.testing.assert_allclose(undirected_weights([line_weights]), [expected], atol=1e-15)


@pytest.mark.parametrize(
    "line_weights, self_weight, expected",
    [
        ([1, 0, 0, 0], 2.0, [1, 0]),  # A -> A counts self_weight times
        ([1, 0, 0, 0], 0.0, [0, 0]),
        ([1, 0, 0, 0], -0.0, [0, 0]),
        ([0, 3, 0, 0], 2.0, [0.5, 0.5]),  # B -> A: the whole value to each end
        ([0, 0, 0, 0], 2.0, [0, 0]),
    ],
)
def test_directed_node_weights_of_worked_units(line_weights, self_weight, expected):
    np.testing.assert_array_equal(directed_weights([line_weights], self_weight), [expected])


def test_node_weights_agree_with_the_incidence_product(undirected_model, directed_model):
    n, lw, _ = undirected_model
    np.testing.assert_allclose(undirected_weights(lw), ref_undirected_weights(lw, n), atol=1e-15)
    from_, to = key_lists(undirected_pairs(n))
    by_key = zu_tav.node_weights_by_key(lw, from_, to, n)
    np.testing.assert_allclose(by_key, normalised(lw @ incidence(undirected_pairs(n), n)),
                               atol=1e-15)
    # Above the floor the halving cancels in the normalisation, exactly.
    np.testing.assert_array_equal(by_key, undirected_weights(lw))

    n, lw, _ = directed_model
    for self_weight in (2.0, 1.0, 0.0):
        got = directed_weights(lw, self_weight)
        np.testing.assert_allclose(got, ref_directed_weights(lw, n, self_weight), atol=1e-15)
        from_, to = zu_tav.directed_connection_key(n)
        np.testing.assert_array_equal(
            zu_tav.node_weights_by_key(lw, list(from_), list(to), n, self_weight), got)


def test_node_weights_by_key_with_repeated_and_unnamed_codes(rng):
    lw = rng.normal(size=(7, 4))
    from_, to = [2, 0, 2, 3], [2, 3, 0, 3]  # code 1 is never named
    expected = normalised(lw @ incidence(list(zip(from_, to)), 5, self_weight=1.5))
    got = zu_tav.node_weights_by_key(lw, from_, to, 5, self_weight=1.5)
    np.testing.assert_allclose(got, expected, atol=1e-15)
    assert not got[:, 1].any() and not got[:, 4].any()


def test_node_weights_by_key_edge_shapes():
    # n_codes - 1 is a valid entry; an empty key gives zero weights; no rows gives no rows.
    np.testing.assert_array_equal(
        zu_tav.node_weights_by_key(np.ones((1, 1)), [0], [2], 3), [[0.5, 0, 0.5]])
    np.testing.assert_array_equal(zu_tav.node_weights_by_key(np.zeros((3, 0)), [], [], 2),
                                  np.zeros((3, 2)))
    assert zu_tav.node_weights_by_key(np.zeros((0, 3)), [0, 0, 1], [1, 2, 2], 3).shape == (0, 3)


def test_a_nan_line_weight_turns_its_row_nan():
    got = zu_tav.node_weights_by_key(np.array([[np.nan, 1.0, 0], [1, 0, 0]]), [0, 0, 1],
                                     [1, 2, 2], 3)
    assert np.isnan(got[0]).all()
    np.testing.assert_array_equal(got[1], [0.5, 0.5, 0])


# ---------------------------------------------------------------- node positions


def check_positions(result, w, p, num_dims, nodes):
    np.testing.assert_allclose(result["weights"], w, atol=1e-14)
    np.testing.assert_allclose(result["nodes"], nodes, rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(result["centroids"], result["weights"] @ result["nodes"],
                               atol=1e-12)
    np.testing.assert_array_equal(result["points"], p)
    assert list(result) == ["nodes", "centroids", "weights", "points"]


def test_node_positions_solve_the_normal_equations(undirected_model):
    n, lw, p = undirected_model
    w = ref_undirected_weights(lw, n)
    result = zu_tav.node_positions(lw, p, 3)
    assert result["nodes"].shape == (n, 3) and result["centroids"].shape == (len(lw), 3)
    check_positions(result, w, p, 3, ref_nodes(w, p, 3))


@pytest.mark.parametrize("self_weight", [2.0, 1.0])
def test_directed_node_positions_solve_the_normal_equations(directed_model, self_weight):
    n, lw, p = directed_model
    w = ref_directed_weights(lw, n, self_weight)
    result = zu_tav.directed_node_positions(lw, p, 3, self_weight)
    check_positions(result, w, p, 3, ref_nodes(w, p, 3))
    from_, to = zu_tav.directed_connection_key(n)
    by_key = zu_tav.node_positions_by_key(lw, p, 3, list(from_), list(to), n, self_weight)
    for name in result:
        np.testing.assert_array_equal(by_key[name], result[name])


def test_paired_rows_are_fitted_as_one_row(directed_model):
    n, lw, p = directed_model
    p = p[:, :2]
    w = ref_directed_weights(lw, n)
    nodes = ref_nodes(w[0::2] + w[1::2], p[0::2] + p[1::2], 2)
    result = zu_tav.directed_node_positions_combine_pairs(lw, p, 2)
    check_positions(result, w, p, 2, nodes)
    assert result["centroids"].shape == (len(lw), 2)  # one centroid per input row


def test_paired_mode_gives_the_rows_of_a_pair_their_own_centroids():
    lw = np.array([[1, 0, 0, 0], [0, 0, 0, 1], [0, 2, 0, 0], [0, 0, 1, 1]], float)
    p = np.array([[1.0, 0], [0, 1], [2, 2], [1, 1]])
    result = zu_tav.directed_node_positions_combine_pairs(lw, p, 2)
    w = ref_directed_weights(lw, 2)
    np.testing.assert_allclose(result["nodes"], ref_nodes(w[0::2] + w[1::2], p[0::2] + p[1::2], 2))
    assert result["centroids"].shape == (4, 2) and result["weights"].shape == (4, 2)
    assert not np.allclose(result["centroids"][0], result["centroids"][1])


def test_points_of_full_rank_weights_give_back_their_nodes(rng):
    n, lw = 8, rng.gamma(1.0, size=(200, 28))
    w = ref_undirected_weights(lw, n)
    truth = rng.normal(size=(n, 2))
    result = zu_tav.node_positions(lw, w @ truth, 2)
    np.testing.assert_allclose(result["nodes"], truth, atol=1e-9)
    np.testing.assert_allclose(result["centroids"], w @ truth, atol=1e-10)


SINGULAR = "solve(): system is singular; attempting approx solution"


def weightless_code_model(rng, n_dims):
    """Line weights of 6 codes in which code 4 has no weight, and points of n_dims columns."""
    pairs = undirected_pairs(6)
    lw = rng.gamma(1.0, size=(300, len(pairs)))
    lw[:, [c for c, (k, j) in enumerate(pairs) if 4 in (k, j)]] = 0.0
    return lw, rng.normal(size=(300, n_dims))


def test_a_code_without_weight_gets_position_zero_with_one_solver_warning(capfd, rng):
    lw, p = weightless_code_model(rng, 5)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = zu_tav.node_positions(lw, p, 5)
    # One warning for the call, not one per dimension, and nothing on the process's stderr.
    assert [(w.category, str(w.message)) for w in caught] == [
        (RuntimeWarning, "node_positions: " + SINGULAR)]
    assert caught[0].filename == __file__
    assert capfd.readouterr().err == ""
    np.testing.assert_array_equal(result["nodes"][4], np.zeros(5))
    w = ref_undirected_weights(lw, 6)
    np.testing.assert_allclose(result["nodes"], ref_nodes(w, p, 5), atol=1e-9)


@pytest.mark.parametrize(
    "name, call",
    [("node_positions", lambda lw, p: zu_tav.node_positions(lw, p, 2)),
     ("node_positions_by_key",
      lambda lw, p: zu_tav.node_positions_by_key(lw, p, 2, *map(list, zu_tav.undirected_connection_key(6)), 6))],
)
def test_solver_warning_is_a_python_warning_that_filters_control(name, call, rng):
    lw, p = weightless_code_model(rng, 2)
    with pytest.warns(RuntimeWarning, match="^" + re.escape(f"{name}: {SINGULAR}") + "$"):
        call(lw, p)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="^" + re.escape(f"{name}: {SINGULAR}") + "$"):
            call(lw, p)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        call(lw, p)
    # The warning stream is the library's again after a call whose warning became an error.
    with pytest.warns(RuntimeWarning):
        call(lw, p)


def test_num_dims_selects_the_leading_point_columns(undirected_model):
    n, lw, p = undirected_model
    none = zu_tav.node_positions(lw, p, 0)
    assert none["nodes"].shape == (n, 0) and none["centroids"].shape == (len(lw), 0)
    np.testing.assert_array_equal(none["points"], p)
    assert none["weights"].shape == (len(lw), n)
    one = zu_tav.node_positions(lw, p, 1)
    np.testing.assert_allclose(one["nodes"], zu_tav.node_positions(lw, p, 3)["nodes"][:, :1],
                               atol=1e-12)
    assert one["points"].shape == p.shape


def test_node_positions_by_key_on_a_layout_of_its_own(rng):
    pairs = [(0, 1), (1, 2), (2, 2), (0, 3), (3, 3), (1, 3)]
    lw = rng.gamma(1.0, size=(500, len(pairs)))
    p = rng.normal(size=(500, 2))
    w = normalised(lw @ incidence(pairs, 4, self_weight=1.0))
    from_, to = key_lists(pairs)
    result = zu_tav.node_positions_by_key(lw, p, 2, from_, to, 4, self_weight=1.0)
    check_positions(result, w, p, 2, ref_nodes(w, p, 2))


# ---------------------------------------------------------------- centroids and the move


def test_node_centroids_by_key_multiply_the_weights_by_the_nodes(undirected_model, rng):
    n, lw, _ = undirected_model
    nodes = rng.normal(size=(n, 3))
    from_, to = key_lists(undirected_pairs(n))
    got = zu_tav.node_centroids_by_key(lw, nodes, from_, to)
    np.testing.assert_allclose(got, normalised(lw @ incidence(undirected_pairs(n), n)) @ nodes,
                               atol=1e-12)
    np.testing.assert_array_equal(got[5], [0, 0, 0])
    assert zu_tav.node_centroids_by_key(lw, nodes[:, :0], from_, to).shape == (len(lw), 0)
    np.testing.assert_allclose(
        zu_tav.node_centroids_by_key(np.array([[1.0, 0, 0]]), np.array([[1.0, 0], [0, 1], [0, 0]]),
                                     [0, 0, 1], [1, 2, 2]), [[0.5, 0.5]])


SPEC_NODES = np.array([[2.0, 0], [0.5, 0.1], [1, 1]])


@pytest.mark.parametrize(
    "nodes, mode, expected",
    [
        # Ordered by x within the upper half-plane: 0, 2, 1, whatever the angles.
        (SPEC_NODES, "equal", [[2, 0], [-1, -SQ3], [-1, SQ3]]),
        (SPEC_NODES, "radial", [[2, 0], [1 / math.sqrt(0.26), 0.2 / math.sqrt(0.26)],
                                [math.sqrt(2), math.sqrt(2)]]),
        ([[1, 0], [0, 1], [-1, 0], [0, -1]], "equal", [[1, 0], [0, 1], [-1, 0], [0, -1]]),
        ([[0.3, 0.4]], "equal", [[0.3, 0.4]]),
        ([[0.3, 0.4]], "radial", [[0.3, 0.4]]),
        ([[3, 4], [0.1, 0.1]], "equal", [[3, 4], [-3, -4]]),
        # A node at the origin stays and does not count in n.
        ([[0, 0], [2, 0], [0, 1]], "equal", [[0, 0], [2, 0], [-2, 0]]),
        ([[0, 0], [2, 0], [0, 1]], "radial", [[0, 0], [2, 0], [0, 2]]),
        ([[0, 0], [0, 0]], "equal", [[0, 0], [0, 0]]),
        # Equal lengths: the anchor is the lowest index (node 0, not node 1 that leads the
        # order), and the others follow it counterclockwise: 2 at +120, 1 at +240 degrees.
        ([[0, 1], [1, 0], [-1, 0]], "equal", [[0, 1], [SQ3 / 2, -0.5], [-SQ3 / 2, -0.5]]),
        # Sums of squares that overflow or underflow still give the node's length.
        ([[1e200, 0], [0, 5e199]], "radial", [[1e200, 0], [0, 1e200]]),
        ([[1e-200, 0], [0, 1]], "radial", [[1, 0], [0, 1]]),
    ],
)
def test_unit_circle_moves_of_worked_nodes(nodes, mode, expected):
    nodes = np.asarray(nodes, float)
    n = len(nodes)
    if n < 2:  # a single node needs the directed layout
        moved = zu_tav.move_nodes_to_unit_circle(np.ones((1, 1)), nodes, mode=mode, directed=True)
    else:
        moved = zu_tav.move_nodes_to_unit_circle(np.ones((1, n * (n - 1) // 2)), nodes, 0, 1, mode)
    np.testing.assert_allclose(moved["nodes"], expected, rtol=1e-14, atol=1e-14)
    assert list(moved) == ["nodes", "centroids"]


def rotated(point, degrees):
    t = math.radians(degrees)
    x, y = point
    return [x * math.cos(t) - y * math.sin(t), x * math.sin(t) + y * math.cos(t)]


@pytest.mark.parametrize(
    "nodes, expected_order",
    [
        # Equal x in one half-plane keeps ascending index: 0 before 1 (anchor 1).
        ([[1, 1], [1, 2], [-1, -1]], [1, 2, 0]),
        # y = -0.0 belongs to the upper list (after node 0 by x); in the lower list it
        # would come after node 3.
        ([[1, 0.1], [0.5, -0.0], [-1, 0], [0.8, -0.5]], [0, 1, 2, 3]),
    ],
)
def test_equal_spacing_follows_the_order_around_the_origin(nodes, expected_order):
    nodes = np.asarray(nodes, float)
    n = len(nodes)
    lw = np.ones((2, n * (n - 1) // 2))
    moved = zu_tav.move_nodes_to_unit_circle(lw, nodes)["nodes"]
    anchor = nodes[expected_order[0]]
    expected = np.zeros_like(nodes)
    for j, c in enumerate(expected_order):
        expected[c] = rotated(anchor, 360.0 * j / n)
    np.testing.assert_allclose(moved, expected, atol=1e-14)


def test_moved_centroids_use_the_fit_weights_and_other_dimensions_stay(directed_model, rng):
    n, lw, _ = directed_model
    nodes = rng.normal(size=(n, 3))
    w = ref_directed_weights(lw, n, 1.0)
    moved = zu_tav.move_nodes_to_unit_circle(lw, nodes, 2, 0, "radial", True, 1.0)
    np.testing.assert_array_equal(moved["nodes"][:, 1], nodes[:, 1])
    radius = np.hypot(nodes[:, 0], nodes[:, 2]).max()
    np.testing.assert_allclose(np.hypot(moved["nodes"][:, 0], moved["nodes"][:, 2]), radius)
    np.testing.assert_allclose(moved["centroids"], w @ moved["nodes"], atol=1e-12)
    np.testing.assert_allclose(moved["centroids"][:, 1], w @ nodes[:, 1], atol=1e-12)

    from_, to = zu_tav.directed_connection_key(n)
    by_key = zu_tav.move_nodes_to_unit_circle_by_key(lw, nodes, 2, 0, "radial", list(from_),
                                                     list(to), self_weight=1.0)
    np.testing.assert_array_equal(by_key["nodes"], moved["nodes"])
    np.testing.assert_array_equal(by_key["centroids"], moved["centroids"])


def test_move_with_defaults_and_nodes_all_at_the_origin(undirected_model):
    n, lw, _ = undirected_model
    nodes = np.zeros((n, 2))
    moved = zu_tav.move_nodes_to_unit_circle(lw, nodes)
    np.testing.assert_array_equal(moved["nodes"], nodes)
    np.testing.assert_array_equal(moved["centroids"], np.zeros((len(lw), 2)))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        zu_tav.move_nodes_to_unit_circle_by_key(lw, nodes, from_=[0], to=[1])


@pytest.mark.parametrize("self_weight, expected", [(2.0, [[3.0, 4.0]]), (0.0, [[0.0, 0.0]])])
def test_directed_move_accepts_a_single_node(self_weight, expected):
    moved = zu_tav.move_nodes_to_unit_circle(np.ones((1, 1)), np.array([[3.0, 4.0]]),
                                             directed=True, self_weight=self_weight)
    np.testing.assert_array_equal(moved["centroids"], expected)


def test_undirected_move_ignores_self_weight():
    # Nodes A and B of equal length: B lands opposite A, and the unit between them at 0.
    moved = zu_tav.move_nodes_to_unit_circle(np.array([[1.0, 0, 0]]),
                                             np.array([[1.0, 0], [0, 1], [0, 0]]),
                                             self_weight=float("nan"))
    np.testing.assert_allclose(moved["nodes"], [[1, 0], [-1, 0], [0, 0]], atol=1e-15)
    np.testing.assert_allclose(moved["centroids"], [[0, 0]], atol=1e-15)


# ---------------------------------------------------------------- errors and their order

LW3 = np.ones((2, 3))
NODES3 = np.array([[1.0, 0], [0, 1], [-1, 0]])
NAN = float("nan")
INF = float("inf")


def with_value(array, index, value):
    array = np.array(array, float)
    array[index] = value
    return array


ERRORS = [
    # non-finite arrays, checked first, in parameter order
    (lambda: zu_tav.node_positions(with_value(LW3, (0, 0), NAN), with_value(LW3, (1, 1), INF), 1),
     ValueError, "adj_mats " + NONFINITE),
    (lambda: zu_tav.node_positions(LW3, with_value(LW3, (1, 1), -INF), -1),
     ValueError, "t " + NONFINITE),
    (lambda: zu_tav.directed_node_positions(with_value(np.ones((2, 4)), (0, 0), NAN), LW3, 1,
                                            NAN),
     ValueError, "line_weights " + NONFINITE),
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((2, 4)),
                                                          with_value(LW3, (0, 0), NAN), 1),
     ValueError, "points " + NONFINITE),
    (lambda: zu_tav.node_positions_by_key(LW3, with_value(LW3, (0, 0), NAN), 1, [0, 0], [1], 3),
     ValueError, "points " + NONFINITE),
    # the key lists, then the core's checks
    (lambda: zu_tav.node_positions_by_key(LW3, LW3, -1, [0, 0], [1], 3),
     ValueError, "from and to must have the same length"),
    (lambda: zu_tav.node_positions_by_key(LW3, LW3, -1, [0, 1, 0], [1, 2, 3], 3),
     ValueError, "node_positions_by_key: num_dims must be >= 0"),
    (lambda: zu_tav.node_positions(LW3, LW3, -1),
     ValueError, "node_positions: num_dims must be >= 0"),
    (lambda: zu_tav.directed_node_positions(np.ones((2, 5)), LW3, -1, NAN),
     ValueError, "directed_node_positions: num_dims must be >= 0"),
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((2, 5)), LW3, -1, NAN),
     ValueError, "directed_node_positions: num_dims must be >= 0"),
    # column counts that fit no layout
    (lambda: zu_tav.node_positions(np.ones((2, 5)), LW3, 1),
     ValueError, "node_weights: line_weights has 5 columns, which is not choose(n_codes, 2) "
                 "for any n_codes"),
    (lambda: zu_tav.directed_node_positions(np.ones((2, 5)), LW3, 1),
     ValueError, "directed_node_weights: line_weights has 5 columns, which is not n_codes² "
                 "for any n_codes"),
    (lambda: zu_tav.directed_node_positions(np.ones((2, 5)), LW3, 1, -1.0),
     ValueError, "directed_node_weights: self_weight must be finite and >= 0"),
    # num_dims against the points, then the units of the line weights against the points'
    (lambda: zu_tav.node_positions(LW3, LW3, 4),
     ValueError, "node_positions: num_dims is 4 but points has only 3 columns"),
    (lambda: zu_tav.directed_node_positions(np.ones((1, 1)), np.ones((1, 1)), 2**27),
     ValueError, "directed_node_positions: num_dims is 134217728 but points has only 1 columns"),
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((1, 1)), np.ones((1, 1)),
                                                          2**31 - 1),
     ValueError, "directed_node_positions: num_dims is 2147483647 but points has only 1 columns"),
    (lambda: zu_tav.node_positions_by_key(LW3, LW3, 2**31 - 1, [0, 1, 0], [1, 2, 2], 3),
     ValueError, "node_positions_by_key: num_dims is 2147483647 but points has only 3 columns"),
    (lambda: zu_tav.node_positions(LW3, np.ones((3, 2)), 2),
     ValueError, "node_positions: line_weights and points must have the same number of rows "
                 "(line_weights 2 x 3, points 3 x 2)"),
    (lambda: zu_tav.directed_node_positions(np.ones((2, 4)), np.ones((5, 1)), 0),
     ValueError, "directed_node_positions: line_weights and points must have the same number of "
                 "rows (line_weights 2 x 4, points 5 x 1)"),
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((4, 4)), np.ones((3, 2)), 2),
     ValueError, "directed_node_positions: line_weights and points must have the same number of "
                 "rows (line_weights 4 x 4, points 3 x 2)"),
    (lambda: zu_tav.node_positions_by_key(np.ones((1, 3)), np.ones((2, 2)), 2, [0, 0, 1],
                                          [1, 2, 2], 3),
     ValueError, "node_positions_by_key: line_weights and points must have the same number of "
                 "rows (line_weights 1 x 3, points 2 x 2)"),
    # a pair without its second row, pairs with points of more columns than fitted
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((3, 4)), np.ones((3, 2)), 2),
     ValueError, "directed_node_positions: paired rows need an even number of rows; "
                 "line_weights has 3"),
    (lambda: zu_tav.directed_node_positions_combine_pairs(np.ones((4, 4)), np.ones((4, 3)), 2),
     ValueError, "directed_node_positions: paired rows need points of exactly num_dims columns; "
                 "points has 3, num_dims is 2"),
    # node_weights_by_key: lists, sizes, range, self_weight
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 1], [1], 0, NAN),
     ValueError, "from and to must have the same length"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, -1], [1, 2], 0, NAN),
     ValueError, "key indices must be >= 0"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 1], [-1, 2], 0, NAN),
     ValueError, "key indices must be >= 0"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 1], [1, 2], 0, NAN),
     ValueError, "node_weights_by_key: the key has 2 columns; line_weights has 3"),
    (lambda: zu_tav.node_weights_by_key(np.zeros((2, 0)), [], [], 0),
     ValueError, "node_weights_by_key: key index out of range for n_codes"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 0, 1], [1, 2, 3], 3, NAN),
     ValueError, "node_weights_by_key: key index out of range for n_codes"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 3, 1], [1, 2, 2], 3),
     ValueError, "node_weights_by_key: key index out of range for n_codes"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 0, 1], [1, 2, 2], 3, INF),
     ValueError, "node_weights_by_key: self_weight must be finite and >= 0"),
    (lambda: zu_tav.node_weights_by_key(LW3, [0, 0, 1], [1, 2, 2], 3, -1.0),
     ValueError, "node_weights_by_key: self_weight must be finite and >= 0"),
    # node_centroids_by_key
    (lambda: zu_tav.node_centroids_by_key(with_value(LW3, (0, 0), NAN), NODES3, [0], [1, 2]),
     ValueError, "from and to must have the same length"),
    (lambda: zu_tav.node_centroids_by_key(LW3, with_value(NODES3, (0, 0), INF), [0], [5]),
     ValueError, "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (lambda: zu_tav.node_centroids_by_key(LW3, np.zeros((0, 2)), [0, 0, 1], [1, 2, 2]),
     ValueError, "node_weights_by_key: key index out of range for n_codes"),
    (lambda: zu_tav.node_centroids_by_key(np.zeros((1, 0)), np.zeros((2**31, 0)), [], []),
     ValueError, "node_centroids_by_key: nodes has 2147483648 rows; at most 2147483647 codes "
                 "are supported"),
    # move_nodes_to_unit_circle: dimensions, mode, plane, then the centroids
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, NODES3, -1, 0, "bad"),
     ValueError, "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, NODES3, 0, 1, "Equal"),
     ValueError, 'unit_circle_mode: mode must be "equal" or "radial", got "Equal"'),
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, NODES3, 0, 1, ""),
     ValueError, 'unit_circle_mode: mode must be "equal" or "radial", got ""'),
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, NODES3, 5, 5),
     ValueError, "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, NODES3, 1, 1),
     ValueError, "unit_circle_nodes: the two dimensions must differ"),
    (lambda: zu_tav.move_nodes_to_unit_circle(LW3, with_value(NODES3, (2, 1), NAN)),
     ValueError, "unit_circle_nodes: nodes must not contain NaN or Inf"),
    (lambda: zu_tav.move_nodes_to_unit_circle(np.ones((1, 1)), NODES3[:1]),
     ValueError, "node_centroids: undirected networks need at least 2 codes"),
    (lambda: zu_tav.move_nodes_to_unit_circle(with_value(np.ones((1, 5)), (0, 0), NAN), NODES3),
     ValueError, "node_centroids: line_weights has 5 columns; 3 nodes need 3 "
                 "(choose(n_codes, 2), undirected)"),
    (lambda: zu_tav.move_nodes_to_unit_circle(np.ones((1, 3)), NODES3, directed=True),
     ValueError, "node_centroids: line_weights has 3 columns; 3 nodes need 9 "
                 "(n_codes², directed)"),
    (lambda: zu_tav.move_nodes_to_unit_circle(with_value(LW3, (0, 0), INF), NODES3),
     ValueError, "node_centroids: input matrices must not contain NaN or Inf"),
    (lambda: zu_tav.move_nodes_to_unit_circle(np.ones((1, 9)), NODES3, directed=True,
                                              self_weight=-1.0),
     ValueError, "directed_node_weights: self_weight must be finite and >= 0"),
    # move_nodes_to_unit_circle_by_key: dimensions, key lists, mode, then as above
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(LW3, NODES3, 0, -1, "bad", [0], []),
     ValueError, "move_nodes_to_unit_circle: dimension indices must be >= 0"),
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(LW3, NODES3, 0, 1, "bad", [-1], [0]),
     ValueError, "key indices must be >= 0"),
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(LW3, NODES3, 0, 1, "radial ", [0], [1]),
     ValueError, 'unit_circle_mode: mode must be "equal" or "radial", got "radial "'),
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(LW3, NODES3, 0, 2, "equal", [0], [1]),
     ValueError, "unit_circle_nodes: dimension index out of range (nodes have 2 columns)"),
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(with_value(LW3, (0, 0), NAN), NODES3, 0, 1,
                                                     "equal", [0], [1]),
     ValueError, "node_centroids_by_key: input matrices must not contain NaN or Inf"),
    (lambda: zu_tav.move_nodes_to_unit_circle_by_key(LW3, NODES3, 0, 1, "equal", [0], [1]),
     ValueError, "node_weights_by_key: the key has 1 columns; line_weights has 3"),
]


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_refused_input_reports_the_first_failed_check(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def test_self_weight_of_negative_zero_is_accepted():
    np.testing.assert_array_equal(
        zu_tav.node_weights_by_key(np.ones((1, 2)), [0, 1], [0, 1], 2, -0.0), [[0.0, 0.0]])


# ---------------------------------------------------------------- the Python surface

SIGNATURES = {
    "node_positions": "(adj_mats: M, t: M, num_dims: int) -> dict",
    "directed_node_positions":
        "(line_weights: M, points: M, num_dims: int, self_weight: float = 2.0) -> dict",
    "directed_node_positions_combine_pairs":
        "(line_weights: M, points: M, num_dims: int, self_weight: float = 2.0) -> dict",
    "move_nodes_to_unit_circle":
        "(line_weights: M, nodes: M, dim_x: int = 0, dim_y: int = 1, mode: str = 'equal', "
        "directed: bool = False, self_weight: float = 2.0) -> dict",
    "node_weights_by_key":
        "(line_weights: M, from_: collections.abc.Sequence[int], to: "
        "collections.abc.Sequence[int], n_codes: int, self_weight: float = 2.0) -> "
        "numpy.ndarray[dtype=float64, shape=(*, *)]",
    "node_positions_by_key":
        "(line_weights: M, points: M, num_dims: int, from_: collections.abc.Sequence[int], "
        "to: collections.abc.Sequence[int], n_codes: int, self_weight: float = 2.0) -> dict",
    "node_centroids_by_key":
        "(line_weights: M, nodes: M, from_: collections.abc.Sequence[int], "
        "to: collections.abc.Sequence[int], self_weight: float = 2.0) -> "
        "numpy.ndarray[dtype=float64, shape=(*, *)]",
    "move_nodes_to_unit_circle_by_key":
        "(line_weights: M, nodes: M, dim_x: int, dim_y: int, mode: str, "
        "from_: collections.abc.Sequence[int], to: collections.abc.Sequence[int], "
        "self_weight: float = 2.0) -> dict",
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_signature_is_the_documented_one(name):
    matrix = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', writable=False]"
    signature = name + SIGNATURES[name].replace(": M", ": " + matrix)
    assert getattr(zu_tav, name).__doc__.startswith(signature + "\n\n")


def test_code_count_beyond_memory_raises_memory_error():
    # n_codes comes from the caller: 200 units of 2**31 - 1 codes would need terabytes.
    with pytest.raises(MemoryError):
        zu_tav.node_weights_by_key(np.ones((200, 1)), [0], [1], 2**31 - 1)
