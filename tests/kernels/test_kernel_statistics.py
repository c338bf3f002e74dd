"""Correlation of unit points with centroids, the conversation-window analysis, and the permutation draws."""

import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.stats import binom, chisquare, norm, spearmanr

import zu_tav

# Largest relative error of the rational approximation of the normal quantile.
QUANTILE_RTOL = 1.15e-9


def pairwise_correlation(points, centroids, conf_level=0.95):
    """(r, lower, upper) per dimension from the explicit differences of all unit pairs."""
    n, p = points.shape
    i, j = np.triu_indices(n, 1)  # (0, 1), (0, 2), ..., (1, 2), ...: earlier row first
    dp = points[i] - points[j]
    dc = centroids[i, :p] - centroids[j, :p]
    with np.errstate(divide="ignore", invalid="ignore"):  # constant columns, three units
        r = np.array([np.corrcoef(dp[:, d], dc[:, d])[0, 1] for d in range(p)])
        z = norm.ppf((1 + conf_level) * 0.5)
        se = 1 / np.sqrt(len(i) - 3.0)
        return np.column_stack([r, np.tanh(np.arctanh(r) - se * z), np.tanh(np.arctanh(r) + se * z)])


def unit_data(n, p, seed, offset=0.0, ordered=False):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, p)) + offset
    if ordered:
        points = np.sort(points, axis=0)
    centroids = 0.7 * points + rng.normal(scale=0.5, size=(n, p)) - 2 * offset
    return points, centroids


# --- tav_correlation ------------------------------------------------------------------


@pytest.mark.parametrize(
    "n, p, offset, ordered",
    [(3, 1, 0.0, False), (4, 2, 0.0, False), (7, 3, 0.0, True), (60, 2, 1e6, False),
     (400, 3, 0.0, True), (1500, 2, -250.0, False)],
)
def test_correlation_matches_pairwise_definition(n, p, offset, ordered):
    points, centroids = unit_data(n, p, seed=n, offset=offset, ordered=ordered)
    got = zu_tav.tav_correlation(points, centroids)
    want = pairwise_correlation(points, centroids)
    np.testing.assert_allclose(got[:, 0], want[:, 0], rtol=0, atol=1e-10)
    if n > 3:
        # The bounds differ from SciPy's only through the approximate quantile.
        np.testing.assert_allclose(got[:, 1:], want[:, 1:], rtol=0, atol=1e-9)


@pytest.mark.parametrize(
    "points, centroids, r",
    [([0, 1, 3], [0, 2, 3], 0.5), ([1, 0, 3], [2, 0, 3], 0.98624138)],
)
def test_unit_order_changes_r(points, centroids, r):
    points = np.array(points, float)[:, None]
    centroids = np.array(centroids, float)[:, None]
    got = zu_tav.tav_correlation(points, centroids)
    assert got[0, 0] == pytest.approx(r, abs=1e-8)
    assert got[0, 0] == pytest.approx(pairwise_correlation(points, centroids)[0, 0], abs=1e-12)


def test_four_units_give_six_pairs_in_the_interval():
    points, centroids = unit_data(4, 2, seed=4)
    for conf_level in (0.95, 0.5, -0.3):
        got = zu_tav.tav_correlation(points, centroids, conf_level)
        r = pairwise_correlation(points, centroids)[:, 0]
        z = norm.ppf((1 + conf_level) * 0.5)
        np.testing.assert_allclose(got[:, 1], np.tanh(np.arctanh(r) - z / np.sqrt(3)), atol=1e-9)
        np.testing.assert_allclose(got[:, 2], np.tanh(np.arctanh(r) + z / np.sqrt(3)), atol=1e-9)
    # A negative level puts the "lower" bound above the upper one; nothing is reordered.
    assert np.all(got[:, 1] > got[:, 2])


def test_zero_conf_level_collapses_the_interval_onto_r():
    points, centroids = unit_data(20, 3, seed=1)
    got = zu_tav.tav_correlation(points, centroids, 0.0)
    np.testing.assert_allclose(got[:, 1], got[:, 0], atol=1e-15)
    np.testing.assert_allclose(got[:, 2], got[:, 0], atol=1e-15)


@pytest.mark.parametrize("conf_level", [1.0, -1.0, 1.5, -2.0, np.nan])
def test_conf_level_without_a_quantile_gives_nan_bounds(conf_level):
    points, centroids = unit_data(10, 2, seed=2)
    got = zu_tav.tav_correlation(points, centroids, conf_level)
    np.testing.assert_allclose(got[:, 0], pairwise_correlation(points, centroids)[:, 0], atol=1e-12)
    assert np.isnan(got[:, 1:]).all()


def test_constant_dimension_gives_a_nan_row_and_leaves_the_others():
    points, centroids = unit_data(12, 3, seed=3)
    points[:, 0] = 0.1  # every pair difference exactly zero
    centroids[:, 2] = -7.3
    got = zu_tav.tav_correlation(points, centroids)
    assert np.isnan(got[0]).all() and np.isnan(got[2]).all()
    np.testing.assert_allclose(got[1], pairwise_correlation(points, centroids)[1], atol=1e-9)


def test_centroids_equal_to_points_give_r_one_and_a_closed_interval():
    points, _ = unit_data(30, 3, seed=5, offset=3.0)
    np.testing.assert_array_equal(zu_tav.tav_correlation(points, points), np.ones((3, 3)))


@pytest.mark.parametrize(
    "centroids, row",
    [([0, 2, 3], [0.5, -1.0, 1.0]),            # |r| < 1: an infinitely wide interval
     ([0, 1, 3], [1.0, np.nan, 1.0]),          # r = 1: inf - inf below
     ([0, -1, -3], [-1.0, -1.0, np.nan])],     # r = -1: -inf + inf above
)
def test_three_units_have_an_unbounded_standard_error(centroids, row):
    points = np.array([[0.0], [1.0], [3.0]])
    got = zu_tav.tav_correlation(points, np.array(centroids, float)[:, None])
    np.testing.assert_allclose(got[0], row, atol=1e-12)


def test_normal_quantile_within_the_approximation_error():
    # x = 0..n-1 against centroids 1 at both ends and 0 between: r is exactly 0, so each
    # bound is tanh(±se·z) and z can be read back from it to a few ulps.
    n = 2048
    points = np.arange(n, dtype=float)[:, None]
    centroids = np.zeros((n, 1))
    centroids[[0, -1]] = 1.0
    se = 1 / np.sqrt(n * (n - 1) / 2 - 3.0)
    q = np.concatenate([np.geomspace(1.2e-16, 0.02425, 300), np.linspace(0.02, 0.98, 301),
                        1 - np.geomspace(1.2e-16, 0.02425, 300)])
    zs, qs = [], []
    for conf_level in 2 * q - 1:
        r, lower, upper = zu_tav.tav_correlation(points, centroids, conf_level)[0]
        assert r == 0.0
        zs.append(np.arctanh(upper) / se)
        np.testing.assert_allclose(-np.arctanh(lower) / se, zs[-1], rtol=1e-14, atol=0)
        qs.append((1 + conf_level) * 0.5)  # the probability the quantile was taken of
    zs, want = np.array(zs), norm.ppf(qs)
    np.testing.assert_allclose(zs, want, rtol=QUANTILE_RTOL * 1.01, atol=1e-300)
    # The approximation stands unrefined: a refinement step would be near exact.
    assert np.max(np.abs(zs - want) / np.maximum(np.abs(want), 1e-300)) > 1e-10


def test_no_pair_count_ceiling_beyond_32_bits():
    # 50,000 units: n(n - 1) passes 2^31, and the interval still uses every pair.
    points, centroids = unit_data(50_000, 2, seed=6)
    got = zu_tav.tav_correlation(points, centroids)
    pairs = 50_000 * 49_999 / 2
    z = norm.ppf(0.975)
    assert np.all(np.abs(got[:, 0]) < 1)
    np.testing.assert_allclose(np.arctanh(got[:, 2]) - np.arctanh(got[:, 0]),
                               z / np.sqrt(pairs - 3), rtol=1e-6)


@pytest.mark.parametrize(
    "points_shape, centroids_shape",
    [((5, 2), (4, 2)), ((9, 2), (12, 2)), ((5, 3), (5, 2)), ((9, 2), (9, 4)), ((5, 1), (5, 0)),
     ((2, 1), (1, 1)), ((0, 2), (0, 3))],
    ids=["fewer-rows", "more-rows", "fewer-columns", "more-columns", "no-columns",
         "two-units", "no-units"],
)
def test_centroids_of_another_shape_are_refused(points_shape, centroids_shape):
    rng = np.random.default_rng(7)
    points, centroids = rng.normal(size=points_shape), rng.normal(size=centroids_shape)
    with pytest.raises(ValueError) as err:
        zu_tav.tav_correlation(points, centroids)
    assert str(err.value) == (
        "tav_correlation: points and centroids must have the same shape "
        f"(points {points_shape[0]} x {points_shape[1]}, "
        f"centroids {centroids_shape[0]} x {centroids_shape[1]})")


@pytest.mark.parametrize(
    "shape", [(0, 2), (1, 1), (2, 2)], ids=["no-units", "one-unit", "one-pair-two-dims"])
def test_too_few_pairs_for_a_correlation(shape):
    rng = np.random.default_rng(8)
    with pytest.raises(IndexError) as err:
        zu_tav.tav_correlation(rng.normal(size=shape), rng.normal(size=shape))
    assert str(err.value) == "Mat::operator(): index out of bounds"


def test_two_units_in_one_dimension_give_a_nan_row():
    got = zu_tav.tav_correlation(np.array([[1.0], [2.0]]), np.array([[0.0], [3.0]]))
    assert got.shape == (1, 3) and np.isnan(got).all()


def test_no_dimensions_give_an_empty_result():
    assert zu_tav.tav_correlation(np.zeros((1, 0)), np.zeros((1, 0))).shape == (0, 3)


@pytest.mark.skipif(bool(os.environ.get("TAV_SANITIZED")),
                    reason="an address-space limit under the sanitizers")
def test_units_without_dimensions_cost_no_memory(tmp_path):
    # 2**31 units without columns: nothing to correlate, so nothing of their count is
    # allocated (a vector per unit would take 16 GiB). Run under an address-space limit
    # so that an allocation of that size fails instead of filling the machine.
    script = tmp_path / "no_dims.py"
    script.write_text(
        "import resource, numpy as np, zu_tav\n"
        "empty = np.zeros((2**31, 0))\n"
        "resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))\n"
        "print(zu_tav.tav_correlation(empty, empty).shape)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "(0, 3)"


# --- ccd_window -----------------------------------------------------------------------


def pooled_lag_statistics(conversations, max_window, min_overlap):
    """frob, frob_sq_unbiased and total_weight per lag, from centred blocks."""
    frob, unbiased, weight = [], [], []
    for lag in range(max(0, max_window) + 1):
        acc, bias, total = 0.0, 0.0, 0
        for x in conversations:
            h = len(x) - lag
            if h < min_overlap:
                continue
            later, earlier = x[lag:], x[:h]
            cov = (earlier - earlier.mean(0)).T @ (later - later.mean(0)) / h
            var = later.var(0, ddof=1).sum() * earlier.var(0, ddof=1).sum()
            acc, bias, total = acc + h * cov, bias + h * var, total + h
        f2 = np.sum((acc / total) ** 2) if total else np.nan
        frob.append(np.sqrt(f2))
        unbiased.append(f2 - bias / total**2 if total else np.nan)
        weight.append(total)
    return np.array(frob), np.array(unbiased), np.array(weight, float)


ALTERNATING = np.array([0, 1, 0, 1, 0, 1, 0, 1], float)[:, None]


def test_window_of_two_alternating_conversations():
    got = zu_tav.ccd_window([ALTERNATING, ALTERNATING.copy()], max_window=3, min_overlap=2)
    assert list(got) == ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased",
                         "frob_unbiased_signed", "total_weight"]
    assert (got["window_size"], got["peak_lag"]) == (3, 2)
    np.testing.assert_array_equal(got["lag"], [0, 1, 2, 3])
    np.testing.assert_allclose(got["frob"], [0.25, 0.244898, 0.25, 0.24], atol=1e-6)
    np.testing.assert_allclose(got["frob_sq_unbiased"], [0.057398, 0.054144, 0.055, 0.0486],
                               atol=1e-6)
    np.testing.assert_allclose(got["frob_unbiased_signed"],
                               [0.239579, 0.232689, 0.234521, 0.220454], atol=1e-6)
    np.testing.assert_array_equal(got["total_weight"], [16, 14, 12, 10])
    # Lag 1 by hand: K = -12/49, variances 2/7, S = 2 * 7 * (2/7)^2, W = 14.
    assert got["frob"][1] == pytest.approx(12 / 49, abs=1e-15)
    assert got["frob_sq_unbiased"][1] == pytest.approx((12 / 49) ** 2 - 2 * 7 * (2 / 7) ** 2 / 196,
                                                       abs=1e-15)


def test_window_matches_pooled_covariances_on_random_conversations():
    rng = np.random.default_rng(9)
    conversations = [rng.poisson(1.0, size=(n, 4)).astype(float) for n in (40, 23, 9, 31, 60)]
    got = zu_tav.ccd_window(conversations, max_window=25, min_overlap=5)
    frob, unbiased, weight = pooled_lag_statistics(conversations, 25, 5)
    np.testing.assert_allclose(got["frob"], frob, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(got["frob_sq_unbiased"], unbiased, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(got["frob_unbiased_signed"],
                               np.sign(unbiased) * np.sqrt(np.abs(unbiased)), rtol=1e-10,
                               atol=1e-14)
    np.testing.assert_array_equal(got["total_weight"], weight)


def test_empty_list_gives_the_empty_result():
    got = zu_tav.ccd_window([])
    assert (got["window_size"], got["peak_lag"]) == (1, 0)
    np.testing.assert_array_equal(got["lag"], np.arange(21.0))
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert np.isnan(got[key]).all()
    np.testing.assert_array_equal(got["total_weight"], np.zeros(21))


@pytest.mark.parametrize("max_window", [0, -1, -2147483648])
def test_no_positive_max_window_computes_lag_zero_only(max_window):
    got = zu_tav.ccd_window([ALTERNATING], max_window=max_window, min_overlap=2)
    assert (got["window_size"], got["peak_lag"]) == (1, 0)
    np.testing.assert_array_equal(got["lag"], [0.0])
    assert got["frob"][0] == pytest.approx(0.25)
    np.testing.assert_array_equal(got["total_weight"], [8.0])


def test_short_conversations_leave_later_lags_empty():
    rng = np.random.default_rng(10)
    conversations = [rng.normal(size=(25, 3)), rng.normal(size=(14, 3))]
    got = zu_tav.ccd_window(conversations)  # lags 0..20, at least 10 line pairs
    weight = [(25 - lag) + max(0, 14 - lag) * (14 - lag >= 10) for lag in range(16)]
    np.testing.assert_array_equal(got["total_weight"], weight + [0] * 5)
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        assert np.isfinite(got[key][:16]).all() and np.isnan(got[key][16:]).all()


def test_nan_lags_are_skipped_by_peak_and_window():
    # A long conversation whose lagged co-variation decays with the lag, and a short one
    # with a NaN in its last line: the NaN enters every lag that conversation takes part
    # in (0..2, with at least ten line pairs), and only those.
    rng = np.random.default_rng(11)
    noise = rng.normal(size=(200, 2))
    decaying = np.zeros((200, 2))
    for t in range(1, 200):
        decaying[t] = 0.85 * decaying[t - 1] + noise[t]
    tainted = rng.normal(size=(12, 2))
    tainted[-1, 0] = np.nan
    got = zu_tav.ccd_window([decaying, tainted], max_window=30)
    alone = zu_tav.ccd_window([decaying], max_window=30)
    v = got["frob_unbiased_signed"]
    assert np.isnan(got["frob"][:3]).all() and np.isnan(v[:3]).all()
    np.testing.assert_array_equal(v[3:], alone["frob_unbiased_signed"][3:])
    assert alone["peak_lag"] == 1 and v[3] == np.max(v[3:])
    assert got["peak_lag"] == 3
    assert got["window_size"] == 3 + np.argmax(v[3:] / v[3] <= 0.5)


def test_lags_beyond_every_conversation_stay_empty_without_being_walked():
    # Three million lags, of which only 0..6 have a conversation long enough to pool.
    x = np.arange(16.0).reshape(8, 2) % 3
    got = zu_tav.ccd_window([x, x[:5]], max_window=3_000_000, min_overlap=2)
    want = zu_tav.ccd_window([x, x[:5]], max_window=6, min_overlap=2)
    assert got["lag"].shape == (3_000_001,) and got["lag"][-1] == 3_000_000.0
    for key in ("frob", "frob_sq_unbiased", "frob_unbiased_signed"):
        np.testing.assert_array_equal(got[key][:7], want[key])
        assert np.isnan(got[key][7:]).all()
    np.testing.assert_array_equal(got["total_weight"][:7], want["total_weight"])
    assert not got["total_weight"][7:].any()
    assert (got["peak_lag"], got["window_size"]) == (want["peak_lag"], want["window_size"])


@pytest.mark.skipif(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= 5 * 8 * 2**31,
                    reason="the result of 2^31 lags fits in this machine's memory")
def test_result_larger_than_memory_is_a_memory_error():
    # Allocations are granted on promise: filling 80 GiB of lag vectors would get the
    # interpreter killed, so the size is refused before anything is allocated.
    with pytest.raises(MemoryError):
        zu_tav.ccd_window([ALTERNATING], max_window=2147483647, min_overlap=2)


def test_conversation_without_columns_is_left_out_of_the_column_check():
    x = np.arange(16.0).reshape(8, 2) % 3
    got = zu_tav.ccd_window([np.zeros((0, 0)), x, np.zeros((1, 0))], max_window=3, min_overlap=2)
    want = zu_tav.ccd_window([x], max_window=3, min_overlap=2)
    np.testing.assert_array_equal(got["frob"], want["frob"])
    # With enough lines to take part, it has no covariance to add to the pool.
    with pytest.raises(RuntimeError, match="^addition: incompatible matrix dimensions"):
        zu_tav.ccd_window([x, np.zeros((5, 0))], max_window=3, min_overlap=2)


@pytest.mark.parametrize(
    "conversations, min_overlap, message",
    [([np.zeros((5, 2))], 1,
      "conversation_window: min_overlap must be at least 2, got 1 "
      "(the variances of a lag need two line pairs per conversation)"),
     ([], -3,
      "conversation_window: min_overlap must be at least 2, got -3 "
      "(the variances of a lag need two line pairs per conversation)"),
     ([np.zeros((0, 0)), np.zeros((5, 2)), np.zeros((3, 0)), np.zeros((2, 3))], 10,
      "conversation_window: conversations[3] has 3 columns but conversations[1] has 2; "
      "give every conversation the same columns")],
)
def test_refusals_before_computing(conversations, min_overlap, message):
    with pytest.raises(ValueError) as err:
        zu_tav.ccd_window(conversations, min_overlap=min_overlap)
    assert str(err.value) == message


def test_conversation_that_is_not_an_array_is_a_cast_error():
    with pytest.raises(RuntimeError, match="std::bad_cast"):
        zu_tav.ccd_window([np.zeros((5, 2)), "lines"])


def test_ccd_window_signature_shows_its_defaults():
    assert zu_tav.ccd_window.__doc__.startswith(
        "ccd_window(conversations: list, max_window: int = 20, min_overlap: int = 10) -> dict\n\n")


@pytest.mark.parametrize("scale", [1e-200, 1e200])
def test_correlation_does_not_depend_on_the_scale_of_the_values(scale):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(50, 2))
    centroids = points + rng.normal(scale=0.7, size=(50, 2))
    expected = zu_tav.tav_correlation(points, centroids)
    np.testing.assert_allclose(zu_tav.tav_correlation(points * scale, centroids * scale), expected, rtol=1e-12)


# --- pairwise_spearman --------------------------------------------------------------


def scipy_pairwise_spearman(points, centroids):
    i, j = np.triu_indices(len(points), 1)  # earlier row minus later row
    return np.array([spearmanr(points[i, d] - points[j, d], centroids[i, d] - centroids[j, d]).statistic
                     for d in range(points.shape[1])])


@pytest.mark.parametrize("n, dims, rounding", [(2, 1, None), (3, 2, None), (40, 3, None),
                                               (60, 4, 0), (120, 2, 1)],
                         ids=["two-units", "three", "distinct", "integer-ties", "decimal-ties"])
def test_spearman_uses_every_pair_as_scipy_does(n, dims, rounding):
    rng = np.random.default_rng(n)
    points = rng.normal(size=(n, dims)) * 3
    centroids = points + rng.normal(size=(n, dims))
    if rounding is not None:  # many tied differences
        points, centroids = np.round(points, rounding), np.round(centroids, rounding)
    fit = zu_tav.pairwise_spearman(points, centroids)
    assert fit["pairs"] == n * (n - 1) // 2 and not fit["sampled"]
    if n == 2:  # one pair: no ranking has spread
        assert np.isnan(fit["rho"]).all()
    else:
        np.testing.assert_allclose(fit["rho"], scipy_pairwise_spearman(points, centroids), atol=1e-12)
    np.testing.assert_array_equal(fit["standard_error"], 0)


def test_a_constant_dimension_has_no_spearman_correlation():
    points = np.column_stack([np.arange(5.0), np.ones(5)])
    fit = zu_tav.pairwise_spearman(points, points[::-1].copy())
    assert fit["rho"][0] == pytest.approx(-1.0) and np.isnan(fit["rho"][1])


def test_sampled_spearman_lies_within_its_standard_error():
    rng = np.random.default_rng(3)
    points = rng.normal(size=(500, 6))
    centroids = points * np.linspace(0.2, 3, 6) + rng.normal(size=(500, 6))
    exact = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=200_000)
    sampled = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=100, sample_pairs=20_000)
    assert not exact["sampled"] and sampled["sampled"] and sampled["pairs"] == 20_000
    se = (1 - sampled["rho"] ** 2) * np.sqrt(1.06 / (20_000 - 3))
    np.testing.assert_allclose(sampled["standard_error"], se, rtol=1e-12)
    assert (np.abs(sampled["rho"] - exact["rho"]) <= 4 * se).all()
    # The seed fixes the sample; another seed draws other pairs.
    again = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=100, sample_pairs=20_000)
    np.testing.assert_array_equal(again["rho"], sampled["rho"])
    other = zu_tav.pairwise_spearman(points, centroids, max_exact_pairs=100, sample_pairs=20_000, seed=1)
    assert not np.array_equal(other["rho"], sampled["rho"])


@pytest.mark.parametrize("kwargs, message", [
    ({"centroids": np.zeros((4, 3))}, "points and centroids must have the same shape"),
    ({"max_exact_pairs": -1}, "max_exact_pairs must be in [0, 4294967295], got -1"),
    ({"sample_pairs": 3}, "sample_pairs must be in [4, 4294967295], got 3"),
    ({"sample_pairs": 2**32}, "sample_pairs must be in [4, 4294967295], got 4294967296"),
    ({"points": np.full((4, 2), np.nan)}, "input matrices must not contain NaN or Inf"),
], ids=["shape", "exact-negative", "sample-small", "sample-32-bit", "nan"])
def test_spearman_refusals(kwargs, message):
    args = {"points": np.zeros((4, 2)), "centroids": np.zeros((4, 2))} | kwargs
    with pytest.raises(ValueError, match="^pairwise_spearman: " + re.escape(message)):
        zu_tav.pairwise_spearman(**args)


# ---------------------------------------------------------------- permuted_differences


@pytest.mark.parametrize("n, n_a", [(5, 2), (7, 5), (2, 1)])
def test_permuted_differences_are_the_mean_differences_of_uniform_relabellings(n, n_a):
    # The identity columns reveal each draw's group a; the other columns must be the plain
    # difference of means under that relabelling, and every subset must be equally likely.
    rng = np.random.default_rng(3)
    values = np.hstack([rng.normal(size=(n, 3)), np.eye(n)])
    draws = zu_tav.permuted_differences(values, n_a, count=20_000, seed=9)
    in_a = draws[:, 3:] > 0
    assert (in_a.sum(axis=1) == n_a).all()
    expected = np.array([values[row, :3].mean(axis=0) - values[~row, :3].mean(axis=0)
                         for row in in_a])
    np.testing.assert_allclose(draws[:, :3], expected, atol=1e-12)
    subsets = np.unique(in_a, axis=0, return_counts=True)[1]
    assert len(subsets) == math.comb(n, n_a)
    assert chisquare(subsets).pvalue > 1e-4


def test_permuted_differences_paired_flips_each_sign_at_random():
    rng = np.random.default_rng(4)
    differences = np.hstack([rng.normal(size=(4, 2)), np.eye(4)])
    draws = zu_tav.permuted_differences(differences, 0, count=20_000, seed=2, paired=True)
    signs = np.sign(draws[:, 2:])  # +-1 per pair
    np.testing.assert_allclose(draws[:, :2], signs @ differences[:, :2] / 4, atol=1e-12)
    patterns = np.unique(signs > 0, axis=0, return_counts=True)[1]
    assert len(patterns) == 16 and chisquare(patterns).pvalue > 1e-4


@pytest.mark.parametrize("paired", [False, True])
def test_permuted_differences_of_many_units_taken_in_chunks(paired):
    # 20,001 units pass one chunk of contrasts: the units come in several chunks, the
    # last one short. Identity columns of 160 units spread over every chunk reveal those
    # units' weights in each draw; a column that is non-zero on them alone must be the
    # plain weighted sum of its values, and each unit must fall in group a (or take a
    # minus sign) as often as chance says.
    n, n_a, count = 20_001, 7_000, 400
    rng = np.random.default_rng(11)
    watched = np.unique(np.concatenate([rng.choice(n, 150, replace=False),
                                        [0, 63, 64, n - 65, n - 2, n - 1]]))
    values = np.zeros((n, 1 + len(watched)))
    values[watched, 0] = rng.normal(size=len(watched))
    values[watched, 1 + np.arange(len(watched))] = 1.0
    draws = zu_tav.permuted_differences(values, 0 if paired else n_a, count=count, seed=4,
                                        paired=paired)
    weights = draws[:, 1:]
    np.testing.assert_allclose(draws[:, 0], weights @ values[watched, 0], rtol=1e-12, atol=1e-15)
    if paired:
        assert np.allclose(np.abs(weights), 1 / n, rtol=1e-14)
        marked, chance = weights < 0, 0.5
    else:
        assert np.allclose(weights[weights > 0], 1 / n_a, rtol=1e-14)
        assert np.allclose(weights[weights < 0], -1 / (n - n_a), rtol=1e-14)
        marked, chance = weights > 0, n_a / n
    # Every unit's count of draws in the marked group, and all counts together, within
    # binomial bounds that a correct draw leaves with probability below 1e-6.
    counts = marked.sum(axis=0)
    low, high = binom.ppf(1e-6 / len(counts), count, chance), binom.isf(1e-6 / len(counts), count, chance)
    assert ((counts >= low) & (counts <= high)).all()
    total = counts.sum()
    assert binom.ppf(1e-6, count * len(counts), chance) <= total <= binom.isf(1e-6, count * len(counts), chance)


def test_permuted_differences_are_numbered_by_seed_and_position():
    values = np.random.default_rng(5).normal(size=(30, 4))
    whole = zu_tav.permuted_differences(values, 12, count=300, seed=7)
    parts = [zu_tav.permuted_differences(values, 12, count=c, first=f, seed=7)
             for f, c in [(0, 1), (1, 150), (151, 149)]]
    np.testing.assert_allclose(np.vstack(parts), whole, rtol=1e-13, atol=1e-15)
    other = zu_tav.permuted_differences(values, 12, count=300, seed=8)
    assert not np.array_equal(other, whole)
    assert zu_tav.permuted_differences(values, 12, count=0).shape == (0, 4)


@pytest.mark.parametrize("kwargs, message", [
    (dict(n_a=0), r"n_a must be in \[1, 2\]"),
    (dict(n_a=3), r"n_a must be in \[1, 2\]"),
    (dict(n_a=1, count=-1), "count must be at least 0"),
    (dict(n_a=1, first=-2), "first must be at least 0"),
    (dict(n_a=1, first=2**63 - 5, count=10), "first \\+ count must stay below 2\\*\\*63"),
])
def test_permuted_differences_refuses_impossible_draws(kwargs, message):
    with pytest.raises(ValueError, match="permuted_differences: " + message):
        zu_tav.permuted_differences(np.ones((3, 2)), **kwargs)
