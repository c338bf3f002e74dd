"""The numbers the pictures draw, checked against pandas group means and SciPy's t intervals."""

import numpy as np
import pytest
from scipy import stats

from zu_tav.stats.figures import (group_difference, group_means, mean_weights, point_means,
                               sample_note, unit_sample)


@pytest.mark.parametrize("a, b", [("treatment", "control"), (["control"], "treatment")])
def test_group_difference_is_the_groups_mean_line_weights_subtracted(model, a, b):
    numbers = group_difference(model, "condition", a, b)
    condition = model.metadata["condition"]
    first, second = (a[0] if isinstance(a, list) else a), b
    by_group = model.line_weights.groupby(condition.to_numpy()).mean()
    np.testing.assert_allclose(numbers.mean_a, by_group.loc[first].to_numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(numbers.mean_b, by_group.loc[second].to_numpy(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(numbers.difference,
                               (by_group.loc[first] - by_group.loc[second]).to_numpy(),
                               rtol=0, atol=1e-12)
    counts = condition.value_counts()
    assert (numbers.n_a, numbers.n_b) == (counts[first], counts[second])
    assert list(numbers.connections) == list(model.line_weights.columns)


@pytest.mark.parametrize("a, b, message", [
    ("treatment", ["treatment", "control"], "share units"),
    ("treatment", "nobody", "nobody"),
])
def test_group_difference_refuses_groups_it_cannot_compare_naming_the_caller(model, a, b, message):
    with pytest.raises(ValueError, match=f"plot_comparison: .*{message}"):
        group_difference(model, "condition", a, b, "plot_comparison")


def test_mean_weights_of_a_mask_is_the_mean_of_those_rows(model):
    mask = np.zeros(len(model.line_weights), dtype=bool)
    mask[[0, 3, 4]] = True
    expected = model.line_weights.iloc[[0, 3, 4]].sum().to_numpy() / 3
    np.testing.assert_allclose(mean_weights(model, mask), expected, rtol=0, atol=1e-12)


@pytest.mark.parametrize("ci", [0.5, 0.9, 0.99])
def test_point_means_carry_the_t_interval_of_each_axis(ci):
    rng = np.random.default_rng(5)
    points = rng.normal(size=(23, 2)) * [1.0, 3.0]
    groups = [np.arange(23) < 15, np.arange(23) >= 15, np.arange(23) == 7]
    table = point_means(points, groups, ci)
    assert list(table.columns) == ["x", "y", "x_half_width", "y_half_width", "n"]
    for (_, row), mask in zip(table.iterrows(), groups):
        chosen = points[mask]
        assert row["n"] == len(chosen)
        for axis, name in enumerate("xy"):
            values = chosen[:, axis]
            assert row[name] == pytest.approx(values.mean(), abs=1e-12)
            if len(values) < 2:   # one unit: a mean without spread
                assert row[f"{name}_half_width"] == 0.0
                continue
            low, high = stats.t.interval(ci, len(values) - 1, loc=values.mean(),
                                         scale=stats.sem(values))
            assert row[f"{name}_half_width"] == pytest.approx((high - low) / 2, rel=1e-10)


@pytest.mark.parametrize("sizes, size", [
    ([90, 10], 20),          # proportional: 18 and 2
    ([5000, 45000], 20000),  # a tenth and nine tenths
    ([997, 2, 1], 10),       # the small strata keep one unit each
    ([4, 4, 4], 100),        # no more than there are: every unit
    ([6, 3, 1], 2),          # fewer draws than strata: the largest ones
])
def test_unit_sample_is_stratified_in_proportion_and_seeded(sizes, size):
    strata = np.repeat(np.arange(len(sizes)), sizes)[::-1].copy()  # any order of the units
    drawn = unit_sample(strata, size, seed=5)
    n = len(strata)
    assert drawn.dtype == bool and drawn.sum() == min(size, n)
    counts = np.array([drawn[strata == k].sum() for k in range(len(sizes))])
    if size >= n:
        assert drawn.all()
    elif size < len(sizes):
        assert sorted(np.flatnonzero(counts)) == sorted(np.argsort(sizes)[::-1][:size])
    else:
        # Every stratum drawn; each within one unit of its proportional share, but for the
        # units given to strata whose share is below one.
        share = size * np.array(sizes) / n
        assert (counts >= 1).all()
        assert (np.abs(counts - share) < 1 + (share < 1).sum()).all()
    assert (unit_sample(strata, size, seed=5) == drawn).all()
    assert (unit_sample(strata.astype(str), size, seed=5) == drawn).all()   # any labels that sort
    if 0 < size < n:
        assert not (unit_sample(strata, size, seed=6) == drawn).all()


def test_unit_sample_gives_every_unit_of_a_stratum_the_same_chance():
    # 30 and 10 units, 8 drawn: 6 and 2, so each unit is drawn with chance 1/5 in both strata.
    strata = np.array([0] * 30 + [1] * 10)
    runs = 2000
    counts = sum(unit_sample(strata, 8, seed=seed).astype(int) for seed in range(runs))
    # Each count is binomial(runs, 1/5); all 40 within these bounds fail together with
    # chance below 1e-4.
    low, high = stats.binom.ppf([0.5e-4 / 40, 1 - 0.5e-4 / 40], runs, 0.2)
    assert low <= counts.min() and counts.max() <= high


def test_sample_note_says_how_many_and_the_seed():
    assert sample_note(20000, 50000, 3) == "20,000 of 50,000 units drawn, a sample chosen with seed 3"


def test_group_means_are_each_groups_mean_line_weights_and_share_one_scale(model):
    numbers = group_means(model, "condition", ["treatment", "control"])
    condition = model.metadata["condition"].to_numpy()
    by_group = model.line_weights.groupby(condition).mean().loc[["treatment", "control"]]
    np.testing.assert_allclose(numbers.means.to_numpy(), by_group.to_numpy(), rtol=0, atol=1e-12)
    assert numbers.sizes == tuple(int((condition == g).sum()) for g in ("treatment", "control"))
    assert numbers.largest == pytest.approx(max(0.0, by_group.to_numpy().max()))
