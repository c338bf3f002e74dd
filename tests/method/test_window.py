"""The window suggestion: conversations split from a table, the lag curve, the suggested window."""

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav.method.window import suggest_window


def numpy_curve(blocks, max_window, min_overlap):
    """The pooled, bias-corrected lagged cross-covariance norm per lag, written out directly."""
    out = np.full(max_window + 1, np.nan)
    for lag in range(max_window + 1):
        p = blocks[0].shape[1]
        acc, s, w = np.zeros((p, p)), 0.0, 0.0
        for x in blocks:
            h = len(x) - lag
            if h < min_overlap:
                continue
            later, earlier = x[lag:], x[:h]
            cross = np.cov(earlier.T, later.T, bias=True)[:p, p:]
            acc += h * cross
            s += h * np.trace(np.cov(later.T, ddof=1).reshape(p, p)) * np.trace(
                np.cov(earlier.T, ddof=1).reshape(p, p))
            w += h
        if w > 0:
            e = np.sum((acc / w) ** 2) - s / w**2
            out[lag] = np.sign(e) * np.sqrt(abs(e))
    return out


def test_worked_alternating_conversations():
    # Two conversations of 0, 1, 0, 1, ...: the curve peaks at lag 2 and never falls to half.
    table = pd.DataFrame({"talk": [1] * 8 + [2] * 8, "A": [0, 1] * 8})
    result = suggest_window(table, conversation="talk", codes=["A"], max_window=3, min_overlap=2)
    np.testing.assert_allclose(result.curve["frob_unbiased_signed"],
                               [0.239579, 0.232689, 0.234521, 0.220454], atol=1e-6)
    np.testing.assert_allclose(result.curve["total_weight"], [16, 14, 12, 10])
    assert (result.peak_lag, result.window_size, result.window_back) == (2, 3, 3)
    assert not result.reached_half
    assert list(result.curve.index) == [0, 1, 2, 3]
    # A window that ends where the lags asked for end is no suggestion.
    assert not result.reliable
    assert result.reason == ("the co-variation has not fallen to half its peak by lag 3, the "
                             "largest lag asked for (max_window); the window would only be a "
                             "lower bound")


@pytest.mark.parametrize("kwargs, support_lag", [
    ({}, 4),                             # 2 * (8 - lag) pairs of the 16 lines: half up to lag 4
    ({"min_pair_share": 0.75}, 2),       # 2 * (8 - lag) >= 12
    ({"min_pair_share": 1.0}, 0),        # only lag 0 has every line paired
])
def test_lags_without_support_are_not_read(kwargs, support_lag):
    table = pd.DataFrame({"talk": [1] * 8 + [2] * 8, "A": [0, 1] * 8})
    result = suggest_window(table, conversation="talk", codes=["A"], max_window=6, min_overlap=2, **kwargs)
    assert result.support_lag == support_lag
    assert list(result.curve["supported"]) == [lag <= support_lag for lag in range(7)]
    assert result.window_back <= max(1, support_lag) and not result.reliable
    if support_lag == 0:
        assert result.reason.startswith("no lag of 1 or more is reached by 0.5 of the conversations "
                                        "and 1 of their lines")
    else:
        assert "the last lag that 0.5 of the conversations and" in result.reason


def echo_corpus(seed=0, n_short=40, short=40, long=(1010, 700), n_codes=5, scrambled=False):
    """Codes that echo for two lines after they occur; two conversations far longer than the rest.

    A code's event shows in its own line and, each with its own chance, in the next two:
    lines more than two apart are independent.
    """
    rng = np.random.default_rng(seed)
    frames = []
    for c, n in enumerate([short] * n_short + list(long)):
        events = rng.random((n + 2, n_codes)) < 0.15
        lines = (events[2:] | (events[1:-1] & (rng.random((n, n_codes)) < 0.5))
                 | (events[:-2] & (rng.random((n, n_codes)) < 0.3)))
        if scrambled:
            lines = lines[rng.permutation(n)]
        frame = pd.DataFrame(lines.astype(int), columns=[f"c{j}" for j in range(n_codes)])
        frame.insert(0, "talk", c)
        frames.append(frame)
    return pd.concat(frames, ignore_index=True)


ECHO_CODES = [f"c{j}" for j in range(5)]


def test_related_lines_give_their_window_not_a_lag_only_long_conversations_reach():
    result = suggest_window(echo_corpus(), conversation="talk", codes=ECHO_CODES, max_window=1000)
    assert result.reliable and result.reason == ""
    assert result.peak_lag == 1 and 2 <= result.window_back <= 3
    # Support, counted from the definition: 40 conversations of 40 lines and two of 1010 and 700.
    lengths = [40] * 40 + [1010, 700]
    reaching = [sum(n - lag >= 10 for n in lengths) for lag in result.curve.index]
    pairs = [sum(n - lag for n in lengths if n - lag >= 10) for lag in result.curve.index]
    assert list(result.curve["conversations"]) == reaching
    np.testing.assert_array_equal(result.curve["total_weight"], pairs)
    supported = [r >= 0.5 * 42 and p >= 0.5 * sum(lengths) for r, p in zip(reaching, pairs)]
    assert list(result.curve["supported"]) == supported
    assert result.support_lag == 30 and result.curve.index[-1] == 1000
    assert result.curve["frob_unbiased_signed"][result.peak_lag] > result.noise_level > 0


def test_lines_shuffled_within_conversations_give_no_reliable_window():
    table = echo_corpus(scrambled=True)
    result = suggest_window(table, conversation="talk", codes=ECHO_CODES, max_window=1000)
    assert not result.reliable
    assert "shuffles of the lines within their conversations" in result.reason
    assert "No reliable window was found: " + result.reason in str(result)
    again = suggest_window(table, conversation="talk", codes=ECHO_CODES, max_window=1000)
    assert again.noise_level == result.noise_level                   # seeded
    other = suggest_window(table, conversation="talk", codes=ECHO_CODES, max_window=1000, seed=1, shuffles=5)
    assert (other.seed, other.shuffles) == (1, 5) and other.noise_level != result.noise_level


def _order_free_corpus(rng, n_conversations=12, lines=30, n_codes=4):
    codes = rng.random((n_conversations * lines, n_codes)) < rng.uniform(0.1, 0.4, n_codes)
    table = pd.DataFrame(codes.astype(int), columns=[f"c{j}" for j in range(n_codes)])
    table.insert(0, "talk", np.repeat(np.arange(n_conversations), lines))
    return table


def test_order_free_corpora_are_called_reliable_at_most_five_percent_of_the_time():
    from scipy import stats

    rng = np.random.default_rng(2027)
    corpora = 1000
    results = [suggest_window(_order_free_corpus(rng), conversation="talk",
                              codes=["c0", "c1", "c2", "c3"], max_window=8)
               for _ in range(corpora)]
    # Independent lines: the observed peak is one more draw among the shuffled ones, so
    # noise_p <= 0.05 (above all 20 shuffled peaks) happens with chance 1/21.
    limit = stats.binom.ppf(0.999, corpora, 0.05)
    assert sum(r.reliable for r in results) <= sum(r.noise_p <= 0.05 for r in results) <= limit
    p = np.array([r.noise_p for r in results])
    assert set(np.round(p * 21).astype(int)) <= set(range(1, 22))


@pytest.mark.parametrize("shuffles", [5, 20, 39])
def test_a_clear_echo_stands_above_every_shuffle_given_enough_shuffles(shuffles):
    result = suggest_window(echo_corpus(n_short=12, long=(80, 60)), conversation="talk",
                            codes=ECHO_CODES, max_window=12, shuffles=shuffles)
    assert result.noise_p == pytest.approx(1 / (shuffles + 1))
    observed = result.curve["frob_unbiased_signed"][1:result.support_lag + 1].max()
    assert observed > result.noise_level
    if shuffles < 19:  # even the best rank is not below 0.05
        assert not result.reliable
        assert result.reason.endswith("no echo can be told from noise (use shuffles >= 19)")
    else:
        assert result.reliable, result.reason



def test_curve_pools_conversations_keyed_by_several_columns_and_skips_short_ones():
    rng = np.random.default_rng(3)
    lengths = [30, 5, 40, 25]   # the conversation of 5 lines is below min_overlap
    rows = []
    for k, n in enumerate(lengths):
        signal = np.zeros((n, 3))
        for t in range(n):      # codes echo for a few lines, then fade
            signal[t] = (rng.random(3) < 0.2) | ((signal[t - 1] > 0) & (rng.random(3) < 0.7) if t else False)
        for t in range(n):
            rows.append({"team": k % 2, "session": k // 2, **dict(zip("ABC", signal[t]))})
    table = pd.DataFrame(rows)
    result = suggest_window(table, conversation=["team", "session"], codes=["A", "B", "C"], max_window=8, min_overlap=10)
    blocks = [table.loc[(table.team == k % 2) & (table.session == k // 2), ["A", "B", "C"]].to_numpy()
              for k, n in enumerate(lengths) if n >= 10]
    np.testing.assert_allclose(result.curve["frob_unbiased_signed"], numpy_curve(blocks, 8, 10),
                               rtol=1e-10, atol=1e-12)
    assert (result.n_conversations, result.n_skipped) == (4, 1)
    assert result.window_back == result.window_size >= 1
    assert 1 <= result.peak_lag <= result.window_size
    signed = result.curve["frob_unbiased_signed"]
    assert result.reached_half == (signed[result.window_size] <= signed[result.peak_lag] / 2)


def test_no_peak_suggests_each_line_alone():
    # Independent lines: co-variation between lines is pure noise around zero, and a
    # constant column has none at all.
    table = pd.DataFrame({"talk": [1] * 12, "A": [1.0] * 12})
    result = suggest_window(table, conversation="talk", codes=["A"], max_window=2, min_overlap=2)
    assert (result.peak_lag, result.window_back, result.reached_half) == (0, 1, False)
    assert "each line alone" in str(result)


@pytest.mark.parametrize("table, kwargs, message", [
    (pd.DataFrame({"talk": [1, 1], "A": [1, 0]}), {"codes": ["A", "Z"], "conversation": "room"},
     "suggest_window: columns not in the table: 'room', 'Z'"),
    (pd.DataFrame({"talk": [1, 1], "A": ["x", 0]}), {},
     "suggest_window: code column 'A' is not numeric; the first non-numeric value "
     "is 'x' in row 0"),
    (pd.DataFrame({"talk": [1, 2, 1], "A": [1, 0, 1]}), {},
     "suggest_window: the lines of conversation 1 are not consecutive: it starts again in row 2 "
     "after other conversations; sort the table by conversation, keeping each conversation's "
     "lines in their order"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"min_overlap": 1},
     "suggest_window: min_overlap must be between 2 and 2147483647, got 1"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"max_window": 0},
     "suggest_window: max_window must be between 1 and 2147483647, got 0"),
    (pd.DataFrame({"talk": [1, 1, 2], "A": [1, 0, 1]}), {},
     "suggest_window: no conversation has at least min_overlap=10 lines (the longest has 2); "
     "lower min_overlap"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"min_conversation_share": 0},
     "suggest_window: min_conversation_share must be in (0, 1], got 0"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"min_pair_share": 1.5},
     "suggest_window: min_pair_share must be in (0, 1], got 1.5"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"shuffles": 0},
     "suggest_window: shuffles must be between 1 and 100000, got 0"),
    (pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6}), {"seed": -1},
     "suggest_window: seed must be at least 0, got -1"),
])
def test_bad_tables_and_settings_are_refused(table, kwargs, message):
    arguments = {"conversation": "talk", "codes": ["A"], **kwargs}
    with pytest.raises(ValueError) as caught:
        suggest_window(table, **arguments)
    assert str(caught.value) == message


@pytest.mark.parametrize("kwargs, message", [
    ({"shuffles": 2.0}, "suggest_window: shuffles must be an int, not float"),
    ({"min_pair_share": "half"}, "suggest_window: min_pair_share must be a number, not str"),
    ({"max_window": True}, "suggest_window: max_window must be an int, not bool"),
])
def test_settings_of_the_wrong_type_are_refused(kwargs, message):
    table = pd.DataFrame({"talk": [1] * 12, "A": [1, 0] * 6})
    with pytest.raises(TypeError) as caught:
        suggest_window(table, conversation="talk", codes=["A"], **kwargs)
    assert str(caught.value) == message


def test_suggested_window_feeds_accumulate(table):
    result = zu_tav.suggest_window(table, conversation="talk", codes=["plan", "test", "data", "claim"], max_window=6)
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=result.window_back)
    assert acc.window_back == result.window_back


def test_lags_no_conversation_reaches_are_left_out():
    table = pd.DataFrame({"talk": [1] * 12 + [2] * 8, "A": [1, 0, 0] * 4 + [0, 1] * 4})
    result = suggest_window(table, conversation="talk", codes=["A"], max_window=2**31 - 1, min_overlap=4)
    assert list(result.curve.index) == list(range(9))        # 12 lines reach lag 12 - 4
    np.testing.assert_allclose(result.curve["total_weight"],
                               [12 + 8, 11 + 7, 10 + 6, 9 + 5, 8 + 4, 7, 6, 5, 4])
    assert result.max_window == 2**31 - 1


def test_picture_shades_the_lags_without_support():
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    result = suggest_window(echo_corpus(), conversation="talk", codes=ECHO_CODES, max_window=60)
    fig, ax = plt.subplots()
    zu_tav.plot_window(result, ax=ax)
    shaded = next(p for p in ax.patches if p.get_gid() == "unsupported")
    assert (shaded.get_x(), shaded.get_x() + shaded.get_width()) == (result.support_lag + 0.5, 60.5)
    noise = next(line for line in ax.lines if line.get_gid() == "noise")
    assert list(noise.get_ydata()) == [result.noise_level] * 2
    plt.close(fig)
