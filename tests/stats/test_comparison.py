"""Group comparisons on a fitted model: compare (independent and paired), compare_connections,
top_differences, and the groups they name."""

import itertools

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav
from conftest import crossfitted


def groups(model, by, a, b):
    column = model.metadata[by]
    return (column == a).to_numpy(), (column == b).to_numpy()


def test_compare_matches_scipy_and_numpy_per_axis(model):
    in_a, in_b = groups(model, "condition", "treatment", "control")
    table = zu_tav.compare(model, "condition", "treatment", "control").table
    assert list(table.index) == model.axes
    # Means, spreads and d of the points; the tests of each unit's score on the axis fitted
    # without it.
    scores = crossfitted(model, model.axes[:3])
    for axis in model.axes[:3]:
        x = model.points.loc[in_a, axis].to_numpy()
        y = model.points.loc[in_b, axis].to_numpy()
        sx, sy = scores.loc[in_a, axis].to_numpy(), scores.loc[in_b, axis].to_numpy()
        welch = stats.ttest_ind(sx, sy, equal_var=False)
        mw = stats.mannwhitneyu(sx, sy, alternative="two-sided")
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
    row = model.compare("condition", "treatment", "control", axes="MR1").table.loc["MR1"]
    assert row["mean_a"] > 0 > row["mean_b"] and row["cohens_d"] > 0
    assert row["permutation_test"] == "full space" and row["permutation_p"] < 0.05


def test_model_compare_delegates_and_selects_axes_by_label_or_position(model):
    by_label = model.compare("condition", "treatment", "control", axes=[model.axes[1], model.axes[0]])
    by_position = zu_tav.compare(model, "condition", "treatment", "control", axes=[1, 0])
    pd.testing.assert_frame_equal(by_label.table, by_position.table)
    assert by_label.design == zu_tav.stats.design.ComparisonDesign(
        by="condition", a="treatment", b="control", kind="independent", n_a=12, n_b=12)
    assert by_label.tests == ("Welch t", "Mann-Whitney U")


def test_group_of_one_unit_has_no_t_test_but_a_u_test(table):
    solo = table.assign(solo=np.where(table["speaker"] == "s00", "one", "rest"))
    acc = zu_tav.accumulate(solo, units="speaker", conversation="talk",
                            codes=["plan", "test", "data", "claim"], window_back=3)
    model = zu_tav.fit(acc)
    row = model.compare("solo", "one", "rest").table.iloc[0]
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
    top = zu_tav.top_differences(model, "condition", "treatment", "control", k=3,
                                 permutations=200).table
    assert list(top.index) == [model.line_weights.columns[j] for j in order]
    np.testing.assert_allclose(top["difference"].to_numpy(), difference[order], rtol=1e-12)
    # The fixture's treatment talk pairs 'plan' with 'test' more often.
    assert top.index[0] == "plan & test" and top["difference"].iloc[0] > 0
    full = zu_tav.compare_connections(model, "condition", "treatment", "control",
                                      permutations=200).table
    pd.testing.assert_frame_equal(top.drop(columns="significant"), full.iloc[order])
    assert (top["significant"] == (full["q_value"].iloc[order] < 0.05)).all()


def test_synthetic_corpus_planted_pairs_lead_the_differences():
    from zu_tav.datasets import CODES, FIRST_CONDITION_PAIRS, LAST_CONDITION_PAIRS, synthetic_corpus

    table = synthetic_corpus(seed=0)
    window = zu_tav.suggest_window(table, conversation="conversation", codes=CODES)
    assert 2 <= window.window_back <= 4
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=window.window_back)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    top = zu_tav.top_differences(model, "condition", "treatment", "control", k=3).table["difference"]
    planted = {f"{a} & {b}" if CODES.index(a) < CODES.index(b) else f"{b} & {a}": sign
               for pairs, sign in ((LAST_CONDITION_PAIRS, 1), (FIRST_CONDITION_PAIRS, -1))
               for a, b in pairs}
    assert all(np.sign(value) == planted[label] for label, value in top.items())
    mr1 = model.compare("condition", "treatment", "control", axes="MR1").table.loc["MR1"]
    assert np.isnan(mr1["t_p"]) and mr1["permutation_p"] < 1e-3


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
    table = two_level_model.compare("speaker", a, b).table
    x = two_level_model.points.iloc[:, 0].to_numpy()
    assert table.iloc[0]["n_a"] == in_a.sum() and table.iloc[0]["n_b"] == in_b.sum()
    assert table.iloc[0]["mean_a"] == pytest.approx(x[in_a].mean())
    weights = two_level_model.line_weights.to_numpy()
    difference = weights[in_a].mean(axis=0) - weights[in_b].mean(axis=0)
    top = zu_tav.top_differences(two_level_model, "speaker", a, b, k=2, permutations=0).table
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
    import matplotlib
    import matplotlib.pyplot

    matplotlib.use("Agg")
    ax = zu_tav.plot_difference(two_level_model, "speaker", a, b)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["more in s00, s01", "more in s02, s03"]
    matplotlib.pyplot.close(ax.figure)


def test_column_that_varies_within_units_is_still_refused(two_level_model):
    with pytest.raises(ValueError, match="^compare: 'said' is not a metadata column; the metadata has "):
        two_level_model.compare("said", "line 0 of t0", "line 1 of t0")


# ---------------------------------------------------------------- paired designs


@pytest.fixture(scope="module")
def sessions():
    """Speakers within conversations; 'session' C1..C3 repeats for every speaker of a team.

    One speaker misses the third session, so a pairing of C1 with C3 leaves one unit out."""
    from zu_tav.datasets import CODES, synthetic_corpus

    table = synthetic_corpus(n_teams=6, seed=3, text=False)
    table["session"] = table["conversation"].str[-2:]
    table["seat"] = table["speaker"].str[-2:]
    absent = (table["conversation"] == "T01-C3") & (table["speaker"] == "T01-S1")
    table = table[~absent]
    acc = zu_tav.accumulate(table, units=["conversation", "speaker"], conversation="conversation",
                            codes=CODES, window_back=3)
    return zu_tav.fit(acc)


def by_speaker(model, values, session):
    frame = values.reset_index()
    frame = frame[frame["conversation"].str.endswith(session)]
    return frame.drop(columns="conversation").set_index("speaker")


def test_paired_compare_matches_scipy_on_the_differences_within_pairs(sessions):
    result = sessions.compare("session", "C1", "C3", paired_by="speaker", permutations=0)
    table = result.table
    first = by_speaker(sessions, sessions.points, "C1")
    last = by_speaker(sessions, sessions.points, "C3")
    common = first.index.intersection(last.index)
    assert len(common) == 23 and result.design.unpaired_a == 1 and result.design.unpaired_b == 0
    assert result.design.kind == "paired" and result.design.paired_by == "speaker"
    # Each pair's scores on the axes fitted without the pair.
    pair = [speaker if conversation[-2:] in ("C1", "C3") and speaker in common else f"{conversation}/{speaker}"
            for conversation, speaker in sessions.points.index]
    scores = crossfitted(sessions, sessions.axes[:3], pair)
    first_s, last_s = by_speaker(sessions, scores, "C1"), by_speaker(sessions, scores, "C3")
    for axis in sessions.axes[:3]:
        x, y = first.loc[common, axis].to_numpy(), last.loc[common, axis].to_numpy()
        d = x - y
        sd = first_s.loc[common, axis].to_numpy() - last_s.loc[common, axis].to_numpy()
        paired, signed_rank = stats.ttest_1samp(sd, 0.0), stats.wilcoxon(sd)
        expected = [24, 23, 23, x.mean(), y.mean(), d.mean(), d.std(ddof=1), paired.statistic,
                    paired.pvalue, signed_rank.statistic, signed_rank.pvalue, d.mean() / d.std(ddof=1)]
        np.testing.assert_allclose(table.loc[axis].to_numpy(dtype=float), expected, rtol=1e-10)
    # The permutation p value per axis flips the sign of each pair's difference.
    axes = sessions.axes[:3]
    tested = sessions.compare("session", "C1", "C3", axes=axes, paired_by="speaker",
                              permutations=3000).table
    expected = loop_permutation_p(first_s.loc[common, axes].to_numpy(dtype=float),
                                  last_s.loc[common, axes].to_numpy(dtype=float),
                                  400, seed=11, paired=True)
    error = np.sqrt(expected * (1 - expected) * (1 / 3000 + 1 / 400))
    assert np.all(np.abs(tested["permutation_p"] - expected) <= 4 * error + 2 / 400)
    assert list(tested["permutation_test"]) == ["axis"] * 3
    # Two key columns pair the same units as the one that names them.
    by_two = sessions.compare("session", "C1", "C3", paired_by=["seat", "team"],
                              permutations=0).table
    pd.testing.assert_frame_equal(by_two, table, check_like=False, check_exact=False)


@pytest.mark.parametrize("paired_by, message", [
    ("team", "compare: paired_by 'team' gives group 'C1' more than one unit with the key 'T01'; "
             "each key may match one unit of each group"),
    (["speaker", "conversation"],
     "compare: paired_by ['speaker', 'conversation'] matches 0 units of group 'C1' with a unit of "
     "group 'C3'; a paired comparison needs at least 2 pairs"),
    ("line", "compare: 'line' is not a metadata column; the metadata has 'team', 'condition', "
             "'experience', 'session', 'seat'"),
])
def test_pairings_that_do_not_match_are_refused(sessions, paired_by, message):
    with pytest.raises(ValueError) as caught:
        sessions.compare("session", "C1", "C3", paired_by=paired_by)
    assert str(caught.value) == message


# ---------------------------------------------------------------- tested connections


def loop_permutation_p(x, y, permutations, seed, paired=False):
    """Two-sided permutation p values of Welch's t (the paired t for pairs), one shuffle at a
    time, with SciPy's statistics."""
    rng = np.random.default_rng(seed)
    if paired:
        d = x - y
        observed = np.abs(stats.ttest_1samp(d, 0).statistic)
        hits = sum(np.abs(stats.ttest_1samp(rng.choice([-1.0, 1.0], size=len(d))[:, None] * d,
                                            0).statistic)
                   >= observed * (1 - 1e-9) for _ in range(permutations))
    else:
        both, n_a = np.vstack([x, y]), len(x)
        observed = np.abs(stats.ttest_ind(x, y, equal_var=False).statistic)
        hits = 0
        for _ in range(permutations):
            shuffled = both[rng.permutation(len(both))]
            t = stats.ttest_ind(shuffled[:n_a], shuffled[n_a:], equal_var=False).statistic
            hits = hits + (np.abs(t) >= observed * (1 - 1e-9))
    return (hits + 1) / (permutations + 1)


def test_connection_table_matches_scipy_and_a_plain_permutation_loop(model):
    in_a, in_b = groups(model, "condition", "treatment", "control")
    weights = model.line_weights.to_numpy()
    x, y = weights[in_a], weights[in_b]
    table = zu_tav.compare_connections(model, "condition", "treatment", "control",
                                       permutations=3000, conf_level=0.9, seed=5)
    result, table = table, table.table
    assert list(table.columns) == ["n_a", "n_b", "mean_a", "mean_b", "difference", "ci_lower",
                                   "ci_upper", "cohens_d", "p_value", "q_value"]
    assert table.index.name == "connection" and list(table.index) == list(model.line_weights.columns)
    welch = stats.ttest_ind(x, y, equal_var=False).confidence_interval(0.9)
    np.testing.assert_allclose(table["ci_lower"], welch.low, rtol=1e-10)
    np.testing.assert_allclose(table["ci_upper"], welch.high, rtol=1e-10)
    np.testing.assert_allclose(table["difference"], x.mean(axis=0) - y.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(table["q_value"], stats.false_discovery_control(table["p_value"]),
                               rtol=1e-12)
    expected = loop_permutation_p(x, y, 400, seed=11)
    error = np.sqrt(expected * (1 - expected) * (1 / 3000 + 1 / 400))
    assert np.all(np.abs(table["p_value"] - expected) <= 4 * error + 2 / 400)
    assert result.design == zu_tav.stats.design.ComparisonDesign(
        by="condition", a="treatment", b="control", kind="independent", n_a=12, n_b=12)
    assert (result.permutations, result.conf_level, result.seed) == (3000, 0.9, 5)


def test_paired_connection_table_matches_ttest_rel_and_sign_flips(sessions):
    first = by_speaker(sessions, sessions.line_weights, "C1")
    last = by_speaker(sessions, sessions.line_weights, "C3")
    common = first.index.intersection(last.index)
    x, y = first.loc[common].to_numpy(), last.loc[common].to_numpy()
    table = zu_tav.compare_connections(sessions, "session", "C1", "C3", paired_by="speaker",
                                       permutations=3000).table
    assert list(table.columns[:3]) == ["n_a", "n_b", "n_pairs"] and (table["n_pairs"] == 23).all()
    interval = stats.ttest_rel(x, y).confidence_interval(0.95)
    np.testing.assert_allclose(table["ci_lower"], interval.low, rtol=1e-10)
    np.testing.assert_allclose(table["ci_upper"], interval.high, rtol=1e-10)
    d = x - y
    np.testing.assert_allclose(table["cohens_d"], d.mean(axis=0) / d.std(axis=0, ddof=1), rtol=1e-10)
    expected = loop_permutation_p(x, y, 400, seed=11, paired=True)
    error = np.sqrt(expected * (1 - expected) * (1 / 3000 + 1 / 400))
    assert np.all(np.abs(table["p_value"] - expected) <= 4 * error + 2 / 400)


def test_permutations_are_seeded_and_zero_permutations_leave_p_out(model):
    def call(**settings):
        return zu_tav.compare_connections(model, "condition", "treatment", "control",
                                          **settings).table

    pd.testing.assert_frame_equal(call(permutations=500, seed=3), call(permutations=500, seed=3))
    none = call(permutations=0)
    assert none["p_value"].isna().all() and none["q_value"].isna().all()
    pd.testing.assert_frame_equal(none.drop(columns=["p_value", "q_value"]),
                                  call(permutations=500).drop(columns=["p_value", "q_value"]))
    assert not zu_tav.top_differences(model, "condition", "treatment", "control",
                                      permutations=0).table["significant"].any()


@pytest.mark.parametrize("call, error, message", [
    (lambda m: zu_tav.compare_connections(m, "condition", "treatment", "control", permutations=-1),
     ValueError, "compare_connections: permutations must be at least 0, got -1"),
    (lambda m: zu_tav.compare_connections(m, "condition", "treatment", "control", permutations=1e4),
     TypeError, "compare_connections: permutations must be an int, not float"),
    (lambda m: zu_tav.compare_connections(m, "condition", "treatment", "control", conf_level=1),
     ValueError, "compare_connections: conf_level must be in (0, 1), got 1"),
    (lambda m: zu_tav.top_differences(m, "condition", "treatment", "control", alpha=0.0),
     ValueError, "top_differences: alpha must be in (0, 1), got 0"),
    (lambda m: m.compare("condition", "treatment", "control", permutations="many"),
     TypeError, "compare: permutations must be an int, not str"),
    (lambda m: zu_tav.compare_connections(m, "speaker", "s00", ["s01", "s02"]),
     ValueError, "compare_connections: group 's00' of 'speaker' has 1 unit; a comparison needs at "
                 "least 2 units in each group"),
])
def test_bad_test_settings_are_refused_naming_the_parameter(model, call, error, message):
    with pytest.raises(error) as caught:
        call(model)
    assert str(caught.value) == message


def test_planted_connections_come_out_and_the_others_mostly_not():
    from zu_tav.datasets import CODES, FIRST_CONDITION_PAIRS, LAST_CONDITION_PAIRS, synthetic_corpus

    acc = zu_tav.accumulate(synthetic_corpus(seed=0, effect=0.6, text=False), units="speaker",
                            conversation="conversation", codes=CODES, window_back=3)
    table = zu_tav.compare_connections(zu_tav.fit(acc), "condition", "treatment", "control",
                                       permutations=2000).table
    planted = {" & ".join(sorted(pair, key=CODES.index)): sign
               for pairs, sign in ((LAST_CONDITION_PAIRS, 1), (FIRST_CONDITION_PAIRS, -1))
               for pair in pairs}
    found = table.loc[list(planted)]
    assert (found["q_value"] < 0.05).all()
    assert (np.sign(found["difference"]) == pd.Series(planted)).all()
    others = table.drop(index=list(planted))
    assert (others["q_value"] < 0.05).sum() < len(others) / 2


# ---------------------------------------------------------------- permutations on the axes


def test_axis_permutation_p_matches_a_loop_and_is_not_circular_on_a_means_axis():
    from zu_tav.datasets import CODES, synthetic_corpus

    table = synthetic_corpus(n_teams=8, seed=2, text=False)
    speakers = table["speaker"].unique()
    random_group = dict(zip(speakers, np.random.default_rng(8).permutation(len(speakers)) % 2))
    table["coin"] = table["speaker"].map(random_group).map({0: "heads", 1: "tails"})
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("coin", "heads", "tails"))
    result = model.compare("coin", "heads", "tails", axes=["MR1", "SVD2"],
                           permutations=2000).table
    assert list(result["permutation_test"]) == ["full space", "axis"]
    # Under random groups the axis chosen to separate them still does, by construction, so
    # its t and U tests are withheld, while the test that recomputes the axis does not find
    # a difference.
    assert result.loc["MR1", ["t_p", "u_p"]].isna().all()
    assert result.loc["MR1", "cohens_d"] > 0.3 and result.loc["MR1", "permutation_p"] > 0.3
    # The same test by refitting the means rotation for every shuffled labelling.
    centred = model.line_weights.to_numpy() - model.column_means.to_numpy()
    labels = model.metadata["coin"].to_numpy()
    rng = np.random.default_rng(1)

    def mr1_difference(values):
        a, b = np.flatnonzero(values == "heads"), np.flatnonzero(values == "tails")
        axis = zu_tav.means_rotation(centred, [(a.tolist(), b.tolist())])["rotation"][:, 0]
        scores = centred @ axis
        return abs(scores[a].mean() - scores[b].mean())

    observed = mr1_difference(labels)
    hits = sum(mr1_difference(rng.permutation(labels)) >= observed - 1e-12 for _ in range(300))
    expected = (hits + 1) / 301
    error = np.sqrt(expected * (1 - expected) * (1 / 2000 + 1 / 300))
    assert abs(result.loc["MR1", "permutation_p"] - expected) <= 4 * error + 2 / 300


@pytest.mark.parametrize("design", ["independent", "means rotation", "paired", "clustered"])
def test_one_drawing_for_axes_and_connections_gives_the_two_calls_tables(
        model, sessions, teams, design):
    from zu_tav.stats.connections import compare_groups

    cluster_by = "team" if design == "clustered" else None
    if design == "paired":
        fitted, groups, paired_by = sessions, ("session", "C1", "C3"), "speaker"
    elif design == "clustered":
        fitted, groups, paired_by = teams, ("condition", "treatment", "control"), None
    else:
        groups, paired_by = ("condition", "treatment", "control"), None
        fitted = model
        if design == "means rotation":
            fitted = zu_tav.fit(model.accumulation,
                                rotation=zu_tav.MeansRotation(*groups))
    comparison, tests = compare_groups(fitted, *groups, paired_by=paired_by, cluster_by=cluster_by,
                                       permutations=300, conf_level=0.9, seed=4)
    alone = fitted.compare(*groups, paired_by=paired_by, cluster_by=cluster_by, permutations=300,
                           seed=4)
    if design == "means rotation":
        assert alone.table["permutation_test"].iloc[0] == "full space"
    pd.testing.assert_frame_equal(comparison.table, alone.table, rtol=1e-12)
    assert (comparison.design, comparison.notes) == (alone.design, alone.notes)
    connections = zu_tav.compare_connections(fitted, *groups, paired_by=paired_by,
                                             cluster_by=cluster_by, permutations=300,
                                             conf_level=0.9, seed=4)
    pd.testing.assert_frame_equal(tests.table, connections.table, rtol=1e-12)
    assert (tests.design, tests.permutations, tests.seed) == (
        connections.design, connections.permutations, connections.seed)


# ---------------------------------------------------------------- results


def test_results_carry_the_design_and_print_a_summary(model):
    result = zu_tav.compare(model, "condition", "treatment", "control", axes=[0, 1])
    assert result.table.attrs == {} and result.permutations == 10_000 and result.seed == 0
    text = result.summary().as_text()
    assert str(result.summary()) == text and text.startswith("Groups compared on the axes\n")
    assert "design: independent units" in text and result.table.round(4).index[0] in text
    page = result.summary().as_html()
    assert result.summary()._repr_html_() == page == result._repr_html_()
    assert page.startswith("<div><strong>Groups compared on the axes</strong>") and "<table" in page
    tests = zu_tav.compare_connections(model, "condition", "treatment", "control", permutations=99)
    assert tests.table.attrs == {} and tests.conf_level == 0.95 and not tests.exact
    assert tests.min_p == pytest.approx(1 / 100)


# ---------------------------------------------------------------- clustered designs


@pytest.fixture(scope="module")
def teams():
    """Speakers in twelve teams, the conditions given to whole teams (six each); 'site' holds
    teams of both conditions, 'desk' is the team but missing for team T01."""
    from zu_tav.datasets import CODES, synthetic_corpus

    table = synthetic_corpus(seed=4, text=False)
    table["site"] = table["team"].map(lambda team: "north" if team <= "T06" else "south")
    table["desk"] = table["team"].where(table["team"] != "T01")
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=3)
    return zu_tav.fit(acc)


def cluster_means(model, values):
    """Each team's mean, treatment teams first, with SciPy's view of them."""
    frame = values.groupby(model.metadata["team"].to_numpy()).mean()
    condition = model.metadata.groupby("team")["condition"].first()
    return (frame[condition == "treatment"].to_numpy(), frame[condition == "control"].to_numpy())


def exact_cluster_p(x, y):
    """Two-sided p of Welch's t over every split of the clusters into groups of len(x), one at
    a time."""
    both, n = np.vstack([x, y]), len(x) + len(y)
    observed = np.abs(stats.ttest_ind(x, y, equal_var=False).statistic)
    hits, total = 0, 0
    for chosen in itertools.combinations(range(n), len(x)):
        in_a = np.isin(np.arange(n), chosen)
        t = stats.ttest_ind(both[in_a], both[~in_a], equal_var=False).statistic
        hits, total = hits + (np.abs(t) >= observed * (1 - 1e-9)), total + 1
    return hits / total


def test_clustered_connections_are_tested_on_team_means_moving_whole_teams(teams):
    x, y = cluster_means(teams, teams.line_weights)
    exact = zu_tav.compare_connections(teams, "condition", "treatment", "control",
                                       cluster_by="team", permutations=1000, conf_level=0.9)
    table = exact.table
    assert exact.exact and exact.min_p == pytest.approx(2 / 924)
    assert exact.design.kind == "clustered" and exact.design.n_clusters_a == 6
    assert list(table.columns[:4]) == ["n_a", "n_b", "n_clusters_a", "n_clusters_b"]
    assert (table[["n_a", "n_b", "n_clusters_a", "n_clusters_b"]] == [24, 24, 6, 6]).all(axis=None)
    welch = stats.ttest_ind(x, y, equal_var=False)
    interval = welch.confidence_interval(0.9)
    np.testing.assert_allclose(table["difference"], x.mean(axis=0) - y.mean(axis=0), rtol=1e-12)
    np.testing.assert_allclose(table["ci_lower"], interval.low, rtol=1e-10)
    np.testing.assert_allclose(table["ci_upper"], interval.high, rtol=1e-10)
    pooled = np.sqrt((x.var(axis=0, ddof=1) + y.var(axis=0, ddof=1)) / 2)
    np.testing.assert_allclose(table["cohens_d"], (x.mean(axis=0) - y.mean(axis=0)) / pooled,
                               rtol=1e-10)
    expected = exact_cluster_p(x, y)
    np.testing.assert_allclose(table["p_value"], expected, rtol=1e-12)
    # Fewer permutations than relabellings: drawn at random, still whole teams.
    drawn = zu_tav.compare_connections(teams, "condition", "treatment", "control",
                                       cluster_by="team", permutations=500, seed=2).table
    error = np.sqrt(expected * (1 - expected) / 500)
    assert np.all(np.abs(drawn["p_value"] - expected) <= 4 * error + 2 / 500)


def test_clustered_axes_are_compared_on_team_means(teams):
    result = teams.compare("condition", "treatment", "control", axes=[0, 1], cluster_by="team",
                           permutations=0)
    x, y = cluster_means(teams, teams.points.iloc[:, :2])
    # The tests take each team's mean score on the axes fitted without the team.
    scores = crossfitted(teams, list(teams.axes[:2]), teams.metadata["team"].to_numpy())
    sx, sy = cluster_means(teams, scores)
    table = result.table
    np.testing.assert_allclose(table["t"], stats.ttest_ind(sx, sy, equal_var=False).statistic,
                               rtol=1e-10)
    np.testing.assert_allclose(table["u_p"], stats.mannwhitneyu(sx, sy, alternative="two-sided").pvalue,
                               rtol=1e-10)
    np.testing.assert_allclose(table[["mean_a", "mean_b"]], np.column_stack(
        [x.mean(axis=0), y.mean(axis=0)]), rtol=1e-10, atol=1e-15)
    top = zu_tav.top_differences(teams, "condition", "treatment", "control", cluster_by="team")
    assert top.design.kind == "clustered" and top.exact and list(top.table.columns[2:4]) == [
        "n_clusters_a", "n_clusters_b"]


def test_units_without_a_cluster_are_left_out_and_counted(teams):
    result = zu_tav.compare_connections(teams, "condition", "treatment", "control",
                                        cluster_by="desk", permutations=0)
    # T01 (a control team, 4 speakers) has no desk.
    assert result.design.left_out == 4 and result.design.n_clusters_b == 5
    assert (result.table["n_b"] == 20).all()
    assert "left out: 4 units with a missing group, pairing or cluster value" in str(result.summary())


@pytest.mark.parametrize("settings, message", [
    (dict(cluster_by="site"),
     "compare: cluster 'north' of cluster_by 'site' holds units of both groups 'treatment' and "
     "'control' of 'condition'; cluster_by must name the column at whose level the groups were "
     "assigned (each cluster in one group)"),
    (dict(cluster_by="condition"),
     "compare: group 'treatment' of 'condition' has 1 cluster of cluster_by 'condition'; a "
     "clustered comparison needs at least 2 clusters in each group"),
    (dict(cluster_by="team", paired_by="experience"),
     "compare: paired_by 'experience' and cluster_by 'team' cannot be given together; give "
     "paired_by for matched units or cluster_by for groups assigned to whole clusters"),
    (dict(cluster_by="room"),
     "compare: cluster_by 'room' is not a metadata column; the metadata has 'team', 'condition', "
     "'experience', 'site', 'desk'"),
])
def test_clusterings_that_do_not_fit_are_refused(teams, settings, message):
    with pytest.raises(ValueError) as caught:
        teams.compare("condition", "treatment", "control", **settings)
    assert str(caught.value) == message


# ---------------------------------------------------------------- exact tests and their floor


def test_few_sign_patterns_are_enumerated_exactly(sessions):
    # Team T01's first meeting against its last: three speakers came to both, 8 sign patterns.
    result = sessions.compare("conversation", "T01-C1", "T01-C3", axes=["SVD1", "SVD2"],
                              paired_by="speaker", permutations=100)
    first = by_speaker(sessions, sessions.points, "C1")
    last = by_speaker(sessions, sessions.points, "C3")
    speakers = [s for s in last.index if s.startswith("T01")]
    d = (first.loc[speakers, ["SVD1", "SVD2"]].to_numpy()
         - last.loc[speakers, ["SVD1", "SVD2"]].to_numpy())
    observed = np.abs(stats.ttest_1samp(d, 0).statistic)
    flipped = [stats.ttest_1samp(np.array(s)[:, None] * d, 0).statistic
               for s in itertools.product([1.0, -1.0], repeat=3)]
    expected = (np.abs(flipped) >= observed * (1 - 1e-9)).mean(axis=0)
    assert result.exact and result.design.n_pairs == 3
    np.testing.assert_allclose(result.table["permutation_p"], expected, rtol=1e-12)
    assert result.min_p == 0.25
    assert ("the smallest p value this design can reach is 0.25, above 0.05: no permutation p "
            "value of it can fall below 0.05") in result.notes


def test_two_clusters_a_group_cannot_reach_below_a_third(teams):
    result = zu_tav.compare_connections(teams, "team", ["T02", "T04"], ["T01", "T03"],
                                        cluster_by="team")
    assert result.exact and result.min_p == pytest.approx(1 / 3)
    assert (result.table["p_value"] >= 1 / 3 - 1e-12).all()
    assert any("smallest p value this design can reach is 0.333" in note for note in result.notes)


# ---------------------------------------------------------------- studentized permutations


def test_unequal_groups_with_unequal_spread_keep_the_level():
    from zu_tav.stats.design import Design
    from zu_tav.stats.permutations import permutation_p

    # 1,000 null columns: 13 units with three times the spread of the other 39.
    rng = np.random.default_rng(7)
    values = np.vstack([rng.normal(0.0, 3.0, size=(13, 1000)), rng.normal(0.0, 1.0, size=(39, 1000))])
    layout = Design(np.arange(13), np.arange(13, 52), 13, 39)
    low, high = stats.binom.interval(0.999, 1000, 0.05)
    rejected = int((permutation_p(values, layout, 999, seed=1) <= 0.05).sum())
    assert low <= rejected <= high
    # The raw difference of means, permuted the same way, does not keep it.
    raw = zu_tav.kernels.permuted_differences(values, 13, seed=1, count=999)
    observed = np.abs(values[:13].mean(axis=0) - values[13:].mean(axis=0))
    raw_p = ((np.abs(raw) >= observed * (1 - 1e-9)).sum(axis=0) + 1) / 1000
    assert (raw_p <= 0.05).sum() > high


# ---------------------------------------------------------------- axes built from the groups


@pytest.fixture(scope="module")
def arms():
    """A means rotation on the conditions; 'arm' is a copy of the condition column and 'coin'
    a split unrelated to it."""
    from zu_tav.datasets import CODES, synthetic_corpus

    table = synthetic_corpus(n_teams=8, seed=5, text=False)
    table["arm"] = table["condition"]
    speakers = sorted(table["speaker"].unique())
    table["coin"] = table["speaker"].map(dict(zip(speakers, ["heads", "tails"] * len(speakers))))
    score = dict(zip(speakers, np.random.default_rng(5).normal(size=len(speakers))))
    table["score"] = table["speaker"].map(score)
    table["high"] = np.where(table["score"] > np.median(list(score.values())), "yes", "no")
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CODES,
                            window_back=3)
    return zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))


def speakers_of(model, condition, every=1):
    return list(model.metadata.index[model.metadata["condition"] == condition][::every])


@pytest.mark.parametrize("groups", [
    lambda m: ("condition", "treatment", "control"),
    lambda m: ("arm", "treatment", "control"),
    lambda m: ("speaker", speakers_of(m, "treatment"), speakers_of(m, "control")),
    lambda m: ("speaker", speakers_of(m, "control", every=2), speakers_of(m, "treatment")),
], ids=["by name", "copied column", "lists of units", "part of a group"])
def test_an_axis_built_from_the_groups_is_known_by_its_units(arms, groups):
    by, a, b = groups(arms)
    result = arms.compare(by, a, b, axes=["MR1", "SVD2"], permutations=99)
    table = result.table
    assert result.built_from == ("MR1",)
    assert table.loc["MR1", ["t_p", "u_p"]].isna().all() and not table.loc["SVD2", ["t_p", "u_p"]].isna().any()
    assert list(table["axis_note"]) == [zu_tav.stats.axes.BUILT_FROM_NOTE, ""]
    assert table.loc["MR1", "axis_note"] == ("axis built from these groups: only the permutation "
                                             "test in the full space is valid; the effect size is "
                                             "descriptive")
    assert abs(table.loc["MR1", "cohens_d"]) > 0 and list(table["permutation_test"]) == ["full space", "axis"]
    with pytest.warns(zu_tav.DesignWarning, match=r"^compare: MR1 was built from the groups .* give "
                                                  r"permutations \(for example permutations=10_000\)"):
        untested = arms.compare(by, a, b, axes="MR1", permutations=0)
    # The first warning is the circular axis's; the teams the metadata shows may follow it.
    assert untested.warnings[0].startswith("compare: MR1 was built from the groups")
    assert f"warning: {untested.warnings[0]}" in str(untested.summary())


def test_a_split_across_the_contrast_is_not_built_from_it(arms):
    result = arms.compare("coin", "heads", "tails", axes=["MR1"], permutations=0)
    assert result.built_from == () and "axis_note" not in result.table
    assert not np.isnan(result.table.loc["MR1", "t_p"])


@pytest.mark.parametrize("target, by, a, b, built", [
    ("condition", "arm", "treatment", "control", True),
    ("condition", "coin", "heads", "tails", False),
    ("score", "high", "yes", "no", True),       # the target's values, split at their median
    ("score", "coin", "heads", "tails", False),
])
def test_a_generalized_axis_is_built_from_groups_its_target_separates(arms, target, by, a, b, built):
    model = zu_tav.fit(arms.accumulation, rotation=zu_tav.GeneralizedRotation(target))
    result = model.compare(by, a, b, axes="GMR1", permutations=0) if not built else \
        model.compare(by, a, b, axes="GMR1", permutations=99)
    assert result.built_from == (("GMR1",) if built else ())
    assert np.isnan(result.table.loc["GMR1", "t_p"]) == built


def null_study(rng, n_units=16, lines=20):
    """Units with their own code rates, none told by the random groups; 'arm' copies 'condition'."""
    rates = rng.beta(3, 3, size=(n_units, 4))
    rows = []
    for u in range(n_units):
        coded = (rng.random((lines, 4)) < rates[u]).astype(int)
        rows += [{"unit": f"u{u:02d}", **dict(zip("ABCD", line))} for line in coded]
    table = pd.DataFrame(rows)
    condition = dict(zip([f"u{u:02d}" for u in range(n_units)],
                         rng.permutation(["treatment", "control"] * (n_units // 2))))
    table["condition"] = table["unit"].map(condition)
    table["arm"] = table["condition"]
    return table


def test_nulls_named_by_a_copied_column_or_by_units_reject_near_alpha():
    rng = np.random.default_rng(31)
    studies, rejected = 300, {"copied column": 0, "lists of units": 0}
    for _ in range(studies):
        table = null_study(rng)
        acc = zu_tav.accumulate(table, units="unit", conversation="unit", codes=list("ABCD"),
                                window_back=2)
        model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
        units = model.metadata["condition"]
        ways = {"copied column": ("arm", "treatment", "control"),
                "lists of units": ("unit", list(units.index[units == "treatment"]),
                                   list(units.index[units == "control"]))}
        for way, (by, a, b) in ways.items():
            row = model.compare(by, a, b, axes="MR1", permutations=199).table.loc["MR1"]
            assert np.isnan(row["t_p"])
            rejected[way] += row["permutation_p"] <= 0.05
    low, high = stats.binom.interval(0.999, studies, 0.05)
    assert all(low <= count <= high for count in rejected.values()), rejected


@pytest.mark.parametrize("chunk_entries", [None, 12 * 64])
def test_exact_test_equals_scipys_enumeration_in_one_chunk_or_many(monkeypatch, chunk_entries):
    from zu_tav.stats.design import Design
    from zu_tav.stats.permutations import permutation_p

    if chunk_entries is not None:  # 64 relabellings a chunk: the enumeration goes on across chunks
        monkeypatch.setattr(zu_tav.stats.permutations, "PERMUTATION_CHUNK_ENTRIES", chunk_entries)
    rng = np.random.default_rng(12)
    values = np.vstack([rng.normal(0.8, 2.0, size=(5, 3)), rng.normal(0.0, 1.0, size=(7, 3))])
    got = permutation_p(values, Design(np.arange(5), np.arange(5, 12), 5, 7), 1000, seed=0)

    def size_of_t(x, y, axis):
        return np.abs(stats.ttest_ind(x, y, equal_var=False, axis=axis).statistic)

    for j in range(3):
        exact = stats.permutation_test((values[:5, j], values[5:, j]), size_of_t, vectorized=True,
                                       n_resamples=np.inf, alternative="greater")
        assert got[j] == pytest.approx(exact.pvalue, abs=1e-12)
