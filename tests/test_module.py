"""The module frame: docstring, signatures, argument loading and result arrays."""

import numpy as np
import pytest

from zu_tav import _libtav

TABLE = [
    "tav_correlation", "node_positions", "directed_node_positions",
    "directed_node_positions_combine_pairs", "move_nodes_to_unit_circle",
    "undirected_connection_key", "directed_connection_key", "node_weights_by_key",
    "node_positions_by_key", "node_centroids_by_key", "move_nodes_to_unit_circle_by_key",
    "tav_svd", "deflate", "orthogonal_svd", "complete_rotation", "means_rotation",
    "generalized_means_rotation", "ccd_window", "accumulate_stanza", "accumulate_units",
]

CODES = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)


def test_module_docstring():
    assert _libtav.__doc__ == (
        "_libtav — nanobind bindings for libtav (TAV rotations, node positions, CCD)"
    )


def test_functions_are_registered_in_table_order():
    registered = [name for name in vars(_libtav) if not name.startswith("_")]
    assert registered == TABLE


@pytest.mark.parametrize("name", TABLE)
def test_docstring_follows_the_rendered_signature(name):
    # nanobind puts the signature first; the text after it is the reference (its
    # examples run in test_docs.py).
    signature, _, text = getattr(_libtav, name).__doc__.partition("\n\n")
    assert signature.startswith(name + "(")
    assert text.splitlines()[0].strip()


def test_rendered_signature_shows_the_declared_types():
    first_line = _libtav.accumulate_stanza.__doc__.splitlines()[0]
    assert first_line == (
        "accumulate_stanza(codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu'], "
        "window_back: int = 1, window_forward: int = 0, binary: bool = True, ordered: bool = False)"
        " -> numpy.ndarray[dtype=float64, shape=(*, *)]"
    )


@pytest.mark.parametrize(
    "codes",
    [CODES.astype(np.float32), np.asfortranarray(CODES), CODES.astype(np.int64), CODES[:, ::-1][:, ::-1]],
    ids=["float32", "fortran", "int64", "strided"],
)
def test_other_dtypes_and_orders_are_converted(codes):
    before = codes.copy()
    expected = _libtav.accumulate_stanza(CODES, 2, 0, False, False)
    np.testing.assert_array_equal(_libtav.accumulate_stanza(codes, 2, 0, False, False), expected)
    np.testing.assert_array_equal(codes, before)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"codes": CODES[0]},  # 1-D where 2-D is declared
        {"codes": CODES.tolist()},  # nested lists are not converted
        {"codes": None},
        {"codes": CODES, "window_back": 2**31},  # outside the 32-bit range
        {"codes": CODES, "window_back": 1.0},  # a float for an int
        {"codes": CODES, "binary": 1},  # only True or False for a bool
        {"codes": CODES, "unknown": 1},
        {},
    ],
    ids=["1d", "list", "none", "int-range", "float-for-int", "int-for-bool", "unknown-kw", "missing"],
)
def test_arguments_that_cannot_be_loaded_raise_type_error(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _libtav.accumulate_stanza(**kwargs)


def test_keywords_and_defaults():
    by_keyword = _libtav.accumulate_stanza(codes=CODES, ordered=True)
    by_position = _libtav.accumulate_stanza(CODES, 1, 0, True, True)
    np.testing.assert_array_equal(by_keyword, by_position)


def test_results_are_new_c_ordered_arrays():
    first = _libtav.accumulate_stanza(CODES, 2, 1, False, False)
    assert first.dtype == np.float64 and first.flags.c_contiguous and first.flags.writeable
    first[:] = -7
    second = _libtav.accumulate_stanza(CODES, 2, 1, False, False)
    np.testing.assert_array_equal(second, [[2, 1, 1], [3, 3, 4], [1, 2, 2]])


def test_index_results_are_new_int64_arrays():
    a = _libtav.directed_connection_key(2)
    b = _libtav.directed_connection_key(2)
    assert isinstance(a, tuple) and len(a) == 2
    assert all(x.dtype == np.int64 and x.flags.c_contiguous for x in a)
    assert a[0] is not b[0]
    a[0][:] = 9
    np.testing.assert_array_equal(_libtav.directed_connection_key(2)[0], [0, 1, 0, 1])


def test_empty_results_keep_their_shape():
    assert _libtav.accumulate_stanza(np.zeros((0, 4))).shape == (0, 6)
    assert _libtav.accumulate_stanza(np.zeros((5, 0))).shape == (5, 0)
