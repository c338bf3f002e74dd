"""The window's sensitivity for more than two groups: the table against analyses run by hand
at each window, the picture's drawn values against the table, and the verdict both ways."""

import matplotlib

matplotlib.use("Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import zu_tav  # noqa: E402
from zu_tav import datasets  # noqa: E402
from zu_tav.analysis import Settings  # noqa: E402
from zu_tav.window_sensitivity import sensitivity_holds  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore::zu_tav.DesignWarning")

GROUPS = ("A", "B", "C")
SETTINGS = dict(units="speaker", conversation="conversation", codes=list(datasets.CODES),
                compare=("condition", *GROUPS), permutations=999, excerpts=0, window=3, dpi=60)


@pytest.fixture(scope="module")
def corpus():
    return datasets.synthetic_corpus(seed=3, conditions=GROUPS, third_pairs=True)


@pytest.fixture(scope="module")
def checked(corpus):
    return zu_tav.analyze(corpus, **SETTINGS, sensitivity=(2, 6))


def stated_pairs(results):
    found = results.findings
    pairs = found[(found["kind"] == "pair") & found["stated_significant"].astype(bool)]
    return set(pairs["about"])


def test_table_matches_analyses_run_by_hand_at_each_window(corpus, checked):
    table = checked.sensitivity
    assert table.index.tolist() == [2, 3, 6]
    assert table["main"].tolist() == [False, True, False]
    main = zu_tav.analyze(corpus, **SETTINGS, sensitivity="none")
    main_pairs = stated_pairs(main)
    axis = table["axis"].iloc[0]
    for window in table.index:
        alone = zu_tav.analyze(corpus, **{**SETTINGS, "window": window}, sensitivity="none")
        omnibus = alone.findings.iloc[0]
        assert omnibus["kind"] == "groups"
        row = table.loc[window]
        assert row["statistic"] == pytest.approx(omnibus["statistic"], rel=1e-12)
        assert row["p_value"] == omnibus["p_value"]
        pairs = stated_pairs(alone)
        assert row["significant_pairs"] == len(pairs)
        assert row["kept_of_main"] == len(pairs & main_pairs)
        r = abs(np.corrcoef(main.model.points[axis],
                            alone.model.points[axis].reindex(main.model.points.index))[0, 1])
        assert row["points_r"] == pytest.approx(r, abs=1e-12)
    # The planted corpus: every pair differs, at every window the omnibus test says so.
    assert (table["p_value"] < 0.05).all() and table.loc[3, "significant_pairs"] > 0
    assert sensitivity_holds(checked) is True


def test_report_shows_the_check_and_its_picture(checked, tmp_path):
    from zu_tav.pictures.sensitivity import plot_sensitivity

    top, bottom = plot_sensitivity(checked.sensitivity, alpha=0.05)
    table = checked.sensitivity
    dots = [c for c in top.collections if c.get_gid() == "omnibus"][0]
    np.testing.assert_allclose(dots.get_offsets()[:, 0], table.index)
    np.testing.assert_allclose(dots.get_offsets()[:, 1], table["p_value"])
    for gid, column in (("pairs", "significant_pairs"), ("kept", "kept_of_main")):
        bars = sorted((p for p in bottom.patches if p.get_gid() == gid), key=lambda p: p.get_x())
        assert [p.get_height() for p in bars] == table[column].tolist()
    out = tmp_path / "report"
    page = zu_tav.report(checked, out).read_text()
    assert "so it was not run for more than two groups" not in page
    assert "The findings hold at windows 2, 6 beside the window used (3)" in page
    written = pd.read_csv(out / "sensitivity.csv", index_col=0)
    np.testing.assert_allclose(written["p_value"], table["p_value"])
    assert (out / "sensitivity.png").exists()


def constructed(p, pairs, kept):
    """A results-like holder of a constructed sensitivity table, the main window 4."""
    table = pd.DataFrame({"main": [False, True, False], "axis": ["MR1"] * 3,
                          "statistic": [1.0, 2.0, 1.5], "p_value": p,
                          "significant_pairs": pairs, "kept_of_main": kept,
                          "points_r": [0.9, 1.0, 0.9]}, index=pd.Index([3, 4, 5], name="window"))

    class Held:
        sensitivity = table
        settings = Settings(alpha=0.05)
        window = 4
    return Held()


@pytest.mark.parametrize("p, pairs, kept, holds", [
    ([0.01, 0.001, 0.04], [2, 4, 3], [2, 4, 2], True),     # below everywhere, half kept
    ([0.01, 0.001, 0.06], [2, 4, 3], [2, 4, 3], False),    # the omnibus p rises above alpha
    ([0.01, 0.001, 0.01], [1, 4, 3], [1, 4, 3], False),    # one window keeps 1 of 4 pairs
    ([0.01, 0.001, np.nan], [2, 4, 3], [2, 4, 3], False),  # no test at one window
    ([0.3, 0.2, 0.5], [0, 0, 0], [0, 0, 0], True),         # no difference, at every window
    ([0.3, 0.2, 0.01], [0, 0, 1], [0, 0, 0], False),       # a difference at one window only
    ([0.3, np.nan, 0.5], [0, 0, 0], [0, 0, 0], None),      # the main window has no test
])
def test_the_verdict_both_ways(p, pairs, kept, holds):
    from zu_tav.reporting.sentences import sensitivity_sentence

    held = constructed(p, pairs, kept)
    assert sensitivity_holds(held) is holds
    said = sensitivity_sentence(held)
    start = {True: "The findings hold", False: "The findings do not all hold",
             None: "Whether the findings hold"}[holds]
    assert said.startswith(start + " at windows 3, 5 beside the window used (4)")
    assert "half of the 0" not in said
