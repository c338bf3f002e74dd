"""The interactive view with three or more groups: each unit's group and colour, each group's
mean and network, the legend, the stratified sample, the refusals, and the page in a browser."""

import json
import re

import numpy as np
import pandas as pd
import pytest

from test_explore import assert_clean, css, data_block, fitted, hostile_table, load
from zu_tav.pictures.palette import BEYOND_PALETTE
from zu_tav.reporting.explore import PAGE_COLORS, explore_html, write_explore

#: The report's colours of groups in order, written out: blue, vermillion, then the rest of the
#: colour-blind-safe palette, and one grey for every group after the eighth.
EXPECTED = ["#0072B2", "#D55E00", "#009E73", "#E69F00", "#CC79A7", "#56B4E9", "#F0E442", "#000000"]


def teams(n):
    return [f"T<b>{team}</b>" for team in range(n)]


@pytest.fixture(scope="module")
def model9():
    table = hostile_table(n_teams=9)
    table["band"] = table["team"]  # a metadata column that holds each unit's team
    return fitted(table)


def page_data(section):
    return json.loads(data_block(section))


@pytest.mark.parametrize("chosen", [
    [2, 0, 1],            # three of nine teams, out of their order; the rest in no group
    list(range(9)),       # nine: the ninth beyond the palette, in grey
])
def test_units_means_and_networks_are_each_groups(model9, chosen):
    groups = [teams(9)[t] for t in chosen]
    data = page_data(explore_html(model9, by="band", groups=groups, n_excerpts=0))
    metadata = model9.metadata
    assert data["groups"]["names"] == groups
    assert data["groups"]["colors"] == [EXPECTED[g] if g < 8 else BEYOND_PALETTE
                                        for g in range(len(groups))]
    # Each unit's group on the page against its metadata, by label.
    team_of = {f"{team} · {who}": team for team, who in metadata.index}
    expected = [groups.index(team_of[label]) + 1 if team_of[label] in groups else 0
                for label in data["units"]["labels"]]
    assert data["units"]["groups"] == expected
    assert len(expected) == len(metadata)
    # Each group's mean point and mean network, from pandas on the model's tables.
    k = data["nAxes"]
    points = model9.points.iloc[:, :k].groupby(metadata["band"].to_numpy()).mean()
    weights = model9.line_weights.groupby(metadata["band"].to_numpy()).mean()
    views = [v for v in data["views"] if v["kind"] == "group"]
    assert [v["group"] for v in views] == list(range(len(groups)))
    assert [v["color"] for v in views] == data["groups"]["colors"]
    assert "difference" not in [v["kind"] for v in data["views"]]
    for g, team in enumerate(groups):
        np.testing.assert_allclose(data["groups"]["means"][g], points.loc[team], rtol=1e-3, atol=1e-12)
        np.testing.assert_allclose(views[g]["values"], weights.loc[team], rtol=1e-3, atol=1e-12)
        assert views[g]["label"] == f"band = {team} (n = {(metadata['band'] == team).sum()})"


def test_two_groups_as_a_list_are_the_page_of_a_and_b(model9):
    a, b = teams(9)[:2]
    assert explore_html(model9, by="band", groups=[a, b]) == explore_html(model9, by="band", a=a, b=b)


def test_sample_is_stratified_by_every_group(model9):
    groups = teams(9)[:3]
    data = page_data(explore_html(model9, by="band", groups=groups, max_units=10, seed=4,
                                  n_excerpts=0))
    shown = pd.Series(data["units"]["groups"]).value_counts()
    # 27 units, 3 per team: the three groups (3 each) and the rest (18) share 10 points.
    assert set(shown.index) == {0, 1, 2, 3}
    assert shown.sum() == 10 and shown[0] >= 5 and all(shown[g] >= 1 for g in (1, 2, 3))
    assert "stratified by group" in data["sampleNote"]


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(by="band", groups="T<b>0</b>"), TypeError, "explore_html: groups must be a list"),
    (dict(by="band", groups={"T<b>0</b>", "T<b>1</b>"}), TypeError, "groups must be a list"),
    (dict(by="band", groups=["T<b>0</b>"]), ValueError, "groups needs at least two groups, got 1"),
    (dict(groups=["T<b>0</b>", "T<b>1</b>"]), ValueError, "explore_html: groups needs by"),
    (dict(by="band", a="T<b>0</b>", groups=["T<b>1</b>", "T<b>2</b>"]), ValueError, "not both"),
    (dict(by="band", groups=["T<b>0</b>", "T<b>1</b>", "nobody"]), ValueError,
     "no unit has 'band' equal to 'nobody'"),
    (dict(by="band", groups=["T<b>0</b>", ["T<b>1</b>", "T<b>2</b>"], "T<b>2</b>"]), ValueError,
     "share units"),
    (dict(by="band", groups=["T<b>0</b>", "T<b>1</b>", "T<b>2</b>"],
          tests=pd.DataFrame({"p_value": []})), ValueError, "tests compare two groups"),
])
def test_refusals_name_the_argument(model9, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        explore_html(model9, **kwargs)


def rgb(hex_colour):
    return "rgba(" + ", ".join(str(int(hex_colour[i:i + 2], 16)) for i in (1, 3, 5)) + ", 1)"


def test_page_draws_each_unit_and_mean_in_its_groups_colour(browser, model9, tmp_path):
    from selenium.webdriver.support.ui import Select

    groups = [teams(9)[t] for t in (2, 0, 1)]
    path = write_explore(model9, tmp_path / "groups.html", by="band", groups=groups)
    driver = load(browser, path)
    labels = model9.metadata["band"]
    team_of = {f"{team} · {who}": team for team, who in labels.index}
    names = [f"{team} · {who}" for team, who in labels.index]
    dots = css(driver, ".zx-points .zx-dot")
    assert len(dots) == len(names)
    for dot in dots:
        team = team_of[names[int(dot.get_attribute("data-unit"))]]
        want = EXPECTED[groups.index(team)] if team in groups else PAGE_COLORS["none"]
        assert dot.get_attribute("fill") == want
    assert [m.get_attribute("fill") for m in css(driver, ".zx-points .zx-mean")] == EXPECTED[:3]
    legend = css(driver, ".zx-legend")[0].get_attribute("textContent")
    assert legend == "".join(f"band = {g}" for g in groups) + " (squares: the groups' means)"
    swatches = css(driver, ".zx-legend .zx-swatch")
    assert [s.value_of_css_property("background-color") for s in swatches] == [rgb(c) for c in EXPECTED[:3]]
    # Each group's network, drawn in its colour.
    select = Select(css(driver, ".zx-view")[0])
    for g, team in enumerate(groups):
        select.select_by_index(g + 1)
        assert select.first_selected_option.text.startswith(f"band = {team} (n = 3)")
        strokes = {e.get_attribute("stroke") for e in css(driver, ".zx-network .zx-edge .zx-line")}
        assert strokes == {EXPECTED[g]}
    assert_clean(driver, path)
