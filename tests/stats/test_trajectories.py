"""Change over time: networks by unit and segment, one space, and the tests of movement."""

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import datasets
from zu_tav.stats.trajectories import change, segment_means, unit_changes

CODES = list(datasets.CODES)
UNITS = dict(units="speaker", conversation="conversation", codes=CODES)


@pytest.fixture(scope="module")
def corpus():
    return datasets.synthetic_corpus(seed=5, sessions=True)


def test_time_bins_cut_each_conversation_by_line(corpus):
    table = corpus[corpus["conversation"].isin(["T01-C1", "T02-C1"])].iloc[:-7]  # uneven lengths
    acc = zu_tav.accumulate(table, **UNITS, time_bins=4, window_back=1, binary=False)
    # Window 1, counts: each line's connections are its own codes' products, so a unit-segment's
    # counts are the sums over its lines; the part of line i of n is i * 4 // n + 1.
    counts = acc.connection_counts
    pairs = [label.split(" & ") for label in counts.columns]
    expected = {}
    for _, lines in table.groupby("conversation", sort=False):
        n = len(lines)
        for i, (_, line) in enumerate(lines.iterrows()):
            key = (line["speaker"], i * 4 // n + 1)
            value = np.array([line[x] * line[y] for x, y in pairs], dtype=float)
            expected[key] = expected.get(key, 0) + value
    assert counts.index.names == ["speaker", "segment"]
    assert sorted(counts.index) == sorted(expected)
    for key, value in expected.items():
        np.testing.assert_allclose(counts.loc[key].to_numpy(), value)


def test_segments_sum_to_the_whole_and_cumulate(corpus):
    whole = zu_tav.accumulate(corpus, **UNITS).connection_counts
    by_session = zu_tav.accumulate(corpus, **UNITS, time="session")
    counts = by_session.connection_counts
    assert list(by_session.segments) == [1, 2, 3]
    pd.testing.assert_frame_equal(counts.groupby(level="speaker").sum().loc[whole.index], whole)
    cumulative = zu_tav.accumulate(corpus, **UNITS, time="session",
                                   time_mode="cumulative").connection_counts
    for (speaker, session), row in cumulative.iterrows():
        own = counts.xs(speaker, level="speaker")
        np.testing.assert_allclose(row.to_numpy(), own[own.index <= session].sum().to_numpy())
    assert "session" not in by_session.metadata.columns


@pytest.mark.parametrize("options, message", [
    (dict(time="session", time_bins=2), "give time or time_bins, not both"),
    (dict(time="nowhere"), "time column 'nowhere' is not in the table"),
    (dict(time="session", time_mode="rolling"), "time_mode must be 'segment' or 'cumulative'"),
    (dict(time="gap"), "time column 'gap' has a missing value"),
])
def test_segment_refusals(corpus, options, message):
    table = corpus.assign(gap=corpus["session"].where(corpus.index != 5))
    with pytest.raises(ValueError, match=message):
        zu_tav.accumulate(table, **UNITS, **options)


def test_planted_movement_is_found_and_drawn(tmp_path):
    import matplotlib

    matplotlib.use("Agg")
    table = datasets.synthetic_corpus(seed=2, effect=0.0, drift=2.0, sessions=True)
    results = zu_tav.analyze(table, **UNITS, time="session", permutations=999, excerpts=0)
    moved = results.movement[results.movement["test"] == "change"]
    assert moved["p_holm"].min() < 0.01
    assert results.findings.query("kind == 'change'")["stated_significant"].any()
    means = results.trajectories
    assert list(means.index.get_level_values("segment")) == [1, 2, 3]
    ax = zu_tav.plot_trajectories(results)
    assert len(ax.lines) >= results.accumulation.connection_counts.index.get_level_values(
        "speaker").nunique()
    page = zu_tav.report(results, tmp_path / "r").read_text(encoding="utf-8")
    assert "Over time" in page and "The units move between 1 and 3" in page


def test_change_against_a_plain_loop_over_sign_flips():
    # Six speakers, each in conversations of their own: six independent units.
    table = datasets.synthetic_corpus(seed=3, n_teams=6, speakers_per_team=1, effect=0.0,
                                      drift=1.0, sessions=True, text=False)
    model = zu_tav.fit(zu_tav.accumulate(table, **UNITS, time="session"))
    differences, left_out = unit_changes(model, 1, 3, axes=[0])
    assert left_out == 0 and len(differences) == 6
    d = differences.to_numpy()[:, 0]
    # Six units: every one of the 64 sign patterns, each once.
    signs = np.array([[1 - 2 * ((k >> i) & 1) for i in range(6)] for k in range(64)])
    flipped = signs * d
    t = flipped.mean(axis=1) / (flipped.std(axis=1, ddof=1) / np.sqrt(6))
    observed = d.mean() / (d.std(ddof=1) / np.sqrt(6))
    expected = np.mean(np.abs(t) >= abs(observed) * (1 - 1e-9))
    found = change(model, 1, 3, axes=[0], permutations=10_000)
    assert found.loc[0, "p_value"] == pytest.approx(expected)
    assert found.loc[0, "statistic"] == pytest.approx(observed)


def test_change_keeps_its_level_without_movement():
    # Speakers of a team share its conversations, so their changes move together: the test
    # flips whole teams (the units that share conversations), never speaker by speaker.
    n, rejected, naive = 120, 0, 0
    for seed in range(n):
        table = datasets.synthetic_corpus(seed=seed, n_teams=10, speakers_per_team=3,
                                          lines_per_conversation=24, effect=0.0, sessions=True,
                                          text=False)
        model = zu_tav.fit(zu_tav.accumulate(table, **UNITS, time="session"))
        found = change(model, axes=[0], permutations=199, seed=seed)
        assert found.loc[0, "n"] == 10
        rejected += found.loc[0, "p_value"] < 0.05
        d = unit_changes(model, 1, 3, axes=[0])[0].to_numpy()[:, 0]
        t = d.mean() / (d.std(ddof=1) / np.sqrt(len(d)))
        naive += abs(t) > 2.045  # each speaker as independent (t with 29 df)
    assert rejected / n <= 0.05 + 3.5 * np.sqrt(0.05 * 0.95 / n)
    assert naive / n > 0.1


def test_segment_means_against_pandas(corpus):
    model = zu_tav.fit(zu_tav.accumulate(corpus, **UNITS, time="session"))
    means = segment_means(model, "condition", ["treatment", "control"], axes=["SVD1"])
    points = model.points["SVD1"]
    condition = model.metadata["condition"].to_numpy()
    session = points.index.get_level_values("segment")
    for (group, segment), row in means.iterrows():
        values = points[(condition == group) & (session == segment)]
        assert row["SVD1"] == pytest.approx(values.mean())
        assert row["n"] == len(values)
    with pytest.raises(ValueError, match="segment 9 does not occur"):
        unit_changes(model, 1, 9)
    with pytest.raises(ValueError, match="the model has no segments"):
        segment_means(zu_tav.fit(zu_tav.accumulate(corpus, **UNITS)))
