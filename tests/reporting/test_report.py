"""The report: findings in words, numbers for people, the same folder from Python and the command line."""

import os
import subprocess
import sys

import pandas as pd
import pytest

import zu_tav
from zu_tav import datasets
from zu_tav.reporting.write import Report

from page_parser import parse

CODES = list(datasets.CODES)
GROUPS = ("condition", "treatment", "control")


@pytest.fixture(scope="module")
def planted(corpus):
    acc = zu_tav.accumulate(corpus, units="speaker", conversation="conversation", codes=CODES,
                            window_back=3, text="text")
    return zu_tav.fit(acc, rotation=zu_tav.MeansRotation(*GROUPS))


@pytest.fixture(scope="module")
def written(planted, tmp_path_factory):
    out = tmp_path_factory.mktemp("py") / "report"
    page = zu_tav.report(planted, out, compare=GROUPS, permutations=2000, dpi=60)
    return out, page.read_text(encoding="utf-8")


def test_findings_name_the_planted_direction_and_connections(written, planted):
    _, text = written
    page = parse(text)
    findings = page.find("section", id="findings").text
    assert "MR1" in findings and "treatment" in findings and "control" in findings
    for planted_connection in ("Claim & Evidence", "Plan & Reflection"):
        assert planted_connection in findings
    # MR1 was built from the groups: only the test over all connections is valid for it.
    assert "q below 0.05" in findings and "over all connections" in findings
    assert "Welch t test p" not in findings
    # The fit is given as the table gives it: 0.997 is not rounded up to a perfect fit.
    fit = planted.fit_quality.loc["MR1"]
    assert 0.99 < fit["r"] < 0.9995 and f"MR1 r = {fit['r']:.3f}" in findings
    assert (f"(interval {fit['r_low']:.3f} to {fit['r_high']:.3f})" in findings
            and "bootstrap over units" in findings)
    top = [cell for row in page.after(page.heading("The connections that differ most"), "table")
           .cells() for cell in row]
    assert top.count("yes") == 3 and "True" not in top
    # Findings come before every picture and table.
    assert (page.find("section", id="findings").order < page.find("figure").order
            < page.find("table").order)


def test_python_and_command_line_write_the_same_files(written, corpus, tmp_path):
    out, _ = written
    data = tmp_path / "corpus.csv"
    corpus.to_csv(data, index=False)
    cli_out = tmp_path / "cli"
    done = subprocess.run(
        [sys.executable, "-m", "zu_tav", "analyze", str(data), "--units", "speaker",
         "--conversation", "conversation", "--codes", ",".join(CODES), "--window", "3",
         "--compare", *GROUPS, "--rotation", "means", "--text", "text",
         "--permutations", "2000", "--dpi", "60",
         # A model carries no table to run again at other windows: no sensitivity from Python.
         "--sensitivity", "none", "--out", str(cli_out)],
        capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(cli_out)) == sorted(os.listdir(out))
    for name in ("connections.csv", "comparison.csv", "points.csv"):
        pd.testing.assert_frame_equal(pd.read_csv(cli_out / name), pd.read_csv(out / name))


def test_report_from_python_refuses_an_existing_folder_without_force(planted, tmp_path):
    (tmp_path / "taken").mkdir()
    (tmp_path / "taken" / "thesis.docx").write_text("mine")
    with pytest.raises(ValueError, match="exists"):
        zu_tav.report(planted, tmp_path / "taken", permutations=0, dpi=60)
    with pytest.raises(ValueError, match="thesis.docx"):
        zu_tav.report(planted, tmp_path / "taken", permutations=0, dpi=60, force=True)
    assert os.listdir(tmp_path / "taken") == ["thesis.docx"]


EVIL = ["<script>alert(1)</script>", "\"'><b>q</b>", "</style><i>x", "$\\alpha$ & </script>"]


def test_markup_in_the_data_appears_as_text(tmp_path):
    table = datasets.synthetic_corpus(seed=3)
    renames = dict(zip(CODES[:3], EVIL[:3]))
    table = table.rename(columns=renames)
    table["speaker"] = EVIL[3] + table["speaker"].astype(str)
    table["condition"] = table["condition"].map({"treatment": EVIL[0], "control": EVIL[1]})
    table["text"] = EVIL[2] + table["text"].astype(str)
    codes = [renames.get(c, c) for c in CODES]
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes,
                            window_back=3, text="text")
    model = zu_tav.fit(acc)
    page = zu_tav.report(model, tmp_path / "r", compare=("condition", EVIL[0], EVIL[1]),
                         permutations=100, dpi=40).read_text(encoding="utf-8")
    assert "<script>alert(1)" not in page and "<b>q" not in page and "<i>x" not in page
    assert page.count("</style>") == page.count("<style")
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in page


def test_page_builder_escapes_every_value():
    evil = EVIL[0]
    frame = pd.DataFrame({evil: [evil, "a & b"]}, index=pd.Index([evil, "u2"], name=evil))
    page = Report(evil)
    page.heading(evil)
    page.paragraph(evil)
    page.settings([(evil, evil)])
    page.items([evil])
    page.table(frame, fold=evil)
    page.image(b"\x89PNG", alt='"><script>', caption=evil)
    text = page.html()
    assert "<script" not in text and "&lt;script&gt;alert(1)&lt;/script&gt;" in text
    parsed = parse(text)
    assert not parsed.find_all("script") and parsed.find("h1").text == evil
    assert parsed.find("summary").text == evil and parsed.find("details").find("table")
    assert [row[1] for row in parsed.find("details").cells()[1:]] == [evil, "a & b"]
    assert parsed.find("img").attrs["alt"] == '"><script>'


def test_space_picture_colours_the_compared_groups_as_the_comparison_does(planted):
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib.colors import to_hex

    from zu_tav.pictures.palette import GROUP_COLORS

    ax = zu_tav.plot_space(planted, color_by="condition", order=["treatment", "control"])
    legend = {t.get_text(): to_hex(h.get_facecolor()[0]) for t, h in
              zip(ax.get_legend().get_texts(), ax.get_legend().legend_handles)}
    assert legend == {"treatment": GROUP_COLORS[0].lower(), "control": GROUP_COLORS[1].lower()}


def test_every_file_a_report_writes_is_described_and_may_be_replaced_by_a_later_run(written):
    from zu_tav.io import output as _output
    from zu_tav.reporting.sections import describe_files

    out, _ = written
    top = sorted(p.name for p in out.iterdir() if p.is_file() and not p.name.startswith("."))
    assert "report.html" in top and "points.svg" in top
    assert set(top) <= _output.OUTPUT_NAMES
    # Every file has its note: a name without one is listed bare.
    assert all(": " in line for line in describe_files(top))


def test_findings_of_a_paired_design_name_the_pairs_and_the_paired_tests(tmp_path):
    table = datasets.synthetic_corpus(seed=2)
    table["session"] = table["conversation"].str[-2:]
    acc = zu_tav.accumulate(table, units="conversation", conversation="conversation", codes=CODES,
                            window_back=3)
    page = zu_tav.report(zu_tav.fit(acc), tmp_path / "paired", compare=("session", "C1", "C3"),
                         paired_by="team", permutations=200, dpi=40, excerpts=0)
    findings = parse(page.read_text(encoding="utf-8")).find("section", id="findings").text
    # The axis was chosen after looking: its test is of that choice, by the paired t.
    assert "12 pairs matched by team" in findings and "largest |paired t|" in findings
    assert "Welch" not in findings


def test_the_exploration_is_headed_once(written):
    page = parse(written[1])
    headings = [h for h in page.find_all("h2") if h.text == "Exploring the model"]
    assert len(headings) == 1
    assert headings[0].order < page.find("section", class_="zu-explore").order


def test_untested_connections_are_neither_significant_nor_not(planted, tmp_path):
    zu_tav.report(planted, tmp_path / "r", compare=GROUPS, permutations=0, excerpts=0, dpi=40)
    top = pd.read_csv(tmp_path / "r" / "top_differences.csv", index_col=0)
    assert top["q_value"].isna().all() and top["significant"].isna().all()
    page = parse((tmp_path / "r" / "report.html").read_text(encoding="utf-8"))
    heading = page.heading("The connections that differ most")
    cells = [cell for row in page.after(heading, "table").cells() for cell in row]
    assert "no" not in cells and "yes" not in cells and "False" not in cells
    assert "not tested (no permutations" in page.after(heading, "p").text
    assert [s.text for s in page.find_all("summary")].count("Every connection (connections.csv)") == 1


def test_a_paired_permutation_test_is_described_as_sign_flips(tmp_path):
    table = datasets.synthetic_corpus(seed=2)
    table["session"] = table["conversation"].str[-2:]
    acc = zu_tav.accumulate(table, units="conversation", conversation="conversation",
                            codes=CODES, window_back=3)
    page = zu_tav.report(zu_tav.fit(acc), tmp_path / "r", compare=("session", "C1", "C3"),
                         paired_by="team", permutations=200, excerpts=0, dpi=40)
    findings = parse(page.read_text(encoding="utf-8")).find("section", id="findings").text
    assert "signs of the within-pair differences flipped" in findings
    assert "the groups permuted" not in findings


def test_a_model_of_one_axis_is_refused_before_anything_is_written(corpus, tmp_path):
    acc = zu_tav.accumulate(corpus, units="speaker", conversation="conversation",
                            codes=["Data", "Claim"], window_back=3)
    with pytest.warns(RuntimeWarning):
        model = zu_tav.fit(acc)
    assert len(model.axes) == 1
    with pytest.raises(ValueError, match=r"^report: the model has 1 axis.*at least three codes"):
        zu_tav.report(model, tmp_path / "r", permutations=0, dpi=40)
    assert os.listdir(tmp_path) == []


def test_space_picture_draws_the_units_of_other_values_together_in_grey(corpus):
    import matplotlib

    matplotlib.use("Agg")
    acc = zu_tav.accumulate(corpus, units=["conversation", "speaker"],
                            conversation="conversation", codes=CODES, window_back=3)
    model = zu_tav.fit(acc)
    ax = zu_tav.plot_space(model, color_by="speaker", order=["T01-S1", "T01-S2"])
    labels = [t.get_text() for t in ax.get_legend().get_texts()]
    assert labels == ["T01-S1", "T01-S2", "other units"]
    sizes = [len(c.get_offsets()) for c in ax.collections if c.get_gid() == "points"]
    speakers = model.points.index.get_level_values("speaker")
    assert sizes == [(speakers == "T01-S1").sum(), (speakers == "T01-S2").sum(),
                     (~speakers.isin(["T01-S1", "T01-S2"])).sum()]


def test_long_tables_are_cut_on_the_page_and_whole_in_their_files():
    from zu_tav.reporting.write import REPORT_ROWS, Report

    frame = pd.DataFrame({"x": range(10 * REPORT_ROWS)})
    page = Report("long")
    page.table(frame, max_rows=REPORT_ROWS, more="every row is in x.csv.")
    parsed = parse(page.html())
    assert len(parsed.find("table").cells()) == REPORT_ROWS + 1  # the header and the rows shown
    assert (parsed.after(parsed.find("table"), "p").text
            == f"The first {REPORT_ROWS} of {10 * REPORT_ROWS} rows; every row is in x.csv.")


def confidential_corpus():
    """The synthetic corpus, each line of talk a unique token."""
    table = datasets.synthetic_corpus(n_teams=4).reset_index(drop=True)
    table["text"] = [f"said{k:05d}q" for k in range(len(table))]
    return table


def talk_in(folder) -> list:
    found = []
    for path in folder.rglob("*"):
        if path.is_file():
            content = path.read_bytes()
            found += [line for line in TALK if line.encode() in content]
    return found


TALK = list(confidential_corpus()["text"])


@pytest.mark.parametrize("options, shown", [
    (["--text", "text", "--excerpts", "0"], False),
    (["--excerpts", "3"], False),          # no --text: lines are shown by their row
    (["--text", "text", "--excerpts", "3"], True),  # the positive control of the search
])
def test_no_line_of_talk_reaches_the_folder_without_text_or_with_no_excerpts(tmp_path, options,
                                                                             shown):
    data = tmp_path / "talk.csv"
    confidential_corpus().to_csv(data, index=False)
    out = tmp_path / "out"
    done = subprocess.run([sys.executable, "-m", "zu_tav", "analyze", str(data), "--units",
                           "speaker", "--conversation", "conversation", "--codes", ",".join(CODES),
                           "--compare", *GROUPS, "--permutations", "20", "--dpi", "30",
                           *options, "--out", str(out)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    found = talk_in(out)
    assert bool(found) == shown


def test_the_text_column_is_never_a_units_description():
    """Where every unit said one line, its talk is constant within it, yet no metadata."""
    table = confidential_corpus()
    table["line"] = range(len(table))
    acc = zu_tav.accumulate(table, units="line", conversation="conversation", codes=CODES,
                            text="text")
    assert "text" not in acc.metadata.columns and "condition" in acc.metadata.columns
    assert "text" in zu_tav.accumulate(table, units="line", conversation="conversation",
                                       codes=CODES).metadata.columns  # without text= it is data


def test_the_files_list_names_every_file_in_the_folder_once(written):
    out, text = written
    page = parse(text)
    listed = [item.text.split(": ")[0] for item in
              page.after(page.heading("Files in this folder", level=2), "ul").find_all("li")]
    on_disk = {p.name for p in out.iterdir() if not p.name.startswith(".")}
    assert len(listed) == len(set(listed))
    assert set(listed) == {name + "/" if (out / name).is_dir() else name for name in on_disk}


#: The columns a reader needs in the page's group and connection tables.
KEY_COLUMNS = {"mean treatment", "mean control", "cohens_d", "permutation_p", "difference",
               "ci_lower", "ci_upper", "p_value", "q_value", "significant"}


@pytest.mark.parametrize("width", [800, 1280])
def test_the_key_columns_are_in_view_on_a_narrow_screen_and_every_column_a_keypress_away(
        browser, written, width):
    out, _ = written
    browser.set_window_size(width, 1000)
    browser.get((out / "report.html").as_uri())
    found = browser.execute_script("""
        const view = document.documentElement.clientWidth, out = [];
        for (const table of document.querySelectorAll('table')) {
            if (table.closest('details') && !table.closest('details').open) continue;
            for (const th of table.querySelectorAll('thead th')) {
                const box = th.getBoundingClientRect();
                out.push([th.textContent.trim(), box.right <= view + 0.5]);
            }
        }
        return out;""")
    shown = {name for name, inside in found if inside}
    hidden = {name for name, inside in found if not inside}
    assert KEY_COLUMNS <= shown and not (KEY_COLUMNS & hidden)
    # Every column is behind a summary that a keyboard reaches (Tab) and opens.
    summaries = browser.execute_script(
        "return [...document.querySelectorAll('summary')].map(s => s.textContent.trim())")
    assert any(s.startswith("All ") and "columns" in s for s in summaries)


def test_printed_on_a4_no_table_or_picture_runs_off_the_page(browser, written):
    out, _ = written
    browser.set_window_size(1280, 1000)
    browser.get((out / "report.html").as_uri())
    # A4 at 96 px an inch less 1.5 cm margins: about 680 px of line.
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    browser.set_window_size(680, 1000)
    widest = browser.execute_script("""
        const view = document.documentElement.clientWidth;
        let worst = 0;
        for (const el of document.querySelectorAll('table, figure img, pre')) {
            if (el.closest('details') && !el.closest('details').open) continue;
            // A table that scrolls on screen loses its last columns on paper.
            worst = Math.max(worst, el.getBoundingClientRect().right - view,
                             el.scrollWidth - el.clientWidth);
        }
        return worst;""")
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
    assert widest <= 0.5
