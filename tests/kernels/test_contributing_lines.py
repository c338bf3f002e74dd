"""The kernel contributing_lines: every conversation's positive values of chosen connections."""

import numpy as np
import pytest

from zu_tav import _libtav
from zu_tav.kernels import accumulate_stanza, contributing_lines

WHOLE = 2**31 - 1


def corpus(seed, n_codes=4, lengths=None, values="counts"):
    """Conversations of 1 to 12 lines (several of one line) with sparse codes."""
    rng = np.random.default_rng(seed)
    if lengths is None:
        lengths = [1, 1] + rng.integers(1, 13, size=25).tolist() + [1]
    n = sum(lengths)
    present = rng.random((n, n_codes)) < 0.35
    if values == "counts":
        codes = present * rng.integers(1, 4, size=(n, n_codes))
    else:  # weights of any size, so that sums round
        codes = present * rng.random((n, n_codes)) * 10.0 ** rng.integers(-3, 4, size=(n, n_codes))
    ids = np.repeat(rng.permutation(len(lengths)) * 7 + 3, lengths)  # ids that are not 0, 1, ...
    return np.asfortranarray(codes, dtype=np.float64), ids.astype(np.int64)


def runs(ids):
    starts = np.flatnonzero(np.diff(ids, prepend=ids[:1] - 1) != 0)
    return list(zip(starts.tolist(), np.append(starts[1:], len(ids)).tolist()))


def by_definition(codes, ids, back, forward, ordered):
    """Every line's value in every connection from the window's pairs of lines, as
    Python floats of integer codes (so exact): a plain loop, one conversation at a time.

    Undirected, the value of codes k < j sums x_r[k] * x_t[j] over the ordered pairs of
    window lines (r, t), a line with itself included, except pairs of two head lines or
    of two tail lines. The tail is the lines after the focal one; the head is the first
    (window length - 1) - forward lines of the window, where the window reaches back
    more than one line and the focal line is not its conversation's first. Ordered, the
    value of ground a -> response b sums g[a] * x[b] over the earlier window lines, with
    x[a] * x[b] / 2 for a != b from the focal line itself.
    """
    p = codes.shape[1]
    width = p * p if ordered else p * (p - 1) // 2
    out = np.zeros((len(codes), width))
    for s, e in runs(ids):
        for i in range(s, e):
            first = s if back == WHOLE else (i if back == 0 else max(s, i - back + 1))
            x = codes[i]
            if ordered:
                for b in range(p):
                    for a in range(p):
                        ground = sum(codes[r, a] for r in range(first, i))
                        out[i, b * p + a] = ground * x[b] + (0.5 * x[a] * x[b] if a != b else 0)
                continue
            last = e - 1 if forward == WHOLE or i + forward >= e else i + forward
            window = list(range(first, last + 1))
            n_head = (last - first) - forward if back > 1 and i > s else 0
            head = set(window[:max(n_head, 0)])
            tail = set(range(i + 1, last + 1)) if forward > 0 else set()
            for j in range(1, p):
                for k in range(j):
                    out[i, j * (j - 1) // 2 + k] = sum(
                        codes[r, k] * codes[t, j] for r in window for t in window
                        if not ({r, t} <= head or {r, t} <= tail))
    return out


def per_conversation(codes, ids, back, forward, binary, ordered):
    """The stanza kernel run on each conversation taken out alone."""
    return np.vstack([accumulate_stanza(np.ascontiguousarray(codes[s:e]), window_back=back,
                                        window_forward=forward, binary=binary, ordered=ordered)
                      for s, e in runs(ids)])


def positives(values, columns, binary=False):
    lines = [np.flatnonzero(values[:, c] > 0) for c in columns]
    offset = np.cumsum([0] + [len(found) for found in lines])
    line = np.concatenate(lines)
    value = np.concatenate([values[found, c] for found, c in zip(lines, columns)])
    return offset, line, np.ones_like(value) if binary else value


WINDOWS = [(1, 0), (2, 0), (4, 0), (0, 1), (3, 1), (2, 3), (4, 2), (WHOLE, 0), (WHOLE, 2),
           (3, WHOLE), (WHOLE, WHOLE)]


# Ordered, the forward extent is not read.
@pytest.mark.parametrize("back, forward, ordered", [(b, f, False) for b, f in WINDOWS] +
                         [(b, 0, True) for b, f in WINDOWS if f == 0])
def test_values_follow_the_definition_conversation_by_conversation(back, forward, ordered):
    codes, ids = corpus(seed=back % 97 + forward % 89 + ordered)
    expected = by_definition(codes, ids, back, forward, ordered)
    columns = np.arange(expected.shape[1])
    got = contributing_lines(codes, ids, columns, back, forward, binary=False, ordered=ordered)
    for have, want in zip(got, positives(expected, columns)):
        np.testing.assert_array_equal(have, want)


@pytest.mark.parametrize("values", ["counts", "weights"])
@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("back, forward", [(3, 0), (2, 3), (WHOLE, 1), (5, WHOLE)])
def test_every_value_is_the_one_of_the_conversation_taken_alone(back, forward, ordered, binary,
                                                                 values):
    # Real-valued weights round: the values must be the same doubles, not merely close.
    codes, ids = corpus(seed=11, n_codes=5, values=values)
    expected = per_conversation(codes, ids, back, forward, False, ordered)
    rng = np.random.default_rng(5)
    columns = rng.choice(expected.shape[1], size=7)  # in any order, with repeats
    got = contributing_lines(np.ascontiguousarray(codes), ids, columns, back, forward,
                             binary=binary, ordered=ordered)
    for have, want in zip(got, positives(expected, columns, binary)):
        np.testing.assert_array_equal(have, want)


def test_a_conversation_of_huge_integers_beside_small_ones_keeps_every_value():
    # Integers so large that running sums over the whole corpus could not be exact, in
    # one conversation; the other conversations are summed exactly as on their own.
    codes, ids = corpus(seed=2, n_codes=3)
    s, e = runs(ids)[5]
    codes[s:e] *= 2.0**50
    codes[s, 0] = 2.0**52 + 2.0
    expected = per_conversation(codes, ids, 3, 2, False, False)
    columns = np.arange(3)
    got = contributing_lines(codes, ids, columns, 3, 2, binary=False)
    for have, want in zip(got, positives(expected, columns)):
        np.testing.assert_array_equal(have, want)


@pytest.mark.parametrize("n_lines, n_codes, columns", [
    (0, 3, [0, 2]),  # no lines
    (4, 3, []),      # no connections asked for
    (4, 1, []),      # one code: no connections at all
])
def test_empty_inputs_give_empty_results(n_lines, n_codes, columns):
    offset, line, value = contributing_lines(np.ones((n_lines, n_codes)), np.zeros(n_lines, np.int64),
                                             np.array(columns, np.int64), 2, 1, False)
    assert offset.tolist() == [0] * (len(columns) + 1)
    assert line.dtype == np.int64 and value.dtype == np.float64
    assert len(line) == len(value) == 0


def test_zero_and_negative_values_are_left_out():
    codes = np.array([[1.0, -1.0], [1.0, 0.0], [0.0, 0.0]])
    offset, line, value = contributing_lines(codes, np.array([0, 0, 1]), np.array([0]), 2,
                                             binary=False)
    # Line 0 alone: 1 * -1; line 1 with line 0: 2 * -1 less the head's 1 * -1; line 2,
    # alone in its conversation, has nothing.
    assert offset.tolist() == [0, 0] and line.tolist() == []


@pytest.mark.parametrize("call, message", [
    (lambda c: contributing_lines(c, np.zeros(3, np.int64), np.array([0])), "6 lines and conversation 3"),
    (lambda c: contributing_lines(c, np.array([0, 0, 1, 1, 0, 0]), np.array([0])),
     "lines of conversation 0 are not consecutive"),
    (lambda c: contributing_lines(c, np.zeros(6, np.int64), np.array([0, 3])), r"columns\[1\] is 3, outside \[0, 3\)"),
    (lambda c: contributing_lines(c, np.zeros(6, np.int64), np.array([-1])), r"columns\[0\] is -1"),
    (lambda c: contributing_lines(c, np.zeros(6, np.int64), np.array([9]), ordered=True),
     r"outside \[0, 9\)"),
    (lambda c: contributing_lines(c, np.zeros(6, np.int64), np.array([0]), window_back=-1),
     "window_back must be >= 0"),
    (lambda c: contributing_lines(c, np.zeros(6, np.int64), np.array([0]), window_forward=-2),
     "window_forward must be >= 0"),
])
def test_bad_arguments_are_refused_by_name(call, message):
    with pytest.raises(ValueError, match="contributing_lines: .*" + message):
        call(np.ones((6, 3)))


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_non_finite_codes_are_refused_at_their_line(bad):
    codes = np.ones((5, 3))
    codes[3, 1] = bad
    with pytest.raises(ValueError, match="codes must be finite; line 3, column 1"):
        contributing_lines(codes, np.zeros(5, np.int64), np.array([0]))


def test_a_forward_window_past_the_32_bit_rows_is_refused_as_the_stanza_kernel_refuses_it():
    codes, ids = np.ones((5, 2)), np.array([0, 0, 0, 1, 1])  # the longest conversation: 3 lines
    fits, too_far = WHOLE - 2, WHOLE - 1
    contributing_lines(codes, ids, np.array([0]), 2, fits)
    accumulate_stanza(codes[:3], 2, fits)
    with pytest.raises(ValueError, match="contributing_lines: window_forward .* longest conversation"):
        contributing_lines(codes, ids, np.array([0]), 2, too_far)
    with pytest.raises(ValueError, match="accumulate_stanza: window_forward"):
        accumulate_stanza(codes[:3], 2, too_far)
    # Ordered, the forward extent is not read.
    contributing_lines(codes, ids, np.array([0]), 2, too_far, ordered=True)


def test_the_kernel_is_reached_from_the_kernels_module():
    assert contributing_lines is _libtav.contributing_lines


@pytest.mark.parametrize("values", ["counts", "weights"])
def test_listed_conversations_alone_are_read_in_the_order_given(values):
    codes, ids = corpus(seed=4, n_codes=4, values=values)
    blocks = runs(ids)
    expected = per_conversation(codes, ids, 3, 1, False, False)
    listed = [7, 2, 19, 0, 27]
    columns = np.array([0, 5, 3])
    offset, line, value = contributing_lines(codes, ids, columns, 3, 1, binary=False,
                                             conversations=np.array(listed))
    for q, c in enumerate(columns):
        want = [i for k in listed for i in range(*blocks[k]) if expected[i, c] > 0]
        assert line[offset[q]:offset[q + 1]].tolist() == want
        np.testing.assert_array_equal(value[offset[q]:offset[q + 1]], expected[want, c])
    nothing = contributing_lines(codes, ids, columns, 3, 1, conversations=np.zeros(0, np.int64))
    assert nothing[0].tolist() == [0, 0, 0, 0]


@pytest.mark.parametrize("listed, message", [
    ([1, 3, 1], r"conversations\[2\] is 1, listed before"),
    ([0, 4], r"conversations\[1\] is 4, outside \[0, 4\)"),
    ([-1], r"conversations\[0\] is -1"),
])
def test_conversations_listed_twice_or_unknown_are_refused(listed, message):
    with pytest.raises(ValueError, match="contributing_lines: " + message):
        contributing_lines(np.ones((8, 3)), np.repeat(np.arange(4), 2), np.array([0]),
                           conversations=np.array(listed))
