"""The interactive view: its data block, its sample of units, its refusals, and the page itself
in a headless browser (no console error, no request, markup in the data shown as text)."""

import html
import json
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import zu_tav
from conftest import WAIT
from zu_tav.reporting.numbers import format_p
from zu_tav.reporting.explore import _numbers, _numbers_json, explore_html, write_explore

RUN = "window.__zxPwned=1"
CODES = [f"<script>{RUN}</script>", "a\"'b", f'</style><img src=x onerror="{RUN}">', "plain"]
GROUP_A, GROUP_B = '<i>a</i>"', "b'</style>"


def hostile_table(n_teams=4, seed=0):
    """Coded lines whose codes, units, metadata and text all look like markup."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(2 * n_teams):
        team = c % n_teams
        for i in range(16):
            rows.append({"talk": f"c{c}", "team": f"T<b>{team}</b>", "who": f"</script>s{i % 3}",
                         "grp": GROUP_A if team % 2 == 0 else GROUP_B,
                         "said": f'{c}-{i} </script><img src=x onerror="{RUN}"> said',
                         **{code: int(rng.random() < 0.45) for code in CODES}})
    return pd.DataFrame(rows)


def fitted(table, ordered=False):
    acc = zu_tav.accumulate(table, units=["team", "who"], conversation="talk", codes=CODES,
                            window_back=3, ordered=ordered, text="said")
    return zu_tav.fit(acc, rotation=zu_tav.MeansRotation("grp", GROUP_A, GROUP_B))


def differences_table(model):
    """A table of tested differences built by hand; the last connection left untested."""
    labels = list(model.line_weights.columns)[:-1]
    k = np.arange(len(labels), dtype=float)
    return pd.DataFrame({"n_a": 6, "n_b": 6, "mean_a": 0.1 + k, "mean_b": 0.2 + k, "difference": -0.1,
                         "ci_lower": -0.3, "ci_upper": 0.1, "cohens_d": 0.5 + k, "p_value": 0.01 * (k + 1),
                         "q_value": np.nan}, index=pd.Index(labels, name="connection"))


def data_block(section):
    match = re.search(r'<script type="application/json" class="zx-data">(.*?)</script>', section, re.S)
    return match.group(1)


@pytest.fixture(scope="module")
def model():
    return fitted(hostile_table())


@pytest.fixture(scope="module")
def masks(model):
    grp = model.metadata["grp"].to_numpy()
    return grp == GROUP_A, grp == GROUP_B


# ---------------------------------------------------------------------------- the data

def test_data_block_round_trips_markup_and_cannot_leave_its_script(model):
    section = explore_html(model, by="grp", a=GROUP_A, b=GROUP_B, tests=differences_table(model))
    block = data_block(section)
    assert not set(block) & set("<>&")
    payload = json.loads(block)
    assert payload["codes"] == CODES
    assert payload["units"]["labels"][0] == " · ".join(model.points.index[0])
    assert payload["groups"]["a"] == GROUP_A and payload["groups"]["b"] == GROUP_B
    texts = [line[1] for records in payload["excerpts"].values() for r in records for line in r["lines"]]
    assert texts and all(RUN in text for text in texts)
    # Outside the data block nothing refers to anything outside the section.
    rest = section.replace(block, "").replace('"http://www.w3.org/2000/svg"', "")  # a name, not a place
    assert not re.search(r"(src|href)\s*=|url\(|@import|https?:", rest)
    # Without JavaScript the view stays hidden and one line says why.
    assert '<div class="zx-app" hidden>' in rest and "<noscript>" in rest


def test_given_excerpts_are_shown_with_their_units_and_groups(model):
    label = model.line_weights.columns[1]
    given = model.excerpts(label, n=4)
    payload = json.loads(data_block(explore_html(model, by="grp", a=GROUP_A, b=GROUP_B,
                                                 excerpts={label: given})))
    assert list(payload["excerpts"]) == [label]
    records = payload["excerpts"][label]
    assert len(records) == len(given) > 0
    assert [r["unit"] for r in records] == [" · ".join(u) for u in given["unit"]]
    grp = model.metadata["grp"]
    assert [r["group"] for r in records] == [1 if grp[u] == GROUP_A else 2 for u in given["unit"]]
    for record, (_, row) in zip(records, given.iterrows()):
        # The focal line among its window lines, in table order.
        assert [line[0] for line in record["lines"]] == [str(n) for n in sorted(row["window_lines"] + [row["line"]])]
        assert [line[1] for line in record["lines"] if line[2]] == [row["text"]]


@pytest.mark.parametrize("grouped", [True, False])
def test_found_excerpts_are_each_groups_as_the_model_reads_them(model, masks, grouped):
    groups = {"by": "grp", "a": GROUP_A, "b": GROUP_B} if grouped else {}
    found = json.loads(data_block(explore_html(model, n_excerpts=2, **groups)))["excerpts"]
    chosen = masks if grouped else [None]
    given = {label: pd.concat([model.excerpts(label, units=units, n=2) for units in chosen],
                              ignore_index=True)
             for label in model.line_weights.columns}
    assert found == json.loads(data_block(explore_html(model, excerpts=given, **groups)))["excerpts"]


@pytest.mark.parametrize("digits", [3, 4])
def test_numbers_are_rounded_as_their_text_reads(digits):
    rng = np.random.default_rng(digits)
    values = np.concatenate([
        rng.standard_normal(3000) * 10.0 ** rng.integers(-40, 40, 3000),   # beyond the exact scalings
        np.arange(-4000, 4000) / 64,                  # exact halves and ties of the last digit
        np.round(rng.random(3000), digits + 1),       # a 5 just past the kept digits
        np.nextafter(10.0 ** np.arange(-8, 9), [[0], [np.inf]]).ravel(),   # next to a power of ten
        [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -1.7976931348623157e308, 0.9995, 999.5]])
    rounded = [float(f"{v:.{digits}g}") for v in values.tolist()]
    # Non-finite values, and the largest doubles that round past the last one, are missing.
    expected = [None if not np.isfinite(r) else 0 if v == 0 else r for v, r in zip(values.tolist(), rounded)]
    found = _numbers(values, digits)
    assert [type(v) for v in found] == [type(v) for v in expected]
    assert json.dumps(found) == json.dumps(expected)
    # Written straight into the data block, the same text as json.dumps writes.
    for part in (values, values[:0], np.zeros(3), np.array([np.nan, 0.5])):
        assert _numbers_json(part, digits).text == json.dumps(_numbers(part, digits), separators=(",", ":"))


def test_sample_is_seeded_and_statistics_use_every_unit():
    table = hostile_table(n_teams=14)
    model = fitted(table)
    n = len(model.points)
    assert n == 42
    payload = json.loads(data_block(explore_html(model, by="grp", a=GROUP_A, b=GROUP_B, n_excerpts=0,
                                                 max_units=10, seed=3)))
    again = json.loads(data_block(explore_html(model, by="grp", a=GROUP_A, b=GROUP_B, n_excerpts=0,
                                               max_units=10, seed=3)))
    other = json.loads(data_block(explore_html(model, by="grp", a=GROUP_A, b=GROUP_B, n_excerpts=0,
                                               max_units=10, seed=4)))
    labels = payload["units"]["labels"]
    assert len(labels) == 10 and labels == again["units"]["labels"] != other["units"]["labels"]
    assert set(labels) <= {" · ".join(u) for u in model.points.index}
    assert "10 of 42 units" in payload["sampleNote"] and "seed 3" in payload["sampleNote"]
    # The networks are the groups' means over all units, summed here row by row.
    weights = model.line_weights.to_numpy()
    grp = table.groupby(["team", "who"], sort=False)["grp"].first().reindex(model.points.index)
    in_a = [weights[i] for i in range(n) if grp.iloc[i] == GROUP_A]
    in_b = [weights[i] for i in range(n) if grp.iloc[i] == GROUP_B]
    expected = {"all": sum(weights) / n, "a": sum(in_a) / len(in_a), "b": sum(in_b) / len(in_b)}
    expected["difference"] = expected["a"] - expected["b"]
    for view in payload["views"]:
        np.testing.assert_allclose(view["values"], expected[view["kind"]], rtol=1e-3, atol=1e-12)
    small = json.loads(data_block(explore_html(model, max_units=n)))
    assert small["sampleNote"] is None and len(small["units"]["labels"]) == n


def test_page_of_50000_units_embeds_a_stratified_sample_and_stays_small(many_units):
    side = many_units.metadata["side"].to_numpy()
    section = explore_html(many_units, by="side", a="few", b="many", n_excerpts=0)
    payload = json.loads(data_block(section))
    assert payload["sampleNote"].startswith(
        "5,000 of 50,000 units drawn, a sample chosen with seed 0, stratified by group,")
    # Each group's share of the points as of the units (a tenth "few"), every mean over all.
    assert np.bincount(payload["units"]["groups"]).tolist() == [0, 500, 4500]
    means = {view["kind"]: view["values"] for view in payload["views"]}
    weights = many_units.line_weights.to_numpy()
    np.testing.assert_allclose(means["a"], weights[side == "few"].mean(axis=0), rtol=1e-3)
    assert len(section) < 1_500_000
    assert section == explore_html(many_units, by="side", a="few", b="many", n_excerpts=0)


def segmented(table):
    """The hostile model with each conversation cut into three parts: one point per unit-segment."""
    acc = zu_tav.accumulate(table, units=["team", "who"], conversation="talk", codes=CODES,
                            window_back=3, text="said", time_bins=3)
    return zu_tav.fit(acc, rotation=zu_tav.MeansRotation("grp", GROUP_A, GROUP_B))


def unit_path(model, row):
    """The rows of the unit of unit-segment ``row``, in the order of the segments: a loop."""
    index, segments = model.points.index, list(model.accumulation.segments)
    mine = [i for i in range(len(index)) if index[i][:-1] == index[row][:-1]]
    return sorted(mine, key=lambda i: segments.index(index[i][-1]))


@pytest.mark.parametrize("max_units", [None, 17])
def test_paths_join_each_units_segments_in_their_order(max_units):
    model = segmented(hostile_table())
    assert model.points.index.names[-1] == "segment"
    options = {} if max_units is None else {"max_units": max_units, "seed": 2}
    units = json.loads(data_block(explore_html(model, n_excerpts=0, **options)))["units"]
    paths = units["paths"]
    # The shown points, found back among all unit-segments by their labels.
    rows = [[" · ".join(map(str, u)) for u in model.points.index].index(label) for label in units["labels"]]
    for n, row in enumerate(rows):
        expected = [rows.index(i) for i in unit_path(model, row) if i in rows]
        assert paths["members"][paths["of"][n]] == expected
        assert paths["segments"][n] == str(model.points.index[row][-1])
    assert sorted(m for members in paths["members"] for m in members) == list(range(len(rows)))
    # Without segments there are no paths.
    assert json.loads(data_block(explore_html(fitted(hostile_table()), n_excerpts=0)))["units"]["paths"] is None


def test_page_of_2000_units_and_12_codes_stays_small(tmp_path):
    rng = np.random.default_rng(1)
    codes = [f"code{c}" for c in range(12)]
    lines = 40_000
    table = pd.DataFrame(rng.random((lines, 12)) < 0.25, columns=codes).astype(int)
    table["talk"] = np.arange(lines) // 40
    table["speaker"] = (table["talk"] // 2) * 4 + np.arange(lines) % 4   # 4 speakers, 2 talks each
    table["condition"] = np.where(table["speaker"] % 8 < 4, "one", "two")
    table["said"] = "a line of about forty characters of talk"
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=codes, text="said")
    model = zu_tav.fit(acc)
    assert model.line_weights.shape == (2000, 66)
    page = write_explore(model, tmp_path / "page.html", by="condition", a="one", b="two")
    assert page.stat().st_size < 8_000_000


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(model="model"), TypeError, "explore_html: model must be a Model from zu_tav.fit, not str"),
    (dict(a=GROUP_A, b=GROUP_B), ValueError, "explore_html: a and b need by"),
    (dict(by="grp", a=GROUP_A), ValueError, "explore_html: by='grp' needs both groups"),
    (dict(by="grp", a=GROUP_A, b="nobody"), ValueError, "explore_html: no unit has 'grp' equal to 'nobody'"),
    (dict(by="grp", a=GROUP_A, b=GROUP_A), ValueError, "share units"),
    (dict(tests={"x": 1}), TypeError, "explore_html: tests must be a pandas DataFrame"),
    (dict(tests=pd.DataFrame({"p_value": [0.1]}, index=["x & y"])), ValueError,
     "explore_html: tests has rows for connections the model does not have: 'x & y'"),
    (dict(excerpts=[1]), TypeError, "explore_html: excerpts must be a dict"),
    (dict(excerpts={"plain & a\"'b": [1]}), ValueError, "excerpts has a connection the model does not have"),
    (dict(max_units=0), ValueError, "explore_html: max_units must be at least 1, got 0"),
    (dict(n_excerpts=1.5), TypeError, "explore_html: n_excerpts must be an int, not float"),
])
def test_refusals_name_the_argument(model, kwargs, error, message):
    kwargs.setdefault("model", model)
    with pytest.raises(error, match=re.escape(message)):
        explore_html(kwargs.pop("model"), **kwargs)


def test_write_explore_writes_a_page_or_nothing(model, tmp_path):
    page = write_explore(model, tmp_path / "page.html", title="<b>x</b>")
    text = page.read_text(encoding="utf-8")
    assert text.startswith("<!DOCTYPE html>") and "<title>&lt;b&gt;x&lt;/b&gt;</title>" in text
    assert "default-src 'none'" in text
    with pytest.raises(ValueError, match="write_explore: the folder .* does not exist"):
        write_explore(model, tmp_path / "absent" / "page.html")
    with pytest.raises(ValueError, match="explore_html: max_units"):
        write_explore(model, tmp_path / "other.html", max_units=0)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.html"]


# ---------------------------------------------------------------------------- in the browser

@pytest.fixture(scope="module")
def pages(model, masks, tmp_path_factory):
    folder = tmp_path_factory.mktemp("explore")
    ordered = fitted(hostile_table(), ordered=True)
    return {
        "undirected": write_explore(model, folder / "page.html", by="grp", a=GROUP_A, b=GROUP_B,
                                    tests=differences_table(model)),
        "ordered": (write_explore(ordered, folder / "ordered.html"), ordered),
    }


def load(driver, path):
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get_log("browser"), driver.get_log("performance")  # what earlier pages left
    driver.get(Path(path).as_uri())
    WebDriverWait(driver, WAIT).until(
        lambda d: d.execute_script("var a = document.querySelector('.zx-app'); return a && !a.hidden"))
    return driver


def assert_clean(driver, path):
    """No console message of level error, no request beyond the page, nothing from the data run."""
    errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
    assert not errors
    requests = [json.loads(entry["message"])["message"] for entry in driver.get_log("performance")]
    urls = {m["params"]["request"]["url"] for m in requests if m["method"] == "Network.requestWillBeSent"}
    # The page itself (so the log is live); pictures inline as data: URIs are no request out.
    assert {u for u in urls if not u.startswith("data:")} == {Path(path).as_uri()}
    assert driver.execute_script("return window.__zxPwned === undefined")
    assert not driver.find_elements("css selector", ".zu-explore img, .zu-explore b, .zu-explore i")


def css(driver, selector):
    return driver.find_elements("css selector", selector)


def test_hovering_and_clicking_a_point_show_its_unit_and_network(browser, pages, model):
    from selenium.webdriver.common.action_chains import ActionChains

    path = pages["undirected"]
    load(browser, path)
    dot = css(browser, ".zx-dot")[-1]  # drawn last, so nothing covers it
    i = int(dot.get_attribute("data-unit"))
    ActionChains(browser).move_to_element(dot).perform()
    tip = css(browser, ".zx-tooltip")[0]
    assert tip.is_displayed()
    lines = tip.text.splitlines()
    assert lines[0] == " · ".join(model.points.index[i])
    assert f"grp: {model.metadata['grp'].iloc[i]}" in lines
    shown = [float(part.rsplit("=", 1)[1]) for part in lines[-1].split(", ")]
    np.testing.assert_allclose(shown, model.points.iloc[i, :len(shown)], rtol=0.01, atol=1e-3)
    dot.click()
    assert css(browser, ".zx-unit h3")[0].text == "Unit " + lines[0]
    # The unit's own network, over the group network: one edge per connection it made.
    assert len(css(browser, ".zx-unit-network .zx-overlay")) == int((model.line_weights.iloc[i] > 0).sum())
    assert_clean(browser, path)


def test_hovering_a_unit_segment_draws_its_units_path_and_leaving_removes_it(browser, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains

    model = segmented(hostile_table())
    path = write_explore(model, tmp_path / "segments.html", by="grp", a=GROUP_A, b=GROUP_B)
    load(browser, path)
    dots = css(browser, ".zx-dot")
    position = {int(d.get_attribute("data-unit")): (float(d.get_attribute("cx")), float(d.get_attribute("cy")))
                for d in dots}
    # The dot drawn last (nothing covers it) of a unit seen in more than one segment.
    dot = next(d for d in reversed(dots) if len(unit_path(model, int(d.get_attribute("data-unit")))) > 1)
    i = int(dot.get_attribute("data-unit"))
    assert not css(browser, ".zx-path")
    ActionChains(browser).move_to_element(dot).perform()
    lines = css(browser, ".zx-path")
    assert len(lines) == 1
    vertices = [tuple(map(float, v.split(","))) for v in lines[0].get_attribute("points").split()]
    expected = unit_path(model, i)
    assert len(vertices) == len(expected) > 1
    np.testing.assert_allclose(vertices, [position[n] for n in expected], atol=0.051)
    tip = css(browser, ".zx-tooltip")[0].text.splitlines()
    assert tip[-1] == (f"Path through {len(expected)} segments: "
                       + " → ".join(str(model.points.index[n][-1]) for n in expected))
    ActionChains(browser).move_to_element(css(browser, "figcaption")[0]).perform()
    assert not css(browser, ".zx-path")
    assert_clean(browser, path)


def test_clicking_a_connection_shows_its_test_and_excerpts(browser, pages, model, masks):
    from selenium.webdriver.support.ui import Select

    path = pages["undirected"]
    load(browser, path)
    Select(css(browser, "select.zx-view")[0]).select_by_index(3)  # the difference
    weights = model.line_weights.to_numpy()
    difference = weights[masks[0]].mean(axis=0) - weights[masks[1]].mean(axis=0)
    edges = css(browser, ".zx-edge")
    lines = {int(e.get_attribute("data-connection")): e.find_element("css selector", ".zx-line") for e in edges}
    assert sorted(lines) == list(np.flatnonzero(difference))
    # Width in proportion to the size of the difference, colour by its sign.
    widths = np.array([float(lines[k].get_attribute("stroke-width")) for k in sorted(lines)])
    np.testing.assert_allclose(widths, 8 * np.abs(difference[sorted(lines)]) / np.abs(difference).max(), atol=0.06)
    colours = [lines[k].get_attribute("stroke") for k in sorted(lines)]
    assert colours == ["#0072B2" if difference[k] > 0 else "#D55E00" for k in sorted(lines)]

    strongest = edges[-1]  # drawn last, on top
    k = int(strongest.get_attribute("data-connection"))
    label = model.line_weights.columns[k]
    strongest.find_element("css selector", ".zx-hit").click()
    box = css(browser, ".zx-connection")[0]
    assert box.find_element("css selector", "h3").text == "Connection " + label
    tests = differences_table(model)
    if label in tests.index:
        cells = [td.text for td in box.find_elements("css selector", ".zx-test td")]
        # p and q values written as the report writes them
        assert cells[-2:] == [format_p(tests.loc[label, "p_value"]), "—"]
    expected = pd.concat([model.excerpts(label, units=mask, n=3) for mask in masks], ignore_index=True)
    items = box.find_elements("css selector", ".zx-excerpt")
    assert len(items) == len(expected) > 0
    for item, (_, row) in zip(items, expected.iterrows()):
        focal = item.find_element("css selector", ".zx-focal").text
        assert focal == f"line {row['line']}: {row['text']}"
        assert len(item.find_elements("css selector", ".zx-line-text")) == 1 + len(row["window_lines"])
    assert_clean(browser, path)


def test_switching_axes_redraws_points_and_nodes(browser, pages, model):
    from selenium.webdriver.support.ui import Select

    path = pages["undirected"]
    load(browser, path)
    Select(css(browser, "select.zx-axes")[0]).select_by_index(1)  # the first axis against the third
    assert css(browser, ".zx-points .zx-axis-label")[1].text.startswith(model.axes[2] + " (")
    dots = css(browser, ".zx-dot")
    order = [int(d.get_attribute("data-unit")) for d in dots]
    cx = np.array([float(d.get_attribute("cx")) for d in dots])
    cy = np.array([float(d.get_attribute("cy")) for d in dots])
    # Pixels are an increasing affine map of the first axis across and of the third up.
    for pixels, axis, sign in ((cx, 0, 1), (cy, 2, -1)):
        values = model.points.iloc[order, axis].to_numpy()
        slope, intercept = np.polyfit(values, pixels, 1)
        assert sign * slope > 0
        assert np.abs(slope * values + intercept - pixels).max() < 0.2
    nodes = css(browser, ".zx-node")
    x = np.array([float(n.get_attribute("cx")) for n in nodes])
    slope, intercept = np.polyfit(model.nodes.iloc[:, 0], x, 1)
    assert slope > 0 and np.abs(slope * model.nodes.iloc[:, 0] + intercept - x).max() < 0.2
    assert [t.text for t in css(browser, ".zx-code")] == CODES
    assert_clean(browser, path)


def test_ordered_network_draws_arrows_and_self_loops(browser, pages):
    path, ordered = pages["ordered"]
    load(browser, path)
    mean = ordered.line_weights.to_numpy().mean(axis=0)
    from_, to = ordered.accumulation.key
    edges = css(browser, ".zx-edge")
    assert sorted(int(e.get_attribute("data-connection")) for e in edges) == list(np.flatnonzero(mean))
    for edge in edges:
        k = int(edge.get_attribute("data-connection"))
        d = edge.find_element("css selector", ".zx-line").get_attribute("d")
        heads = edge.find_elements("css selector", "polygon")
        assert (" C" in d, len(heads)) == ((True, 0) if from_[k] == to[k] else (False, 1))
    assert_clean(browser, path)


def test_the_report_embeds_a_live_exploration_under_its_request_policy(browser, model, tmp_path):
    page = zu_tav.report(model, tmp_path / "report", compare=("grp", GROUP_A, GROUP_B),
                         permutations=200, dpi=40)
    load(browser, page)  # waits until the exploration's script has shown it
    box_count = len(css(browser, ".zx-edge .zx-hit"))
    assert box_count > 0
    css(browser, ".zx-edge .zx-hit")[-1].click()
    assert css(browser, ".zx-connection h3")[0].text.startswith("Connection ")
    assert css(browser, ".zx-excerpt")
    # The static pictures still show beside it, and the data's markup stayed text.
    assert len(css(browser, "figure img")) >= 3
    assert_clean(browser, page)


#: Markup that escaping would have let through, were it ever to fail: an inline handler and an
#: inline script that is not the page's own.
INJECTED = ('<img src="data:," onerror="window.__zxHandler = 1">'
            '<script>window.__zxInline = 1;</script>')


def test_the_policy_runs_only_the_pages_own_script(browser, model, tmp_path):
    from selenium.webdriver.support.ui import WebDriverWait

    page = zu_tav.report(model, tmp_path / "report", compare=("grp", GROUP_A, GROUP_B),
                         permutations=20, dpi=40)
    text = page.read_text(encoding="utf-8")
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]*)">', text)
    rules = html.unescape(policy.group(1))
    assert rules.split("script-src ")[1].split(";")[0].startswith("'sha256-")
    assert "'unsafe-inline'" not in rules.split("script-src")[1].split(";")[0]
    assert "form-action 'none'" in rules and "base-uri 'none'" in rules
    injected = text.replace("<body>", "<body>" + INJECTED, 1)
    guarded, bare = tmp_path / "guarded.html", tmp_path / "bare.html"
    guarded.write_text(injected, encoding="utf-8")
    bare.write_text(injected.replace(policy.group(0), ""), encoding="utf-8")
    # The positive control: without the policy the injected handler and script run.
    browser.get(bare.as_uri())
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return window.__zxHandler === 1 && window.__zxInline === 1"))
    load(browser, guarded)  # the exploration's own script, allowed by its hash, still runs
    WebDriverWait(browser, WAIT).until(
        lambda d: d.execute_script("return document.readyState === 'complete'"))
    assert browser.execute_script(
        "return [window.__zxHandler === undefined, window.__zxInline === undefined]") == [True, True]
    refused = [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert len(refused) >= 2 and all("Content Security Policy" in m for m in refused)


LABEL_BOXES = """
var boxes = [], nodes = [];
document.querySelectorAll('.zx-network .zx-code').forEach(function (t) {
  var b = t.getBBox(); boxes.push([b.x, b.y, b.width, b.height]); });
document.querySelectorAll('.zx-network .zx-node').forEach(function (n) {
  var r = Number(n.getAttribute('r'));
  nodes.push([Number(n.getAttribute('cx')) - r, Number(n.getAttribute('cy')) - r, 2 * r, 2 * r]); });
return [boxes, nodes];
"""


def _disjoint(a, b):
    return a[0] + a[2] <= b[0] or b[0] + b[2] <= a[0] or a[1] + a[3] <= b[1] or b[1] + b[3] <= a[1]


def test_code_labels_cover_no_other_label_and_no_node(browser, pages, tmp_path):
    # The demo's corpus puts two nodes almost on each other on its first two axes; the hostile
    # page has long labels. Every label must stay clear of the others and of every node.
    from zu_tav.datasets import CODES as DEMO_CODES, synthetic_corpus

    acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation",
                            codes=DEMO_CODES, window_back=2)
    demo = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    for path in (write_explore(demo, tmp_path / "demo.html"), pages["undirected"]):
        load(browser, path)
        boxes, nodes = browser.execute_script(LABEL_BOXES)
        assert len(boxes) == len(nodes) > 0 and all(w > 0 for _, _, w, _ in boxes)
        for i, box in enumerate(boxes):
            assert all(_disjoint(box, other) for other in boxes[i + 1:]), (path, i)
            assert all(_disjoint(box, node) for node in nodes), (path, i)
        assert_clean(browser, path)


TICKS = """
var out = [];
document.querySelectorAll(arguments[0] + ' .zx-ticks').forEach(function (g) {
  var across = g.classList.contains('zx-ticks-x');
  g.querySelectorAll('.zx-tick-label').forEach(function (t) {
    out.push([across, t.textContent, Number(t.getAttribute(across ? 'x' : 'y')),
              t.getBoundingClientRect().height]);
  });
});
return out;
"""


def _nice(values):
    """Evenly spaced values whose step is 1, 2 or 5 times a power of ten."""
    steps = np.diff(values)
    step = steps[0]
    mantissa = step / 10 ** np.floor(np.log10(step))
    return np.allclose(steps, step) and any(np.isclose(mantissa, m) for m in (1, 2, 5))


def _between_ticks(ticks, value, pixel, sign):
    """Whether ``pixel`` lies between the pixels of the ticks around ``value`` (``sign`` -1 for
    an axis drawn upwards); None where ``value`` is outside the ticks."""
    values = [v for v, _ in ticks]
    k = np.searchsorted(values, value, side="right")
    if k == 0 or k == len(ticks):
        return None
    (_, low), (_, high) = ticks[k - 1], ticks[k]
    return sign * low - 0.15 <= sign * pixel <= sign * high + 0.15


@pytest.mark.parametrize("frame, marks, positions", [
    (".zx-points", ".zx-dot", lambda model, n: model.points.iloc[n, :2].to_numpy()),
    (".zx-network", ".zx-node", lambda model, n: model.nodes.iloc[n, :2].to_numpy()),
])
def test_tick_values_are_round_increasing_and_bracket_what_is_drawn(browser, pages, model, frame,
                                                                     marks, positions):
    path = pages["undirected"]
    browser.set_window_size(800, 1100)
    try:
        load(browser, path)
        found = browser.execute_script(TICKS, frame)
        drawn = css(browser, f"{frame} {marks}")
        centres = [(int(d.get_attribute("data-unit") or i), float(d.get_attribute("cx")),
                    float(d.get_attribute("cy"))) for i, d in enumerate(drawn)]
        titles = [t.text for t in css(browser, f"{frame} .zx-axis-label")]
    finally:
        browser.set_window_size(1280, 1100)
    assert titles == [f"{model.axes[a]} ({100 * model.variance.iloc[a]:.1f}% of variance)" for a in (0, 1)]
    for across, sign in ((True, 1), (False, -1)):
        ticks = [(float(text), pixel) for a, text, pixel, _ in found if a == across]
        assert len(ticks) >= 3
        values = [v for v, _ in sorted(ticks, key=lambda t: sign * t[1])]
        assert values == sorted(values) and _nice(values)   # increasing along the axis
        ticks.sort()
        axis, coordinate = (0, 1) if across else (1, 2)
        checked = [_between_ticks(ticks, positions(model, row[0])[axis], row[coordinate], sign)
                   for row in centres]
        bad = [(row, positions(model, row[0])) for row, ok in zip(centres, checked) if ok is False]
        assert not bad, (ticks, bad[:3])
        assert checked.count(True) >= len(centres) // 2
    # Legible in a window 800 pixels wide: the values at least 10 pixels tall on screen.
    assert min(height for *_, height in found) >= 10
    assert_clean(browser, path)
