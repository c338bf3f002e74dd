"""The module frame: docstring, signatures, argument loading and result arrays."""

import importlib
import os
import re
import subprocess
import sys
import warnings
from pathlib import Path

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
    "contributing_lines", "tav_svd_thin", "pairwise_spearman", "permuted_differences", "permuted_t",
    "relabelled_t", "pair_spearman_resamples", "tav_svd_centred", "node_positions_of_rows",
    "node_centroids_of_rows",
]

CODES = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)
# float64 in the byte order this machine does not use (big-endian on x86).
SWAPPED_FLOAT64 = np.dtype(np.float64).newbyteorder("S")


def test_module_docstring():
    assert _libtav.__doc__ == (
        "_libtav — nanobind bindings for libtav (TAV rotations, node positions, CCD)"
    )


def test_functions_are_registered_in_table_order():
    registered = [name for name, value in vars(_libtav).items()
                  if callable(value) and not name.startswith("_")]
    assert registered == TABLE


def test_whole_conversation_is_the_largest_32_bit_window():
    # The package's name `accumulate` is the function; the module is read by its path.
    accumulate = importlib.import_module("zu_tav.method.accumulation")
    assert type(_libtav.WHOLE_CONVERSATION) is int
    assert _libtav.WHOLE_CONVERSATION == 2**31 - 1
    assert accumulate.WHOLE == _libtav.WHOLE_CONVERSATION
    codes = np.array([[1, 0], [0, 1], [0, 0], [1, 1]], dtype=float)
    # The whole conversation reaches every earlier line, like a window as long as it.
    assert np.array_equal(
        _libtav.accumulate_stanza(codes, window_back=_libtav.WHOLE_CONVERSATION, binary=False),
        _libtav.accumulate_stanza(codes, window_back=4, binary=False))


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
        "accumulate_stanza(codes: ndarray[dtype=float64, shape=(*, *), order='C', device='cpu', "
        "writable=False], "
        "window_back: int = 1, window_forward: int = 0, binary: bool = True, ordered: bool = False)"
        " -> numpy.ndarray[dtype=float64, shape=(*, *)]"
    )


@pytest.mark.parametrize(
    "codes",
    [CODES.astype(np.float32), np.asfortranarray(CODES), CODES.astype(np.int64), CODES[:, ::-1][:, ::-1],
     CODES.astype(SWAPPED_FLOAT64), np.asfortranarray(CODES.astype(SWAPPED_FLOAT64)),
     CODES.astype(np.dtype(np.int32).newbyteorder("S"))],
    ids=["float32", "fortran", "int64", "strided", "swapped-float64", "swapped-fortran",
         "swapped-int32"],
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


# ---------------------------------------------------------------- read-only arrays


def _pandas_view(values):
    pd = pytest.importorskip("pandas")
    if int(pd.__version__.split(".")[0]) < 3:  # copy-on-write is the default from 3.0 on
        pd.set_option("mode.copy_on_write", True)
    frame = pd.DataFrame(values) if values.ndim == 2 else pd.Series(values)
    return frame.to_numpy()


def _memory_map(values, tmp_path):
    path = tmp_path / f"array{len(list(tmp_path.iterdir()))}.bin"
    values.tofile(path)
    return np.memmap(path, dtype=np.float64, mode="r", shape=values.shape)


def _frozen(ids):
    ids = np.array(ids, dtype=np.int64)
    ids.flags.writeable = False
    return ids


READ_ONLY_SOURCES = {
    "pandas": lambda values, tmp_path: _pandas_view(values),
    "memmap": _memory_map,
    "frombuffer": lambda values, tmp_path: np.frombuffer(values.tobytes()).reshape(values.shape),
    "broadcast_to": lambda values, tmp_path: np.broadcast_to(values, values.shape),
}

_R = np.random.default_rng(7)
_UNITS = _R.random((6, 3))  # 6 units, 3 codes: undirected line weights
_DIRECTED = _R.random((6, 9))
_POINTS = _R.normal(size=(6, 2))
_NODES = _R.normal(size=(3, 2))
_X_MODEL = np.column_stack([np.arange(6) % 2, _R.normal(size=6)])
_FROM, _TO = [0, 0, 1], [1, 2, 2]

# Every function that takes arrays, called with its arrays passed through `ro`.
ARRAY_CALLS = {
    "tav_correlation": lambda ro: _libtav.tav_correlation(ro(_POINTS), ro(_POINTS + 0.1 * _POINTS**2)),
    "node_positions": lambda ro: _libtav.node_positions(ro(_UNITS), ro(_POINTS), 2),
    "directed_node_positions": lambda ro: _libtav.directed_node_positions(ro(_DIRECTED), ro(_POINTS), 2),
    "directed_node_positions_combine_pairs":
        lambda ro: _libtav.directed_node_positions_combine_pairs(ro(_DIRECTED), ro(_POINTS), 2),
    "move_nodes_to_unit_circle": lambda ro: _libtav.move_nodes_to_unit_circle(ro(_UNITS), ro(_NODES)),
    "node_weights_by_key": lambda ro: _libtav.node_weights_by_key(ro(_UNITS), _FROM, _TO, 3),
    "node_positions_by_key":
        lambda ro: _libtav.node_positions_by_key(ro(_UNITS), ro(_POINTS), 2, _FROM, _TO, 3),
    "node_centroids_by_key": lambda ro: _libtav.node_centroids_by_key(ro(_UNITS), ro(_NODES), _FROM, _TO),
    "move_nodes_to_unit_circle_by_key": lambda ro: _libtav.move_nodes_to_unit_circle_by_key(
        ro(_UNITS), ro(_NODES), 0, 1, "radial", _FROM, _TO),
    "tav_svd": lambda ro: _libtav.tav_svd(ro(_DIRECTED)),
    "deflate": lambda ro: _libtav.deflate(ro(_POINTS), ro(np.array([0.6, 0.8]))),
    "orthogonal_svd": lambda ro: _libtav.orthogonal_svd(ro(_UNITS), ro(np.ones((3, 1))), ["X"]),
    "complete_rotation":
        lambda ro: _libtav.complete_rotation(ro(_UNITS), ro(np.ones((3, 1)) / np.sqrt(3)), ["X"]),
    "means_rotation": lambda ro: _libtav.means_rotation(ro(_UNITS), [([0, 1], [2, 3])]),
    "generalized_means_rotation": lambda ro: _libtav.generalized_means_rotation(
        ro(_POINTS), ro(_X_MODEL), ro(_X_MODEL[:, 0].copy()), [0], False, 0, [], False,
        ro(np.zeros((0, 0))), ro(np.zeros(0)), [], False, 0),
    "ccd_window": lambda ro: _libtav.ccd_window([ro(_DIRECTED), ro(_DIRECTED[::-1])], 2, 2),
    "accumulate_stanza": lambda ro: _libtav.accumulate_stanza(ro(_DIRECTED), 2, 1, False),
    "accumulate_units": lambda ro: _libtav.accumulate_units(
        ro(_DIRECTED), _frozen(np.arange(len(_DIRECTED)) // 2), _frozen(np.arange(len(_DIRECTED)) % 2),
        2, 2, 0, False),
    "contributing_lines": lambda ro: _libtav.contributing_lines(
        ro(_DIRECTED), _frozen(np.arange(len(_DIRECTED)) // 2), _frozen([0, 1]), 2, 0, False),
    "tav_svd_thin": lambda ro: _libtav.tav_svd_thin(ro(_UNITS)),
    "pairwise_spearman": lambda ro: _libtav.pairwise_spearman(ro(_POINTS), ro(_POINTS + 0.1 * _POINTS**2)),
    "permuted_differences": lambda ro: _libtav.permuted_differences(ro(_POINTS), 2, count=50),
    "permuted_t": lambda ro: _libtav.permuted_t(ro(_POINTS), 2, count=50),
    "relabelled_t": lambda ro: _libtav.relabelled_t(
        ro(_POINTS), ro(np.array([[1.0, 1.0, 1.0, 0.0, 0.0, 0.0]]).T.copy())),
    "pair_spearman_resamples": lambda ro: _libtav.pair_spearman_resamples(
        ro(_POINTS), ro(_POINTS + 0.1 * _POINTS**2), _frozen([0, 1, 2]), _frozen([3, 4, 5]),
        ro(np.ones((2, 6)))),
    "tav_svd_centred": lambda ro: _libtav.tav_svd_centred(ro(_UNITS), ro(_UNITS.mean(axis=0))),
    "node_positions_of_rows": lambda ro: _libtav.node_positions_of_rows(ro(_UNITS), ro(_POINTS), 2),
    "node_centroids_of_rows": lambda ro: _libtav.node_centroids_of_rows(ro(_UNITS), ro(_NODES)),
}


def _same_result(a, b):
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for key in a:
            _same_result(a[key], b[key])
    elif isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _same_result(x, y)
    elif isinstance(a, np.ndarray):
        np.testing.assert_array_equal(a, b)
    else:
        assert a == b


def test_every_function_with_arrays_is_in_the_read_only_table():
    takes_arrays = {name for name in TABLE if "ndarray[" in getattr(_libtav, name).__doc__.split("->")[0]}
    assert takes_arrays - {"ccd_window"} == set(ARRAY_CALLS) - {"ccd_window"}


@pytest.mark.parametrize("source", sorted(READ_ONLY_SOURCES))
@pytest.mark.parametrize("name", sorted(ARRAY_CALLS))
def test_read_only_arrays_are_accepted(name, source, tmp_path):
    seen = []

    def read_only(values):
        values = np.ascontiguousarray(values, dtype=np.float64)
        if values.size == 0:  # a file cannot be mapped empty; any read-only empty array will do
            view = np.zeros(values.shape)
            view.flags.writeable = False
        else:
            view = READ_ONLY_SOURCES[source](values, tmp_path)
        seen.append(view.flags.writeable)
        return view

    expected = ARRAY_CALLS[name](lambda values: np.array(values, dtype=np.float64))
    _same_result(ARRAY_CALLS[name](read_only), expected)
    assert seen and not any(seen)


@pytest.mark.parametrize("name", sorted(ARRAY_CALLS))
def test_arrays_of_the_other_byte_order_are_converted(name):
    expected = ARRAY_CALLS[name](lambda values: np.array(values, dtype=np.float64))
    _same_result(ARRAY_CALLS[name](lambda values: np.array(values, dtype=SWAPPED_FLOAT64)), expected)


def test_ids_of_the_other_byte_order_are_converted():
    swapped = np.dtype(np.int64).newbyteorder("S")
    conversation, unit = np.array([0, 0, 0, 1]), np.array([0, 1, 0, 1])
    expected = _libtav.accumulate_units(CODES[[0, 1, 2, 0]], conversation, unit, 2, 2)
    got = _libtav.accumulate_units(CODES[[0, 1, 2, 0]], conversation.astype(swapped),
                                   unit.astype(swapped), 2, 2)
    np.testing.assert_array_equal(got, expected)


# ---------------------------------------------------------------- memory refusals


# The sanitizers' shadow memory takes address space that such a limit would refuse.
needs_address_space_limit = pytest.mark.skipif(
    bool(os.environ.get("TAV_SANITIZED")), reason="an address-space limit under the sanitizers")


@needs_address_space_limit
def test_random_sizes_under_an_address_space_limit_never_kill_the_interpreter():
    # Sizes that a caller controls, drawn at random, mostly far beyond the limit: every
    # call must return or raise; a process ended by a signal (negative return code) is
    # the failure this guards against.
    seed = int(np.random.SeedSequence().entropy % 2**32)
    script = Path(__file__).with_name("memory_stress.py")
    done = subprocess.run([sys.executable, "-W", "ignore", str(script), str(seed), "3", "2"],
                          capture_output=True, text=True, timeout=600)
    context = f"seed {seed}, return code {done.returncode}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    assert done.returncode == 0, context
    lines = done.stdout.splitlines()
    assert len(lines) == 3 * 22, context
    refusals = [line for line in lines if ": MemoryError: " in line]
    assert refusals, context
    # A refusal made before allocating names the operation and the size it needed.
    named = re.compile(r": MemoryError: [a-z_]+: needs about [0-9.]+ GiB of memory at its peak, ")
    assert all(named.search(line) for line in refusals), context


# A fresh process, so that the BLAS library has not yet taken its working buffer (about
# 128 MiB): the call is left less room than that under an address-space limit.
BLAS_CHILD = """
import resource, sys
import numpy as np
from zu_tav import _libtav

def size():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * resource.getpagesize()

arrays = [np.ones((6, 3)), np.ones((6, 1)), np.ones((30, 2)), np.ones((200, 100))]
calls = {
    "node_positions": lambda: _libtav.node_positions(arrays[0], arrays[1], 1),
    "conversation_window": lambda: _libtav.ccd_window([arrays[2]], 2, 2),
    "tav_svd": lambda: _libtav.tav_svd(arrays[3]),
}
limit = size() + (96 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    calls[sys.argv[1]]()
    print("returned")
except MemoryError as error:
    print("MemoryError:", error)
"""


@needs_address_space_limit
@pytest.mark.parametrize("operation", ["node_positions", "conversation_window", "tav_svd"])
def test_no_room_for_the_blas_buffer_is_a_memory_error(operation):
    # Without room for the BLAS library's buffer the library's allocator would retry
    # forever; the timeout turns such a spin into a failure instead of a hung run.
    # One BLAS thread, as a process started under a limit has it (the package sets it before
    # the library loads): this limit comes only after loading, and a library that has started
    # a thread per core can spin in their teardown at exit, after the error was given.
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", BLAS_CHILD, operation],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    assert re.fullmatch(rf"MemoryError: {operation}: needs about [0-9.]+ GiB of memory at its "
                        r"peak, more than the [0-9.]+ GiB this process can use\n",
                        done.stdout), done.stdout


@pytest.mark.parametrize(
    "operation, call, bytes_per_unit, largest",
    [("node_weights_by_key",  # a unit row of 2**20 codes, 8 MiB
      lambda size: _libtav.node_weights_by_key(np.zeros((size, 0)), [], [], 2**20), 8 * 2**20,
      2**62),
     ("conversation_window",  # five doubles per lag
      lambda size: _libtav.ccd_window([np.ones((30, 2))], size, 2), 40, 2**31 - 1),
     ("undirected_connection_key",  # two indices per connection of n codes
      lambda size: _libtav.undirected_connection_key(int(np.sqrt(2 * size)) + 1), 16,
      46341 * 46340 // 2)],
    ids=["node-weights", "ccd-lags", "connection-key"],
)
def test_result_that_fits_once_but_not_with_its_copy_is_refused(operation, call, bytes_per_unit,
                                                                largest):
    # One copy of the result fits in the process's memory budget (four fifths of the
    # machine's) and the result with its converted copy does not: the check counts the
    # peak, not the one copy. Nothing is allocated: the refusal comes first.
    budget = 0.8 * os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    size = int(0.6 * budget / bytes_per_unit)
    if size > largest:
        pytest.skip("this machine's memory holds two copies of the largest result")
    with pytest.raises(MemoryError, match=rf"^{operation}: needs about [0-9.]+ GiB of memory"):
        call(size)


# ---------------------------------------------------------------- empty and random shapes


def _shapes(result):
    if isinstance(result, dict):
        return {key: value.shape for key, value in result.items() if isinstance(value, np.ndarray)}
    return result.shape


@pytest.mark.parametrize(
    "call, expected",
    [(lambda: _libtav.accumulate_stanza(np.zeros((2, 1))), (2, 0)),
     (lambda: _libtav.accumulate_stanza(np.zeros((2, 0)), ordered=True), (2, 0)),
     (lambda: _libtav.node_positions(np.zeros((0, 1)), np.zeros((0, 2)), 2),
      {"nodes": (2, 2), "centroids": (0, 2), "weights": (0, 2), "points": (0, 2)}),
     (lambda: _libtav.node_positions(np.zeros((2, 0)), np.zeros((2, 1)), 1),
      {"nodes": (0, 1), "centroids": (2, 1), "weights": (2, 0), "points": (2, 1)}),
     (lambda: _libtav.directed_node_positions_combine_pairs(np.zeros((2, 0)), np.zeros((2, 1)), 1),
      {"nodes": (0, 1), "centroids": (2, 1), "weights": (2, 0), "points": (2, 1)}),
     (lambda: _libtav.move_nodes_to_unit_circle(np.zeros((2, 0)), np.zeros((0, 2)), directed=True),
      {"nodes": (0, 2), "centroids": (2, 2)})],
    ids=["stanza-one-code", "stanza-ordered-no-codes", "fit-no-units", "fit-no-codes",
         "paired-fit-no-codes", "move-no-codes"],
)
def test_empty_matrices_give_empty_results(call, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a fit without units is singular
        assert _shapes(call()) == expected


def _random_calls(rng):
    """One call of every function with arrays, on random small shapes (empty ones often)."""
    def mat(rows=None, cols=None):
        rows = int(rng.integers(0, 4)) if rows is None else rows
        cols = int(rng.integers(0, 4)) if cols is None else cols
        return rng.normal(size=(rows, cols))

    def count():
        return int(rng.integers(-1, 4))

    def key():
        length = int(rng.integers(0, 4))
        return list(rng.integers(-1, 4, length)), list(rng.integers(-1, 4, length))

    units = int(rng.integers(0, 4))
    frm, to = key()
    yield lambda: _libtav.tav_correlation(mat(units), mat(units))
    yield lambda: _libtav.node_positions(mat(units), mat(units), count())
    yield lambda: _libtav.directed_node_positions(mat(units), mat(units), count())
    yield lambda: _libtav.directed_node_positions_combine_pairs(mat(units), mat(units), count())
    yield lambda: _libtav.move_nodes_to_unit_circle(mat(), mat(), count(), count(), "equal",
                                                   bool(rng.integers(2)))
    yield lambda: _libtav.node_weights_by_key(mat(units), frm, to, count())
    yield lambda: _libtav.node_positions_by_key(mat(units), mat(units), count(), frm, to, count())
    yield lambda: _libtav.node_centroids_by_key(mat(units), mat(), frm, to)
    yield lambda: _libtav.move_nodes_to_unit_circle_by_key(mat(units), mat(), count(), count(),
                                                          "radial", frm, to)
    yield lambda: _libtav.tav_svd(mat())
    yield lambda: _libtav.deflate(mat(), rng.normal(size=int(rng.integers(0, 4))))
    k = int(rng.integers(0, 3))
    yield lambda: _libtav.orthogonal_svd(mat(), mat(cols=k), [f"N{j}" for j in range(k)])
    yield lambda: _libtav.complete_rotation(mat(), mat(cols=k), [f"N{j}" for j in range(k)])
    yield lambda: _libtav.means_rotation(mat(), [(list(rng.integers(0, 3, 2)), [int(rng.integers(3))])])
    yield lambda: _libtav.generalized_means_rotation(
        mat(units), mat(units), rng.normal(size=units), [0], bool(rng.integers(2)), 2, [],
        False, np.zeros((0, 0)), np.zeros(0), [], False, 0)
    yield lambda: _libtav.ccd_window([mat(), mat()], count(), int(rng.integers(2, 4)))
    yield lambda: _libtav.accumulate_stanza(mat(), count(), count(), bool(rng.integers(2)),
                                            bool(rng.integers(2)))
    yield lambda: _libtav.undirected_connection_key(count(), bool(rng.integers(2)))
    yield lambda: _libtav.directed_connection_key(count())


def test_random_small_shapes_return_or_raise_a_python_error():
    # Under the sanitizers (scripts/sanitize.sh) this is the stress that finds views of
    # empty matrices and other undefined behaviour; here every call must end normally.
    rng = np.random.default_rng(20)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for _ in range(150):
            for call in _random_calls(rng):
                try:
                    call()
                except (ValueError, IndexError, RuntimeError):
                    pass
