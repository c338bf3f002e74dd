"""The Freedman-Lane test of an adjusted effect against least squares refits and by simulation."""

import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zu_tav.stats.linear import freedman_lane, permutation_indices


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


# ---------------------------------------------------------------- regress: formulas on a model

import dataclasses  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav.datasets import CODES, synthetic_corpus  # noqa: E402

from conftest import TABLE_CODES  # noqa: E402


@pytest.fixture(scope="module")
def scored(table):
    """The shared table's model, its units given a continuous score and a three-valued site."""
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=TABLE_CODES,
                            window_back=3)
    rng = np.random.default_rng(11)
    metadata = acc.metadata.assign(score=rng.normal(size=acc.n_units).round(3),
                                   site=np.array(["n", "e", "w"])[np.arange(acc.n_units) % 3])
    return zu_tav.fit(dataclasses.replace(acc, metadata=metadata))


def ols(y, design, conf_level=0.95):
    """Coefficients, standard errors, t, interval and R² of a plain least-squares fit."""
    coefficients, *_ = np.linalg.lstsq(design, y, rcond=None)
    residuals = y - design @ coefficients
    df = len(y) - design.shape[1]
    se = np.sqrt(np.diag(np.linalg.inv(design.T @ design)) * (residuals @ residuals) / df)
    half = stats.t.ppf(0.5 + conf_level / 2, df) * se
    r2 = 1 - (residuals @ residuals) / ((y - y.mean()) @ (y - y.mean()))
    return coefficients, se, coefficients / se, coefficients - half, coefficients + half, r2


@pytest.mark.parametrize("formula, outcome", [
    ("SVD1 ~ score + C(site)", lambda m: m.points["SVD1"]),
    ("`plan & test` ~ score + experience", lambda m: m.line_weights["plan & test"]),
])
def test_regress_is_least_squares_with_freedman_lane_p_per_term(scored, formula, outcome):
    result = zu_tav.regress(scored, formula, permutations=199, seed=4, conf_level=0.9)
    meta = scored.metadata
    y = outcome(scored).to_numpy()
    if "site" in formula:
        # Treatment coding against the first site in sorted order, "e".
        columns = [meta["score"], meta["site"] == "n", meta["site"] == "w"]
        names = ["Intercept", "score", "C(site)[T.n]", "C(site)[T.w]"]
    else:
        columns = [meta["score"], meta["experience"]]
        names = ["Intercept", "score", "experience"]
    design = np.column_stack([np.ones(len(y))] + [np.asarray(c, dtype=float) for c in columns])
    coefficients, se, t, low, high, r2 = ols(y, design, 0.9)
    table = result.table
    assert list(table.index) == names
    np.testing.assert_allclose(table["coefficient"], coefficients, rtol=1e-9, atol=1e-13)
    for name, expected in (("se", se), ("t", t), ("low", low), ("high", high)):
        np.testing.assert_allclose(table[name], expected, rtol=1e-8, atol=1e-13)
    assert result.r2 == pytest.approx(r2, rel=1e-10)
    assert np.isnan(table.loc["Intercept", "p_perm"])
    for j in range(1, design.shape[1]):
        others = np.delete(design[:, 1:], j - 1, axis=1)
        assert table["p_perm"].iloc[j] == loop_p(y, design[:, j], others, 199, 4)
    assert (result.n, result.n_units, result.df_residual) == (len(y), len(y), len(y) - len(names))
    assert (result.permutations, result.seed, result.formula) == (199, 4, formula)
    text = result.summary().as_text()
    assert formula in text and f"R²: {r2:.4g}" in text and "p_perm" in text
    assert "<table" in result._repr_html_()


def test_regress_with_clusters_fits_the_clusters_means(scored):
    meta = scored.metadata
    # Conversation pairs share speakers' teams: experience is constant within each team.
    team = meta["experience"].astype(str) + meta["condition"]
    model = dataclasses.replace(scored, accumulation=dataclasses.replace(
        scored.accumulation, metadata=meta.assign(team=team.to_numpy())))
    result = zu_tav.regress(model, "SVD2 ~ experience + C(condition)", permutations=99,
                            cluster_by="team")
    frame = pd.DataFrame({"y": model.points["SVD2"], "e": meta["experience"],
                          "c": (meta["condition"] == "treatment").astype(float)}).groupby(team.to_numpy())
    means = frame.mean()
    design = np.column_stack([np.ones(len(means)), means["e"], means["c"]])
    coefficients, se, *_ = ols(means["y"].to_numpy(), design)
    np.testing.assert_allclose(result.table["coefficient"], coefficients, rtol=1e-9, atol=1e-13)
    np.testing.assert_allclose(result.table["se"], se, rtol=1e-8)
    assert (result.n, result.n_units, result.cluster_by) == (len(means), len(meta), ["team"])
    assert result.table.loc["experience", "p_perm"] == loop_p(
        means["y"].to_numpy(), design[:, 1], design[:, 2:], 99, 0)
    with pytest.raises(ValueError, match=re.escape(
            "regress: score of 'SVD2 ~ score' varies within the cluster")):
        zu_tav.regress(model, "SVD2 ~ score", cluster_by="team")


def test_a_connection_rising_with_experience_is_found_and_an_axis_built_from_a_column_is_not_tested():
    acc = zu_tav.accumulate(synthetic_corpus(seed=3), units="speaker",
                            conversation="conversation", codes=CODES)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    rising = zu_tav.regress(model, "`Claim & Evidence` ~ experience", permutations=999)
    assert rising.table.loc["experience", "coefficient"] > 0
    assert rising.table.loc["experience", "p_perm"] <= 0.01
    with pytest.warns(zu_tav.DesignWarning, match="'team'"):
        built = zu_tav.regress(model, "MR1 ~ experience + C(condition)", permutations=99)
    assert np.isnan(built.table.loc["C(condition)[T.treatment]", "p_perm"])
    assert not np.isnan(built.table.loc["experience", "p_perm"])
    assert built.notes == ("MR1 was built from 'condition': C(condition)[T.treatment] not tested "
                           "(the axis was placed to follow it)",)


def test_units_missing_a_variable_are_left_out_and_counted(scored):
    meta = scored.metadata.copy()
    meta.loc[meta.index[:3], "score"] = np.nan
    model = dataclasses.replace(scored, accumulation=dataclasses.replace(scored.accumulation,
                                                                          metadata=meta))
    result = zu_tav.regress(model, "SVD1 ~ score", permutations=19)
    y, x = model.points["SVD1"].to_numpy()[3:], meta["score"].to_numpy()[3:]
    np.testing.assert_allclose(result.table["coefficient"],
                               ols(y, np.column_stack([np.ones(len(y)), x]))[0], rtol=1e-9)
    assert result.n == len(meta) - 3
    assert result.notes == (f"3 of {len(meta)} units left out: a variable of the formula is "
                            "missing for them",)


@pytest.mark.parametrize("formula, message", [
    ("SVD1 ~ nope + score", "regress: 'nope' in 'SVD1 ~ nope + score' is not a metadata column; "
                            "the metadata has 'talk', 'condition', 'experience', 'score', 'site'"),
    ("nope ~ score", "regress: the left side of 'nope ~ score', 'nope', is neither an axis nor a "
                     "connection of the model"),
    ("SVD1 ~ SVD2", "regress: 'SVD2' in 'SVD1 ~ SVD2' is an axis or connection, which the right "
                    "side does not take"),
    ("SVD1 + SVD2 ~ score", "regress: the left side of 'SVD1 + SVD2 ~ score' must be one axis or "
                            "connection, got 'SVD1', 'SVD2'"),
    ("SVD1", "regress: the formula 'SVD1' must have one '~' between the outcome and the terms"),
    ("SVD1 ~ score - 1", "regress: the formula 'SVD1 ~ score - 1' has no intercept"),
    ("SVD1 ~ score + I(2 * score)", "regress: the terms of 'SVD1 ~ score + I(2 * score)' are "
                                    "collinear"),
    ("SVD1 ~ I(score / 0)", "regress: I(score / 0) of 'SVD1 ~ I(score / 0)' holds an infinite "
                            "value"),
])
def test_formulas_that_cannot_be_fitted_are_refused_naming_the_column_and_formula(scored, formula,
                                                                                   message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        zu_tav.regress(scored, formula)


def test_regress_p_values_hold_their_level_under_a_confounded_null():
    """The outcome follows a covariate the tested variable is correlated with, not the variable."""
    rng = np.random.default_rng(33)
    studies, alpha, n = 300, 0.05, 30
    rejected = 0
    for _ in range(studies):
        covariate = rng.normal(size=n)
        variable = 0.7 * covariate + rng.normal(size=n)
        y = 1.2 * covariate + rng.normal(size=n)
        index = pd.RangeIndex(n)
        stand_in = SimpleNamespace(
            axes=["SVD1"], points=pd.DataFrame({"SVD1": y}, index=index),
            line_weights=pd.DataFrame({"a & b": np.zeros(n)}, index=index),
            metadata=pd.DataFrame({"x": variable, "z": covariate}, index=index),
            settings={"rotation": "svd"})
        result = zu_tav.regress(stand_in, "SVD1 ~ x + z", permutations=99,
                                seed=int(rng.integers(2**31)))
        rejected += result.table.loc["x", "p_perm"] <= alpha
    low, high = stats.binom.ppf([1e-4, 1 - 1e-4], studies, alpha)
    assert low <= rejected <= high, rejected


def test_a_condition_assigned_to_whole_teams_warns_until_clustered():
    acc = zu_tav.accumulate(synthetic_corpus(seed=0), units="speaker",
                            conversation="conversation", codes=CODES)
    model = zu_tav.fit(acc)
    with pytest.warns(zu_tav.DesignWarning, match=re.escape(
            "regress: 'team' looks like the level at which the groups were assigned")):
        over_units = zu_tav.regress(model, "SVD1 ~ C(condition)", permutations=99)
    assert len(over_units.warnings) == 1
    assert over_units.summary().as_text().count("warning: regress: 'team'") == 1
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", zu_tav.DesignWarning)
        by_team = zu_tav.regress(model, "SVD1 ~ C(condition)", permutations=99, cluster_by="team")
    assert (by_team.warnings, by_team.n) == ((), 12)
