"""More than two groups through the analysis, the command line and the report: a planted
three-group corpus, its findings against independent computations and against the page's
words, the refusals, and the study file's round trip."""

import html
import itertools
import re
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav
from conftest import columns_cut_off
from zu_tav import datasets
from zu_tav._settings import SettingError
from zu_tav.analysis import Settings
from zu_tav.io.study import read_study
from zu_tav.reporting.numbers import format_number, format_p
from zu_tav.seeds import step_seed

pytestmark = pytest.mark.filterwarnings("ignore::zu_tav.DesignWarning")

CODES = list(datasets.CODES)
GROUPS = ("A", "B", "C")
BASE = dict(units="speaker", conversation="conversation", codes=CODES)
PERMUTATIONS = 999


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "zu_tav", *map(str, args)],
                          capture_output=True, text=True, timeout=600)


def cli_args(data, out, compare, *more):
    return ["analyze", data, "--units", "speaker", "--conversation", "conversation",
            "--codes", ",".join(CODES), "--compare", *compare, "--permutations",
            str(PERMUTATIONS), "--sensitivity", "none", "--out", out, *more]


@pytest.fixture(scope="module")
def corpus():
    """Three conditions, 16 speakers each, the third condition's codes paired apart from the
    other two: every pair of groups differs."""
    return datasets.synthetic_corpus(seed=3, conditions=GROUPS, third_pairs=True)


@pytest.fixture(scope="module")
def analysed(corpus):
    return zu_tav.analyze(corpus, **BASE, compare=("condition", *GROUPS),
                          permutations=PERMUTATIONS, sensitivity="none")


@pytest.fixture(scope="module")
def command_line(tmp_path_factory, corpus_csv):
    out = tmp_path_factory.mktemp("groups") / "report"
    done = run_cli(*cli_args(corpus_csv, out, ["condition", *GROUPS]))
    assert done.returncode == 0, done.stderr
    return out


def holm_by_hand(p):
    """Holm's adjusted p values by the definition: p_(i) (m - i + 1), running maximum, at most 1."""
    order = np.argsort(p, kind="stable")
    adjusted, running = np.empty(len(p)), 0.0
    for rank, i in enumerate(order):
        running = max(running, (len(p) - rank) * p[i])
        adjusted[i] = min(running, 1.0)
    return adjusted


def test_findings_rows_agree_with_independent_computations(analysed):
    model, found = analysed.model, analysed.findings
    assert list(found["kind"]) == ["groups"] + ["pair"] * (len(found) - 1)
    weights, column = model.line_weights.to_numpy(), model.metadata["condition"].to_numpy()
    middle = weights.mean(axis=0)
    ss = sum((column == g).sum() * np.sum((weights[column == g].mean(axis=0) - middle) ** 2)
             for g in GROUPS)
    omnibus = found.iloc[0]
    assert omnibus["about"] == "condition: A, B, C"
    assert omnibus["statistic"] == pytest.approx(ss, rel=1e-9)
    assert omnibus["p_value"] == analysed.groups_comparison.omnibus.p_value
    assert omnibus["stated_significant"]
    pairs = found.iloc[1:]
    assert pairs["q_value"].to_numpy() == pytest.approx(holm_by_hand(pairs["p_value"].to_numpy()))
    axes = list(analysed.groups_comparison.pairwise["axis"].unique())
    rows = iter(pairs.itertuples())
    for a, b in itertools.combinations(GROUPS, 2):
        two = model.compare("condition", a, b, axes=axes, permutations=PERMUTATIONS,
                            seed=step_seed(analysed.settings.seed, "permutations"))
        for axis in axes:
            row = next(rows)
            assert row.about == f"{a} vs {b}: {axis}"
            assert row.p_value == pytest.approx(two.table.loc[axis, "permutation_p"])
            x = model.points.loc[column == a, axis].to_numpy()
            y = model.points.loc[column == b, axis].to_numpy()
            interval = stats.ttest_ind(x, y, equal_var=False).confidence_interval(0.95)
            assert row.statistic == pytest.approx(x.mean() - y.mean())
            assert (row.effect_low, row.effect_high) == pytest.approx(tuple(interval))
            assert row.stated_significant == (row.q_value < 0.05)


def test_command_line_gives_the_python_findings_and_the_page_says_them(analysed, command_line):
    written = pd.read_csv(command_line / "findings.csv")
    expected = analysed.findings.reset_index(drop=True)
    pd.testing.assert_frame_equal(written[["kind", "about"]], expected[["kind", "about"]])
    for name in ("statistic", "p_value", "q_value"):
        assert written[name].to_numpy() == pytest.approx(expected[name].to_numpy(), nan_ok=True)
    assert list(written["stated_significant"]) == list(expected["stated_significant"])
    page = (command_line / "report.html").read_text(encoding="utf-8")
    text = " ".join(html.unescape(re.sub("<[^>]+>", " ", page)).split())
    said = text[text.index("What was found"): text.index("How well")]
    p = format_p(expected.iloc[0]["p_value"])
    # The omnibus result first, then the pairs that differ after the correction, and no other.
    assert said.index("omnibus permutation test") < said.index("pair-and-axis tests")
    assert f"p {p if p.startswith('<') else '= ' + p}: the groups differ" in said
    stated = expected[(expected["kind"] == "pair") & expected["stated_significant"]]
    assert f"{len(stated)} of the {len(expected) - 1} pair-and-axis tests differ" in said
    listed = said[said.index("pair-and-axis tests differ"):]
    for about in expected.loc[expected["kind"] == "pair", "about"]:
        assert (f"{about} (difference" in listed) == (about in set(stated["about"]))
    for name in ("omnibus.csv", "pairs.csv", "group_networks.png", "points.png"):
        assert (command_line / name).is_file()
    assert not (command_line / "connections.csv").exists()
    assert "not tested one by one for more than two groups" in text
    assert "omnibus permutation test in the full space" in (command_line / "methods.md").read_text()


def test_a_column_alone_compares_every_value_in_sorted_order():
    two = datasets.synthetic_corpus(seed=1, n_teams=6)
    alone = zu_tav.analyze(two, **BASE, compare="condition", permutations=99, excerpts=0,
                           sensitivity="none")
    given = zu_tav.analyze(two, **BASE, compare=("condition", "control", "treatment"),
                           permutations=99, excerpts=0, sensitivity="none")
    assert alone.groups == ("condition", "control", "treatment")
    assert alone.groups_comparison is None
    pd.testing.assert_frame_equal(alone.findings, given.findings)


def test_means_rotation_and_bh_correction_reach_the_stats_layer(corpus):
    results = zu_tav.analyze(corpus, **BASE, compare=("condition", *GROUPS), rotation="means",
                             correction="bh", permutations=99, excerpts=0, sensitivity="none")
    assert list(results.model.axes[:2]) == ["MR1", "MR2"]
    result = results.groups_comparison
    assert result.correction == "bh"
    assert set(result.pairwise["axis"]) == {"MR1", "MR2"}  # the later axes cannot differ
    p = result.pairwise["permutation_p"].to_numpy()
    assert result.pairwise["p_adjusted"].to_numpy() == pytest.approx(
        stats.false_discovery_control(p, method="bh"))
    from zu_tav.reporting.methods import methods

    said = " ".join(methods(results))
    assert "a means rotation of several groups" in said and "two groups' means" not in said
    assert "adjusted together by the Benjamini-Hochberg procedure" in said


def _one_unit_group(table):
    table = table.copy()
    table.loc[table["speaker"] == table["speaker"].iloc[0], "condition"] = "D"
    return table


def _one_cluster_group(table):
    table = table.copy()
    table.loc[table["team"] == table["team"].iloc[0], "condition"] = "D"
    return table


REFUSALS = [
    ("value_not_in_column", None, ["condition", "A", "B", "Z"], (),
     "the group value 'Z' does not occur"),
    ("one_value", None, ["condition", "A"], (), "names one value of 'condition'"),
    ("value_twice", None, ["condition", "A", "B", "A"], (), "names the value 'A' twice"),
    ("column_of_one_value", "only_a", ["condition"], (),
     "column 'condition' takes only 'A'; comparing groups needs at least two values"),
    ("group_of_one_unit", "one_unit", ["condition"], (),
     "group 'D' of 'condition' has 1 unit; comparing groups needs at least 2 units"),
    ("group_of_one_cluster", "one_cluster", ["condition"], ("--cluster-by", "team"),
     "group 'D' of 'condition' has 1 cluster; comparing groups needs at least 2 clusters"),
    ("paired_with_three_groups", None, ["condition", "A", "B", "C"], ("--paired-by", "team"),
     "--paired-by pairs the units of two groups, but --compare names 3"),
]
CHANGES = {None: lambda t: t, "only_a": lambda t: t[t["condition"] == "A"],
           "one_unit": _one_unit_group, "one_cluster": _one_cluster_group}


@pytest.mark.parametrize("case, change, compare, more, message", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusals_name_the_option_exit_2_and_write_nothing(tmp_path, corpus, case, change,
                                                           compare, more, message):
    data = tmp_path / "table.csv"
    CHANGES[change](corpus).to_csv(data, index=False)
    out = tmp_path / "out"
    done = run_cli(*cli_args(data, out, compare, *more))
    lines = done.stderr.strip().splitlines()
    assert done.returncode == 2 and len(lines) == 1, done.stderr
    assert lines[0].startswith("zu-tav: error: --") and message in lines[0]
    assert not out.exists()
    # Python names the same setting as a keyword.
    options = {"cluster_by": "team"} if "--cluster-by" in more else {}
    if "--paired-by" in more:
        options = {"paired_by": "team"}
    with pytest.raises((SettingError, ValueError), match=r"^(compare|paired_by)"):
        zu_tav.analyze(CHANGES[change](corpus), **BASE, compare=tuple(compare),
                       permutations=0, sensitivity="none", **options)


def test_study_file_and_saved_model_round_trip_three_groups(command_line, tmp_path):
    settings = read_study(command_line / "study.toml")
    assert settings["compare"] == ("condition", *GROUPS)
    written = Settings(**settings)
    written.replace(correction="bh").write_study(tmp_path / "study.toml", folder=tmp_path)
    back = read_study(tmp_path / "study.toml")
    assert back["correction"] == "bh" and back["compare"] == ("condition", *GROUPS)
    again = tmp_path / "again"
    done = run_cli("report", command_line, "--dpi", "40", "--out", again)
    assert done.returncode == 0, done.stderr
    first, second = (pd.read_csv(f / "findings.csv") for f in (command_line, again))
    pd.testing.assert_frame_equal(first, second)
    assert (again / "pairs.csv").is_file()


def test_the_page_keeps_its_level_on_null_studies_of_three_groups():
    """Three conditions without a difference, speakers each on their own: the omnibus claim and
    the claim that some pair differs (Holm) are each made in no more than alpha of the studies."""
    # 499 permutations: Holm over the 6 pair-and-axis tests can reach 6 / 500, below alpha.
    n, alpha, permutations = 200, 0.05, 499
    omnibus, any_pair = [], []
    for seed in range(n):
        table = datasets.synthetic_corpus(n_teams=30, speakers_per_team=1,
                                          conversations_per_team=2, lines_per_conversation=30,
                                          effect=0.0, seed=seed, text=False, conditions=GROUPS)
        found = zu_tav.analyze(table, **BASE, compare="condition", axes=2, seed=seed,
                               permutations=permutations, excerpts=0,
                               sensitivity="none").findings
        omnibus.append(bool(found.iloc[0]["stated_significant"]))
        any_pair.append(bool(found.loc[found["kind"] == "pair", "stated_significant"].any()))
    # p = (hits + 1) / (permutations + 1) is below alpha in 24 of 500 equally likely ranks.
    rate = 24 / (permutations + 1)
    low, high = stats.binom.ppf([1e-4, 1 - 1e-4], n, rate)
    assert low <= sum(omnibus) <= high
    assert sum(any_pair) <= stats.binom.ppf(1 - 1e-4, n, alpha)


def test_the_reports_exploration_colours_every_group(analysed, command_line):
    import json

    from zu_tav.pictures.palette import GROUPS_FIRST

    page = (command_line / "report.html").read_text(encoding="utf-8")
    block = re.search(r'<script type="application/json" class="zx-data">(.*?)</script>', page, re.S)
    data = json.loads(block.group(1))
    assert data["groups"]["by"] == "condition" and data["groups"]["names"] == list(GROUPS)
    assert data["groups"]["colors"] == list(GROUPS_FIRST[:3])
    condition = dict(zip(map(str, analysed.model.metadata.index), analysed.model.metadata["condition"]))
    assert data["units"]["groups"] == [GROUPS.index(condition[u]) + 1 for u in data["units"]["labels"]]
    assert data["tests"] is None


@pytest.mark.parametrize("cluster, permutations, smallest, says", [
    # 4 teams a group, clusters moved whole: every one of the C(8, 4) = 70 relabellings of a
    # pair is counted, two as extreme as the data (a split and its mirror): p >= 2/70.
    ("team", 999, 2 / 70, "this design cannot tell the pairs apart"),
    # 16 speakers a group: 99 permutations bound p at 1/100.
    (None, 99, 1 / 100, "give more permutations"),
])
def test_the_page_says_when_holm_cannot_reach_alpha_and_why(corpus, cluster, permutations,
                                                            smallest, says):
    from zu_tav.reporting.groups import groups_sentences

    found = zu_tav.analyze(corpus, **BASE, compare=("condition", *GROUPS), cluster_by=cluster,
                           permutations=permutations, sensitivity="none")
    pairs = int((found.findings["kind"] == "pair").sum())
    assert pairs * smallest > 0.05
    said = " ".join(groups_sentences(found, 0.05))
    assert f"no pair's p can be below {format_number(smallest, decimals=4)}" in said
    assert f"cannot bring one below {format_number(min(1.0, pairs * smallest), decimals=3)}" in said
    assert says in said


def test_every_column_of_the_pages_open_tables_is_in_view_at_800_px(browser, command_line):
    cut = columns_cut_off(browser, command_line / "report.html", 800)
    assert cut == []
