"""The fit-quality intervals' pieces: the BCa levels and the jackknife over units."""

import warnings

import numpy as np
import pytest
from scipy import stats

from zu_tav.method import fit_quality


@pytest.mark.parametrize("statistic", ["mean", "correlation"])
def test_bca_levels_give_the_textbook_bca_interval(statistic):
    # The BCa interval of a statistic of one skewed sample (its mean; the correlation of
    # its pairs), against SciPy's own, both on 20,000 resamples of their own: the bounds
    # agree to the resampling error.
    rng = np.random.default_rng(4)
    x = rng.lognormal(size=40)
    y = x + rng.lognormal(size=40)

    def correlation(a, b, axis=-1):
        a = a - a.mean(axis=axis, keepdims=True)
        b = b - b.mean(axis=axis, keepdims=True)
        return (a * b).sum(axis=axis) / np.sqrt((a * a).sum(axis=axis) * (b * b).sum(axis=axis))

    data, function = ((x,), np.mean) if statistic == "mean" else ((x, y), correlation)
    n = len(x)
    draws = np.random.default_rng(5).integers(0, n, size=(20_000, n))
    resampled = function(*(v[draws] for v in data), axis=-1)[:, None]
    left_out = np.array([function(*(np.delete(v, i) for v in data)) for i in range(n)])[:, None]
    levels = fit_quality.bca_levels(np.array([function(*data)]), resampled, left_out, [0.025, 0.975])
    found = np.quantile(resampled[:, 0], levels[:, 0])
    scipy = stats.bootstrap(data, function, n_resamples=20_000, method="BCa", paired=True,
                            vectorized=True, rng=np.random.default_rng(6)).confidence_interval
    # The levels stay within 0.005 to 0.995, where 20,000 resamples place a percentile to
    # about 0.03 of the resamples' spread (standard error) in each of the two computations.
    assert (0.005 < levels).all() and (levels < 0.995).all()
    tolerance = 0.15 * resampled.std()
    np.testing.assert_allclose(found, [scipy.low, scipy.high], rtol=0, atol=tolerance)
    # and the correction is not a no-op on this skewed sample: the plain percentiles differ.
    assert np.abs(np.quantile(resampled[:, 0], [0.025, 0.975]) - found).max() > tolerance


def test_grouped_jackknife_leaves_every_unit_out_once_and_stays_free_of_the_order():
    weights = fit_quality.jackknife_weights(1003, 200, np.random.default_rng(0))
    assert weights.shape == (200, 1003)
    np.testing.assert_array_equal((weights == 0).sum(axis=0), np.ones(1003))
    assert set((weights == 0).sum(axis=1)) == {5, 6}
    np.testing.assert_array_equal(fit_quality.jackknife_weights(4, 200, None), 1 - np.eye(4))
    # Above the grouping's size, the intervals still do not move with the order of the units.
    rng = np.random.default_rng(3)
    points = rng.normal(size=(fit_quality.JACKKNIFE_GROUPS + 40, 2))
    centroids = 0.5 * points + rng.standard_t(3, size=points.shape)
    order = rng.permutation(len(points))
    one = fit_quality.order_free_fit(points, centroids, 0.95, 40, 1)
    other = fit_quality.order_free_fit(points[order], centroids[order], 0.95, 40, 1)
    for name in ("rho", "rho_low", "rho_high"):
        np.testing.assert_array_equal(one[name], other[name])


@pytest.mark.parametrize("n, flat", [(20, "points"), (20, "centroids"), (250, "points"), (3, "points")])
def test_an_axis_without_spread_has_no_interval_and_no_warning(n, flat):
    rng = np.random.default_rng(1)
    points = rng.normal(size=(n, 2))
    centroids = points + rng.normal(size=(n, 2))
    (points if flat == "points" else centroids)[:, 1] = 0.5
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = fit_quality.order_free_fit(points, centroids, 0.95, 50, 0)
    for name in ("r", "r_low", "r_high", "rho", "rho_low", "rho_high"):
        assert np.isnan(found[name][1])
    assert found["rho_low"][0] <= found["rho"][0] <= found["rho_high"][0]


def test_the_fit_quality_of_some_axes_is_that_of_every_axis_and_a_saved_model_keeps_it(tmp_path):
    import zu_tav
    from zu_tav.datasets import CODES, synthetic_corpus

    acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
                            conversation="conversation", codes=CODES)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        whole, some = zu_tav.fit(acc).fit_quality, zu_tav.fit(acc)
    chosen = ["SVD3", "SVD1"]
    found = some.fit_quality_of(chosen)
    assert list(found.index) == chosen and list(found.columns) == list(whole.columns)
    np.testing.assert_allclose(found.select_dtypes("number").to_numpy(float),
                               whole.loc[chosen].select_dtypes("number").to_numpy(float),
                               rtol=1e-12, atol=1e-15)
    assert list(some.fit_quality_known().index) == ["SVD1", "SVD3"]
    # A saved model keeps the rows computed; a loaded one computes any other alike.
    some.save(tmp_path / "model")
    loaded = zu_tav.load_model(tmp_path / "model")
    assert list(loaded.fit_quality_known().index) == ["SVD1", "SVD3"]
    np.testing.assert_allclose(loaded.fit_quality.select_dtypes("number").to_numpy(float),
                               whole.select_dtypes("number").to_numpy(float),
                               rtol=1e-12, atol=1e-15)
    with pytest.raises(KeyError, match="fit_quality_of: no axis 'SVD99'"):
        some.fit_quality_of(["SVD99"])
