"""What the report claims: a headline axis fixed in advance or tested for its choice, and a
findings table behind every sentence."""

import html
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav
from zu_tav import datasets
from zu_tav.stats.findings import magnitude

CODES = list(datasets.CODES)
GROUPS = ("condition", "treatment", "control")
SETTINGS = dict(units="speaker", conversation="conversation", codes=CODES, compare=GROUPS)


def _null_study(seed):
    """Forty speakers, each in conversations of their own, half of them in each condition, and
    no difference between the conditions: the units are independent."""
    return datasets.synthetic_corpus(n_teams=40, speakers_per_team=1, conversations_per_team=2,
                                     lines_per_conversation=30, effect=0.0, seed=seed,
                                     text=False)


def _binomial_upper(n, p, z=3.5):
    return p + z * np.sqrt(p * (1 - p) / n)


def test_headline_chosen_after_looking_keeps_its_level():
    n, alpha = 200, 0.05
    headline, naive = [], []
    for seed in range(n):
        results = zu_tav.analyze(_null_study(seed), **SETTINGS, permutations=99, excerpts=0,
                                 seed=seed)
        head = results.findings.iloc[0]
        assert head["kind"] == "axis" and head["about"] == results.comparison.largest
        headline.append(head["p_value"] < alpha)
        # What the report said before: the smallest per-axis p, as if it had been the only one.
        naive.append(results.comparison.table["permutation_p"].min() < alpha)
    assert np.mean(headline) <= _binomial_upper(n, alpha)
    assert np.mean(naive) > 0.15  # choosing after looking, uncorrected, is far above alpha


@pytest.fixture(scope="module")
def planted():
    return zu_tav.analyze(datasets.synthetic_corpus(seed=4), **SETTINGS, rotation="means",
                          cluster_by="team", text="text", permutations=500)


def test_axis_built_from_the_groups_is_the_headline_and_only_its_valid_test_counts(planted):
    table = planted.comparison.table
    # After the contrast, the groups' means cannot differ: those axes are not listed.
    assert list(table.index) == ["MR1"]
    head = planted.findings.iloc[0]
    assert head["about"] == "MR1" and "over all connections" in head["test"]
    assert head["p_value"] == table.loc["MR1", "permutation_p"]
    assert np.isnan(table.loc["MR1", "t_p"])


def test_a_named_axis_is_the_headline(tmp_path):
    results = zu_tav.analyze(_null_study(1), **SETTINGS, axis="SVD3", axes=2, permutations=99)
    assert list(results.comparison.table.index) == ["SVD1", "SVD2", "SVD3"]
    head = results.findings.iloc[0]
    assert head["about"] == "SVD3" and "named in advance" in head["test"]
    assert head["p_value"] == results.comparison.table.loc["SVD3", "permutation_p"]
    with pytest.raises(ValueError, match="axis: the model has no axis 'SVD99'"):
        zu_tav.analyze(_null_study(1), **SETTINGS, axis="SVD99", permutations=0)


def test_every_sentence_comes_from_the_findings(planted, tmp_path):
    page = zu_tav.report(planted, tmp_path / "r").read_text(encoding="utf-8")
    findings = pd.read_csv(tmp_path / "r" / "findings.csv")
    pd.testing.assert_frame_equal(findings, planted.findings.reset_index(drop=True),
                                  check_dtype=False)
    text = html.unescape(re.sub("<[^>]+>", "", page[page.index('id="findings"'):]))
    said = text[text.index("What was found"): text.index("How well")]
    head = findings.iloc[0]
    assert said.startswith(f"What was found\nOn {head['about']}, the axis through the two groups")
    assert f"p = {head['p_value']:.2g}" in said
    connections = findings[findings["kind"] == "connection"]
    significant = int(connections["stated_significant"].sum())
    assert f"{significant} of {len(connections)} connections differ" in said
    # The excerpts sit under connections the tests support, the largest difference first.
    tables = planted.connections.table
    supported = tables[tables["q_value"] < 0.05]
    expected = list(supported["difference"].abs().sort_values(ascending=False).index[:3])
    assert [e.connection for e in planted.excerpts] == expected


@pytest.mark.parametrize("size, word", [(0.0, "negligible"), (-0.19, "negligible"),
                                        (0.2, "small"), (-0.49, "small"), (0.5, "medium"),
                                        (0.8, "large"), (-3.0, "large"), (float("inf"), "large"),
                                        (float("nan"), "")])
def test_effect_sizes_in_words(size, word):
    assert magnitude(size) == word


def test_connection_findings_agree_with_scipy_on_the_cluster_means(planted):
    found = planted.findings.set_index("about").loc["Claim & Evidence"]
    weights = planted.model.line_weights["Claim & Evidence"]
    meta = planted.model.metadata
    means = weights.groupby(meta["team"]).mean()
    condition = meta.groupby("team")["condition"].first()
    a, b = means[condition == "treatment"], means[condition == "control"]
    assert found["statistic"] == pytest.approx(a.mean() - b.mean())
    pooled = np.sqrt((a.var() + b.var()) / 2)
    assert found["effect_size"] == pytest.approx((a.mean() - b.mean()) / pooled)
    assert stats.ttest_ind(a, b, equal_var=False).pvalue < 0.05


def test_a_design_the_metadata_shows_and_the_call_did_not_name_is_warned(tmp_path):
    import warnings

    table = datasets.synthetic_corpus(seed=1)
    model = zu_tav.fit(zu_tav.accumulate(table, units="speaker", conversation="conversation",
                                         codes=CODES))
    with pytest.warns(zu_tav.DesignWarning, match="cluster_by") as caught:
        result = zu_tav.compare_connections(model, *GROUPS, permutations=0)
    assert any("'team'" in str(w.message) for w in caught)
    assert any("'team'" in message for message in result.warnings)
    with warnings.catch_warnings():
        warnings.simplefilter("error", zu_tav.DesignWarning)
        zu_tav.compare_connections(model, *GROUPS, permutations=0, cluster_by="team")
    # The report's box says it too, from the results of the analysis.
    results = zu_tav.analyze(table, **SETTINGS, permutations=0, excerpts=0)
    assert any("cluster_by" in w and "'team'" in w for w in results.warnings)
    page = zu_tav.report(results, tmp_path / "r").read_text(encoding="utf-8")
    box = page[page.index("Before you read on"): page.index('id="findings"')]
    assert "cluster_by" in html.unescape(box) and "team" in box


def test_sensitivity_to_the_window_repeats_the_analysis_at_each_window():
    table = datasets.synthetic_corpus(seed=4)
    settings = dict(SETTINGS, cluster_by="team", permutations=200, excerpts=0)
    results = zu_tav.analyze(table, **settings, window=3)
    checked = results.sensitivity
    assert list(checked.index) == [2, 3, 4, 6] and checked.loc[3, "main"]
    assert list(checked.columns) == ["main", "axis", "effect_size", "effect_low", "effect_high",
                                     "p_value", "significant_connections", "kept_of_main",
                                     "points_r"]
    for window in (2, 6):
        alone = zu_tav.analyze(table, **settings, window=window, sensitivity="none")
        head = alone.findings.iloc[0]
        assert checked.loc[window, "axis"] == head["about"]
        assert checked.loc[window, "p_value"] == head["p_value"]
        assert abs(checked.loc[window, "effect_size"]) == pytest.approx(abs(head["effect_size"]))
        # The interval turns with the axis: the same two ends, in the main window's direction.
        low, high = checked.loc[window, ["effect_low", "effect_high"]]
        assert sorted([abs(low), abs(high)]) == pytest.approx(
            sorted([abs(head["effect_low"]), abs(head["effect_high"])]))
        assert low <= checked.loc[window, "effect_size"] <= high
        significant = alone.findings.query("kind == 'connection'")["stated_significant"].sum()
        assert checked.loc[window, "significant_connections"] == significant
    assert zu_tav.analyze(table, **settings, window=2, sensitivity=(5,)).sensitivity.index.tolist() == [2, 5]
    assert zu_tav.analyze(table, **settings, sensitivity="none").sensitivity is None
