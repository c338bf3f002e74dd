"""Pictures of a fitted model, checked through their drawn artists under the Agg backend."""

import io
import os
import re
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.image
import numpy as np
import pandas as pd
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection
from matplotlib.colors import to_rgba
from matplotlib.figure import Figure
from matplotlib.patches import FancyArrowPatch
from scipy import stats

import zu_tav
from zu_tav.pictures.labels import MAX_LABEL_LENGTH, unit_label
from zu_tav.pictures.networks import MAX_EDGE_WIDTH, MIN_EDGE_WIDTH

TABLE_CODES = ["plan", "test", "data", "claim"]   # the code columns of the shared table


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


def widths_for(values):
    """Proportional to the values, the largest MAX_EDGE_WIDTH, none drawn thinner than the floor."""
    values = np.asarray(values)
    return np.where(values > 0, np.maximum(values / values.max() * MAX_EDGE_WIDTH, MIN_EDGE_WIDTH), 0)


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
    window = zu_tav.suggest_window(table, conversation="talk", codes=["plan", "test", "data", "claim"], max_window=6)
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
    np.testing.assert_allclose(edges(ax).get_linewidths(), widths_for(expected))
    alphas = edges(ax).get_colors()[:, 3]
    assert np.all(np.diff(alphas[np.argsort(expected)]) >= 0)    # more weight, more opaque
    assert [t.get_text() for t in ax.texts] == model.codes


@pytest.mark.parametrize("draw, error, message", [
    (lambda m: zu_tav.plot_network(m, display="yes"), TypeError,
     "plot_network: display must be True or False, not str"),
    (lambda m: zu_tav.plot_network(m, max_width=0), ValueError,
     "plot_network: max_width must be greater than 0, got 0"),
    (lambda m: zu_tav.plot_difference(m, "condition", "treatment", "control", node_size=-1),
     ValueError, "plot_difference: node_size must be at least 0, got -1"),
    (lambda m: zu_tav.plot_comparison(m, "condition", "treatment", "control", max_width="8"),
     TypeError, "plot_comparison: max_width must be a number, not str"),
    (lambda m: zu_tav.plot_points(m, alpha=1.5), ValueError,
     "plot_points: alpha must be in [0, 1], got 1.5"),
    (lambda m: zu_tav.plot_points(m, means=None), TypeError,
     "plot_points: means must be True or False, not NoneType"),
    (lambda m: zu_tav.plot_space(m, network=1), TypeError,
     "plot_space: network must be True or False, not int"),
    (lambda m: zu_tav.plot_space(m, s=-2), ValueError, "plot_space: s must be at least 0, got -2"),
    (lambda m: zu_tav.plot_window(m), TypeError,
     "plot_window: result must be a WindowSuggestion from zu_tav.suggest_window, not Model"),
])
def test_drawing_options_are_refused_naming_the_parameter(model, draw, error, message):
    with pytest.raises(error) as info:
        draw(model)
    assert str(info.value) == message


def test_network_nodes_at_fitted_or_display_positions_and_axis_labels_carry_variance(model):
    for display in (False, True):
        ax = zu_tav.plot_network(model, axes=(1, 2), display=display, ax=new_axes())
        nodes = model.display_nodes(axes=(1, 2)) if display else model.nodes
        drawn = next(c for c in ax.collections if c.get_gid() == "nodes").get_offsets()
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
    np.testing.assert_allclose(widths, widths_for(weights)[drawn])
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
    np.testing.assert_allclose(collection.get_linewidths(), widths_for(np.abs(difference)))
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
    result = zu_tav.suggest_window(table, conversation="talk", codes=["plan", "test", "data", "claim"], max_window=6)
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
    nodes = ordered_model.nodes.iloc[:, :2]
    span = np.ptp(nodes.to_numpy(), axis=0).max()
    for code in ordered_model.codes:
        k = labels.index(f"{code} > {code}")
        loop = loop_of(ax, labels[k])
        curve = loop.get_path().vertices[:4]     # the loop's curve; its head follows
        distance = np.linalg.norm(curve - nodes.loc[code].to_numpy(), axis=1)
        assert distance.max() < 0.2 * span and distance.min() < 0.05 * span
        # the same width rule as every other connection
        assert loop.get_linewidth() == pytest.approx(widths_for(values)[k])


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


# ---------------------------------------------------------------------------------------------
# Pictures that explain each other


def corpus_of_30_codes():
    rng = np.random.default_rng(1)
    codes = [f"{word} {k}" for k, word in enumerate(["Claim", "Data", "Evidence", "Question", "Plan",
                                                       "Reflection"] * 5)]
    rows = []
    for c in range(10):
        p = rng.uniform(0.03, 0.25, len(codes))
        for i in range(40):
            rows.append({"talk": f"t{c}", "speaker": f"s{c}{i % 3}", "condition": "a" if c % 2 else "b",
                         **dict(zip(codes, (rng.random(len(codes)) < p).astype(int)))})
    return pd.DataFrame(rows), codes


@pytest.fixture(scope="module")
def demo_model():
    from zu_tav.datasets import CODES, synthetic_corpus

    acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES)
    return zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))


@pytest.fixture(scope="module")
def model_of_30_codes():
    table, codes = corpus_of_30_codes()
    return zu_tav.fit(zu_tav.accumulate(table, units="speaker", conversation="talk", codes=codes,
                                        window_back=3))


def drawn_axes(size=(6.4, 4.8), dpi=100):
    figure = Figure(figsize=size, dpi=dpi)
    FigureCanvasAgg(figure)
    return figure.add_subplot()


def boxes_of(ax, gid):
    renderer = ax.figure.canvas.get_renderer()
    return np.array([t.get_window_extent(renderer).extents for t in ax.texts if t.get_gid() == gid])


def overlapping_pairs(boxes):
    x0, y0, x1, y1 = boxes.T
    overlap = ((np.minimum(x1[:, None], x1[None]) - np.maximum(x0[:, None], x0[None]) > 0)
               & (np.minimum(y1[:, None], y1[None]) - np.maximum(y0[:, None], y0[None]) > 0))
    return [(i, j) for i, j in zip(*np.nonzero(np.triu(overlap, 1)))]


@pytest.mark.parametrize("which", ["demo", "30 codes"])
@pytest.mark.parametrize("draw", [
    lambda m, ax: zu_tav.plot_network(m, ax=ax),
    lambda m, ax: zu_tav.plot_difference(m, "condition", *sorted(pd.unique(m.metadata["condition"])),
                                         ax=ax),
    lambda m, ax: zu_tav.plot_space(m, color_by="condition", ax=ax),
], ids=["network", "difference", "space"])
def test_labels_never_overlap_each_other_or_cover_a_node(demo_model, model_of_30_codes, which, draw):
    model = demo_model if which == "demo" else model_of_30_codes
    ax = draw(model, drawn_axes())
    ax.figure.canvas.draw()
    boxes = boxes_of(ax, "node label")
    assert len(boxes) == len(model.codes)
    assert overlapping_pairs(boxes) == []
    nodes = ax.transData.transform(model.nodes.iloc[:, :2].to_numpy())
    radius = np.sqrt(60.0) / 2 * ax.figure.dpi / 72
    nearest = np.clip(nodes[:, None, :], boxes[None, :, :2], boxes[None, :, 2:])
    assert np.hypot(*(nearest - nodes[:, None, :]).transpose(2, 0, 1)).min() >= radius
    # Every label stays by its node: the nearest node to a label's box is its own, or a leader
    # line runs from the node to the label.
    leaders = next(c for c in ax.collections if c.get_gid() == "leaders").get_segments()
    for k, box in enumerate(boxes):
        gaps = np.hypot(*(np.clip(nodes, box[:2], box[2:]) - nodes).T)
        led = any(np.linalg.norm(seg[0] - nodes[k]) <= radius + 2 and
                  np.linalg.norm(np.clip(seg[1], box[:2], box[2:]) - seg[1]) < 1 for seg in leaders)
        assert gaps[k] <= gaps.min() + 1e-6 or led


def test_labels_are_placed_again_when_the_figure_is_drawn_at_another_size(demo_model):
    ax = zu_tav.plot_network(demo_model, ax=drawn_axes())
    ax.figure.set_size_inches(3, 2.5)
    ax.figure.canvas.draw()
    assert overlapping_pairs(boxes_of(ax, "node label")) == []


def test_largest_difference_is_a_visible_segment_between_visible_nodes(demo_model):
    ax = zu_tav.plot_difference(demo_model, "condition", "treatment", "control", ax=drawn_axes())
    ax.figure.canvas.draw()
    collection = edges(ax)
    k = int(np.argmax(collection.get_linewidths()))
    ends = ax.transData.transform(collection.get_segments()[k])
    radius = np.sqrt(60.0) / 2 * ax.figure.dpi / 72
    visible = np.linalg.norm(ends[1] - ends[0]) - 2 * radius
    width = collection.get_linewidths()[k] * ax.figure.dpi / 72
    assert visible > max(width, 10)      # longer than wide, and at least 0.1 inch
    # no label sits on it
    middle = ends.mean(axis=0)
    for x0, y0, x1, y1 in boxes_of(ax, "node label"):
        assert not (x0 <= middle[0] <= x1 and y0 <= middle[1] <= y1)


def test_small_values_are_drawn_no_thinner_than_the_floor(model):
    ax = zu_tav.plot_difference(model, "condition", "treatment", "control", ax=new_axes())
    widths = np.asarray(edges(ax).get_linewidths())
    assert widths[widths > 0].min() == MIN_EDGE_WIDTH      # the fixture has small differences
    assert widths.max() == MAX_EDGE_WIDTH


def test_default_colours_are_colour_blind_safe(model):
    palette = {to_rgba(c)[:3] for c in zu_tav.pictures.palette.OKABE_ITO}
    network = edges(zu_tav.plot_network(model, ax=new_axes())).get_colors()[:, :3]
    difference = edges(zu_tav.plot_difference(model, "condition", "treatment", "control",
                                              ax=new_axes())).get_colors()[:, :3]
    points = [c.get_facecolor()[0][:3] for c in
              zu_tav.plot_points(model, color_by="condition", ax=new_axes()).collections
              if c.get_gid() == "points"]
    for colour in [*network, *difference, *points]:
        assert tuple(np.round(colour, 6)) in {tuple(np.round(p, 6)) for p in palette}


def test_mean_intervals_are_drawn_above_every_marker(model):
    ax = zu_tav.plot_points(model, color_by="condition", ax=new_axes())
    markers = [c.get_zorder() for c in ax.collections if c.get_gid() == "points"]
    for container in ax.containers:
        mean, caps, bars = container.lines
        assert min(b.get_zorder() for b in (*caps, *bars)) > max(markers + [mean.get_zorder()])


def connection_tests(model, significant):
    labels = list(model.line_weights.columns)
    q = [0.01 if label in significant else 0.4 for label in labels]
    return pd.DataFrame({"p_value": q, "q_value": q}, index=labels).iloc[::-1]   # any row order


def test_difference_draws_significant_connections_solid_and_the_others_faded(model):
    labels = list(model.line_weights.columns)
    significant = {labels[0], labels[3]}
    tests = connection_tests(model, significant)
    tests.loc[labels[5], "q_value"] = np.nan          # no test: not significant
    ax = zu_tav.plot_difference(model, "condition", "treatment", "control", tests=tests, alpha=0.05,
                                ax=new_axes())
    alphas = edges(ax).get_colors()[:, 3]
    widths = edges(ax).get_linewidths()
    for k, label in enumerate(labels):
        if widths[k] > 0:
            assert alphas[k] == pytest.approx(1.0 if label in significant else zu_tav.pictures.networks.FADED_ALPHA)
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend[2:] == ["q < 0.05: solid", "q ≥ 0.05: faded"]
    # a looser level makes every tested connection solid
    ax = zu_tav.plot_difference(model, "condition", "treatment", "control", tests=tests, alpha=0.5,
                                ax=new_axes())
    alphas = edges(ax).get_colors()[:, 3]
    assert [a == 1.0 for a, w in zip(alphas, widths) if w > 0] == \
        [label != labels[5] for label, w in zip(labels, widths) if w > 0]


@pytest.mark.parametrize("tests, alpha, error, message", [
    ([0.01], 0.05, TypeError, "plot_difference: tests must be a pandas DataFrame, not list"),
    (pd.DataFrame({"p_value": [0.1]}), 0.05, ValueError, "plot_difference: tests has no column 'q_value'"),
    ("one row", 0.05, ValueError, "plot_difference: tests has no row for the connections"),
    ("all", 1.5, ValueError, "plot_difference: alpha must be in (0, 1), got 1.5"),
    ("all", "0.05", TypeError, "plot_difference: alpha must be a number, not str"),
])
def test_difference_refuses_tests_it_cannot_read(model, tests, alpha, error, message):
    labels = list(model.line_weights.columns)
    if isinstance(tests, str) and tests == "one row":
        tests = pd.DataFrame({"q_value": [0.01]}, index=labels[:1])
    elif isinstance(tests, str) and tests == "all":
        tests = connection_tests(model, set())
    with pytest.raises(error, match=re.escape(message)):
        zu_tav.plot_difference(model, "condition", "treatment", "control", tests=tests, alpha=alpha,
                               ax=new_axes())


def test_comparison_shares_limits_and_one_width_scale(model):
    figure = Figure(figsize=(12, 4), dpi=50)
    FigureCanvasAgg(figure)
    axs = figure.subplots(1, 3)
    tests = connection_tests(model, set(model.line_weights.columns[:2]))
    panes = zu_tav.plot_comparison(model, "condition", "treatment", "control", tests=tests, axs=axs)
    assert list(panes) == list(axs)
    figure.canvas.draw()
    assert len({p.get_xlim() for p in panes}) == 1 and len({p.get_ylim() for p in panes}) == 1
    treatment = (model.metadata["condition"] == "treatment").to_numpy()
    mean_a, mean_b = mean_weights(model, treatment), mean_weights(model, ~treatment)
    largest = max(mean_a.max(), mean_b.max(), np.abs(mean_a - mean_b).max())
    for pane, values in zip(panes, (mean_a, mean_b, np.abs(mean_a - mean_b))):
        expected = np.where(values > 0, np.maximum(values / largest * MAX_EDGE_WIDTH, MIN_EDGE_WIDTH), 0)
        np.testing.assert_allclose(edges(pane).get_linewidths(), expected)
    assert [p.get_title() for p in panes] == ["treatment (12 units)", "control (12 units)",
                                              "treatment − control"]
    with pytest.raises(ValueError, match="plot_comparison: axs must be three Axes"):
        zu_tav.plot_comparison(model, "condition", "treatment", "control", axs=axs[:2])


@pytest.mark.parametrize("a, b, tests, message", [
    ("treatment", ["treatment", "control"], None, "share units"),
    ("treatment", "control", pd.DataFrame({"p_value": [0.1]}), "tests has no column 'q_value'"),
])
def test_comparison_refuses_before_drawing_anything(model, a, b, tests, message):
    figure = Figure()
    axs = figure.subplots(1, 3)
    with pytest.raises(ValueError, match=f"plot_comparison: .*{re.escape(message)}"):
        zu_tav.plot_comparison(model, "condition", a, b, tests=tests, axs=axs)
    assert all(not pane.collections and not pane.texts for pane in axs)


def test_space_sets_points_and_means_inside_the_node_layout(demo_model):
    ax = zu_tav.plot_space(demo_model, color_by="condition", ci=0.9, ax=drawn_axes())
    nodes = demo_model.nodes.iloc[:, :2].to_numpy()
    drawn_nodes = next(c for c in ax.collections if c.get_gid() == "nodes").get_offsets()
    np.testing.assert_allclose(drawn_nodes, nodes)
    points = np.vstack([c.get_offsets() for c in ax.collections if c.get_gid() == "points"])
    raw = demo_model.points.iloc[:, :2].to_numpy()
    scale = points[:, 0].max() / raw[:, 0].max()
    condition = demo_model.metadata["condition"]
    order = np.concatenate([np.flatnonzero(condition == g) for g in pd.unique(condition)])
    np.testing.assert_allclose(points, raw[order] * scale)          # one factor for both axes
    assert np.all(points >= nodes.min(axis=0)) and np.all(points <= nodes.max(axis=0))
    for group in ("control", "treatment"):
        chosen = raw[(condition == group).to_numpy()] * scale
        mean, _, (xbar, _) = next(c.lines for c in ax.containers if c.lines[0].get_gid() == f"mean {group}")
        np.testing.assert_allclose([mean.get_xdata()[0], mean.get_ydata()[0]], chosen.mean(axis=0))
        low, high = stats.t.interval(0.9, len(chosen) - 1, loc=chosen[:, 0].mean(),
                                     scale=stats.sem(chosen[:, 0]))
        np.testing.assert_allclose(sorted(xbar.get_segments()[0][:, 0]), [low, high])
    note = next(t.get_text() for t in ax.texts if t.get_gid() == "point scale")
    assert note == f"points and means × {scale:.3g}"


def test_save_figure_writes_svg_and_png_at_the_resolution(tmp_path, model):
    ax = zu_tav.plot_network(model, ax=drawn_axes(size=(3, 2)))
    written = zu_tav.save_figure(ax.figure, tmp_path / "network.v2", dpi=150)
    assert [p.name for p in written] == ["network.v2.svg", "network.v2.png"]
    assert written[0].read_text().lstrip().startswith("<?xml")
    assert matplotlib.image.imread(written[1]).shape[:2] == (300, 450)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["network.v2.png", "network.v2.svg"]
    umask = os.umask(0)
    os.umask(umask)
    assert {p.stat().st_mode & 0o777 for p in written} == {0o666 & ~umask}
    assert zu_tav.save_figure(ax.figure, str(tmp_path / "network.v2.PNG")) == written


@pytest.mark.parametrize("fig, path, dpi, error, message", [
    ("figure", "missing/network", 200, ValueError, "save_figure: the folder"),
    ("figure", "network", 0, ValueError, "save_figure: dpi must be between 10 and 1200, got 0"),
    ("figure", "network", 2.5, TypeError, "save_figure: dpi must be an int, not float"),
    ("figure", 3, 200, TypeError, "save_figure: path must be a str or path-like, not int"),
    ([], "network", 200, TypeError, "save_figure: fig must be a matplotlib Figure, not list"),
])
def test_save_figure_refuses_and_writes_nothing(tmp_path, fig, path, dpi, error, message):
    figure = drawn_axes(size=(2, 2)).figure
    with pytest.raises(error, match=re.escape(message)):
        zu_tav.save_figure(figure if fig == "figure" else fig,
                           tmp_path / path if isinstance(path, str) else path, dpi=dpi)
    assert list(tmp_path.iterdir()) == []


def test_labels_leave_the_group_means_free(model):
    points = model.points.iloc[:, :2]
    condition = model.metadata["condition"]
    near = []
    for group in ("control", "treatment"):
        chosen = points[condition == group]
        near += list(((chosen - chosen.mean()) ** 2).sum(axis=1).nsmallest(3).index)
    ax = zu_tav.plot_points(model, color_by="condition", label_units=near, ax=drawn_axes())
    ax.figure.canvas.draw()
    boxes = boxes_of(ax, "unit label")
    assert len(boxes) == 6 and overlapping_pairs(boxes) == []
    for container in ax.containers:
        mean = container.lines[0]
        centre = ax.transData.transform([[mean.get_xdata()[0], mean.get_ydata()[0]]])[0]
        for x0, y0, x1, y1 in boxes:
            assert not (x0 - 3 <= centre[0] <= x1 + 3 and y0 - 3 <= centre[1] <= y1 + 3)


def test_save_figure_leaves_the_figure_with_its_layout_engine(tmp_path, model):
    from matplotlib.figure import Figure
    from matplotlib.layout_engine import ConstrainedLayoutEngine

    figure = Figure(figsize=(4, 3), layout="constrained")
    ax = zu_tav.plot_network(model, ax=figure.add_subplot())
    zu_tav.save_figure(figure, tmp_path / "network", dpi=100)
    # The second file reuses the first file's layout; afterwards the figure lays itself out again.
    assert isinstance(figure.get_layout_engine(), ConstrainedLayoutEngine)
    position = ax.get_position().bounds
    figure.canvas.draw()
    np.testing.assert_allclose(ax.get_position().bounds, position, atol=0.02)


@pytest.mark.parametrize("transparent", [False, True])
def test_save_figure_png_has_the_pixels_and_resolution_of_savefig(tmp_path, model, transparent):
    from PIL import Image

    figure = Figure(figsize=(3, 2.5), layout="constrained")
    zu_tav.plot_difference(model, "condition", "treatment", "control", ax=figure.add_subplot())
    if transparent:
        figure.patch.set_alpha(0.0)
        figure.axes[0].patch.set_alpha(0.0)
    zu_tav.save_figure(figure, tmp_path / "difference", dpi=120)
    # The same figure, with the layout the saved files got, drawn by matplotlib alone.
    figure.set_layout_engine("none")
    figure.savefig(tmp_path / "reference.png", dpi=120)
    with Image.open(tmp_path / "difference.png") as ours, Image.open(tmp_path / "reference.png") as ref:
        assert ours.mode == ("RGBA" if transparent else "RGB")   # an opaque image keeps no alpha
        assert ours.info["dpi"] == pytest.approx(ref.info["dpi"]) and ours.size == (360, 300)
        np.testing.assert_array_equal(np.asarray(ours.convert("RGBA")), np.asarray(ref.convert("RGBA")))


def test_save_figure_writes_nothing_when_the_png_cannot_be_written(tmp_path, model, monkeypatch):
    from PIL import Image

    def fail(*args, **kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(Image.Image, "save", fail)
    figure = drawn_axes(size=(2, 2)).figure
    with pytest.raises(OSError, match="disk full"):
        zu_tav.save_figure(figure, tmp_path / "network", dpi=50)
    assert list(tmp_path.iterdir()) == []


def test_save_figure_leaves_a_very_large_png_to_savefig(tmp_path, model, monkeypatch):
    from PIL import Image

    from zu_tav.pictures import files

    monkeypatch.setattr(files._PngWriter, "MAX_PIXELS", 100 * 100)
    figure = drawn_axes(size=(2, 1.5)).figure
    zu_tav.save_figure(figure, tmp_path / "network", dpi=80)
    with Image.open(tmp_path / "network.png") as written:
        assert written.size == (160, 120) and written.mode == "RGBA"   # as savefig writes it


def test_comparison_draws_the_numbers_it_is_given(model):
    # Numbers worked out elsewhere (the report's) are drawn as given, not worked out again.
    from zu_tav.pictures.networks import draw_comparison
    from zu_tav.stats.figures import group_difference

    numbers = group_difference(model, "condition", "treatment", "control")
    k = len(numbers.connections)
    mean_a, mean_b = np.linspace(0.0, 1.0, k), np.full(k, 0.25)
    given = type(numbers)(numbers.connections, numbers.mask_a, numbers.mask_b, mean_a, mean_b,
                          mean_a - mean_b)
    figure = Figure(figsize=(12, 4), dpi=50)
    FigureCanvasAgg(figure)
    panes = draw_comparison(model, given, "condition", "treatment", "control",
                            axs=figure.subplots(1, 3))
    largest = max(mean_a.max(), mean_b.max(), np.abs(mean_a - mean_b).max())
    for pane, values in zip(panes, (mean_a, mean_b, np.abs(mean_a - mean_b))):
        expected = np.where(values > 0, np.maximum(values / largest * MAX_EDGE_WIDTH, MIN_EDGE_WIDTH), 0)
        np.testing.assert_allclose(edges(pane).get_linewidths(), expected)
    stronger_in_a = to_rgba(zu_tav.pictures.palette.GROUP_COLORS[0])[:3]
    colours = edges(panes[2]).get_colors()[:, :3]
    drawn = (mean_a - mean_b) != 0
    assert [tuple(c) == stronger_in_a for c in colours[drawn]] == list((mean_a > mean_b)[drawn])


def test_names_and_the_exploration_load_no_drawing_library():
    import subprocess
    import sys

    code = ("import sys, zu_tav.pictures.labels, zu_tav.pictures.palette, zu_tav.stats.figures, "
            "zu_tav.reporting.explore; print('matplotlib' in sys.modules)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "False"


@pytest.mark.parametrize("a, b", [
    ("treatment", "control"),
    ("the treatment group of the first school year", "the control group of the same school year"),
])
def test_comparison_as_three_pictures_keeps_one_scale_and_its_legend_below(table, a, b):
    from zu_tav.pictures.labels import shorten
    from zu_tav.pictures.networks import draw_comparison_panels
    from zu_tav.stats.figures import group_difference

    named = table.assign(condition=table["condition"].map({"treatment": a, "control": b}))
    model = zu_tav.fit(zu_tav.accumulate(named, units="speaker", conversation="talk",
                                         codes=TABLE_CODES, window_back=3))
    figures = [Figure(figsize=(3.9, 4.1), dpi=50, layout="constrained") for _ in range(3)]
    for figure in figures:
        FigureCanvasAgg(figure)
    tests = connection_tests(model, set(model.line_weights.columns[:2]))
    panes = draw_comparison_panels(figures, model, group_difference(model, "condition", a, b),
                                   "condition", a, b, tests=tests)
    for figure in figures:
        figure.canvas.draw()
    # One scale, as in one figure of three panes: the same limits, the same widths.
    assert len({p.get_xlim() for p in panes}) == 1 and len({p.get_ylim() for p in panes}) == 1
    mask = (model.metadata["condition"] == a).to_numpy()
    mean_a, mean_b = mean_weights(model, mask), mean_weights(model, ~mask)
    largest = max(mean_a.max(), mean_b.max(), np.abs(mean_a - mean_b).max())
    for pane, values in zip(panes, (mean_a, mean_b, np.abs(mean_a - mean_b))):
        expected = np.where(values > 0, np.maximum(values / largest * MAX_EDGE_WIDTH, MIN_EDGE_WIDTH), 0)
        np.testing.assert_allclose(edges(pane).get_linewidths(), expected)
    # The three panes are drawn the same size, in inches, though the last picture holds a legend.
    sizes = [p.get_window_extent().size / p.figure.dpi for p in panes]
    np.testing.assert_allclose(sizes, [sizes[0]] * 3, rtol=0.01)
    assert figures[2].get_size_inches()[1] > figures[0].get_size_inches()[1]
    # The legend: below the difference's pane and its labels, whole inside its picture.
    assert all(p.get_legend() is None for p in panes) and not figures[0].legends
    legend, = figures[2].legends
    box, pane, whole = legend.get_window_extent(), panes[2].get_tightbbox(), figures[2].bbox
    assert box.y1 <= pane.y0 + 0.5
    assert whole.x0 <= box.x0 and box.x1 <= whole.x1 and whole.y0 <= box.y0
    assert [t.get_text() for t in legend.get_texts()] == [
        shorten(f"more in {a}"), shorten(f"more in {b}"), "q < 0.05: solid", "q ≥ 0.05: faded"]
    with pytest.raises(ValueError, match="draw_comparison_panels: figures must be three figures"):
        draw_comparison_panels(figures[:2], model, group_difference(model, "condition", a, b),
                               "condition", a, b)


def test_groups_beyond_the_palette_are_grey_and_the_legend_names_every_group(demo_model):
    from matplotlib.colors import to_hex

    from zu_tav.pictures.palette import BEYOND_PALETTE, OKABE_ITO

    ax = zu_tav.plot_space(demo_model, color_by="team", ax=drawn_axes())
    teams = list(pd.unique(demo_model.metadata["team"]))
    assert len(teams) == 12
    colours = [to_hex(c.get_facecolor()[0]) for c in ax.collections if c.get_gid() == "points"]
    assert colours == [c.lower() for c in OKABE_ITO] + [BEYOND_PALETTE] * 4
    means = [c.lines[0] for c in ax.containers if c.lines[0].get_gid().startswith("mean ")]
    assert [to_hex(m.get_color()) for m in means] == colours
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [str(t) for t in teams]


@pytest.mark.parametrize("time_bins, noun", [(None, "units"), (3, "unit-segments")])
def test_the_comparisons_panes_count_what_their_points_are(time_bins, noun):
    from matplotlib.figure import Figure

    from zu_tav.datasets import CODES, synthetic_corpus
    from zu_tav.pictures.networks import draw_comparison
    from zu_tav.stats.figures import group_difference

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zu_tav.fit(zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
                                             conversation="conversation", codes=CODES,
                                             time_bins=time_bins))
    panes = Figure().subplots(1, 3)
    draw_comparison(model, group_difference(model, "condition", "treatment", "control"),
                    "condition", "treatment", "control", axs=panes)
    n = int((model.metadata["condition"] == "treatment").sum())  # 24 speakers, 72 with segments
    assert n == (24 if time_bins is None else 72)
    assert panes[0].get_title() == f"treatment ({n} {noun})"
