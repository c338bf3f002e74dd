"""The numbers the pictures draw, checked against pandas group means and SciPy's t intervals."""

import numpy as np
import pytest
from scipy import stats

from zu_tav.stats.figures import group_difference, group_means, mean_weights, point_means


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


def test_group_means_are_each_groups_mean_line_weights_and_share_one_scale(model):
    numbers = group_means(model, "condition", ["treatment", "control"])
    condition = model.metadata["condition"].to_numpy()
    by_group = model.line_weights.groupby(condition).mean().loc[["treatment", "control"]]
    np.testing.assert_allclose(numbers.means.to_numpy(), by_group.to_numpy(), rtol=0, atol=1e-12)
    assert numbers.sizes == tuple(int((condition == g).sum()) for g in ("treatment", "control"))
    assert numbers.largest == pytest.approx(max(0.0, by_group.to_numpy().max()))
