"""The Freedman-Lane test of an adjusted effect against least squares refits and by simulation."""

import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zu_tav._regression import freedman_lane, permutation_indices


def ols_t(y, target, covariates):
    """The target's coefficient and t in the least squares fit of y on 1, target, covariates."""
    design = np.column_stack([np.ones(len(y)), target, covariates])
    coefficients, *_ = np.linalg.lstsq(design, y, rcond=None)
    residuals = y - design @ coefficients
    df = len(y) - design.shape[1]
    covariance = np.linalg.inv(design.T @ design) * (residuals @ residuals) / df
    return coefficients[1], coefficients[1] / np.sqrt(covariance[1, 1])


def loop_p(y, target, covariates, permutations, seed):
    """Refit the reduced and full models for every permutation of the reduced residuals."""
    reduced = np.column_stack([np.ones(len(y)), covariates])
    fitted = reduced @ np.linalg.lstsq(reduced, y, rcond=None)[0]
    residuals = y - fitted
    observed = abs(ols_t(y, target, covariates)[1])
    hits = sum(abs(ols_t(fitted + residuals[rows], target, covariates)[1]) >= observed * (1 - 1e-9)
               for rows in permutation_indices(len(y), permutations, seed))
    return (hits + 1) / (permutations + 1)


def confounded_study(rng, n_a=20, n_b=20, shift=1.2, effect=0.0):
    """Groups that differ in a covariate that moves the outcome; the group itself adds ``effect``."""
    group = np.repeat([1.0, 0.0], [n_a, n_b])
    covariate = rng.normal(shift * group, 1.0)
    other = rng.normal(size=len(group))
    y = 1.5 * covariate - 0.5 * other + effect * group + rng.normal(size=len(group))
    return y, group, np.column_stack([covariate, other])


def test_coefficient_t_and_p_are_those_of_least_squares_refits():
    y, group, covariates = confounded_study(np.random.default_rng(4), effect=0.4)
    outcome = np.column_stack([y, y[::-1] * 2.0 + 1.0])
    result = freedman_lane(outcome, group, covariates, permutations=300, seed=3)
    for j in range(2):
        coefficient, t = ols_t(outcome[:, j], group, covariates)
        assert (result.coefficient[j], result.t[j]) == pytest.approx((coefficient, t), rel=1e-10)
        assert result.p_value[j] == loop_p(outcome[:, j], group, covariates, 300, 3)
    assert (result.n, result.n_units, result.df_residual) == (40, 40, 36)


def test_without_covariates_the_t_is_the_pooled_two_sample_t():
    rng = np.random.default_rng(5)
    y, group = rng.normal(size=30), np.repeat([1.0, 0.0], [12, 18])
    result = freedman_lane(y, group, permutations=50)
    assert result.t[0] == pytest.approx(stats.ttest_ind(y[:12], y[12:]).statistic, rel=1e-10)


def test_clusters_are_regressed_by_their_means_and_permuted_whole():
    rng = np.random.default_rng(6)
    team = np.repeat(np.arange(10), rng.integers(2, 6, size=10))
    group = (team % 2).astype(float)
    experience = rng.normal(size=10)[team]
    y = rng.normal(size=(len(team), 2)) + experience[:, None]
    result = freedman_lane(y, group, experience, permutations=200, seed=1, clusters=team)
    means = pd.DataFrame(y).groupby(team).mean().to_numpy()
    level = pd.DataFrame({"g": group, "e": experience}).groupby(team).first()
    for j in range(2):
        assert result.t[j] == pytest.approx(ols_t(means[:, j], level["g"], level["e"])[1], rel=1e-10)
        assert result.p_value[j] == loop_p(means[:, j], level["g"].to_numpy(),
                                           level["e"].to_numpy(), 200, 1)
    assert (result.n, result.n_units) == (10, len(team))


@pytest.mark.parametrize("change, message", [
    ("covariate", "freedman_lane: a covariate (column 0) varies within cluster 3; clusters are "
                  "permuted whole"),
    ("target", "freedman_lane: the target varies within cluster 3; clusters are permuted whole"),
])
def test_clusters_whose_covariates_or_target_vary_within_are_refused(change, message):
    team = np.repeat(np.arange(6), 3)
    group, experience = (team % 2).astype(float), team * 0.5
    if change == "covariate":
        experience = experience.copy()
        experience[10] += 1.0
    else:
        group = group.copy()
        group[10] = 1.0 - group[10]
    with pytest.raises(ValueError, match=re.escape(message)):
        freedman_lane(np.arange(18.0), group, experience, clusters=team)


@pytest.mark.parametrize("y, target, covariates, kwargs, message", [
    (np.arange(6.0), [1, 1, 1, 0, 0, 0], [[2], [2], [2], [1], [1], [1.0]], {},
     "the covariates (with the intercept) explain the target entirely"),
    (np.arange(3.0), [1, 0, 0], [0.5, 0.1, 0.7], {}, "3 rows leave no residual degree of freedom"),
    (np.arange(4.0), [1, 0, 0], None, {}, "the target has 3 rows, the outcome 4"),
    ([1.0, np.nan, 2.0, 3.0], [1, 1, 0, 0], None, {}, "the outcome holds a missing or infinite value"),
    (np.arange(4.0), [1, 1, 0, 0], None, {"permutations": 0}, "permutations must be an integer >= 1"),
    (np.arange(4.0), [1, 1, 0, 0], None, {"clusters": [0, 0, None, 1]}, "a unit has no cluster"),
])
def test_designs_without_an_adjusted_effect_are_refused(y, target, covariates, kwargs, message):
    with pytest.raises(ValueError, match="^" + re.escape("freedman_lane: " + message)):
        freedman_lane(y, target, covariates, **kwargs)


def _rejections(studies, alpha, draw):
    """How often the adjusted and the naive (Welch) tests reject over seeded studies."""
    rng = np.random.default_rng(2027)
    adjusted = naive = 0
    for _ in range(studies):
        y, group, covariates, clusters = draw(rng)
        adjusted += freedman_lane(y, group, covariates, permutations=199,
                                  seed=int(rng.integers(2**31)), clusters=clusters).p_value[0] <= alpha
        if clusters is not None:
            y = pd.Series(y).groupby(clusters).mean().to_numpy()
            group = pd.Series(group).groupby(clusters).first().to_numpy()
        naive += stats.ttest_ind(y[group == 1], y[group == 0], equal_var=False).pvalue <= alpha
    return adjusted, naive


def _units(rng):
    return (*confounded_study(rng), None)


def _teams(rng):
    """Twelve teams of 2 to 5; the condition goes to teams of more experience, which moves talk."""
    team = np.repeat(np.arange(12), rng.integers(2, 6, size=12))
    experience = rng.normal(np.repeat([1.0, 0.0], 6), 1.0)
    group = np.repeat([1.0, 0.0], 6)
    y = 1.5 * experience[team] + rng.normal(0, 0.7, size=12)[team] + rng.normal(size=len(team))
    return y, group[team], experience[team], team


@pytest.mark.parametrize("draw, naive_at_least", [(_units, 0.5), (_teams, 0.15)])
def test_a_difference_due_to_a_covariate_is_rejected_at_alpha_only_when_adjusted(draw, naive_at_least):
    studies, alpha = 500, 0.05
    adjusted, naive = _rejections(studies, alpha, draw)
    low, high = stats.binom.ppf([1e-4, 1 - 1e-4], studies, alpha)
    assert low <= adjusted <= high, adjusted
    assert naive >= naive_at_least * studies, naive
