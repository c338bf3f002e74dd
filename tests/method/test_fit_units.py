"""A space fitted on some units, the others placed into it: against a fit of those units alone."""

import dataclasses
import re

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import zu_tav  # noqa: E402

from conftest import TABLE_CODES  # noqa: E402


def accumulation(table, ordered=False):
    return zu_tav.accumulate(table, units="speaker", conversation="talk", codes=TABLE_CODES,
                             window_back=3, ordered=ordered, text="said")


def only(acc, mask):
    """The accumulation of the masked units alone, their counts as they were accumulated."""
    return dataclasses.replace(acc, connection_counts=acc.connection_counts[mask],
                               metadata=acc.metadata[mask], line_counts=acc.line_counts[mask])


def numpy_points(counts, fitted, rotation):
    """Normalised rows, centred by the fitted rows' means, times the rotation."""
    norms = np.linalg.norm(counts, axis=1, keepdims=True)
    lw = np.divide(counts, norms, out=np.zeros_like(counts), where=norms > 0)
    return (lw - lw[fitted].mean(axis=0)) @ rotation


def numpy_node_weights(lw, key, n_codes):
    """Each connection's value to both its codes (twice to a code joined to itself), rows summing
    to 1 in absolute value."""
    weights = np.zeros((len(lw), n_codes))
    for k, (a, b) in enumerate(zip(*key)):
        weights[:, a] += lw[:, k]
        weights[:, b] += lw[:, k]
    total = np.abs(weights).sum(axis=1, keepdims=True)
    return np.divide(weights, total, out=np.zeros_like(weights), where=total > 0)


@pytest.mark.parametrize("ordered, rotation, selection", [
    (False, "svd", {"experience": [0, 1]}),
    (True, "svd", {"experience": [0, 1]}),
    (False, zu_tav.MeansRotation("condition", "treatment", "control"), {"experience": [1, 2]}),
    (False, zu_tav.GeneralizedRotation("experience"), "series"),
])
def test_fit_on_units_is_the_fit_of_those_units_alone_with_the_rest_projected(
        table, ordered, rotation, selection):
    acc = accumulation(table, ordered)
    experience = acc.metadata["experience"]
    if selection == "series":
        # A boolean Series in another order than the units: it is read by label.
        chosen = (experience != 1) | (acc.metadata["condition"] == "control")
        selection = chosen.iloc[::-1]
    else:
        chosen = experience.isin(selection["experience"])
    mask = chosen.to_numpy()
    model = zu_tav.fit(acc, rotation=rotation, fit_units=selection)
    alone = zu_tav.fit(only(acc, mask), rotation=rotation)

    for name in ("rotation", "column_means", "eigenvalues", "nodes", "variance"):
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(model, name)),
                                      pd.DataFrame(getattr(alone, name)), check_exact=True)
    pd.testing.assert_frame_equal(model.points[mask], alone.points)
    pd.testing.assert_frame_equal(model.centroids[mask], alone.centroids)
    pd.testing.assert_frame_equal(model.fit_quality, alone.fit_quality)
    assert model.points.index.equals(acc.connection_counts.index)
    pd.testing.assert_series_equal(model.projected, pd.Series(~mask, index=acc.connection_counts.index,
                                                              name="projected"))
    # The projected units: as project places them, and by hand.
    projected = alone.project(only(acc, ~mask))
    np.testing.assert_allclose(model.points[~mask], projected, rtol=0, atol=1e-12)
    np.testing.assert_allclose(
        model.points, numpy_points(acc.connection_counts.to_numpy(dtype=float), mask,
                                   alone.rotation.to_numpy()), rtol=0, atol=1e-12)
    # Their centroids: their node weights times the fitted nodes.
    weights = numpy_node_weights(model.line_weights.to_numpy()[~mask], acc.key, len(acc.codes))
    np.testing.assert_allclose(model.centroids[~mask], weights @ alone.nodes.to_numpy(),
                               rtol=0, atol=1e-12)


def test_every_unit_fitted_marks_none_projected(model, table):
    pd.testing.assert_series_equal(model.projected, pd.Series(False, index=model.points.index,
                                                              name="projected"))
    everyone = zu_tav.fit(model.accumulation, fit_units=model.metadata["experience"] >= 0)
    assert not everyone.projected.any()
    pd.testing.assert_frame_equal(everyone.points, model.points)


def test_generalized_subset_counts_positions_among_all_units(table):
    acc = accumulation(table)
    mask = (acc.metadata["experience"] != 0).to_numpy()
    subset = np.flatnonzero(mask)[::2]
    model = zu_tav.fit(acc, rotation=zu_tav.GeneralizedRotation("experience", subset=subset.tolist()),
                       fit_units=pd.Series(mask, index=acc.metadata.index))
    renumbered = (np.cumsum(mask) - 1)[subset].tolist()
    alone = zu_tav.fit(only(acc, mask), rotation=zu_tav.GeneralizedRotation("experience",
                                                                            subset=renumbered))
    pd.testing.assert_frame_equal(model.rotation, alone.rotation)
    with pytest.raises(ValueError, match=re.escape(
            f"fit: the generalized rotation's subset has unit position {np.flatnonzero(~mask)[0]}, "
            "which fit_units leaves out")):
        zu_tav.fit(acc, rotation=zu_tav.GeneralizedRotation("experience", subset=[0, 1, 2, 3, 4, 5]),
                   fit_units=pd.Series(mask, index=acc.metadata.index))


@pytest.mark.parametrize("selection, message", [
    ({"condition": "neither"}, "fit: fit_units: no unit has 'condition' equal to 'neither'"),
    ({"condition": "control", "experience": 9},
     "fit: fit_units: no unit has 'experience' equal to 9"),
    ({"condition": "control", "speaker": "s10x"}, "fit: fit_units: no unit matches "
                                                  "{'condition': 'control', 'speaker': 's10x'}"),
    ("mask-none", "fit: fit_units: the mask chooses no unit"),
    (["s00", "s01"], "fit: fit_units chooses 2 of 24 units; a space of two axes is fitted on at "
                     "least 3 units (centred, 2 units span one axis): choose more units"),
    ({"experience": 0, "condition": "control", "nope": 1}, "fit: fit_units: 'nope' is not a "
                                                           "metadata column"),
])
def test_a_selection_of_too_few_units_is_refused_naming_fit_units(table, selection, message):
    acc = accumulation(table)
    if selection == "mask-none":
        selection = pd.Series(False, index=acc.metadata.index)
    with pytest.raises(ValueError, match=re.escape(message)):
        zu_tav.fit(acc, fit_units=selection)


def test_refusals_of_the_fitted_units_say_so(table):
    acc = accumulation(table)
    with pytest.raises(ValueError, match=r"^fit: no unit has 'condition' equal to 'treatment'.*"
                       r"\(fitted on the 12 of 24 units that fit_units chooses\)$"):
        zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"),
                   fit_units={"condition": "control"})
    silent = acc.connection_counts.copy()
    silent.iloc[:3] = 0.0
    with pytest.raises(ValueError, match=re.escape(
            "fit: fit_units chooses 3 units, none of which has any connection")):
        zu_tav.fit(dataclasses.replace(acc, connection_counts=silent),
                   fit_units=list(acc.connection_counts.index[:3]))
    with pytest.raises(TypeError, match="fit: fit_units must be a boolean Series"):
        zu_tav.fit(acc, fit_units="condition")


@pytest.mark.parametrize("draw", [zu_tav.plot_points, zu_tav.plot_space])
@pytest.mark.parametrize("color_by", [None, "condition", "experience_years"])
def test_projected_units_are_drawn_hollow(table, draw, color_by):
    acc = accumulation(table)
    if color_by == "experience_years":
        # More distinct values than the groups a legend takes: a colour scale.
        years = pd.Series(np.linspace(1.0, 20.0, acc.n_units), index=acc.metadata.index)
        acc = dataclasses.replace(acc, metadata=acc.metadata.assign(experience_years=years))
    model = zu_tav.fit(acc, fit_units={"experience": [0, 1]})
    fig, ax = plt.subplots()
    draw(model, color_by=color_by, ax=ax, means=False)
    drawn = [c for c in ax.collections if c.get_gid() == "points"]
    scale = 1.0 if draw is zu_tav.plot_points else float(
        next(t for t in ax.texts if t.get_gid() == "point scale").get_text().split("× ")[1])
    hollow = [c for c in drawn if not c.get_facecolors()[:, 3].any()]
    filled = [c for c in drawn if c not in hollow]
    expected = model.points.iloc[:, :2].to_numpy()
    offsets = {}
    for kind, collections in (("hollow", hollow), ("filled", filled)):
        offsets[kind] = np.vstack([c.get_offsets() for c in collections])
        if kind == "hollow":
            assert all(c.get_edgecolors()[:, 3].all() for c in collections)
    mask = model.projected.to_numpy()
    for kind, rows in (("hollow", mask), ("filled", ~mask)):
        found = np.array(sorted(map(tuple, offsets[kind])))
        wanted = np.array(sorted(map(tuple, expected[rows] * scale)))
        np.testing.assert_allclose(found, wanted, rtol=1e-2, atol=1e-9)
    if color_by == "experience_years":
        assert len(fig.axes) == 2  # the colour bar
        bar = fig.axes[1]
        assert bar.get_ylabel() == "experience_years"
    assert "projected units" in [t.get_text() for t in ax.get_legend().get_texts()]
    plt.close(fig)


def test_points_csv_marks_projected_units_only_when_some_are(table, model, tmp_path):
    fitted = zu_tav.fit(model.accumulation, fit_units={"condition": "control"})
    for name, shown in (("some", fitted), ("none", model)):
        shown.report(tmp_path / name, dpi=40)
    some = pd.read_csv(tmp_path / "some" / "points.csv", index_col=0)
    assert some["projected"].tolist() == fitted.projected.tolist()
    assert list(some.columns[:len(model.metadata.columns) + 1]) == [*model.metadata.columns,
                                                                    "projected"]
    np.testing.assert_allclose(some[fitted.axes], fitted.points, rtol=1e-9)
    assert "projected" not in pd.read_csv(tmp_path / "none" / "points.csv", index_col=0).columns
