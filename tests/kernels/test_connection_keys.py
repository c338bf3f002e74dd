"""Connection keys and stanza-window accumulation."""

import numpy as np
import pytest

import zu_tav

WHOLE = 2**31 - 1

# The worked conversation: lines (1, 1, 0), (0, 1, 1), (1, 0, 1), codes A, B, C.
CODES = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)


def reference_stanza(codes, window_back=1, window_forward=0, binary=True, ordered=False):
    """Direct window sums, row by row, as the accumulation is defined."""
    n, p = codes.shape
    pairs_index = [(k, j) for j in range(p) for k in range(j)]

    def pairs(c):
        return np.array([c[k] * c[j] for k, j in pairs_index], dtype=float)

    rows = []
    for i in range(n):
        if window_back == WHOLE:
            s = 0
        elif window_back == 0:
            s = i
        else:
            s = max(0, i - window_back + 1)
        if ordered:
            g = codes[s:i].sum(axis=0) if s < i else np.zeros(p)
            x = codes[i]
            m = np.outer(g, x) + 0.5 * np.outer(x, x)
            m[np.diag_indices(p)] = g * x
            v = m.flatten(order="F")
        else:
            if window_forward == WHOLE or i + window_forward >= n:
                e = n - 1
            else:
                e = i + window_forward if window_forward > 0 else i
            w = codes[s : e + 1]
            v = pairs(w.sum(axis=0))
            h = (e - s) - window_forward
            if window_back > 1 and i > 0 and h > 0:
                v = v - pairs(w[:h].sum(axis=0))
            t = e - i
            if window_forward > 0 and t > 0:
                v = v - pairs(w[len(w) - t :].sum(axis=0))
        rows.append(v)
    width = p * p if ordered else p * (p - 1) // 2
    result = np.array(rows, dtype=float).reshape(n, width)
    if binary:
        result[result > 0] = 1.0
    return result


# ---------------------------------------------------------------- connection keys


@pytest.mark.parametrize(
    "call, expected_from, expected_to",
    [
        (lambda: zu_tav.undirected_connection_key(3), [0, 0, 1], [1, 2, 2]),
        (lambda: zu_tav.undirected_connection_key(3, True), [0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]),
        (lambda: zu_tav.directed_connection_key(3), [0, 1, 2] * 3, [0, 0, 0, 1, 1, 1, 2, 2, 2]),
        (lambda: zu_tav.undirected_connection_key(0), [], []),
        (lambda: zu_tav.undirected_connection_key(0, diagonal=True), [], []),
        (lambda: zu_tav.directed_connection_key(0), [], []),
        (lambda: zu_tav.undirected_connection_key(1), [], []),
        (lambda: zu_tav.undirected_connection_key(1, diagonal=True), [0], [0]),
        (lambda: zu_tav.directed_connection_key(1), [0], [0]),
        (lambda: zu_tav.undirected_connection_key(2), [0], [1]),
        (lambda: zu_tav.directed_connection_key(2), [0, 1, 0, 1], [0, 0, 1, 1]),
    ],
)
def test_key_examples(call, expected_from, expected_to):
    from_, to = call()
    assert from_.dtype == np.int64 and to.dtype == np.int64
    np.testing.assert_array_equal(from_, expected_from)
    np.testing.assert_array_equal(to, expected_to)


@pytest.mark.parametrize("n", range(0, 12))
def test_key_column_formulas(n):
    from_, to = zu_tav.undirected_connection_key(n)
    c = np.arange(n * (n - 1) // 2)
    np.testing.assert_array_equal(to * (to - 1) // 2 + from_, c)
    assert np.all(from_ < to)
    from_, to = zu_tav.undirected_connection_key(n, diagonal=True)
    np.testing.assert_array_equal(to * (to + 1) // 2 + from_, np.arange(n * (n + 1) // 2))
    from_, to = zu_tav.directed_connection_key(n)
    c = np.arange(n * n)
    np.testing.assert_array_equal(from_, c % max(n, 1))
    np.testing.assert_array_equal(to, c // max(n, 1))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: zu_tav.undirected_connection_key(-1), "undirected_connection_key: n_codes must be >= 0"),
        (lambda: zu_tav.directed_connection_key(-3), "directed_connection_key: n_codes must be >= 0"),
        (
            lambda: zu_tav.undirected_connection_key(46342),
            "undirected_connection_key: n_codes must be at most 46341 "
            "so that the column count fits a 32-bit integer",
        ),
        (
            lambda: zu_tav.undirected_connection_key(46341, diagonal=True),
            "undirected_connection_key: n_codes must be at most 46340 "
            "so that the column count fits a 32-bit integer",
        ),
        (
            lambda: zu_tav.directed_connection_key(46341),
            "directed_connection_key: n_codes must be at most 46340 "
            "so that the column count fits a 32-bit integer",
        ),
    ],
)
def test_key_refuses_counts_outside_the_layout(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------- worked example


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
        ({"window_back": 2, "binary": False}, [[1, 0, 0], [1, 1, 2], [1, 2, 1]]),
        ({"window_back": 2}, [[1, 0, 0], [1, 1, 1], [1, 1, 1]]),
        ({"window_back": 1, "window_forward": 1, "binary": False}, [[2, 1, 1], [1, 1, 2], [0, 1, 0]]),
        ({"window_back": WHOLE, "binary": False}, [[1, 0, 0], [1, 1, 2], [2, 3, 2]]),
        # In the last row the window's end is clipped, so no head is removed.
        ({"window_back": 2, "window_forward": 1, "binary": False}, [[2, 1, 1], [3, 3, 4], [1, 2, 2]]),
        (
            {"window_back": 2, "ordered": True, "binary": False},
            [
                [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0],
                [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0],
                [0, 1, 1.5, 0, 0, 0, 0.5, 1, 1],
            ],
        ),
        (
            {"ordered": True, "binary": False},
            [
                [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0],
                [0, 0, 0, 0, 0, 0.5, 0, 0.5, 0],
                [0, 0, 0.5, 0, 0, 0, 0.5, 0, 0],
            ],
        ),
    ],
)
def test_worked_example(kwargs, expected):
    np.testing.assert_array_equal(zu_tav.accumulate_stanza(CODES, **kwargs), expected)


# ---------------------------------------------------------------- against direct window sums

WINDOWS = [(0, 0), (1, 0), (2, 0), (3, 0), (7, 0), (WHOLE, 0), (1, 1), (2, 1), (3, 2), (4, 5),
           (1, WHOLE), (3, WHOLE), (WHOLE, WHOLE), (WHOLE, 3), (50, 50)]


@pytest.fixture(scope="module")
def count_codes():
    rng = np.random.default_rng(7)
    return rng.poisson(0.7, size=(40, 5)).astype(float)


@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("binary", [False, True])
def test_integer_codes_match_direct_sums_exactly(count_codes, window_back, window_forward, ordered, binary):
    got = zu_tav.accumulate_stanza(count_codes, window_back, window_forward, binary, ordered)
    want = reference_stanza(count_codes, window_back, window_forward, binary, ordered)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("window_back, window_forward", WINDOWS)
@pytest.mark.parametrize("ordered", [False, True])
def test_real_codes_match_direct_sums_to_rounding(window_back, window_forward, ordered):
    rng = np.random.default_rng(11)
    # Values of very different magnitudes, so that sums kept across rows would drift.
    codes = rng.normal(size=(300, 4)) * 10.0 ** rng.integers(-6, 7, size=(300, 1))
    got = zu_tav.accumulate_stanza(codes, window_back, window_forward, False, ordered)
    want = reference_stanza(codes, window_back, window_forward, False, ordered)
    scale = np.abs(codes).max() ** 2
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-12 * scale)


@pytest.mark.parametrize("window_back, window_forward", [(5, 0), (5, 3), (30, 0), (2, 40)])
@pytest.mark.parametrize("ordered", [False, True])
def test_small_values_after_huge_ones_left_the_window_keep_full_precision(window_back,
                                                                         window_forward, ordered):
    # Values near 1e-3, with a stretch near 1e20 early on: once those have left a row's
    # window, its values are as precise as the window's own magnitude allows.
    rng = np.random.default_rng(5)
    codes = rng.uniform(0.5, 1.5, size=(400, 3)) * 1e-3
    codes[20:60] = rng.uniform(0.5, 1.5, size=(40, 3)) * 1e20
    got = zu_tav.accumulate_stanza(codes, window_back, window_forward, False, ordered)
    want = reference_stanza(codes, window_back, window_forward, False, ordered)
    after = slice(60 + window_back + 1, 400 - window_forward - 1)
    # Each value is a sum of products of two window sums of at most 41 values near 1e-3.
    np.testing.assert_allclose(got[after], want[after], rtol=0, atol=1e-12 * (41 * 1.5e-3) ** 2)


@pytest.mark.parametrize("ordered", [False, True])
def test_non_finite_values_reach_exactly_the_windows_that_hold_them(ordered):
    codes = np.ones((12, 3))
    codes[3, 1] = np.nan
    codes[7, 0] = np.inf
    codes[9, 0] = -np.inf
    for window_back, window_forward in [(1, 0), (2, 1), (3, 0), (WHOLE, 0), (2, WHOLE)]:
        with np.errstate(invalid="ignore"):
            want = reference_stanza(codes, window_back, window_forward, True, ordered)
        got = zu_tav.accumulate_stanza(codes, window_back, window_forward, True, ordered)
        np.testing.assert_array_equal(got, want)  # NaN positions must agree too
    assert np.isnan(zu_tav.accumulate_stanza(codes, 2, 0, True, ordered)).any()


@pytest.mark.parametrize("ordered", [False, True])
def test_window_sum_that_overflowed_recovers_once_its_rows_leave(ordered):
    # Two huge values whose sum overflows; rows whose window no longer holds both
    # must come back finite, as the direct window sums are.
    codes = np.full((10, 2), 0.5)
    codes[0, 0] = codes[1, 0] = 1e308
    codes[6, 1] = 0.25
    with np.errstate(over="ignore", invalid="ignore"):
        want = reference_stanza(codes, 3, 1, False, ordered)
    got = zu_tav.accumulate_stanza(codes, 3, 1, False, ordered)
    assert np.isfinite(got[4:]).all()
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)  # NaN and inf where want has them


def test_binary_keeps_zeros_negatives_and_nan():
    codes = np.array([[1.0, -1.0, np.nan], [0.0, 2.0, 1.0]])
    got = zu_tav.accumulate_stanza(codes, 1, 0, True, False)
    np.testing.assert_array_equal(got, [[-1.0, np.nan, np.nan], [0.0, 0.0, 1.0]])


# ---------------------------------------------------------------- edges


def test_shapes_of_degenerate_inputs():
    assert zu_tav.accumulate_stanza(np.zeros((0, 4))).shape == (0, 6)
    assert zu_tav.accumulate_stanza(np.zeros((0, 4)), ordered=True).shape == (0, 16)
    assert zu_tav.accumulate_stanza(np.ones((3, 1))).shape == (3, 0)
    np.testing.assert_array_equal(zu_tav.accumulate_stanza(np.ones((3, 1)), 2, ordered=True), [[0], [1], [1]])


def test_window_back_zero_behaves_like_one(count_codes):
    for ordered in (False, True):
        np.testing.assert_array_equal(
            zu_tav.accumulate_stanza(count_codes, 0, 2, False, ordered),
            zu_tav.accumulate_stanza(count_codes, 1, 2, False, ordered),
        )


def test_ordered_mode_ignores_window_forward(count_codes):
    base = zu_tav.accumulate_stanza(count_codes, 3, 0, False, True)
    for window_forward in (-5, 1, 7, WHOLE - 1, WHOLE):
        np.testing.assert_array_equal(zu_tav.accumulate_stanza(count_codes, 3, window_forward, False, True), base)


def test_first_row_has_no_earlier_lines(count_codes):
    undirected = zu_tav.accumulate_stanza(count_codes, WHOLE, 0, False, False)
    np.testing.assert_array_equal(undirected[0], reference_stanza(count_codes[:1], 1, 0, False)[0])
    ordered = zu_tav.accumulate_stanza(count_codes, WHOLE, 0, False, True)
    x = count_codes[0]
    np.testing.assert_array_equal(ordered[0].reshape(5, 5, order="F"), 0.5 * np.outer(x, x) * (1 - np.eye(5)))


@pytest.mark.parametrize(
    "args, message",
    [
        ((CODES, -1, 0, True, False), "accumulate_stanza: window_back must be >= 0"),
        ((CODES, -1, 0, True, True), "accumulate_stanza: window_back must be >= 0"),
        ((CODES, 2, -1, True, False), "accumulate_stanza: window_forward must be >= 0"),
        (
            (CODES, 1, WHOLE - 1, True, False),
            "accumulate_stanza: window_forward 2147483646 reaches past row 2147483647 from the last "
            "of 3 rows; use 2147483647 to reach the last row",
        ),
        (
            (np.zeros((0, 46342)), 1, 0, True, False),
            "accumulate_stanza: codes has 46342 columns; at most 46341 codes fit the undirected "
            "layout's 32-bit column count",
        ),
        (
            (np.zeros((0, 46341)), 1, 0, True, True),
            "accumulate_stanza: codes has 46341 columns; at most 46340 codes fit the ordered "
            "layout's 32-bit column count",
        ),
    ],
)
def test_refused_arguments(args, message):
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate_stanza(*args)
    assert str(info.value) == message


def test_largest_forward_extent_that_fits_is_accepted():
    got = zu_tav.accumulate_stanza(CODES, 1, WHOLE - 2, False, False)
    np.testing.assert_array_equal(got, reference_stanza(CODES, 1, WHOLE, False, False))


def test_result_too_large_for_memory_raises_memory_error():
    # 100 rows of 46341 codes ask for about 860 GB of connection values.
    with pytest.raises(MemoryError):
        zu_tav.accumulate_stanza(np.zeros((100, 46341)))


def test_key_larger_than_memory_raises_memory_error():
    # 46340 codes ask for 2.1e9 directed columns: tens of gigabytes of key and copies.
    with pytest.raises(MemoryError):
        zu_tav.directed_connection_key(46340)


# ---------------------------------------------------------------- accumulation by unit


def random_corpus(rng, n_lines, n_codes, n_conversations, n_units, integer=True):
    """Lines of consecutive conversations with units drawn at random across them."""
    if integer:
        codes = rng.integers(0, 3, size=(n_lines, n_codes)).astype(float)
    else:
        codes = rng.random((n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.5)
    cuts = np.sort(rng.choice(np.arange(1, n_lines), n_conversations - 1, replace=False))
    conversation = np.repeat(np.arange(n_conversations), np.diff(np.r_[0, cuts, n_lines]))
    conversation = rng.permutation(n_conversations)[conversation] * 7 - 3  # any integer ids
    unit = rng.integers(0, n_units, size=n_lines)
    return codes, conversation, unit


def per_conversation_sum(codes, conversation, unit, n_units, **settings):
    """accumulate_stanza on each conversation alone, rows added into their units."""
    starts = np.r_[0, np.flatnonzero(np.diff(conversation)) + 1, len(conversation)]
    width = None
    total = None
    for b, e in zip(starts[:-1], starts[1:]):
        rows = zu_tav.accumulate_stanza(codes[b:e], **settings)
        if total is None:
            width = rows.shape[1]
            total = np.zeros((n_units, width))
        np.add.at(total, unit[b:e], rows)
    return total


@pytest.mark.parametrize("dtype", [np.float64, np.int8, np.int32])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("binary", [True, False])
@pytest.mark.parametrize("window", [(0, 0), (1, 0), (3, 0), (4, 2), (WHOLE, 0), (2, WHOLE)])
def test_units_equal_per_conversation_stanza_sums(window, binary, ordered, dtype):
    rng = np.random.default_rng(hash((window, binary, ordered)) % 2**32)
    codes, conversation, unit = random_corpus(rng, 300, 5, 17, 9)
    settings = dict(window_back=window[0], window_forward=window[1], binary=binary, ordered=ordered)
    # Integer codes, column-major, are read as they are (no float64 copy).
    layout = codes if dtype is np.float64 else np.asfortranarray(codes.astype(dtype))
    got = zu_tav.accumulate_units(layout, conversation, unit, 9, **settings)
    np.testing.assert_array_equal(got, per_conversation_sum(codes, conversation, unit, 9, **settings))


@pytest.mark.parametrize("dtype", [np.int8, np.int32])
@pytest.mark.parametrize("window, ordered", [((1, 0), False), ((3, 2), False), ((WHOLE, 0), True)])
def test_units_of_integer_codes_in_many_blocks_equal_their_float_values(window, ordered, dtype):
    # 60,000 lines of 40 codes pass the block of lines widened at a time several times
    # over, and one conversation of 30,000 lines is longer than a block alone.
    rng = np.random.default_rng(8)
    n_lines, n_codes = 60_000, 40
    codes = rng.integers(0, 3, size=(n_lines, n_codes)) * (rng.random((n_lines, n_codes)) < 0.1)
    codes[:, 0] = 3  # every line holds code 0
    conversation = np.repeat(np.arange(400), np.diff(np.r_[0, np.sort(rng.choice(
        np.arange(1, 30_000), 398, replace=False)), 30_000, n_lines]))
    unit = rng.integers(0, 25, size=n_lines)
    settings = dict(window_back=window[0], window_forward=window[1], binary=False, ordered=ordered)
    expected = zu_tav.accumulate_units(codes.astype(float), conversation, unit, 25, **settings)
    got = zu_tav.accumulate_units(np.asfortranarray(codes.astype(dtype)), conversation, unit, 25,
                                  **settings)
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("ordered", [False, True])
def test_units_real_valued_codes_and_memory_orders(ordered):
    rng = np.random.default_rng(5)
    codes, conversation, unit = random_corpus(rng, 400, 6, 11, 5, integer=False)
    settings = dict(window_back=3, window_forward=1, binary=False, ordered=ordered)
    expected = per_conversation_sum(codes, conversation, unit, 7, **settings)
    for layout in (codes, np.asfortranarray(codes), codes[:, ::-1][:, ::-1]):
        got = zu_tav.accumulate_units(layout, conversation, unit, 7, **settings)
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    assert not got[5:].any()  # units without lines keep zeros


def test_units_edge_shapes():
    assert zu_tav.accumulate_units(np.zeros((0, 3)), np.zeros(0, int), np.zeros(0, int), 2).shape == (2, 3)
    assert zu_tav.accumulate_units(np.ones((3, 1)), np.zeros(3, int), np.zeros(3, int), 1).shape == (1, 0)
    assert zu_tav.accumulate_units(np.ones((0, 4)), np.zeros(0, int), np.zeros(0, int), 0).shape == (0, 6)
    got = zu_tav.accumulate_units(np.ones((3, 2)), np.arange(3), np.zeros(3, int), 1, window_back=WHOLE)
    np.testing.assert_array_equal(got, [[3.0]])  # every line alone in its conversation


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.ones((3, 2)), np.zeros(2, int), np.zeros(3, int), 1),
         "accumulate_units: codes has 3 lines, conversation 2 and unit 3; they must agree"),
        ((np.ones((3, 2)), np.zeros(3, int), np.array([0, 2, 0]), 2),
         "accumulate_units: line 1 has unit id 2, outside [0, 2)"),
        ((np.ones((3, 2)), np.zeros(3, int), np.array([0, -1, 0]), 2),
         "accumulate_units: line 1 has unit id -1, outside [0, 2)"),
        ((np.ones((5, 2)), np.array([4, 4, 9, 4, 4]), np.zeros(5, int), 1),
         "accumulate_units: the lines of conversation 4 are not consecutive: "
         "it stops before line 2 and starts again at line 3"),
        ((np.array([[1.0, 0], [0, np.nan], [np.inf, 0]]), np.zeros(3, int), np.zeros(3, int), 1),
         "accumulate_units: codes must be finite; line 1, column 1 holds nan"),
        ((np.ones((3, 2)), np.zeros(3, int), np.zeros(3, int), -1),
         "accumulate_units: n_units must be >= 0"),
    ],
)
def test_units_refuse_bad_input(args, message):
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate_units(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "settings, message",
    [
        (dict(window_back=-1), "accumulate_units: window_back must be >= 0"),
        (dict(window_forward=-1), "accumulate_units: window_forward must be >= 0"),
    ],
)
def test_units_refuse_negative_windows(settings, message):
    with pytest.raises(ValueError, match=message):
        zu_tav.accumulate_units(np.ones((3, 2)), np.zeros(3, int), np.zeros(3, int), 1, **settings)
