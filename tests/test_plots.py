"""Pictures of a fitted model, checked through their drawn artists under the Agg backend."""

import io

import matplotlib

matplotlib.use("Agg")

import matplotlib.image
import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba
from matplotlib.figure import Figure
from matplotlib.patches import FancyArrowPatch
from scipy import stats

import zu_tav
from zu_tav._labels import MAX_LABEL_LENGTH, unit_label
from zu_tav.plots import MAX_EDGE_WIDTH

from conftest import TABLE_CODES


def new_axes():
    figure = Figure(figsize=(4, 3), dpi=50)
    FigureCanvasAgg(figure)
    return figure.add_subplot()


def rendered(ax):
    buffer = io.BytesIO()
    ax.figure.savefig(buffer, format="png")
    buffer.seek(0)
    return matplotlib.image.imread(buffer)


def edges(ax):
    return next(c for c in ax.collections if isinstance(c, LineCollection) and c.get_gid() == "edges")


def mean_weights(model, mask=None):
    weights = model.line_weights.to_numpy()
    return weights[mask if mask is not None else slice(None)].mean(axis=0)


@pytest.mark.parametrize("draw", [
    lambda m, w, ax: zu_tav.plot_network(m, ax=ax),
    lambda m, w, ax: zu_tav.plot_network(m, display=True, axes=("SVD2", "SVD3"), ax=ax),
    lambda m, w, ax: zu_tav.plot_difference(m, "condition", "treatment", "control", ax=ax),
    lambda m, w, ax: zu_tav.plot_points(m, color_by="condition", ax=ax),
    lambda m, w, ax: zu_tav.plot_window(w, ax=ax),
], ids=["network", "display", "difference", "points", "window"])
def test_each_picture_renders_at_the_figure_size_and_is_not_blank(model, table, draw):
    window = zu_tav.suggest_window(table, "talk", ["plan", "test", "data", "claim"], max_window=6)
    ax = new_axes()
    assert draw(model, window, ax) is ax
    image = rendered(ax)
    assert image.shape[:2] == (150, 200)
    assert len(np.unique(image.reshape(-1, image.shape[-1]), axis=0)) > 20


@pytest.mark.parametrize("units, pick", [
    (None, lambda meta: np.ones(len(meta), bool)),
    ({"condition": "treatment"}, lambda meta: (meta["condition"] == "treatment").to_numpy()),
    ("mask", lambda meta: (meta["experience"] == 1).to_numpy()),
])
def test_network_edge_widths_follow_the_chosen_units_mean_weights(model, units, pick):
    mask = pick(model.metadata)
    ax = zu_tav.plot_network(model, units=mask if units == "mask" else units, ax=new_axes())
    expected = mean_weights(model, mask)
    np.testing.assert_allclose(edges(ax).get_linewidths(), expected / expected.max() * MAX_EDGE_WIDTH)
    alphas = edges(ax).get_colors()[:, 3]
    assert np.all(np.diff(alphas[np.argsort(expected)]) >= 0)    # more weight, more opaque
    assert [t.get_text() for t in ax.texts] == model.codes


def test_network_nodes_at_fitted_or_display_positions_and_axis_labels_carry_variance(model):
    for display in (False, True):
        ax = zu_tav.plot_network(model, axes=(1, 2), display=display, ax=new_axes())
        nodes = model.display_nodes(axes=(1, 2)) if display else model.nodes
        drawn = ax.collections[-1].get_offsets()
        np.testing.assert_allclose(drawn, nodes.iloc[:, [1, 2]].to_numpy())
        segments = edges(ax).get_segments()
        first = model.line_weights.columns[0].split(" & ")
        np.testing.assert_allclose(segments[0], nodes.loc[first].iloc[:, [1, 2]].to_numpy())
    assert ax.get_xlabel() == f"SVD2 ({100 * model.variance['SVD2']:.1f}%)"


def test_ordered_network_draws_arrows_from_ground_to_response(ordered_model):
    ax = zu_tav.plot_network(ordered_model, ax=new_axes())
    arrows = {p.get_gid(): p for p in ax.patches if isinstance(p, FancyArrowPatch)}
    weights = mean_weights(ordered_model)
    labels = list(ordered_model.line_weights.columns)
    drawn = [k for k in range(len(labels)) if weights[k] > 0]
    assert sorted(arrows) == sorted(labels[k] for k in drawn)
    widths = np.array([arrows[labels[k]].get_linewidth() for k in drawn])
    np.testing.assert_allclose(widths, weights[drawn] / weights.max() * MAX_EDGE_WIDTH)
    # The arrow for "plan > test" ends (its head) nearer 'test' than 'plan'.
    ax.figure.canvas.draw()
    ends = ax.transData.transform(arrows["plan > test"].get_path().vertices)
    plan, test = ax.transData.transform(ordered_model.nodes.loc[["plan", "test"]].iloc[:, :2].to_numpy())
    centre = ends.mean(axis=0)   # the head adds its corners at the response end
    assert np.linalg.norm(centre - test) < np.linalg.norm(centre - plan)


def test_difference_colours_each_edge_by_the_group_with_more(model):
    ax = zu_tav.plot_difference(model, "condition", "treatment", "control", ax=new_axes(),
                                colors=("tab:blue", "tab:red"))
    treatment = (model.metadata["condition"] == "treatment").to_numpy()
    difference = mean_weights(model, treatment) - mean_weights(model, ~treatment)
    collection = edges(ax)
    np.testing.assert_allclose(collection.get_linewidths(),
                               np.abs(difference) / np.abs(difference).max() * MAX_EDGE_WIDTH)
    colours = [tuple(np.round(c[:3], 6)) for c in collection.get_colors()]
    expected = [tuple(np.round(to_rgba("tab:blue" if d > 0 else "tab:red")[:3], 6)) for d in difference]
    assert colours == expected and len(set(colours)) == 2
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["more in treatment", "more in control"]


def test_points_mark_group_means_with_t_intervals(model):
    ax = zu_tav.plot_points(model, color_by="condition", ci=0.9, ax=new_axes())
    assert len(ax.containers) == 2
    for group in ("control", "treatment"):
        chosen = model.points.loc[model.metadata["condition"] == group].iloc[:, :2].to_numpy()
        mean_line, _, (xbar, ybar) = next(c for c in ax.containers if c.lines[0].get_gid() == f"mean {group}")
        centre = chosen.mean(axis=0)
        np.testing.assert_allclose([mean_line.get_xdata()[0], mean_line.get_ydata()[0]], centre)
        for bar, j in ((xbar, 0), (ybar, 1)):
            low, high = stats.t.interval(0.9, len(chosen) - 1, loc=centre[j], scale=stats.sem(chosen[:, j]))
            ends = bar.get_segments()[0][:, j]
            np.testing.assert_allclose(sorted(ends), [low, high])
    assert ax.get_ylabel() == f"SVD2 ({100 * model.variance['SVD2']:.1f}%)"
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["control", "treatment"]


def test_window_picture_marks_peak_and_suggested_window(table):
    result = zu_tav.suggest_window(table, "talk", ["plan", "test", "data", "claim"], max_window=6)
    ax = zu_tav.plot_window(result, ax=new_axes())
    lines = {line.get_gid(): line for line in ax.lines}
    np.testing.assert_allclose(lines["curve"].get_xdata(), np.arange(1, 7))
    np.testing.assert_allclose(lines["curve"].get_ydata(), result.curve["frob_unbiased_signed"].iloc[1:])
    assert list(lines["window"].get_xdata()) == [result.window_back] * 2
    if result.peak_lag:
        assert list(lines["peak"].get_xdata()) == [result.peak_lag]


def test_without_an_axes_a_new_figure_is_made_and_left_to_the_caller(model):
    import matplotlib.pyplot as plt

    before = plt.get_fignums()
    ax = zu_tav.plot_points(model)
    assert ax.figure.number not in before
    plt.close(ax.figure)


ODD_NAMES = {"plan": r"$\undefinedcmd$", "test": "cost $5 and $6", "data": "d" * 100_000}


@pytest.fixture(scope="module")
def odd_model(table):
    """Codes, a metadata column and its groups named as a math formula, with dollars, at length."""
    odd = table.rename(columns={**ODD_NAMES, "condition": "$x$ arm"})
    odd["$x$ arm"] = odd["$x$ arm"].map({"treatment": r"$\alpha$ group", "control": "cost $5"})
    codes = [ODD_NAMES.get(c, c) for c in TABLE_CODES]
    acc = zu_tav.accumulate(odd, units="speaker", conversation="talk", codes=codes, window_back=3,
                            ordered=True)
    return zu_tav.fit(acc)


@pytest.mark.parametrize("draw", [
    lambda m, ax: zu_tav.plot_network(m, ax=ax, title="cost $5"),
    lambda m, ax: zu_tav.plot_difference(m, "$x$ arm", r"$\alpha$ group", "cost $5", ax=ax),
    lambda m, ax: zu_tav.plot_points(m, color_by="$x$ arm", ax=ax),
], ids=["network", "difference", "points"])
def test_names_are_drawn_as_plain_text_and_long_ones_shortened(odd_model, draw):
    ax = draw(odd_model, new_axes())
    ax.figure.canvas.draw()       # a name read as math would raise here
    texts = [t for t in ax.figure.findobj(matplotlib.text.Text) if t.get_visible() and t.get_text()]
    for text in texts:
        assert "$" not in text.get_text() or not text.get_parse_math(), text.get_text()
        assert len(text.get_text()) <= MAX_LABEL_LENGTH
    shown = {t.get_text() for t in texts}
    assert shown & {r"$\undefinedcmd$", "cost $5 and $6", "cost $5", r"more in $\alpha$ group"}
    long = [t for t in shown if t.startswith("ddd")]
    assert all(t == "d" * (MAX_LABEL_LENGTH - 1) + "…" for t in long)
    box = ax.figure.get_tightbbox(ax.figure.canvas.get_renderer())
    assert box.width < 20 and box.height < 20     # inches: the picture stays a picture


def loop_of(ax, label):
    return next(p for p in ax.patches if isinstance(p, FancyArrowPatch) and p.get_gid() == label)


@pytest.mark.parametrize("picture", ["network", "difference"])
def test_ordered_self_connections_are_loops_at_their_node_sized_like_the_others(ordered_model, picture):
    weights = mean_weights(ordered_model)
    if picture == "network":
        ax = zu_tav.plot_network(ordered_model, ax=new_axes())
        values = weights
    else:
        ax = zu_tav.plot_difference(ordered_model, "condition", "treatment", "control", ax=new_axes())
        treatment = (ordered_model.metadata["condition"] == "treatment").to_numpy()
        values = np.abs(mean_weights(ordered_model, treatment) - mean_weights(ordered_model, ~treatment))
    labels = list(ordered_model.line_weights.columns)
    others = {p.get_gid(): p.get_linewidth() for p in ax.patches if isinstance(p, FancyArrowPatch)}
    nodes = ordered_model.nodes.iloc[:, :2]
    span = np.ptp(nodes.to_numpy(), axis=0).max()
    for code in ordered_model.codes:
        k = labels.index(f"{code} > {code}")
        loop = loop_of(ax, labels[k])
        curve = loop.get_path().vertices[:4]     # the loop's curve; its head follows
        distance = np.linalg.norm(curve - nodes.loc[code].to_numpy(), axis=1)
        assert distance.max() < 0.2 * span and distance.min() < 0.05 * span
        # the same width rule as every other connection: relative to the largest
        largest = max(others.values())
        k_max = int(np.argmax(values))
        assert loop.get_linewidth() == pytest.approx(values[k] / values[k_max] * largest)


@pytest.mark.parametrize("value, label", [
    (("2121", "B"), "2121 · B"),
    ((np.int64(7), "S1", 2.5), "7 · S1 · 2.5"),
    ("T01-S1", "T01-S1"),
    (np.int64(3), "3"),
])
def test_unit_label_joins_the_values_of_a_unit_of_several_columns(value, label):
    assert unit_label(value) == label


def test_units_of_several_columns_are_named_by_their_values_joined(table):
    acc = zu_tav.accumulate(table, units=["talk", "speaker"], conversation="talk", codes=TABLE_CODES,
                            window_back=3)
    model = zu_tav.fit(acc)
    chosen = list(model.points.index[:3])
    ax = zu_tav.plot_points(model, color_by="condition", label_units=chosen, ax=new_axes())
    named = [t.get_text() for t in ax.texts if t.get_gid() == "unit label"]
    assert named == [f"{talk} · {speaker}" for talk, speaker in chosen]
