"""Three or more groups: the omnibus test against a plain loop over every relabelling, the
pairs against separate two-group comparisons, the corrections against hand and SciPy, the
multi-group means rotation against a NumPy SVD, and the refusals."""

import dataclasses
import itertools
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus
from zu_tav.stats.groups import GroupsComparisonResult, adjusted_p, holm

pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"),
              pytest.mark.filterwarnings("ignore::zu_tav.DesignWarning")]

N_CODES = 4
LETTERS = [f"k{j}" for j in range(N_CODES)]


def unit_model(values, metadata):
    """A model of given connection values per unit, fitted without normalising."""
    lines = pd.DataFrame(np.eye(N_CODES, dtype=int), columns=LETTERS)
    lines.insert(0, "talk", 0)
    lines.insert(1, "speaker", "x")
    template = zu_tav.accumulate(lines, units="speaker", conversation="talk", codes=LETTERS,
                                 window_back=2)
    counts = pd.DataFrame(np.asarray(values, dtype=float), index=metadata.index,
                          columns=template.connection_counts.columns)
    acc = dataclasses.replace(template, connection_counts=counts, metadata=metadata, lines=None)
    return zu_tav.fit(acc, normalize=False)


@pytest.fixture(scope="module")
def tiny():
    """Seven units in groups of 2, 2 and 3 (210 labelled relabellings)."""
    rng = np.random.default_rng(5)
    values = rng.normal(size=(7, 6)) + np.r_[0, 0, 1, 1, 0, 0, 0][:, None]
    index = pd.Index([f"u{i}" for i in range(7)], name="speaker")
    metadata = pd.DataFrame({"g": ["x", "x", "y", "y", "z", "z", "z"],
                             "team": ["t0", "t1", "t2", "t3", "t4", "t5", "t6"]}, index=index)
    return unit_model(values, metadata)


def loop_ss(values, labels):
    """sum_g n_g ||m_g - m||^2 by its definition."""
    m = values.mean(axis=0)
    return sum((labels == g).sum() * np.sum((values[labels == g].mean(axis=0) - m) ** 2)
               for g in set(labels.tolist()))


def loop_p(values, labels):
    """The exact p over every distinct labelled relabelling, listed by a plain loop."""
    observed = loop_ss(values, labels)
    every = set(itertools.permutations(labels.tolist()))
    found = np.array([loop_ss(values, np.array(p)) for p in every])
    return observed, float(np.mean(found >= observed - 1e-12)), len(every)


def test_the_omnibus_test_is_exact_over_every_relabelling(tiny):
    values = tiny.line_weights.to_numpy()
    labels = tiny.metadata["g"].to_numpy()
    observed, p, count = loop_p(values, labels)
    result = zu_tav.compare(tiny, "g", groups=["x", "y", "z"], permutations=999)
    assert isinstance(result, GroupsComparisonResult)
    omnibus = result.omnibus
    assert (omnibus.exact, omnibus.count, count) == (True, 210, 210)
    assert omnibus.statistic == pytest.approx(observed, rel=1e-12)
    assert omnibus.p_value == pytest.approx(p, abs=1e-12)
    # The two groups of two swapped give the same statistic: the observed partition twice.
    assert omnibus.min_p == pytest.approx(2 / 210)
    assert result.design.n_units == (2, 2, 3) and result.design.kind == "independent"


def test_random_relabellings_agree_with_the_exact_p_within_binomial_error(tiny):
    values = tiny.line_weights.to_numpy()
    _, exact, _ = loop_p(values, tiny.metadata["g"].to_numpy())
    n = 199  # fewer than the 210 relabellings: drawn at random
    drawn = zu_tav.compare(tiny, "g", groups=["x", "y", "z"], permutations=n, seed=3).omnibus
    assert not drawn.exact and drawn.count == n and drawn.min_p == pytest.approx(1 / (n + 1))
    hits = drawn.p_value * (n + 1) - 1
    low, high = stats.binom.ppf([1e-6, 1 - 1e-6], n, exact)
    assert low <= hits <= high
    again = zu_tav.compare(tiny, "g", groups=["x", "y", "z"], permutations=n, seed=3).omnibus
    assert again.p_value == drawn.p_value


def test_clusters_are_relabelled_whole_and_weigh_once():
    rng = np.random.default_rng(8)
    # Six teams of unequal size, two per group; the statistic takes the teams' means.
    team = np.array(["A", "A", "A", "B", "C", "C", "D", "E", "E", "E", "E", "F"])
    group = np.array(["x", "x", "x", "x", "y", "y", "y", "z", "z", "z", "z", "z"])
    values = rng.normal(size=(len(team), 6))
    index = pd.Index([f"u{i}" for i in range(len(team))], name="speaker")
    model = unit_model(values, pd.DataFrame({"g": group, "team": team}, index=index))
    weights = model.line_weights
    means = weights.groupby(team).mean().to_numpy()
    labels = pd.Series(group).groupby(team).first().to_numpy()
    observed, p, count = loop_p(means, labels)
    assert count == 90
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = zu_tav.compare(model, "g", groups=["x", "y", "z"], cluster_by="team",
                                permutations=999)
    assert result.omnibus.exact and result.omnibus.count == 90
    assert result.omnibus.statistic == pytest.approx(observed, rel=1e-12)
    assert result.omnibus.p_value == pytest.approx(p, abs=1e-12)
    assert result.omnibus.min_p == pytest.approx(6 / 90)
    assert result.design.n_clusters == (2, 2, 2) and result.design.n_units == (4, 3, 5)
    # Units would give another statistic: the team sizes do not weigh in.
    assert observed != pytest.approx(loop_ss(weights.to_numpy(), group))


@pytest.fixture(scope="module")
def three():
    df = synthetic_corpus(n_teams=6, conditions=("a", "b", "c"), seed=2, text=False)
    acc = zu_tav.accumulate(df, units="speaker", conversation="conversation", codes=CODES)
    return zu_tav.fit(acc)


@pytest.mark.parametrize("cluster_by", [None, "team"])
def test_each_pair_is_the_two_group_comparison_and_all_are_corrected_together(three, cluster_by):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = zu_tav.compare(three, "condition", groups=["c", "a", "b"],
                                axes=["SVD1", "SVD2"], cluster_by=cluster_by,
                                permutations=199, seed=4)
        pairs = result.pairwise
        assert list(zip(pairs["group_a"], pairs["group_b"], pairs["axis"])) == [
            (g1, g2, axis) for g1, g2 in [("c", "a"), ("c", "b"), ("a", "b")]
            for axis in ["SVD1", "SVD2"]]
        for (g1, g2), rows in pairs.groupby(["group_a", "group_b"], sort=False):
            alone = zu_tav.compare(three, "condition", g1, g2, axes=["SVD1", "SVD2"],
                                   cluster_by=cluster_by, permutations=199, seed=4).table
            for column in ["mean_a", "mean_b", "t", "t_p", "permutation_p"]:
                np.testing.assert_allclose(rows[column].to_numpy(), alone[column].to_numpy(),
                                           rtol=1e-12)
            np.testing.assert_allclose(rows["difference"].to_numpy(),
                                       (alone["mean_a"] - alone["mean_b"]).to_numpy(),
                                       rtol=1e-12)
    np.testing.assert_allclose(pairs["p_adjusted"], holm(pairs["permutation_p"]), rtol=1e-12)
    assert result.correction == "holm" and result.table is pairs
    text = result.summary().as_text()
    assert "omnibus" in text and "Holm" in text and repr(result).startswith("Groups")


def test_bh_correction_and_two_groups_through_groups(three):
    bh = zu_tav.compare(three, "condition", groups=["a", "b", "c"], axes="SVD1",
                        permutations=99, correction="bh")
    np.testing.assert_allclose(bh.pairwise["p_adjusted"],
                               stats.false_discovery_control(bh.pairwise["permutation_p"]))
    two = zu_tav.compare(three, "condition", groups=["a", "b"], axes="SVD1", permutations=99)
    assert two.table.equals(zu_tav.compare(three, "condition", "a", "b", axes="SVD1",
                                           permutations=99).table)


def test_holm_by_hand_and_bh_against_scipy():
    p = np.array([0.01, 0.04, 0.03, 0.005, np.nan])
    # Sorted: 0.005 x 4 = 0.02, 0.01 x 3 = 0.03, 0.03 x 2 = 0.06, 0.04 x 1 = 0.04 -> 0.06.
    np.testing.assert_allclose(holm(p), [0.03, 0.06, 0.06, 0.02, np.nan])
    np.testing.assert_allclose(holm([0.5, 0.6]), [1.0, 1.0])
    rng = np.random.default_rng(1)
    q = rng.uniform(size=40) ** 3
    np.testing.assert_allclose(adjusted_p(q, "bh"), stats.false_discovery_control(q))


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(a="a", groups=["a", "b", "c"]), ValueError, "either a and b .* not both"),
    (dict(groups=["a"]), ValueError, "at least two groups"),
    (dict(groups=["a", "b", "a"]), ValueError, r"groups\[0\] and groups\[2\] repeat the value 'a'"),
    (dict(groups=["a", "b", "nope"]), ValueError, "no unit has 'condition' equal to 'nope'; "
                                                  "the values of 'condition' are"),
    (dict(groups=["a", "b", "c"], paired_by="team"), ValueError, "paired_by 'team' pairs"),
    (dict(groups=["a", "b", "c"], correction="bonferroni"), ValueError, "correction must be"),
    (dict(groups="abc"), TypeError, "groups must be a list"),
    (dict(), ValueError, "give the two groups as a and b"),
])
def test_refusals_name_the_argument(three, kwargs, error, message):
    with pytest.raises(error, match=message):
        zu_tav.compare(three, "condition", permutations=9, **kwargs)


def test_a_group_of_one_unit_or_cluster_is_refused(tiny):
    metadata = tiny.metadata.assign(g=["x", "x", "y", "y", "z", "z", "w"])
    model = dataclasses.replace(tiny, accumulation=dataclasses.replace(tiny.accumulation,
                                                                       metadata=metadata))
    with pytest.raises(ValueError, match="group 'w' of 'g' has 1 unit"):
        zu_tav.compare(model, "g", groups=["x", "y", "w"])
    pairs = metadata.assign(team=["t0", "t0", "t1", "t2", "t3", "t4", "t5"])
    model = dataclasses.replace(tiny, accumulation=dataclasses.replace(tiny.accumulation,
                                                                       metadata=pairs))
    with pytest.raises(ValueError, match="group 'x' of 'g' has 1 cluster"):
        zu_tav.compare(model, "g", groups=["x", "y", "z"], cluster_by="team")
    shared = metadata.assign(g=["x", "x", "y", "y", "z", "z", "z"],
                             team=["t0", "t1", "t1", "t2", "t3", "t4", "t5"])
    model = dataclasses.replace(tiny, accumulation=dataclasses.replace(tiny.accumulation,
                                                                       metadata=shared))
    with pytest.raises(ValueError, match="cluster 't1' of cluster_by 'team' holds units of the "
                                         "groups 'x' and 'y'"):
        zu_tav.compare(model, "g", groups=["x", "y", "z"], cluster_by="team")


def test_means_rotation_of_several_groups_is_the_svd_of_the_weighted_group_means(three):
    rotation = zu_tav.MeansRotation("condition", groups=["b", "a", "c"])
    model = zu_tav.fit(three.accumulation, rotation=rotation)
    assert model.axes[:3] == ["MR1", "MR2", "SVD3"]
    weights = three.line_weights.to_numpy()
    centred = weights - weights.mean(axis=0)
    condition = three.metadata["condition"].to_numpy()
    sizes = np.array([np.sum(condition == g) for g in ["b", "a", "c"]], dtype=float)
    means = np.array([centred[condition == g].mean(axis=0) for g in ["b", "a", "c"]])
    middle = sizes @ means / sizes.sum()
    _, singular, vt = np.linalg.svd(np.sqrt(sizes)[:, None] * (means - middle))
    assert singular[0] > singular[1] > 1e-8
    r = model.rotation.to_numpy()
    for j in range(2):
        expected = vt[j] * np.sign((means[-1] - middle) @ vt[j])  # last group's mean positive
        np.testing.assert_allclose(r[:, j], expected, atol=1e-10)
    np.testing.assert_allclose(r.T @ r, np.eye(r.shape[1]), atol=1e-10)
    # Every MR axis is built from any two of the groups, and no SVD axis is.
    rows = {g: np.flatnonzero(condition == g) for g in "abc"}
    for g, h in itertools.combinations("abc", 2):
        assert rotation.built_from(0, model.metadata, rows[g], rows[h])
        assert rotation.built_from(1, model.metadata, rows[h], rows[g])
        assert not rotation.built_from(2, model.metadata, rows[g], rows[h])
    table = zu_tav.compare(model, "condition", "a", "c", axes=["MR1", "MR2"],
                           permutations=99).table
    assert table["t_p"].isna().all() and (table["permutation_test"] == "full space").all()
    again = zu_tav.MeansRotation(**rotation.params())
    assert again == rotation and rotation.params() == {"by": "condition",
                                                       "groups": ["b", "a", "c"]}


@pytest.mark.parametrize("kwargs, message", [
    (dict(a="a", groups=["a", "b", "c"]), "either a and b"),
    (dict(groups=["a"]), "at least two groups"),
    (dict(groups=["a", "b", "a"]), "share the values 'a'"),
])
def test_means_rotation_of_several_groups_refuses(kwargs, message):
    with pytest.raises(ValueError, match=message):
        zu_tav.MeansRotation("condition", **kwargs)


@pytest.mark.parametrize("clustered", [False, True])
def test_pair_intervals_cover_the_difference_at_their_level(clustered):
    from scipy import stats as sp_stats

    from zu_tav.stats.groups import pair_intervals

    rng = np.random.default_rng(11)
    n, level, sizes, spreads = 2000, 0.9, (5, 12), (1.0, 3.0)
    samples = [rng.normal(0.0, sd, (n, k)) for k, sd in zip(sizes, spreads)]
    table = pd.DataFrame({"difference": samples[0].mean(1) - samples[1].mean(1),
                          "sd_a": samples[0].std(1, ddof=1), "sd_b": samples[1].std(1, ddof=1)})
    # With clusters the sizes that count are the clusters' (the observations), not the units.
    names = ("n_clusters_a", "n_clusters_b") if clustered else ("n_a", "n_b")
    table[names[0]], table[names[1]] = sizes
    if clustered:
        table["n_a"], table["n_b"] = 40, 90
    found = pair_intervals(table, level)
    first = sp_stats.ttest_ind(samples[0][0], samples[1][0], equal_var=False)
    assert tuple(found.iloc[0]) == pytest.approx(tuple(first.confidence_interval(level)))
    covered = ((found["ci_lower"] <= 0) & (found["ci_upper"] >= 0)).sum()
    low, high = sp_stats.binom.ppf([1e-4, 1 - 1e-4], n, level)
    assert low <= covered <= high
