"""From unit networks to a fitted model: zu_tav.fit and Model."""

import dataclasses
import itertools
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
from zu_tav.method import fit_quality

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
    monkeypatch.setattr(fit_quality, "EXACT_SPEARMAN_PAIRS", 10)
    monkeypatch.setattr(fit_quality, "SAMPLED_SPEARMAN_PAIRS", 20000)
    sampled = zu_tav.fit(accumulation).fit_quality
    assert sampled["spearman_sampled"].all() and (sampled["spearman_pairs"] == 20000).all()
    assert (exact["spearman_se"] == 0).all() and (sampled["spearman_se"] > 0).all()
    # Within four of the sample's stated standard errors of the all-pairs value.
    assert (np.abs(sampled["spearman"] - exact["spearman"]) <= 4 * sampled["spearman_se"]).all()
    pd.testing.assert_frame_equal(zu_tav.fit(accumulation).fit_quality, sampled)  # seeded


@pytest.mark.parametrize(
    "rotation, message",
    [
        ("pca", "fit: unknown rotation 'pca'; the registered rotations are 'svd', 'means', "
                "'generalized', 'named': give one of them or a rotation object"),
        ("means", "fit: rotation='means' needs settings that a name cannot give (MeansRotation: "
                  "by must name the metadata column that defines the groups); give a "
                  "MeansRotation(...) instead"),
        (zu_tav.MeansRotation("site", "x", "y"),
         "fit: 'site' is not a metadata column; the metadata has 'group', 'score'"),
        (zu_tav.MeansRotation("group", "x", "z"),
         "fit: no unit has 'group' equal to 'z'; the values of 'group' are 'x', 'y'"),
        (zu_tav.NamedAxes(np.ones((10, 1))), "fit: every named axis must have length 1; lengths are 3.16228"),
        (zu_tav.NamedAxes(np.ones((4, 1)) / 2), "fit: NamedAxes has 4 rows, but the model has 10 connections"),
    ],
)
def test_bad_rotations_are_refused(accumulation, rotation, message):
    with pytest.raises(ValueError) as info:
        zu_tav.fit(accumulation, rotation=rotation)
    assert str(info.value) == message


def test_svd_rotation_object_fits_the_model_the_string_fits(accumulation):
    by_name = zu_tav.fit(accumulation, rotation="svd")
    by_object = zu_tav.fit(accumulation, rotation=zu_tav.SVDRotation())
    pd.testing.assert_frame_equal(by_object.points, by_name.points)
    pd.testing.assert_frame_equal(by_object.nodes, by_name.nodes)


@pytest.mark.parametrize("choice, text", [
    ("svd", "svd"),
    (zu_tav.SVDRotation(), "svd"),
    (zu_tav.MeansRotation("group", "y", ["x", "w"]), "means: group 'y' vs ['x', 'w']"),
    (zu_tav.MeansRotation(pairs=[("group", "y", "x"), ("site", 1, 2)]),
     "means: group 'y' vs 'x'; site 1 vs 2"),
    (zu_tav.GeneralizedRotation("group"), "generalized: group"),
    (zu_tav.GeneralizedRotation("group", covariates=["score", "age"], second_target="site"),
     "generalized: group adjusted for score, age; second site"),
    (zu_tav.NamedAxes(np.eye(3)[:, :1]), "named axes"),
])
def test_describe_rotation_names_each_choice(choice, text):
    assert zu_tav.describe_rotation(choice) == text


@pytest.mark.parametrize("choice, error, message", [
    ("pca", ValueError,
     "describe_rotation: unknown rotation 'pca'; the registered rotations are 'svd', 'means', "
     "'generalized', 'named': give one of them or a rotation object"),
    (None, TypeError, "describe_rotation: choice must be a registered rotation name ('svd', "
     "'means', 'generalized', 'named') or an object with the methods compute, describe, "
     "built_from, params (see zu_tav.Rotation); NoneType has no compute, describe, built_from, "
     "params"),
])
def test_describe_rotation_refuses_what_fit_refuses(choice, error, message):
    with pytest.raises(error) as info:
        zu_tav.describe_rotation(choice)
    assert str(info.value) == message


def test_summary_names_the_leading_axes(accumulation):
    model = zu_tav.fit(accumulation, rotation=zu_tav.MeansRotation("group", "y", "x"))
    summary = model.summary()
    text = str(summary)
    assert text == summary.as_text()
    assert text.splitlines()[:3] == [
        "Network model",
        f"  units: {accumulation.n_units}   codes: 5   connections: 10 (undirected)",
        "  rotation: means: group 'y' vs 'x'   normalize: True   center: True",
    ]
    assert "MR1" in text and "SVD4" in text and "SVD5" not in text
    assert f"{model.variance['MR1']:.3f}" in text


def test_summary_as_html_is_an_escaped_table_of_the_same_figures(accumulation):
    model = zu_tav.fit(accumulation, rotation=zu_tav.MeansRotation("group", "y", "x"))
    page = model.summary()._repr_html_()
    assert page == model.summary().as_html()
    assert "<table" in page and "means: group &#x27;y&#x27; vs &#x27;x&#x27;" in page
    for axis in model.axes[:4]:
        row = re.search(rf"<th>{axis}</th>((?:\s*<td>[^<]*</td>)+)", page).group(1)
        cells = [float(v) for v in re.findall(r"<td>([^<]*)</td>", row)]
        expected = [model.variance[axis], *model.fit_quality.loc[axis, ["r", "rho"]]]
        np.testing.assert_allclose(cells, expected, atol=5e-4)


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
from zu_tav.method.accumulation import Accumulation, connection_labels

# 3 GiB beyond what the process has mapped so far (the BLAS libraries' threads take more of
# it the more cores the machine has).
with open("/proc/self/statm") as statm:
    mapped = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (mapped + (3 << 30), mapped + (3 << 30)))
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
    # within 3 GiB more address space; a rotation that needs the square one is refused.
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


def test_a_code_without_weight_is_recorded_and_warned():
    table = grouped_table().assign(E=0)
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES)
    with pytest.warns(RuntimeWarning) as caught:
        model = zu_tav.fit(acc)
    assert [str(w.message) for w in caught] == [
        "fit: 1 of 5 codes has no weight in any unit (E); its node sits at 0"]
    assert model.warnings == ["1 of 5 codes has no weight in any unit (E); its node sits at 0"]
    assert (model.nodes.loc["E"] == 0).all()


def test_units_without_connections_are_recorded_once_per_kind():
    # Two units say nothing coded; codes D and E never occur: two kinds, one warning each.
    table = grouped_table().assign(D=0, E=0)
    table.loc[table["speaker"].isin(["x0-0", "y1-2"]), CODES] = 0
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES)
    with pytest.warns(RuntimeWarning) as caught:
        model = zu_tav.fit(acc)
    expected = ["2 of 36 units have no connection (empty networks); their points all sit at the "
                "place of an empty network",
                "2 of 5 codes have no weight in any unit (D, E); their nodes sit at 0"]
    assert model.warnings == expected
    assert [str(w.message) for w in caught] == ["fit: " + e for e in expected]
    empty = model.points.loc[["x0-0", "y1-2"]].to_numpy()
    np.testing.assert_allclose(empty[0], empty[1], atol=1e-15)
    np.testing.assert_allclose(empty[0], -model.column_means.to_numpy() @ model.rotation.to_numpy(),
                               atol=1e-12)


def test_a_fit_with_nothing_to_say_has_no_warnings(accumulation):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert zu_tav.fit(accumulation).warnings == []


@pytest.mark.parametrize("window_back, hint", [
    (1, "A window of one line pairs a line only with itself (window_back=1); try window_back=2 "
        "or more."),
    (3, "No two codes occur together within a window; check the code columns, or try a longer "
        "window_back."),
])
def test_a_run_in_which_no_unit_has_a_connection_is_refused(window_back, hint):
    # Every line carries a single code and, with window_back=3, codes never meet either:
    # each conversation repeats its own code.
    table = pd.DataFrame({"talk": np.repeat(np.arange(6), 4), "speaker": np.repeat(list("abcdef"), 4)})
    for k, code in enumerate(["A", "B", "C"]):
        table[code] = (table["talk"] % 3 == k).astype(int)
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=["A", "B", "C"],
                            window_back=window_back)
    with pytest.raises(ValueError) as info:
        zu_tav.fit(acc)
    assert str(info.value) == ("fit: no unit has any connection: all 6 networks are empty, so "
                               "there is nothing to place. " + hint)



@pytest.mark.parametrize("build, error, message", [
    (lambda: zu_tav.GeneralizedRotation("score", n_lambda=0), ValueError,
     "GeneralizedRotation: n_lambda must be between 1 and 2147483647, got 0"),
    (lambda: zu_tav.GeneralizedRotation("score", k_folds=1), ValueError,
     "GeneralizedRotation: k_folds must be between 2 and 2147483647, got 1"),
    (lambda: zu_tav.GeneralizedRotation("score", k_folds=2.0), TypeError,
     "GeneralizedRotation: k_folds must be an int, not float"),
    (lambda: zu_tav.GeneralizedRotation("score", lasso_eps=0.0), ValueError,
     "GeneralizedRotation: lasso_eps must be in (0, 1), got 0"),
    (lambda: zu_tav.GeneralizedRotation("score", subset=np.zeros(36, dtype=bool)), ValueError,
     "GeneralizedRotation: subset selects no unit; give None to use every unit"),
    (lambda: zu_tav.GeneralizedRotation("score", subset=[]), ValueError,
     "GeneralizedRotation: subset selects no unit; give None to use every unit"),
    (lambda: zu_tav.GeneralizedRotation("score", subset=[0, -1]), ValueError,
     "GeneralizedRotation: subset positions must be >= 0, got -1"),
    (lambda: zu_tav.GeneralizedRotation("score", subset=[0, 2, 2]), ValueError,
     "GeneralizedRotation: subset lists a unit position more than once"),
    (lambda: zu_tav.GeneralizedRotation("score", subset=[0.5, 1.0]), TypeError,
     "GeneralizedRotation: subset must be a boolean mask or a list of int unit positions, "
     "not an array of float64"),
    (lambda: zu_tav.GeneralizedRotation("score", covariates=["score"]), ValueError,
     "GeneralizedRotation: 'score' is the target and cannot also be one of the covariates"),
    (lambda: zu_tav.GeneralizedRotation("score", categorical="yes"), TypeError,
     "GeneralizedRotation: categorical must be True or False, not str"),
    (lambda: zu_tav.MeansRotation("group", ["x", "y"], "y"), ValueError,
     "MeansRotation: groups a and b of 'group' share the values 'y'; a unit cannot be in both groups"),
    (lambda: zu_tav.MeansRotation("group", "x", None), ValueError,
     "MeansRotation: group b of 'group' names no value; give a value or a list of values"),
    (lambda: zu_tav.MeansRotation(), ValueError,
     "MeansRotation: by must name the metadata column that defines the groups"),
    (lambda: zu_tav.MeansRotation("group", "x", "y", pairs=[("group", "x")]), ValueError,
     "MeansRotation: pairs[0] must be a (by, a, b) triple, got 2 values"),
    (lambda: zu_tav.NamedAxes(np.tile(np.eye(10), 2) / np.sqrt(2)), ValueError,
     "NamedAxes: 20 axes over 10 connections; there can be at most one axis per connection "
     "(the rows are connections, the columns axes)"),
    (lambda: zu_tav.NamedAxes(np.zeros((10, 0))), ValueError,
     "NamedAxes: axes has no column; give at least one axis"),
    (lambda: zu_tav.NamedAxes(np.full((10, 1), np.nan)), ValueError,
     "NamedAxes: axes must not contain NaN or infinite values"),
    (lambda: zu_tav.NamedAxes(np.eye(10)[:, :2], labels=["one"]), ValueError,
     "NamedAxes: 2 axes but 1 labels"),
])
def test_rotation_fields_are_refused_when_built(build, error, message):
    with pytest.raises(error) as info:
        build()
    assert str(info.value) == message


def constant_column_accumulation():
    table = grouped_table().assign(site=1.0)
    return zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES,
                             metadata=["group", "score", "site"])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"conf_level": 1.5}, ValueError, "fit: conf_level must be in (0, 1), got 1.5"),
    ({"conf_level": "0.9"}, TypeError, "fit: conf_level must be a number, not str"),
    ({"normalize": 1}, TypeError, "fit: normalize must be True or False, not int"),
    ({"rotation": 3}, TypeError,
     "fit: rotation must be a registered rotation name ('svd', 'means', 'generalized', 'named') "
     "or an object with the methods compute, describe, built_from, params (see zu_tav.Rotation); "
     "int has no compute, describe, built_from, params"),
    ({"rotation": zu_tav.GeneralizedRotation("site")}, ValueError,
     "fit: GeneralizedRotation's target 'site' takes a single value among the units; "
     "an axis needs a target that varies"),
    ({"rotation": zu_tav.GeneralizedRotation("score", subset=[0, 36])}, ValueError,
     "fit: subset position 36 is out of range: the model has 36 units (positions 0 to 35)"),
    ({"rotation": zu_tav.GeneralizedRotation("score", subset=np.ones(5, dtype=bool))}, ValueError,
     "fit: the subset mask has 5 entries, but the model has 36 units"),
    ({"rotation": zu_tav.GeneralizedRotation("score", subset=[3])}, ValueError,
     "fit: GeneralizedRotation's subset selects 1 unit; the first axis needs at least 2"),
    ({"rotation": zu_tav.GeneralizedRotation("group", subset=[0, 1, 2])}, ValueError,
     "fit: GeneralizedRotation's target 'group' takes a single value among the units of the "
     "subset; an axis needs a target that varies"),
    ({"rotation": zu_tav.GeneralizedRotation("group", covariates=["score"], k_folds=40)}, ValueError,
     "fit: GeneralizedRotation's k_folds=40 is more than the 36 units it is fitted on; lower k_folds"),
    ({"rotation": zu_tav.NamedAxes(pd.DataFrame(np.ones((10, 11)) / np.sqrt(10), index=[
        "A & B", "A & C", "B & C", "A & D", "B & D", "C & D", "A & E", "B & E", "C & E", "D & E"]))},
     ValueError, "fit: NamedAxes has 11 axes, but the model has only 10 connections: "
                 "at most one axis per connection"),
])
def test_fit_refuses_arguments_before_any_kernel_sees_them(kwargs, error, message):
    acc = constant_column_accumulation()
    assert acc.metadata["group"].iloc[:3].nunique() == 1     # the subset [0, 1, 2] is one group
    with pytest.raises(error) as info:
        zu_tav.fit(acc, **kwargs)
    assert str(info.value) == message


def test_fit_refuses_an_accumulation_without_connections():
    # accumulate refuses one undirected code at the door; an accumulation built otherwise is
    # still refused by fit.
    full = zu_tav.accumulate(grouped_table(), units="speaker", conversation="talk", codes=["A", "B"])
    acc = dataclasses.replace(full, codes=["A"], connection_counts=full.connection_counts.iloc[:, :0],
                              key=(full.key[0][:0], full.key[1][:0]))
    with pytest.raises(ValueError, match=r"^fit: the accumulation has no connection columns: a "
                                         r"network needs at least 2 codes \(or ordered=True\), it has 1$"):
        zu_tav.fit(acc)
    with pytest.raises(TypeError, match="^fit: accumulation must be an Accumulation"):
        zu_tav.fit(acc.connection_counts)


def one_conversation_per_unit(said_by):
    """A table in which every unit speaks alone: {unit: (group, [codes of each line])}."""
    rows = [{"talk": unit, "speaker": unit, "group": group, **{c: int(c in codes) for c in "ABC"}}
            for unit, (group, lines) in said_by.items() for codes in lines]
    return zu_tav.accumulate(pd.DataFrame(rows), units="speaker", conversation="talk",
                             codes=list("ABC"), window_back=1)


@pytest.mark.filterwarnings("ignore:.*the node positions. least-squares system:RuntimeWarning")
def test_svd_signs_do_not_depend_on_the_order_of_the_units():
    # A & B and A & C play mirror roles, so SVD1 is (1, -1, 0) / sqrt(2) up to sign: an exact
    # tie between its two largest loadings, which the first connection, A & B, breaks.
    acc = one_conversation_per_unit({"p1": ("p", ["AB"]), "p2": ("p", ["AB"]), "q1": ("q", ["AC"]),
                                     "q2": ("q", ["AC"]), "r1": ("r", ["ABC"])})
    for order in itertools.permutations(range(acc.n_units)):
        shuffled = dataclasses.replace(acc, connection_counts=acc.connection_counts.iloc[list(order)],
                                       metadata=acc.metadata.iloc[list(order)], lines=None)
        svd1 = zu_tav.fit(shuffled).rotation["SVD1"].to_numpy()
        np.testing.assert_allclose(svd1, [np.sqrt(0.5), -np.sqrt(0.5), 0.0], atol=1e-12)


@pytest.mark.filterwarnings("ignore:.*the node positions. least-squares system:RuntimeWarning")
def test_means_axis_orders_the_two_groups_whatever_else_is_present():
    # Line weights x = (1, 0, 0), y = (1, 1, 0) / sqrt(2), w = (0, 1, 0); MR1 runs from x toward y,
    # and the four w units lie beyond y, pulling the centre past y's mean.
    acc = one_conversation_per_unit({**{f"x{k}": ("x", ["AB"]) for k in range(2)},
                                     **{f"y{k}": ("y", ["AB", "AC"]) for k in range(2)},
                                     **{f"w{k}": ("w", ["AC"]) for k in range(4)}})
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("group", "y", "x"))
    means = model.points.groupby(model.metadata["group"])["MR1"].mean()
    assert means["y"] - means["x"] == pytest.approx(np.sqrt(2 - np.sqrt(2)), abs=1e-12)
    assert means["y"] < 0


@pytest.mark.parametrize("call, error, message", [
    (lambda m: m.display_nodes("circle"), ValueError,
     "display_nodes: mode must be one of 'equal', 'radial', got 'circle'"),
    (lambda m: m.display_nodes(axes=(0,)), ValueError, "display_nodes: axes must name two axes, got (0,)"),
    (lambda m: m.project(m.line_weights), TypeError,
     "project: other must be an Accumulation from zu_tav.accumulate, not DataFrame"),
    (lambda m: m.axis_position(1.0), TypeError, "axis must be an int position or a str label, not float"),
    (lambda m: m.axis_position(True), TypeError, "axis must be an int position or a str label, not bool"),
    (lambda m: m.axis_position(99), ValueError, "axis 99 is out of range: the model has 10 axes"),
])
def test_model_methods_refuse_bad_arguments(accumulation, call, error, message):
    with pytest.raises(error) as info:
        call(zu_tav.fit(accumulation))
    assert str(info.value) == message


def test_fit_quality_is_computed_when_first_read_and_free_of_the_units_order(accumulation):
    model = zu_tav.fit(accumulation)
    assert "_fit_quality" not in model.__dict__  # fit does not pay for the bootstrap
    quality = model.fit_quality
    assert model.fit_quality is quality
    assert list(quality.columns[:7]) == ["r", "r_low", "r_high", "rho", "rho_low", "rho_high",
                                         "rho_pairs"]
    assert ((quality["r_low"] <= quality["r"]) & (quality["r"] <= quality["r_high"])).all()
    assert ((quality["rho_low"] <= quality["rho"]) & (quality["rho"] <= quality["rho_high"])).all()

    # The same units in another order: the kernel's pair-order values move, these do not.
    order = np.random.default_rng(5).permutation(accumulation.n_units)
    shuffled = dataclasses.replace(
        accumulation, connection_counts=accumulation.connection_counts.iloc[order],
        metadata=accumulation.metadata.iloc[order], line_counts=accumulation.line_counts.iloc[order],
        lines=None)
    again = zu_tav.fit(shuffled).fit_quality
    names = ["r", "r_low", "r_high", "rho", "rho_low", "rho_high"]
    np.testing.assert_allclose(again[names], quality[names], rtol=0, atol=1e-12)
    assert not np.allclose(again["pearson"], quality["pearson"], rtol=0, atol=1e-6)
    # Exactly, for the same values in another order.
    points, centroids = model.points.to_numpy(), model.centroids.to_numpy()
    one = fit_quality.order_free_fit(points, centroids, 0.95, 200, 3)
    other = fit_quality.order_free_fit(points[order], centroids[order], 0.95, 200, 3)
    for name in names:
        np.testing.assert_array_equal(one[name], other[name])


def test_order_free_fit_equals_a_loop_over_every_ordered_pair():
    rng = np.random.default_rng(2)
    n = 9
    points = rng.normal(size=(n, 2))
    centroids = 0.6 * points + rng.normal(size=(n, 2))
    points[:3, 1] = points[0, 1]  # ties among the differences
    found = fit_quality.order_free_fit(points, centroids, 0.95, 50, 0)
    for d in range(2):
        dp, dc = [], []
        for i in range(n):
            for j in range(n):
                if i != j:
                    dp.append(points[i, d] - points[j, d])
                    dc.append(centroids[i, d] - centroids[j, d])
        assert found["r"][d] == pytest.approx(np.corrcoef(dp, dc)[0, 1], abs=1e-12)
        assert found["rho"][d] == pytest.approx(stats.spearmanr(dp, dc).statistic, abs=1e-12)
    # A resample: each pair of two different units drawn, in both orders, once per draw.
    weights = rng.multinomial(n, np.full(n, 1 / n), size=3).astype(float)
    first, second = np.triu_indices(n, 1)
    rho = zu_tav.kernels.pair_spearman_resamples(points, centroids, first, second, weights)
    for b, w in enumerate(weights):
        drawn = np.repeat(np.arange(n), w.astype(int))
        for d in range(2):
            dp = [points[i, d] - points[j, d] for i in drawn for j in drawn if i != j]
            dc = [centroids[i, d] - centroids[j, d] for i in drawn for j in drawn if i != j]
            assert rho[b, d] == pytest.approx(stats.spearmanr(dp, dc).statistic, abs=1e-12)


LOADS = np.array([[1.0, 0.2], [0.8, -0.5], [-0.6, 0.9], [0.1, 0.7], [-0.9, -0.3], [0.4, -0.8]])
RATES = np.log([3, 2, 2, 1.5, 1, 2.5])


def simulated_counts(rng, n):
    """Units of a population with two latent tendencies over six connections."""
    rate = np.exp(RATES + 0.6 * rng.normal(size=(n, 2)) @ LOADS.T)
    return rng.poisson(rate * rng.integers(10, 40, n)[:, None] / 20).astype(float)


def heavy_tailed_counts(rng, n):
    """The same loadings with heavy-tailed tendencies (Student's t, 3 df), counts
    overdispersed by a gamma mixing and 3 to 59 lines: skewed values with long tails."""
    rate = np.exp(RATES + 0.5 * rng.standard_t(3, size=(n, 2)) @ LOADS.T)
    rate = rate * rng.gamma(2.0, 0.5, size=rate.shape)
    return rng.poisson(rate * rng.integers(3, 60, n)[:, None] / 20).astype(float)


def test_fit_quality_intervals_cover_the_population_value_in_simulation():
    # Per population, one fitted model; studies of 30 new units of the same population
    # placed into it. Its intervals should cover the population's correlation at least
    # 93% of the time: the count of covered studies is checked against a binomial bound
    # at 0.93, per population and axis, and summed over the two populations (independent
    # studies each covering with chance >= 0.93 give a sum at least as large as a
    # binomial count at 0.93, so the summed bound is as safe and sharper).
    from zu_tav.method.table import Accumulation, connection_labels

    codes = ["A", "B", "C", "D"]
    studies, n = 300, 30
    covered = np.zeros((2, 2, 2))  # population x correlation x axis
    for k, (population, seed) in enumerate([(simulated_counts, 11), (heavy_tailed_counts, 12)]):
        rng = np.random.default_rng(seed)
        index = pd.Index(range(60), name="unit")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            model = zu_tav.fit(Accumulation(
                connection_counts=pd.DataFrame(population(rng, 60), index=index,
                                               columns=connection_labels(codes)),
                metadata=pd.DataFrame(index=index), codes=codes, ordered=False,
                key=zu_tav.undirected_connection_key(4), units=["unit"], conversation=["talk"],
                conversations=pd.Index([0]), window_back=4, window_forward=0, binary=True))

        def placed(counts):
            lw = numpy_line_weights(counts)
            points = (lw - model.column_means.to_numpy()) @ model.rotation.to_numpy()
            return points[:, :2], (numpy_node_weights(lw, codes) @ model.nodes.to_numpy())[:, :2]

        p, c = placed(population(rng, 100_000))
        i = rng.integers(0, len(p), 300_000)
        j = (rng.integers(0, len(p) - 1, 300_000) + 1 + i) % len(p)  # a different unit
        true_r = [np.corrcoef(p[:, d], c[:, d])[0, 1] for d in range(2)]
        true_rho = [stats.spearmanr(np.r_[p[i, d] - p[j, d], p[j, d] - p[i, d]],
                                    np.r_[c[i, d] - c[j, d], c[j, d] - c[i, d]]).statistic
                    for d in range(2)]
        for study in range(studies):
            points, centroids = placed(population(rng, n))
            found = fit_quality.order_free_fit(points, centroids, 0.95, 1000, study)
            for s, (name, truth) in enumerate([("r", true_r), ("rho", true_rho)]):
                covered[k, s] += (found[f"{name}_low"] <= truth) & (truth <= found[f"{name}_high"])
    bound = stats.binom.ppf(0.001, studies, 0.93)
    assert (covered >= bound).all(), (covered / studies, bound / studies)
    summed = stats.binom.ppf(0.001, 2 * studies, 0.93)
    assert (covered.sum(axis=0) >= summed).all(), (covered.sum(axis=0) / (2 * studies), summed)


def test_units_of_few_lines_are_counted_in_the_warnings():
    table = grouped_table()
    thin = table.groupby("speaker").size().nsmallest(3)
    # Three speakers keep 1, 2 and 4 of their lines; every other speaker has more.
    keep = pd.Series(True, index=table.index)
    for speaker, lines in zip(thin.index, [1, 2, 4]):
        rows = table.index[table["speaker"] == speaker]
        keep[rows[lines:]] = False
    table = table[keep]
    assert (table.groupby("speaker").size() >= 5).sum() == table["speaker"].nunique() - 3
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES)
    with pytest.warns(RuntimeWarning, match="fit: 3 of .* units have fewer than 5 lines"):
        model = zu_tav.fit(acc)
    assert any(w.startswith(f"3 of {acc.n_units} units have fewer than 5 lines") for w in model.warnings)
    trimmed = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES, min_lines=5)
    assert trimmed.units_left_out == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert not any("lines" in w for w in zu_tav.fit(trimmed).warnings)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"fit_resamples": 0}, ValueError, "fit_resamples must be between 1 and"),
    ({"fit_resamples": 10.0}, TypeError, "fit_resamples must be an int"),
    ({"fit_seed": -1}, ValueError, "fit_seed must be at least 0"),
])
def test_bad_bootstrap_settings_are_refused(accumulation, kwargs, error, message):
    with pytest.raises(error, match=message):
        zu_tav.fit(accumulation, **kwargs)


@pytest.mark.parametrize("change, message", [
    ({"first": [0, 5]}, "pair 1 \\(5, 2\\) is not a pair of the 4 units"),
    ({"first": [0, -1]}, "pair 1 \\(-1, 2\\) is not a pair of the 4 units"),
    ({"second": [1, 1]}, "pair 1 joins unit 1 with itself"),
    ({"second": [1]}, "first and second must have the same length"),
    ({"weights": -np.ones((1, 4))}, "weights must be finite and not negative"),
    ({"weights": np.full((1, 4), np.nan)}, "weights must be finite and not negative"),
    ({"weights": np.ones((1, 3))}, "weights must have one column per unit"),
    ({"centroids": np.ones((4, 1))}, "points and centroids must have the same shape"),
    ({"points": np.full((4, 2), np.inf)}, "input matrices must not contain NaN or Inf"),
])
def test_pair_spearman_resamples_refuses_what_it_cannot_read(change, message):
    arguments = {"points": np.arange(8.0).reshape(4, 2), "centroids": np.arange(8.0).reshape(4, 2) ** 2,
                 "first": [0, 1], "second": [1, 2], "weights": np.ones((2, 4))}
    arguments.update(change)
    for key in ("first", "second"):
        arguments[key] = np.asarray(arguments[key], dtype=np.int64)
    with pytest.raises(ValueError, match="pair_spearman_resamples: " + message):
        zu_tav.kernels.pair_spearman_resamples(**arguments)
