"""Saved models: what a loaded model does equals what the fitted one did; damaged folders are refused."""

import dataclasses
import hashlib
import json
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus
from zu_tav.method.rotations import ROTATION_REGISTRY, rotation_from_params

SETTINGS = dict(units="speaker", conversation="conversation", codes=CODES, window_back=3)
MODEL_TABLES = ("points", "centroids", "nodes", "rotation", "line_weights", "column_means",
                "eigenvalues", "variance", "fit_quality")


@pytest.fixture(scope="module")
def corpus():
    table = synthetic_corpus(seed=1)
    # A covariate of the teams, which clustered tests keep whole.
    return table.assign(team_experience=table.groupby("team")["experience"].transform("mean"))


def _named_axes(ordered):
    labels = zu_tav.connection_labels(CODES, ordered=ordered)
    axis = pd.DataFrame({"plan": np.eye(len(labels))[1]}, index=labels)
    return zu_tav.NamedAxes(axis)


def _mask(n_units):
    return np.arange(n_units) % 4 != 0


# Every registered rotation, given as the string and as objects; an ordered model; a
# model of segments; a means rotation of two contrasts; a generalized one on a subset.
# The corpus's teams are assigned to conditions whole, so the comparisons cluster by team.
CASES = {
    "svd-string": (dict(), lambda acc: "svd"),
    "svd": (dict(), lambda acc: zu_tav.SVDRotation()),
    "means": (dict(), lambda acc: zu_tav.MeansRotation(
        "condition", "treatment", "control", pairs=[("team", ["T01", "T02"], ["T03", "T04"])])),
    "generalized": (dict(), lambda acc: zu_tav.GeneralizedRotation(
        "condition", covariates=["team_experience"], subset=_mask(acc.n_units))),
    "named": (dict(), lambda acc: _named_axes(False)),
    "named-array": (dict(), lambda acc: zu_tav.NamedAxes(
        np.eye(acc.connection_counts.shape[1])[:, :2], labels=["one", "two"])),
    "ordered-means": (dict(ordered=True),
                      lambda acc: zu_tav.MeansRotation("condition", "treatment", "control")),
    "segments": (dict(time_bins=3, text="text"), lambda acc: "svd"),
}


def _fitted(corpus, case):
    options, rotation = CASES[case]
    acc = zu_tav.accumulate(corpus, **SETTINGS, **options)
    return zu_tav.fit(acc, rotation=rotation(acc), fit_resamples=50)


def _pixels(model, table):
    fig, ax = plt.subplots(figsize=(3, 3), dpi=40)
    zu_tav.plot_space(model, color_by="condition", ax=ax)
    fig.canvas.draw()
    pixels = np.asarray(fig.canvas.buffer_rgba()).copy()
    plt.close(fig)
    return pixels


def test_every_registered_rotation_is_covered(corpus):
    acc = zu_tav.accumulate(corpus, **SETTINGS)
    rotations = {type(make(acc)) for _, make in CASES.values()} - {str}
    assert rotations == set(ROTATION_REGISTRY.values())


@pytest.mark.parametrize("case", list(CASES))
def test_a_loaded_model_projects_compares_and_draws_as_the_fitted_one(corpus, case, tmp_path):
    model = _fitted(corpus, case)
    loaded = zu_tav.load_model(model.save(tmp_path / "model"))

    for name in MODEL_TABLES:
        assert getattr(loaded, name).equals(getattr(model, name)), name
    acc, back = model.accumulation, loaded.accumulation
    for name in ("connection_counts", "metadata", "line_counts"):
        assert getattr(back, name).equals(getattr(acc, name)), name
    assert back.conversations.equals(acc.conversations) and back.left_out.equals(acc.left_out)
    assert (back.segments is None) == (acc.segments is None)
    if acc.segments is not None:
        assert back.segments.equals(acc.segments) and back.time_mode == acc.time_mode
    assert [np.asarray(k).tolist() for k in back.key] == [np.asarray(k).tolist() for k in acc.key]
    assert (back.codes, back.ordered, back.units, back.window_back, back.binary) == \
        (acc.codes, acc.ordered, acc.units, acc.window_back, acc.binary)
    assert loaded.warnings == model.warnings and loaded.summary().as_text() == model.summary().as_text()
    assert back.lines is None

    # The rebuilt rotation fits the same axes again.
    again = zu_tav.fit(acc, rotation=loaded.settings["rotation"], fit_resamples=50)
    assert np.array_equal(again.rotation.to_numpy(), model.rotation.to_numpy())

    # New units: the other half of the corpus's conversations, accumulated alike.
    options = CASES[case][0]
    new = zu_tav.accumulate(synthetic_corpus(seed=7), **SETTINGS, **options)  # other units
    assert loaded.project(new).equals(model.project(new))

    for test in (zu_tav.compare, zu_tav.compare_connections):
        ours = test(model, "condition", "treatment", "control", cluster_by="team",
                    permutations=199, seed=3)
        theirs = test(loaded, "condition", "treatment", "control", cluster_by="team",
                      permutations=199, seed=3)
        assert theirs.table.equals(ours.table), test.__name__
    if acc.segments is not None:
        # Each speaker's first part of the talk against their last: pairs of segments.
        ours, theirs = (zu_tav.compare(m, "segment", 1, 3, paired_by="speaker", permutations=199)
                        for m in (model, loaded))
        assert theirs.table.equals(ours.table)
    assert np.array_equal(_pixels(loaded, corpus), _pixels(model, corpus))


# The teams' design is told in both reports' boxes alike.
@pytest.mark.filterwarnings("ignore::zu_tav.stats.design.DesignWarning")
def test_a_loaded_model_writes_the_same_report_tables(corpus, tmp_path):
    model = zu_tav.fit(zu_tav.accumulate(corpus, **SETTINGS, text="text"), fit_resamples=50)
    loaded = zu_tav.load_model(model.save(tmp_path / "model"))
    options = dict(compare=("condition", "treatment", "control"), permutations=199,
                   excerpts=0, dpi=30)
    first = zu_tav.report(model, tmp_path / "first", **options).parent
    second = zu_tav.report(loaded, tmp_path / "second", **options).parent
    tables = sorted(p.name for p in first.glob("*.csv"))
    assert "points.csv" in tables and "comparison.csv" in tables
    assert tables == sorted(p.name for p in second.glob("*.csv"))
    for name in tables:
        assert (first / name).read_bytes() == (second / name).read_bytes(), name


def test_the_manifest_describes_the_model_and_hashes_every_table(corpus, tmp_path):
    model = _fitted(corpus, "means")
    folder = model.save(tmp_path / "model")
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["format_version"] == 1 and manifest["seed"] == model.settings["fit_seed"]
    assert manifest["settings"]["rotation"]["name"] == "means"
    assert rotation_from_params("means", manifest["settings"]["rotation"]["params"]) == \
        model.settings["rotation"]
    assert manifest["settings"]["fit_resamples"] == 50
    assert manifest["accumulation"]["n_lines"] == len(corpus)
    assert {"zu_tav", "numpy", "pandas", "scipy", "pyarrow"} <= set(manifest["versions"])
    files = {p.name for p in folder.iterdir()} - {"manifest.json"}
    assert files == {entry["file"] for entry in manifest["tables"].values()}
    for entry in manifest["tables"].values():
        data = (folder / entry["file"]).read_bytes()
        assert hashlib.sha256(data).hexdigest() == entry["sha256"] and len(data) == entry["bytes"]
    # Plain Parquet: any reader gets the points by their labels.
    points = pd.read_parquet(folder / "points.parquet")
    assert np.array_equal(points.to_numpy(), model.points.to_numpy())


def test_no_line_of_talk_is_saved(corpus, tmp_path):
    model = _fitted(corpus, "segments")
    assert model.accumulation.lines is not None and model.accumulation.lines.text is not None
    folder = model.save(tmp_path / "model")
    said = {str(t) for t in corpus["text"]}
    for path in folder.glob("*.parquet"):
        frame = pd.read_parquet(path).reset_index()
        for column in frame.columns:
            assert not said & {str(v) for v in frame[column]}, (path.name, column)
    manifest = (folder / "manifest.json").read_text()
    assert not any(line in manifest for line in said)


def _damage(folder, how):
    manifest_path = folder / "manifest.json"
    manifest = json.loads(manifest_path.read_text())
    if how == "newer":
        manifest["format_version"] = 2
        manifest_path.write_text(json.dumps(manifest))
    elif how == "changed":
        path = folder / "points.parquet"
        data = bytearray(path.read_bytes())
        data[len(data) // 2] ^= 0xFF
        path.write_bytes(bytes(data))
    elif how == "missing":
        (folder / "rotation.parquet").unlink()
    elif how == "no manifest":
        manifest_path.unlink()
    elif how == "broken manifest":
        manifest_path.write_text(manifest_path.read_text()[:40])
    elif how == "other json":
        manifest_path.write_text(json.dumps({"format_version": 1}))


@pytest.mark.parametrize("how, message", [
    ("newer", "was saved in format_version 2, newer than this package reads (1)"),
    ("changed", "is damaged: the table points.parquet does not match the SHA-256"),
    ("missing", "is damaged: the table rotation.parquet is missing"),
    ("no manifest", "is not a saved model: it has no manifest.json"),
    ("broken manifest", "has a damaged manifest.json"),
    ("other json", "is not a saved model"),
])
def test_a_newer_damaged_or_foreign_folder_is_refused_naming_it(corpus, tmp_path, how, message):
    folder = _fitted(corpus, "svd").save(tmp_path / "model")
    _damage(folder, how)
    with pytest.raises(ValueError, match="load_model: ") as error:
        zu_tav.load_model(folder)
    assert str(folder) in str(error.value) and message in str(error.value)


@pytest.mark.parametrize("where", ["absent", "file"])
def test_a_path_that_is_not_a_folder_is_refused(tmp_path, where):
    path = tmp_path / "nothing"
    if where == "file":
        path.write_text("x")
    with pytest.raises(ValueError, match=f"load_model: '{path}' is not a folder"):
        zu_tav.load_model(path)


def test_save_refuses_a_folder_in_use_and_replaces_only_a_saved_model(corpus, tmp_path):
    model = _fitted(corpus, "svd")
    busy = tmp_path / "busy"
    busy.mkdir()
    (busy / "notes.txt").write_text("keep me")
    with pytest.raises(ValueError, match="is not empty; give another folder, or overwrite=True"):
        model.save(busy)
    with pytest.raises(ValueError, match="holds no saved model; overwrite=True replaces only"):
        model.save(busy, overwrite=True)
    assert [p.name for p in busy.iterdir()] == ["notes.txt"]

    (tmp_path / "empty").mkdir()
    model.save(tmp_path / "empty")
    other = _fitted(corpus, "means")
    with pytest.raises(ValueError, match="is not empty"):
        other.save(tmp_path / "empty")
    other.save(tmp_path / "empty", overwrite=True)
    assert zu_tav.load_model(tmp_path / "empty").points.equals(other.points)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["busy", "empty"]


def test_a_failed_save_leaves_nothing_and_keeps_the_old_model(corpus, tmp_path, monkeypatch):
    model = _fitted(corpus, "svd")
    kept = model.save(tmp_path / "kept")
    before = {p.name: p.read_bytes() for p in kept.iterdir()}
    written = []
    original = pd.DataFrame.to_parquet

    def fail_on_the_fourth(self, *args, **kwargs):
        written.append(1)
        if len(written) == 4:
            raise OSError("disk full")
        return original(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_parquet", fail_on_the_fourth)
    with pytest.raises(OSError, match="disk full"):
        model.save(tmp_path / "new" / "deeper" / "model")
    written.clear()
    with pytest.raises(OSError, match="disk full"):
        _fitted(corpus, "means").save(kept, overwrite=True)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept"]
    assert {p.name: p.read_bytes() for p in kept.iterdir()} == before


def test_a_rotation_that_is_not_registered_is_refused_on_save(corpus, tmp_path):
    @dataclasses.dataclass(frozen=True)
    class Tilted(zu_tav.SVDRotation):
        pass

    model = zu_tav.fit(zu_tav.accumulate(corpus, **SETTINGS), rotation=Tilted(), fit_resamples=50)
    with pytest.raises(TypeError, match="Model.save: Tilted is not a registered rotation"):
        model.save(tmp_path / "model")
    assert not os.listdir(tmp_path)


@pytest.mark.parametrize("rotation", [
    zu_tav.SVDRotation(),
    zu_tav.MeansRotation("condition", "treatment", ["control", "other"],
                         pairs=[("team", np.int64(1), 2)]),
    zu_tav.GeneralizedRotation("score", covariates=["age"], second_target="grade",
                               categorical=True, n_lambda=20, k_folds=3, lasso_eps=0.05),
])
def test_params_are_plain_json_and_rebuild_an_equal_rotation(rotation):
    name = next(n for n, cls in ROTATION_REGISTRY.items() if type(rotation) is cls)
    params = json.loads(json.dumps(rotation.params()))
    assert rotation_from_params(name, params) == rotation
