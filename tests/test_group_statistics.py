"""Group comparisons on a fitted model: compare and top_differences."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav


def groups(model, by, a, b):
    column = model.metadata[by]
    return (column == a).to_numpy(), (column == b).to_numpy()


def test_compare_matches_scipy_and_numpy_per_axis(model):
    in_a, in_b = groups(model, "condition", "treatment", "control")
    table = zu_tav.compare(model, "condition", "treatment", "control")
    assert list(table.index) == model.axes
    for axis in model.axes[:3]:
        x = model.points.loc[in_a, axis].to_numpy()
        y = model.points.loc[in_b, axis].to_numpy()
        welch = stats.ttest_ind(x, y, equal_var=False)
        mw = stats.mannwhitneyu(x, y, alternative="two-sided")
        pooled = np.sqrt(((len(x) - 1) * np.var(x, ddof=1) + (len(y) - 1) * np.var(y, ddof=1))
                         / (len(x) + len(y) - 2))
        row = table.loc[axis]
        expected = [len(x), len(y), x.mean(), y.mean(), np.std(x, ddof=1), np.std(y, ddof=1),
                    welch.statistic, welch.pvalue, mw.statistic, mw.pvalue,
                    (x.mean() - y.mean()) / pooled]
        got = row[["n_a", "n_b", "mean_a", "mean_b", "sd_a", "sd_b", "t", "t_p", "u", "u_p",
                   "cohens_d"]].to_numpy(dtype=float)
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-14)


def test_compare_on_means_axis_finds_the_built_in_effect(table):
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=3)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    row = model.compare("condition", "treatment", "control", axes="MR1").loc["MR1"]
    assert row["mean_a"] > 0 > row["mean_b"] and row["cohens_d"] > 0
    assert row["t_p"] < 0.05


def test_model_compare_delegates_and_selects_axes_by_label_or_position(model):
    by_label = model.compare("condition", "treatment", "control", axes=[model.axes[1], model.axes[0]])
    by_position = zu_tav.compare(model, "condition", "treatment", "control", axes=[1, 0])
    pd.testing.assert_frame_equal(by_label, by_position)
    assert by_label.attrs == {"by": "condition", "a": "treatment", "b": "control", "paired_by": None,
                              "design": "independent", "tests": ["Welch t", "Mann-Whitney U"]}


def test_group_of_one_unit_has_no_t_test_but_a_u_test(table):
    solo = table.assign(solo=np.where(table["speaker"] == "s00", "one", "rest"))
    acc = zu_tav.accumulate(solo, units="speaker", conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=3)
    model = zu_tav.fit(acc)
    row = model.compare("solo", "one", "rest").iloc[0]
    x = model.points.loc["s00"].iloc[0]
    y = model.points.drop(index="s00").iloc[:, 0].to_numpy()
    assert row["n_a"] == 1 and np.isnan(row["t"]) and np.isnan(row["t_p"]) and np.isnan(row["sd_a"])
    assert row["u_p"] == pytest.approx(stats.mannwhitneyu([x], y, alternative="two-sided").pvalue)
    assert row["cohens_d"] == pytest.approx((x - y.mean()) / np.std(y, ddof=1))


@pytest.mark.parametrize("call, message", [
    (lambda m: zu_tav.compare(m, "condition", "placebo", "control"),
     "compare: no unit has 'condition' equal to 'placebo'; the values of 'condition' are "
     "'control', 'treatment'"),
    (lambda m: zu_tav.compare(m, "cohort", "a", "b"),
     "compare: 'cohort' is not a metadata column; the metadata has 'talk', 'condition', 'experience'"),
    (lambda m: zu_tav.compare(m, "condition", "control", ["control", "treatment"]),
     "compare: groups 'control' and ['control', 'treatment'] of 'condition' share units; "
     "give two different groups"),
    (lambda m: zu_tav.top_differences(m, "condition", "treatment", "nobody"),
     "top_differences: no unit has 'condition' equal to 'nobody'; the values of 'condition' are "
     "'control', 'treatment'"),
    (lambda m: zu_tav.top_differences(m, "condition", "treatment", "control", k=0),
     "top_differences: k must be at least 1, got 0"),
])
def test_bad_groups_are_refused_with_the_values_present(model, call, message):
    with pytest.raises(ValueError) as caught:
        call(model)
    assert str(caught.value) == message


def test_top_differences_are_the_largest_mean_line_weight_differences(model):
    in_a, in_b = groups(model, "condition", "treatment", "control")
    weights = model.line_weights.to_numpy()
    difference = weights[in_a].mean(axis=0) - weights[in_b].mean(axis=0)
    order = np.argsort(-np.abs(difference))[:3]
    top = zu_tav.top_differences(model, "condition", "treatment", "control", k=3, permutations=200)
    assert list(top.index) == [model.line_weights.columns[j] for j in order]
    np.testing.assert_allclose(top["difference"].to_numpy(), difference[order], rtol=1e-12)
    # The fixture's treatment talk pairs 'plan' with 'test' more often.
    assert top.index[0] == "plan & test" and top["difference"].iloc[0] > 0
    full = zu_tav.compare_connections(model, "condition", "treatment", "control", permutations=200)
    pd.testing.assert_frame_equal(top.drop(columns="significant"), full.iloc[order])
    assert (top["significant"] == (full["q_value"].iloc[order] < 0.05)).all()


def test_synthetic_corpus_planted_pairs_lead_the_differences():
    from zu_tav.datasets import CODES, FIRST_CONDITION_PAIRS, LAST_CONDITION_PAIRS, synthetic_corpus

    table = synthetic_corpus(seed=0)
    window = zu_tav.suggest_window(table, "conversation", CODES)
    assert 2 <= window.window_back <= 4
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=window.window_back)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    top = zu_tav.top_differences(model, "condition", "treatment", "control", k=3)["difference"]
    planted = {f"{a} & {b}" if CODES.index(a) < CODES.index(b) else f"{b} & {a}": sign
               for pairs, sign in ((LAST_CONDITION_PAIRS, 1), (FIRST_CONDITION_PAIRS, -1))
               for a, b in pairs}
    assert all(np.sign(value) == planted[label] for label, value in top.items())
    assert model.compare("condition", "treatment", "control", axes="MR1").loc["MR1", "t_p"] < 1e-6


# ---------------------------------------------------------------- groups named by a unit column


@pytest.fixture(scope="module")
def two_level_model(table):
    """Units are (talk, speaker): the speaker names a level of the unit index, not a metadata column."""
    acc = zu_tav.accumulate(table, units=["talk", "speaker"], conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=3, text="said")
    return zu_tav.fit(acc)


def speaker_masks(model, a, b):
    speaker = model.points.index.get_level_values("speaker")
    return np.isin(speaker, a), np.isin(speaker, b)


def test_unit_column_names_groups_in_compare_and_top_differences(two_level_model):
    a, b = ["s00", "s01"], ["s02", "s03"]
    in_a, in_b = speaker_masks(two_level_model, a, b)
    table = two_level_model.compare("speaker", a, b)
    x = two_level_model.points.iloc[:, 0].to_numpy()
    assert table.iloc[0]["n_a"] == in_a.sum() and table.iloc[0]["n_b"] == in_b.sum()
    assert table.iloc[0]["mean_a"] == pytest.approx(x[in_a].mean())
    weights = two_level_model.line_weights.to_numpy()
    difference = weights[in_a].mean(axis=0) - weights[in_b].mean(axis=0)
    top = zu_tav.top_differences(two_level_model, "speaker", a, b, k=2, permutations=0)
    order = np.argsort(-np.abs(difference))[:2]
    np.testing.assert_allclose(top["difference"].to_numpy(), difference[order], rtol=1e-12)


@pytest.mark.filterwarnings("ignore:fit. the rotation's axes are not orthonormal")
def test_unit_column_names_groups_of_the_rotations_and_the_excerpts(two_level_model):
    acc = two_level_model.accumulation
    a, b = ["s00", "s01"], ["s02", "s03"]
    in_a, in_b = speaker_masks(two_level_model, a, b)
    means = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("speaker", a, b))
    centred = two_level_model.line_weights.to_numpy() - two_level_model.column_means.to_numpy()
    direction = centred[in_a].mean(axis=0) - centred[in_b].mean(axis=0)
    np.testing.assert_allclose(means.rotation["MR1"].to_numpy(), direction / np.linalg.norm(direction),
                               atol=1e-10)
    generalized = zu_tav.fit(acc, rotation=zu_tav.GeneralizedRotation("condition", covariates=["talk"]))
    assert generalized.axes[0] == "GMR1"
    lines = two_level_model.excerpts("plan & test", units={"speaker": ["s00", "s01x"]}, n=None)
    assert len(lines) and {unit[1] for unit in lines["unit"]} <= {"s00", "s01x"}


def test_column_that_varies_within_units_is_still_refused(two_level_model):
    with pytest.raises(ValueError, match="^compare: 'said' is not a metadata column; the metadata has "):
        two_level_model.compare("said", "line 0 of t0", "line 1 of t0")
