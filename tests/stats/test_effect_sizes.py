"""Effect sizes of the group comparisons, their intervals and the signed-rank test's edge cases."""

import numpy as np
import pytest
from scipy import optimize, stats

from zu_tav.stats.axes import _wilcoxon
from zu_tav.stats.effects import cohens_d, cohens_d_interval, d_z, d_z_interval


def _pooled_d(x, y):
    pooled = ((len(x) - 1) * np.var(x, ddof=1) + (len(y) - 1) * np.var(y, ddof=1)) / (len(x) + len(y) - 2)
    return (np.mean(x) - np.mean(y)) / np.sqrt(pooled)


@pytest.mark.parametrize("x, y, expected", [
    ([1.0, 1.0, 1.0], [0.0, 0.0], np.inf),            # no spread, a over b
    ([0.0, 0.0], [0.3, 0.3, 0.3], -np.inf),           # no spread, b over a
    ([0.1] * 3, [0.1] * 4, np.nan),                    # no spread, no difference
    ([0.1 + 0.2] * 3, [0.3] * 3, np.nan),             # equal up to rounding, no spread
    ([1.0, 2.0, 4.0], [0.0, 1.0], _pooled_d([1.0, 2.0, 4.0], [0.0, 1.0])),
    ([1.0], [2.0], np.nan),                            # two units: no spread to pool
])
def test_cohens_d_is_infinite_without_spread_and_nan_without_difference(x, y, expected):
    d = cohens_d(np.array(x)[:, None], np.array(y)[:, None])
    np.testing.assert_allclose(d, [expected], rtol=1e-12)


@pytest.mark.parametrize("differences, expected", [
    ([0.5, 0.5, 0.5], np.inf),
    ([-2.0, -2.0], -np.inf),
    ([0.0, 0.0, 0.0], np.nan),
    ([1.0, 3.0, -0.5, 2.0], np.mean([1.0, 3.0, -0.5, 2.0]) / np.std([1.0, 3.0, -0.5, 2.0], ddof=1)),
    ([4.0], np.nan),
])
def test_d_z_is_infinite_without_spread_and_nan_without_difference(differences, expected):
    np.testing.assert_allclose(d_z(np.array(differences)[:, None]), [expected], rtol=1e-12)


def test_wilcoxon_without_any_difference_gives_w_zero_and_p_one():
    assert _wilcoxon(np.zeros(7)) == (0.0, 1.0)
    differences = np.array([0.4, -1.2, 2.5, 0.9, 1.7, -0.3, 3.1])
    reference = stats.wilcoxon(differences)
    assert _wilcoxon(differences) == pytest.approx((reference.statistic, reference.pvalue), rel=1e-12)


def _inverted_noncentral_t(t, df, conf_level):
    """The interval of the noncentrality by root finding on SciPy's noncentral t, a plain loop."""
    tail = (1 - conf_level) / 2

    def root(p):
        return optimize.brentq(lambda nc: stats.nct.cdf(t, df, nc) - p, t - 8, t + 8, xtol=1e-12)

    return root(1 - tail), root(tail)


@pytest.mark.parametrize("d, n_a, n_b, conf_level", [
    (0.8, 10, 12, 0.95), (-0.3, 5, 40, 0.95), (0.0, 13, 39, 0.9), (2.5, 4, 4, 0.99)])
def test_cohens_d_interval_inverts_the_noncentral_t(d, n_a, n_b, conf_level):
    scale = np.sqrt(n_a * n_b / (n_a + n_b))
    expected = np.array(_inverted_noncentral_t(d * scale, n_a + n_b - 2, conf_level)) / scale
    lower, upper = cohens_d_interval(np.array([d]), n_a, n_b, conf_level)
    np.testing.assert_allclose([lower[0], upper[0]], expected, rtol=1e-6, atol=1e-8)


@pytest.mark.parametrize("d_z, n, conf_level", [(0.6, 12, 0.95), (-1.4, 5, 0.95), (0.1, 60, 0.8)])
def test_d_z_interval_inverts_the_noncentral_t(d_z, n, conf_level):
    expected = np.array(_inverted_noncentral_t(d_z * np.sqrt(n), n - 1, conf_level)) / np.sqrt(n)
    lower, upper = d_z_interval(np.array([d_z]), n, conf_level)
    np.testing.assert_allclose([lower[0], upper[0]], expected, rtol=1e-6, atol=1e-8)


def _covered_within_binomial(covered, studies, conf_level):
    low, high = stats.binom.ppf([1e-6, 1 - 1e-6], studies, conf_level)
    assert low <= covered <= high, (covered, low, high)


@pytest.mark.parametrize("delta, n_a, n_b", [(0.0, 8, 8), (0.8, 6, 20), (-1.5, 13, 39)])
def test_cohens_d_interval_covers_the_true_effect_at_its_level(delta, n_a, n_b):
    studies = 4000  # each column a study of normal groups of spread 2
    rng = np.random.default_rng(11)
    x = rng.normal(2 * delta, 2.0, size=(n_a, studies))
    y = rng.normal(0.0, 2.0, size=(n_b, studies))
    lower, upper = cohens_d_interval(cohens_d(x, y), n_a, n_b, 0.95)
    _covered_within_binomial(int(np.sum((lower <= delta) & (delta <= upper))), studies, 0.95)


@pytest.mark.parametrize("delta, n", [(0.0, 6), (1.0, 15)])
def test_d_z_interval_covers_the_true_effect_at_its_level(delta, n):
    studies = 4000
    differences = np.random.default_rng(12).normal(0.5 * delta, 0.5, size=(n, studies))
    lower, upper = d_z_interval(d_z(differences), n, 0.9)
    _covered_within_binomial(int(np.sum((lower <= delta) & (delta <= upper))), studies, 0.9)


def test_effects_without_spread_or_units_have_no_interval():
    lower, upper = cohens_d_interval(np.array([np.inf, -np.inf, np.nan, 0.5]), 4, 5)
    assert np.isnan(lower[:3]).all() and np.isnan(upper[:3]).all() and lower[3] < 0.5 < upper[3]
    assert np.isnan(d_z_interval(np.array([0.5]), 1)).all()
    assert np.isnan(cohens_d_interval(np.array([0.5]), 0, 3)).all()


@pytest.mark.parametrize("function, args", [(cohens_d_interval, ([0.5], 4, 5)), (d_z_interval, ([0.5], 6))])
@pytest.mark.parametrize("conf_level", [0.0, 1.0, 1.5])
def test_interval_levels_outside_zero_one_are_refused(function, args, conf_level):
    with pytest.raises(ValueError, match=rf"^{function.__name__}: conf_level must be in \(0, 1\)"):
        function(*args, conf_level=conf_level)
