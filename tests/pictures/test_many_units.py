"""Pictures of many units: a seeded sample of them drawn, stratified by group and said in the
picture, the means over all units; checked through the drawn artists under the Agg backend."""

import io

import matplotlib

matplotlib.use("Agg")

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import zu_tav
from zu_tav.pictures.points import point_scale
from zu_tav.stats.figures import MAX_DRAWN_UNITS


def new_axes():
    figure = Figure(figsize=(5, 4), dpi=100)
    FigureCanvasAgg(figure)
    return figure.add_subplot()


def drawn_points(ax):
    """Every unit's point drawn, by legend label."""
    found = {}
    for c in ax.collections:
        if c.get_gid() == "points":
            found.setdefault(c.get_label(), []).append(np.asarray(c.get_offsets()))
    return {label: np.vstack(parts) for label, parts in found.items()}


def note(ax):
    return [t.get_text() for t in ax.texts if t.get_gid() == "unit sample"]


PICTURES = {
    "points": (zu_tav.plot_points, lambda model, xy: 1.0),
    "space": (zu_tav.plot_space,
              lambda model, xy: point_scale(zu_tav.pictures.drawing.node_xy(model, (0, 1), False), xy)),
}


@pytest.mark.parametrize("picture", sorted(PICTURES))
def test_many_units_draw_a_seeded_stratified_sample_and_means_over_all(many_units, picture):
    draw, scale_of = PICTURES[picture]
    model = many_units
    n = len(model.points)
    assert n == 50_000 > MAX_DRAWN_UNITS
    ax = draw(model, color_by="side", ax=new_axes())
    points = drawn_points(ax)
    side = model.metadata["side"].to_numpy()
    xy = model.points.iloc[:, :2].to_numpy()
    scale = scale_of(model, xy)
    # 20,000 drawn in the groups' proportions (a tenth are "few"), each a point of its group.
    assert {label: len(p) for label, p in points.items()} == {"few": 2000, "many": 18000}
    for label, drawn in points.items():
        ours = {tuple(row) for row in np.round(xy[side == label] * scale, 9)}
        assert {tuple(row) for row in np.round(drawn, 9)} <= ours
    assert note(ax) == ["20,000 of 50,000 units drawn, a sample chosen with seed 0"]
    # The means are over all units of each group.
    for group in ("few", "many"):
        mean = next(c for c in ax.containers if c.lines[0].get_gid() == f"mean {group}").lines[0]
        np.testing.assert_allclose([mean.get_xdata()[0], mean.get_ydata()[0]],
                                   xy[side == group].mean(axis=0) * scale, rtol=1e-9, atol=1e-12)
    # Seeded: the same seed draws the same points, another seed others.
    again = drawn_points(draw(model, color_by="side", ax=new_axes()))
    other = drawn_points(draw(model, color_by="side", seed=1, ax=new_axes()))
    assert all(np.array_equal(again[k], points[k]) for k in points)
    assert not np.array_equal(other["many"], points["many"])
    # A bounded picture: the PNG of 50,000 units is no larger than a few hundred kilobytes.
    buffer = io.BytesIO()
    ax.figure.savefig(buffer, format="png")
    assert buffer.tell() < 400_000


@pytest.fixture(scope="module")
def small():
    from zu_tav.datasets import CODES, synthetic_corpus

    acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    return zu_tav.fit(acc)


@pytest.mark.parametrize("max_units, named", [(None, 0), (10, 0), (10, 3)])
def test_few_units_are_all_drawn_unless_the_limit_is_lower(small, max_units, named):
    model = small
    options = {} if max_units is None else {"max_units": max_units, "seed": 2}
    units = list(model.points.index[:named])
    ax = zu_tav.plot_points(model, color_by="condition", ax=new_axes(),
                            label_units=units or None, **options)
    points = drawn_points(ax)
    counts = {label: len(p) for label, p in points.items()}
    if max_units is None:
        assert counts == model.metadata["condition"].value_counts().to_dict() and note(ax) == []
        return
    drawn = np.vstack(list(points.values()))
    # The units named beside their points are drawn whether sampled or not.
    for unit in units:
        assert np.isclose(drawn, model.points.loc[unit].iloc[:2].to_numpy()).all(axis=1).any()
    assert 10 <= len(drawn) <= 10 + named
    if not named:
        assert counts == {"treatment": 5, "control": 5}
    assert note(ax) == [f"{len(drawn)} of 48 units drawn, a sample chosen with seed 2"]


@pytest.mark.parametrize("options, error, message", [
    ({"max_units": 0}, ValueError, "plot_points: max_units must be at least 1, got 0"),
    ({"seed": -1}, ValueError, "plot_points: seed must be at least 0, got -1"),
    ({"max_units": 2.5}, TypeError, "plot_points: max_units must be an int, not float"),
])
def test_sample_options_are_checked(model, options, error, message):
    with pytest.raises(error, match=message):
        zu_tav.plot_points(model, ax=new_axes(), **options)
