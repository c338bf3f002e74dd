"""Notebook displays: every object's HTML is well formed, shows the data's markup as text,
names the groups in the comparison tables and prints a rounding residue as 0."""

import warnings
from html.parser import HTMLParser

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav.reporting.numbers import format_p
from zu_tav.stats.results import ResultSummary

RUN = "window.__pwned=1"
CODES = [f"<script>{RUN}</script>", "a\"'b", "<b>bold</b>", "plain"]
GROUP_A, GROUP_B = '<i>a</i>"', "b'</td>"
#: The only elements a display writes itself; anything else came from the data.
OWN_TAGS = {"div", "strong", "table", "tbody", "thead", "tr", "th", "td", "ul", "li", "caption",
            "p", "small"}


class _Page(HTMLParser):
    """The elements opened and closed, and the text of the cells, of one fragment."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.opened, self.closed, self.texts, self.rows, self._row = [], [], [], [], None
        self._in_cell = False
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.opened.append(tag)
        if tag == "tr":
            self._row = []
            self.rows.append(self._row)
        elif tag in ("th", "td") and self._row is not None:
            self._row.append("")
            self._in_cell = True

    def handle_endtag(self, tag):
        self.closed.append(tag)
        if tag in ("th", "td"):
            self._in_cell = False

    def handle_data(self, data):
        self.texts.append(data)
        if self._in_cell:
            self._row[-1] += data


def hostile_table(seed=0):
    """Coded lines whose codes, units, groups and segments all look like markup."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(8):
        for i in range(18):
            rows.append({"talk": f"c{c}", "team": f"T<b>{c % 4}</b>", "who": f"</td>s{i % 3}",
                         "grp": GROUP_A if c % 2 == 0 else GROUP_B,
                         "part": "<em>early</em>" if i < 9 else "late&",
                         **{code: int(rng.random() < 0.45) for code in CODES}})
    return pd.DataFrame(rows)


UNITS = dict(units=["team", "who"], conversation="talk", codes=CODES)


@pytest.fixture(scope="module")
def hostile():
    table = hostile_table()
    acc = zu_tav.accumulate(table, **UNITS, window_back=3, time="part")
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("grp", GROUP_A, GROUP_B))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the design warnings of this small corpus
        results = zu_tav.analyze(table, **UNITS, window=3, compare=("grp", GROUP_A, GROUP_B),
                                 permutations=19, title="<h1>t</h1>")
        comparison = model.compare("grp", GROUP_A, GROUP_B, permutations=19)
    suggestion = zu_tav.suggest_window(table, conversation="talk", codes=CODES, min_overlap=4,
                                       shuffles=19)
    rotations = [zu_tav.SVDRotation(), zu_tav.MeansRotation("grp", GROUP_A, GROUP_B),
                 zu_tav.GeneralizedRotation("grp", covariates=["<u>x</u>"]),
                 zu_tav.NamedAxes(np.eye(len(model.line_weights.columns))[:, :2],
                                  labels=["<s>one</s>", "two"])]
    return {"accumulation": acc, "model": model, "results": results, "comparison": comparison,
            "summary": comparison.summary(), "suggestion": suggestion,
            **{f"rotation {type(r).__name__}": r for r in rotations}}


#: Each display, and a text of the data it shows (None: it shows none of the data's texts).
DISPLAYED = [("accumulation", "<em>early</em>"), ("model", GROUP_B), ("results", GROUP_A),
             ("comparison", GROUP_A), ("summary", GROUP_B), ("suggestion", None),
             ("rotation SVDRotation", None), ("rotation MeansRotation", GROUP_A),
             ("rotation GeneralizedRotation", "<u>x</u>"), ("rotation NamedAxes", "<s>one</s>")]


@pytest.mark.parametrize("name, markup", DISPLAYED)
def test_display_is_well_formed_and_shows_markup_as_text(hostile, name, markup):
    shown = hostile[name]._repr_html_()
    page = _Page(shown)
    assert set(page.opened) <= OWN_TAGS
    # Every element closed: a value that looked like markup opened nothing.
    assert sorted(page.opened) == sorted(page.closed)
    if markup is not None:
        assert markup in "".join(page.texts)
    assert RUN not in shown.replace(f"&lt;script&gt;{RUN}&lt;/script&gt;", "")
    # A useful repr: one line that names the object.
    if name != "summary":
        assert "\n" not in repr(hostile[name])


def test_short_reprs_say_what_matters(hostile):
    assert repr(hostile["rotation NamedAxes"]) == "NamedAxes(<6 x 2 axes>, labels=['<s>one</s>', 'two'])"
    s = hostile["suggestion"]
    assert repr(s) == (f"WindowSuggestion(window_back={s.window_back}, reliable={s.reliable}, "
                       f"peak_lag={s.peak_lag}, noise_p={s.noise_p:.3g}, "
                       f"conversations={s.n_conversations - s.n_skipped} of {s.n_conversations})")


def _fields(page):
    """The (name, value) rows of a display's first table."""
    return {row[0]: row[1] for row in page.rows if len(row) == 2}


def test_accumulation_and_model_show_their_segments_and_sizes(hostile):
    acc, model = hostile["accumulation"], hostile["model"]
    fields = _fields(_Page(acc._repr_html_()))
    assert fields["units"] == str(acc.n_units) and fields["codes"] == ", ".join(CODES)
    assert fields["segments"] == "<em>early</em>, late&" and fields["time_mode"] == "segment"
    page = _Page(acc._repr_html_())
    # The first ten unit-segments, with their labels and counts.
    counts = [row for row in page.rows if len(row) == 1 + acc.connection_counts.shape[1]][1:]
    assert [row[0] for row in counts] == [" · ".join(map(str, u)) for u in acc.connection_counts.index[:10]]
    assert [[float(v) for v in row[1:]] for row in counts] == acc.connection_counts.iloc[:10].to_numpy().tolist()
    fields = _fields(_Page(model._repr_html_()))
    assert fields["rotation"] == f"means: grp {GROUP_A!r} vs {GROUP_B!r}"
    assert fields["axes"].startswith(f"{len(model.axes)} (MR1, ")


def test_results_show_changed_settings_headline_and_counts(hostile):
    results = hostile["results"]
    page = _Page(results._repr_html_())
    fields = _fields(page)
    assert fields["groups"] == f"grp: {GROUP_A} vs {GROUP_B}" and fields["window"] == "3"
    # The settings table lists exactly the settings that differ from their defaults.
    changed = results.settings.changed()
    assert {"window", "compare", "permutations", "title"} <= set(changed)
    assert fields["title"] == "<h1>t</h1>" and fields["permutations"] == "19"
    head = results.findings.iloc[0]
    headline = next(t for t in page.texts if t.startswith("Headline"))
    assert f"({head['kind']} {head['about']}): p = {format_p(head['p_value'])}" in headline
    connections = results.findings[results.findings["kind"] == "connection"]
    assert (f"connection: {int(connections['stated_significant'].sum())} of {len(connections)} "
            "stated significant") in fields["findings"]


def test_comparison_names_groups_and_prints_rounding_residue_as_zero():
    table = pd.DataFrame({"n_a": [5, 6, 7], "mean_b": [0.4, 3.93e-17, -2e-13],
                          "difference": [1e-11, 0.5, np.nan], "tiny": [1e-17, 2e-17, 0.0],
                          "axis_note": ["<b>x</b>", "", ""]},
                         index=pd.Index(["MR1", "SVD2", "SVD3"], name="axis"))
    kept = table.copy()
    summary = ResultSummary("t", ["a line"], table, ["n"], groups=(GROUP_A, ["x", 2]))
    page = _Page(summary.as_html())
    header, *rows = [row for row in page.rows if len(row) == 6]
    assert header == ["axis", f"n {GROUP_A}", "mean x, 2", "difference", "tiny", "axis_note"]
    # Within 1e-12 of the column's largest magnitude: 0. A column all of tiny values keeps them.
    assert [row[2] for row in rows] == ["0.4", "0", "0"]
    assert [row[3] for row in rows] == ["1e-11", "0.5", "NaN"]
    assert [row[4] for row in rows] == ["1e-17", "2e-17", "0"]
    assert rows[0][5] == "<b>x</b>"
    assert "3.93e-17" not in summary.as_text() and "2e-17" in summary.as_text()
    pd.testing.assert_frame_equal(table, kept)  # the display only: the table keeps every value
    # Two groups that print alike are told apart.
    assert ResultSummary("t", [], table, [], groups=(1, "1")).columns()[:2] == ["n 1", "mean '1'"]


def test_compared_groups_name_the_columns(hostile):
    page = _Page(hostile["comparison"]._repr_html_())
    header = next(row for row in page.rows if row and row[0] == "axis")
    assert header[1:5] == [f"n {GROUP_A}", f"n {GROUP_B}", f"mean {GROUP_A}", f"mean {GROUP_B}"]
    assert list(hostile["comparison"].table.columns[:4]) == ["n_a", "n_b", "mean_a", "mean_b"]
