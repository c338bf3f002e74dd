"""From unit networks to a fitted model: zu_tav.fit and Model."""

import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import zu_tav
from zu_tav import model as model_module

CODES = ["A", "B", "C", "D", "E"]


def grouped_table(seed=0, n_conversations=24, lines=30, shift=0.35):
    """Two groups of speakers; in group 'y' codes B and C come together more often."""
    rng = np.random.default_rng(seed)
    frames = []
    for c in range(n_conversations):
        group = "y" if c % 2 else "x"
        codes = (rng.random((lines, len(CODES))) < 0.3).astype(int)
        if group == "y":
            both = rng.random(lines) < shift
            codes[both, 1] = 1
            codes[both, 2] = 1
        frame = pd.DataFrame(codes, columns=CODES)
        frame.insert(0, "talk", c)
        frame.insert(1, "speaker", [f"{c // 4}-{k}" for k in rng.integers(0, 3, lines)])
        frame.insert(2, "group", group if c % 4 < 2 else group)
        frames.append(frame)
    table = pd.concat(frames, ignore_index=True)
    # A speaker belongs to teams of 4 conversations, half of each group: make group
    # a speaker property by folding it into the speaker's name.
    table["speaker"] = table["group"] + table["speaker"]
    table["score"] = table["speaker"].map(lambda s: float(sum(map(ord, s)) % 7))
    return table


@pytest.fixture(scope="module")
def accumulation():
    return zu_tav.accumulate(grouped_table(), units="speaker", conversation="talk", codes=CODES)


def numpy_line_weights(counts):
    norms = np.linalg.norm(counts, axis=1, keepdims=True)
    return np.divide(counts, norms, out=np.zeros_like(counts), where=norms > 0)


def numpy_node_weights(line_weights, codes):
    """Each connection column adds to both of its codes; rows scaled to sum 1."""
    n = len(codes)
    pairs = [(k, j) for j in range(n) for k in range(j)]
    weights = np.zeros((line_weights.shape[0], n))
    for col, (k, j) in enumerate(pairs):
        weights[:, k] += line_weights[:, col]
        weights[:, j] += line_weights[:, col]
    return weights / np.maximum(np.abs(weights).sum(axis=1, keepdims=True), 1e-4)


def pairwise(values):
    rows, cols = np.triu_indices(len(values), 1)
    return values[rows] - values[cols]


def test_svd_model_equals_a_numpy_composition(accumulation):
    model = zu_tav.fit(accumulation)
    counts = accumulation.connection_counts.to_numpy()
    lw = numpy_line_weights(counts)
    centred = lw - lw.mean(axis=0)
    _, s, vt = np.linalg.svd(centred, full_matrices=True)
    axes = vt.T
    signs = np.sign(axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])])
    axes = axes * signs
    k = len(s)  # axes with a singular value of their own are unique up to sign
    np.testing.assert_allclose(model.line_weights.to_numpy(), lw, atol=1e-14)
    np.testing.assert_allclose(model.rotation.to_numpy()[:, :k], axes[:, :k], atol=1e-9)
    np.testing.assert_allclose(model.points.to_numpy(), centred @ model.rotation.to_numpy(), atol=1e-12)
    total = centred.var(axis=0, ddof=1).sum()
    np.testing.assert_allclose(model.variance.to_numpy()[:k], s**2 / (len(lw) - 1) / total, atol=1e-12)
    assert model.variance.sum() == pytest.approx(1.0)
    assert list(model.points.columns) == [f"SVD{j + 1}" for j in range(counts.shape[1])]
    assert model.points.index.equals(accumulation.connection_counts.index)

    # Nodes: the least-squares positions whose node-weighted means come closest to the points.
    weights = numpy_node_weights(lw, CODES)
    nodes, *_ = np.linalg.lstsq(weights, model.points.to_numpy(), rcond=None)
    np.testing.assert_allclose(model.nodes.to_numpy(), nodes, atol=1e-8)
    np.testing.assert_allclose(model.centroids.to_numpy(), weights @ nodes, atol=1e-8)
    assert list(model.nodes.index) == CODES

    # Fit: correlations of the pairwise differences of points and centroids.
    for j in range(3):
        dp = pairwise(model.points.to_numpy()[:, j])
        dc = pairwise(model.centroids.to_numpy()[:, j])
        row = model.fit_quality.iloc[j]
        assert row["pearson"] == pytest.approx(np.corrcoef(dp, dc)[0, 1], abs=1e-9)
        assert row["spearman"] == pytest.approx(stats.spearmanr(dp, dc).statistic, abs=1e-12)
        assert row["pearson_low"] < row["pearson"] < row["pearson_high"]
        assert not row["spearman_sampled"]


def test_options_without_normalising_or_centring(accumulation):
    model = zu_tav.fit(accumulation, normalize=False, center=False)
    counts = accumulation.connection_counts.to_numpy()
    np.testing.assert_array_equal(model.line_weights.to_numpy(), counts)
    assert not model.column_means.any()
    np.testing.assert_allclose(model.points.to_numpy(), counts @ model.rotation.to_numpy(), atol=1e-9)


def test_means_rotation_points_from_b_to_a(accumulation):
    for a, b in [("y", "x"), ("x", "y")]:
        model = zu_tav.fit(accumulation, rotation=zu_tav.MeansRotation("group", a, b))
        group = model.metadata["group"]
        lw = model.line_weights.to_numpy()
        difference = lw[(group == a).to_numpy()].mean(axis=0) - lw[(group == b).to_numpy()].mean(axis=0)
        np.testing.assert_allclose(model.rotation["MR1"].to_numpy(),
                                   difference / np.linalg.norm(difference), atol=1e-12)
        means = model.points.groupby(group)["MR1"].mean()
        assert means[a] > 0 > means[b]
        assert model.axes[:2] == ["MR1", "SVD2"]
        assert model.rotation_orthogonality < 1e-10
        # B & C were planted in group y: the nodes of B and C lie toward y on MR1.
        toward_y = model.nodes["MR1"] * (1 if a == "y" else -1)
        assert toward_y[["B", "C"]].min() > toward_y[["A", "D", "E"]].max()


def test_svd_signs_follow_the_largest_loading(accumulation):
    model = zu_tav.fit(accumulation)
    r = model.rotation.to_numpy()
    assert (r[np.argmax(np.abs(r), axis=0), np.arange(r.shape[1])] > 0).all()


def test_generalized_rotation_points_toward_larger_target(accumulation):
    model = zu_tav.fit(accumulation, rotation=zu_tav.GeneralizedRotation("score"))
    score = model.metadata["score"]
    assert np.corrcoef(model.points["GMR1"], score)[0, 1] > 0
    categorical = zu_tav.fit(accumulation, rotation=zu_tav.GeneralizedRotation("group"))
    means = categorical.points.groupby(categorical.metadata["group"])["GMR1"].mean()
    assert means["y"] > means["x"]  # toward the later level
    assert categorical.axes[:2] == ["GMR1", "SVD2"]


def test_generalized_rotation_reports_axes_that_are_not_orthogonal(accumulation):
    rotation = zu_tav.GeneralizedRotation("group", covariates=["score"], second_target="score")
    with pytest.warns(RuntimeWarning, match=r"fit: the rotation's axes are not orthonormal: "
                                            r"\w+ and \w+ are [\d.]+ degrees apart"):
        model = zu_tav.fit(accumulation, rotation=rotation)
    r = model.rotation.to_numpy()
    assert model.rotation_orthogonality == pytest.approx(np.abs(r.T @ r - np.eye(len(r))).max())
    assert model.rotation_orthogonality > 1e-8


def test_named_axes_are_kept_exactly(accumulation):
    labels = list(accumulation.connection_counts.columns)
    axis = pd.DataFrame({"B with C": 0.0}, index=labels)
    axis.loc["B & C", "B with C"] = 1.0
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model = zu_tav.fit(accumulation, rotation=zu_tav.NamedAxes(axis))
    np.testing.assert_array_equal(model.rotation["B with C"].to_numpy(), axis["B with C"].to_numpy())
    assert model.eigenvalues["B with C"] == 0
    r = model.rotation.to_numpy()
    np.testing.assert_allclose(r.T @ r, np.eye(len(r)), atol=1e-10)


def test_project_places_units_in_the_same_space(accumulation):
    model = zu_tav.fit(accumulation, rotation=zu_tav.MeansRotation("group", "y", "x"))
    pd.testing.assert_frame_equal(model.project(accumulation), model.points, atol=1e-12)
    other = zu_tav.accumulate(grouped_table(seed=5), units="speaker", conversation="talk", codes=CODES)
    projected = model.project(other)
    lw = numpy_line_weights(other.connection_counts.to_numpy())
    expected = (lw - model.column_means.to_numpy()) @ model.rotation.to_numpy()
    np.testing.assert_allclose(projected.to_numpy(), expected, atol=1e-12)
    wrong = zu_tav.accumulate(grouped_table(), units="speaker", conversation="talk", codes=CODES[:4])
    with pytest.raises(ValueError, match="project: the accumulation has codes"):
        model.project(wrong)


def test_ordered_networks_use_directed_nodes():
    acc = zu_tav.accumulate(grouped_table(), units="speaker", conversation="talk", codes=CODES,
                            ordered=True)
    model = zu_tav.fit(acc)
    expected = zu_tav.directed_node_positions(
        np.array(model.line_weights), np.array(model.points), model.points.shape[1])
    np.testing.assert_allclose(model.nodes.to_numpy(), expected["nodes"], atol=1e-12)
    assert model.rotation.index[1] == "B > A"


def test_display_nodes_lie_on_a_circle(accumulation):
    model = zu_tav.fit(accumulation)
    moved = model.display_nodes(axes=("SVD1", "SVD2"))
    radii = np.hypot(moved["SVD1"], moved["SVD2"])
    np.testing.assert_allclose(radii, radii.max(), rtol=1e-12)
    pd.testing.assert_frame_equal(moved.iloc[:, 2:], model.nodes.iloc[:, 2:])


def test_spearman_on_a_seeded_sample_above_the_pair_limit(accumulation, monkeypatch):
    exact = zu_tav.fit(accumulation).fit_quality
    monkeypatch.setattr(model_module, "EXACT_SPEARMAN_PAIRS", 10)
    monkeypatch.setattr(model_module, "SAMPLED_SPEARMAN_PAIRS", 20000)
    sampled = zu_tav.fit(accumulation).fit_quality
    assert sampled["spearman_sampled"].all() and (sampled["spearman_pairs"] == 20000).all()
    assert (exact["spearman_se"] == 0).all() and (sampled["spearman_se"] > 0).all()
    # Within four of the sample's stated standard errors of the all-pairs value.
    assert (np.abs(sampled["spearman"] - exact["spearman"]) <= 4 * sampled["spearman_se"]).all()
    pd.testing.assert_frame_equal(zu_tav.fit(accumulation).fit_quality, sampled)  # seeded


@pytest.mark.parametrize(
    "rotation, message",
    [
        ("pca", "fit: unknown rotation 'pca'; use 'svd', MeansRotation, GeneralizedRotation or NamedAxes"),
        ("means", "fit: rotation='means' needs the groups: use zu_tav.MeansRotation(by, a, b)"),
        (zu_tav.MeansRotation("site", "x", "y"),
         "fit: 'site' is not a metadata column; the metadata has 'group', 'score'"),
        (zu_tav.MeansRotation("group", "x", "z"),
         "fit: no unit has 'group' equal to 'z' (values: 'x', 'y')"),
        (zu_tav.NamedAxes(np.ones((10, 1))), "fit: every named axis must have length 1; lengths are 3.16228"),
        (zu_tav.NamedAxes(np.ones((4, 1)) / 2), "fit: NamedAxes has 4 rows, but the model has 10 connections"),
    ],
)
def test_bad_rotations_are_refused(accumulation, rotation, message):
    with pytest.raises(ValueError) as info:
        zu_tav.fit(accumulation, rotation=rotation)
    assert str(info.value) == message


def test_summary_names_the_leading_axes(accumulation):
    text = zu_tav.fit(accumulation, rotation=zu_tav.MeansRotation("group", "y", "x")).summary()
    assert "means: group 'y' vs 'x'" in text and "MR1" in text and "SVD4" in text


def test_two_units_fit_with_undefined_fit_correlations():
    table = pd.DataFrame({"talk": [1] * 6, "speaker": ["a", "b"] * 3,
                          "A": [1, 0, 1, 1, 0, 1], "B": [0, 1, 1, 0, 1, 1], "C": [1, 1, 0, 0, 0, 1]})
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=["A", "B", "C"],
                            window_back=2)
    model = zu_tav.fit(acc)
    assert model.points.shape[0] == 2
    assert model.fit_quality[["pearson", "pearson_low", "pearson_high"]].isna().all().all()


def test_planted_structure_of_the_synthetic_corpus_is_recovered():
    from zu_tav.datasets import CODES as CORPUS_CODES, FIRST_CONDITION_PAIRS, LAST_CONDITION_PAIRS

    table = zu_tav.datasets.synthetic_corpus(seed=3)
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=CORPUS_CODES)
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    mr1 = model.points["MR1"]
    treated = (model.metadata["condition"] == "treatment").to_numpy()
    # The conditions separate on MR1: nearly every treated unit lies above every control unit.
    ordered_pairs = (mr1[treated].to_numpy()[:, None] > mr1[~treated].to_numpy()[None, :]).mean()
    assert ordered_pairs > 0.95
    # Treatment's pairs load positively on MR1, control's negatively.
    for a, b in LAST_CONDITION_PAIRS:
        assert model.rotation.loc[f"{a} & {b}" if CORPUS_CODES.index(a) < CORPUS_CODES.index(b)
                                  else f"{b} & {a}", "MR1"] > 0
    for a, b in FIRST_CONDITION_PAIRS:
        assert model.rotation.loc[f"{a} & {b}" if CORPUS_CODES.index(a) < CORPUS_CODES.index(b)
                                  else f"{b} & {a}", "MR1"] < 0
    assert (model.fit_quality.loc[["MR1", "SVD2"], "pearson"] > 0.9).all()
    assert (model.fit_quality.loc[["MR1", "SVD2"], "spearman"] > 0.9).all()
    # The covariate explains part of the difference: adjusting for it shrinks the contrast.
    with pytest.warns(RuntimeWarning, match="not orthonormal"):  # the adjusted second axis
        gmr = zu_tav.fit(acc, rotation=zu_tav.GeneralizedRotation("condition", covariates=["experience"]))
    assert np.corrcoef(gmr.points["GMR1"], model.points["MR1"])[0, 1] > 0.5
    assert np.corrcoef(model.metadata["experience"], mr1)[0, 1] > 0.3


@pytest.fixture(scope="module")
def wide_accumulation():
    """6 speakers over 12 codes: 66 connections, far more than units."""
    rng = np.random.default_rng(5)
    codes = [f"c{k}" for k in range(12)]
    table = pd.DataFrame((rng.random((120, 12)) < 0.3).astype(int), columns=codes)
    table.insert(0, "talk", np.repeat(np.arange(4), 30))
    table.insert(1, "speaker", rng.integers(0, 6, 120))
    table["group"] = np.where(table["speaker"] < 3, "x", "y")
    return zu_tav.accumulate(table, units="speaker", conversation="talk", codes=codes,
                             window_back=3)


def test_wide_data_keep_the_svd_axes_up_to_the_rank(wide_accumulation):
    model = zu_tav.fit(wide_accumulation)
    lw = numpy_line_weights(wide_accumulation.connection_counts.to_numpy())
    centred = lw - lw.mean(axis=0)
    n, p = centred.shape
    _, s, vt = np.linalg.svd(centred, full_matrices=False)
    rank = np.linalg.matrix_rank(centred)
    assert p > n and rank == n - 1
    assert model.rotation.shape == (p, rank) and model.axes == [f"SVD{j + 1}" for j in range(rank)]
    np.testing.assert_allclose(model.eigenvalues, s[:rank] ** 2 / (n - 1), rtol=1e-10)
    # The same axes as NumPy's up to sign, and the points keep all the variance.
    np.testing.assert_allclose(np.abs(vt[:rank] @ model.rotation.to_numpy()), np.eye(rank), atol=1e-8)
    np.testing.assert_allclose(model.points.to_numpy(), centred @ model.rotation.to_numpy(), atol=1e-12)
    assert model.variance.sum() == pytest.approx(1.0)
    assert len(model.fit_quality) == rank


WIDE_CHILD = """
import resource
import numpy as np, pandas as pd
import zu_tav
from zu_tav.accumulate import Accumulation, connection_labels

resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
codes = [f"c{j}" for j in range(200)]                 # 19,900 connections
labels = connection_labels(codes)
counts = np.random.default_rng(0).poisson(1.0, size=(40, len(labels))).astype(float)
index = pd.Index(range(40), name="unit")
acc = Accumulation(
    connection_counts=pd.DataFrame(counts, index=index, columns=labels),
    metadata=pd.DataFrame({"group": ["a", "b"] * 20}, index=index), codes=codes, ordered=False,
    key=zu_tav.undirected_connection_key(200), units=["unit"], conversation=["talk"],
    conversations=pd.Index([]), window_back=4, window_forward=0, binary=True)
print(zu_tav.fit(acc).rotation.shape)
try:
    zu_tav.fit(acc, rotation=zu_tav.MeansRotation("group", "a", "b"))
except MemoryError as error:
    print("MemoryError", error)
"""


@pytest.mark.skipif(bool(os.environ.get("TAV_SANITIZED")),
                    reason="an address-space limit under the sanitizers")
def test_many_codes_few_units_fit_in_units_times_connections():
    # A square rotation of 19,900 connections takes 3 GiB a copy: the SVD fit stays
    # within a 3 GiB address space; a rotation that needs the square one is refused.
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", WIDE_CHILD],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    shape, refusal = done.stdout.splitlines()
    assert shape == "(19900, 39)"
    assert re.match(r"MemoryError [a-z_]+: needs about [0-9.]+ GiB of memory at its peak", refusal)


@pytest.mark.parametrize("rotation", [
    zu_tav.MeansRotation("group", "x", "y"),
    zu_tav.GeneralizedRotation("group"),
], ids=["means", "generalized"])
def test_other_rotations_work_on_wide_data(wide_accumulation, rotation):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(wide_accumulation, rotation=rotation)
    p = wide_accumulation.connection_counts.shape[1]
    assert model.rotation.shape == (p, p)
    np.testing.assert_allclose(model.variance.sum(), 1.0, rtol=1e-9)


def test_a_code_without_weight_is_named_in_the_singular_warning():
    table = grouped_table().assign(E=0)
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES)
    with pytest.warns(RuntimeWarning, match=r"fit: the node positions' least-squares system is "
                                            r"singular: the codes E have no weight in any unit"):
        model = zu_tav.fit(acc)
    assert (model.nodes.loc["E"] == 0).all()
