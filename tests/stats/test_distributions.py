"""The comparisons' t quantiles and two-sample tests against SciPy's statistics package."""

import warnings

import numpy as np
import pytest
from scipy import stats

from zu_tav.stats.distributions import mann_whitney_u, t_quantile, welch_t


def _samples(kind, rng):
    if kind == "continuous":
        return rng.normal(size=(40, 5)), rng.normal(0.3, 2.0, size=(25, 5))
    if kind == "ties":  # few distinct values: many ties, within and across the groups
        return rng.integers(0, 4, size=(30, 6)).astype(float), rng.integers(1, 5, size=(12, 6)) * 1.0
    if kind == "constant columns":  # equal constants, different constants, one constant group
        x, y = rng.normal(size=(10, 3)), rng.normal(size=(11, 3))
        x[:, 0], y[:, 0] = 2.0, 2.0
        x[:, 1], y[:, 1] = 1.0, 3.0
        x[:, 2] = 0.5
        return x, y
    if kind == "small groups":  # SciPy's exact U
        return rng.normal(size=(5, 4)), rng.normal(size=(20, 4))
    if kind == "not finite":
        x, y = rng.normal(size=(15, 2)), rng.normal(size=(14, 2))
        x[3, 1] = np.nan
        return x, y
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["continuous", "ties", "constant columns", "small groups",
                                  "not finite"])
def test_two_sample_tests_give_what_scipy_gives(kind):
    x, y = _samples(kind, np.random.default_rng(7))
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t, t_p = welch_t(x, y)
        u, u_p = mann_whitney_u(x, y)
        welch = stats.ttest_ind(x, y, equal_var=False, axis=0)
        mw = stats.mannwhitneyu(x, y, alternative="two-sided", axis=0)
    np.testing.assert_allclose(t, welch.statistic, rtol=1e-10, equal_nan=True)
    np.testing.assert_allclose(t_p, welch.pvalue, rtol=1e-8, atol=1e-300, equal_nan=True)
    np.testing.assert_allclose(u, mw.statistic, rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(u_p, mw.pvalue, rtol=1e-10, atol=1e-300, equal_nan=True)


@pytest.mark.parametrize("probability, df", [(0.975, 1), (0.975, 9.5), (0.995, 2309), (0.5, 4),
                                             (0.025, 30)])
def test_t_quantile_is_scipys(probability, df):
    assert t_quantile(probability, df) == pytest.approx(stats.t.ppf(probability, df), rel=1e-12)


def test_each_axis_gets_the_mann_whitney_p_it_gets_alone():
    # Small groups: an axis without ties has the exact distribution, one with ties the normal
    # approximation, whichever other axes share the call.
    rng = np.random.default_rng(3)
    x, y = rng.normal(size=(4, 3)), rng.normal(size=(5, 3))
    x[:, 1], y[:, 1] = [1.0, 2.0, 2.0, 3.0], [0.0, 1.0, 1.0, 2.0, 4.0]
    u, p = mann_whitney_u(x, y)
    for j in range(3):
        alone = stats.mannwhitneyu(x[:, j], y[:, j], alternative="two-sided")
        assert (u[j], p[j]) == pytest.approx((alone.statistic, alone.pvalue), rel=1e-12)
        assert mann_whitney_u(x[:, [j]], y[:, [j]])[1][0] == p[j]
