"""The zu-tav command line, run as a subprocess on the synthetic corpus, and its report writer."""

import base64
import html
import json
import os
import re
import shutil
import subprocess
import sys

import pandas as pd
import pytest

from zu_tav import cli, datasets
from zu_tav.io.output import MANIFEST, OutputFolder, OutputFolderError
from zu_tav.reporting.write import Report

CODES = list(datasets.CODES)
PNG = b"\x89PNG\r\n\x1a\n"


def zu_tav(*args, cwd=None, timeout=600):
    """Run ``python -m zu_tav ARGS`` and return the finished process."""
    return subprocess.run(
        [sys.executable, "-m", "zu_tav", *map(str, args)],
        cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )


def analyze_args(data, out, **change):
    """The analyze command on the corpus; ``change`` replaces options (None drops one)."""
    options = {
        "--units": "speaker",
        "--conversation": "conversation",
        "--codes": ",".join(CODES),
        "--compare": ["condition", "treatment", "control"],
        "--rotation": "means",
        "--text": "text",
        "--out": out,
    }
    options.update({"--" + k.replace("_", "-"): v for k, v in change.items()})
    args = ["analyze", data]
    for name, value in options.items():
        if value is None:
            continue
        args += [name, *value] if isinstance(value, list) else [name, value]
    return args


def leftovers(folder):
    """Hidden temporary or set-aside folders a run left beside its output."""
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


@pytest.fixture(scope="module")
def analyzed(tmp_path_factory, corpus_csv):
    """One successful analyze run, shared by the tests that read its output."""
    out = tmp_path_factory.mktemp("analyze") / "report"
    done = zu_tav(*analyze_args(corpus_csv, out))
    assert done.returncode == 0, done.stderr
    return out, done


# ------------------------------------------------------------------ analyze


def test_analyze_writes_every_file(analyzed, corpus):
    out, done = analyzed
    written = sorted([
        "points.csv", "nodes.csv", "line_weights.csv", "fit_quality.csv", "comparison.csv",
        "connections.csv", "top_differences.csv", "excerpts.csv", "network.png", "points.png",
        "difference.png", "network.svg", "points.svg", "difference.svg", "study.toml",
        *(f"{pane}.{suffix}" for pane in ("network_a", "network_b", "network_difference")
          for suffix in ("png", "svg")),
        "findings.csv", "methods.md", "sensitivity.csv", "sensitivity.png", "sensitivity.svg",
        "report.html",
    ])
    assert sorted(os.listdir(out)) == sorted(written + [MANIFEST, "model"])
    saved = sorted(f"model/{name}" for name in os.listdir(out / "model"))
    assert "model/manifest.json" in saved
    assert sorted(json.loads((out / MANIFEST).read_text())["files"]) == sorted(written + saved)
    assert leftovers(out.parent) == []
    assert done.stdout.strip() == f"report: {out / 'report.html'}"
    speakers = corpus["speaker"].unique()
    points = pd.read_csv(out / "points.csv", index_col=0)
    assert sorted(points.index) == sorted(speakers)
    assert "MR1" in points.columns and "condition" in points.columns
    assert list(pd.read_csv(out / "nodes.csv", index_col=0).index) == CODES
    assert pd.read_csv(out / "line_weights.csv", index_col=0).shape[0] == len(speakers)
    assert {"pearson", "spearman", "variance"} <= set(pd.read_csv(out / "fit_quality.csv").columns)
    for picture in ("network.png", "points.png", "difference.png"):
        assert (out / picture).read_bytes().startswith(PNG)


def test_points_place_the_treatment_group_on_the_positive_side(analyzed):
    out, _ = analyzed
    points = pd.read_csv(out / "points.csv", index_col=0)
    means = points.groupby("condition")["MR1"].mean()
    assert means["treatment"] > 0 > means["control"]


def test_report_is_self_contained(analyzed):
    out, _ = analyzed
    page = (out / "report.html").read_text(encoding="utf-8")
    # Inline scripts and styles only: nothing that loads from elsewhere, and a policy
    # that forbids every request.
    for reference in ('src="http', 'href="http', 'src="/', "<script src", "<link", "@import",
                      "url(", "fetch(", "XMLHttpRequest"):
        assert reference not in page
    assert "default-src 'none'" in html.unescape(page)
    sources = re.findall(r'src="([^"]*)"', page)
    assert len(sources) == 6  # points, network, the difference's three panes, sensitivity
    for source in sources:
        prefix = "data:image/png;base64,"
        assert source.startswith(prefix)
        assert base64.b64decode(source[len(prefix):]).startswith(PNG)


def test_report_shows_settings_comparison_and_excerpts(analyzed, corpus):
    out, _ = analyzed
    page = (out / "report.html").read_text(encoding="utf-8")
    for code in CODES:
        assert code in page
    assert "Comparing condition treatment and control" in page
    top = pd.read_csv(out / "top_differences.csv", index_col=0)
    assert len(top) == 3
    excerpts = pd.read_csv(out / "excerpts.csv")
    assert set(excerpts["connection"]) <= set(top.index)
    # Each of the three connections shows its lines of talk, taken from the corpus.
    said = set(corpus["text"])
    shown = [t for t in said if isinstance(t, str) and html_escaped(t) in page]
    assert len(shown) >= 3
    for connection in top.index:
        assert html_escaped(connection) in page


def html_escaped(text):
    import html

    return html.escape(text)


# ------------------------------------------------------------------ report again


def test_report_writes_a_folder_again_from_its_saved_model_without_the_data(analyzed, tmp_path):
    out, _ = analyzed
    copy = tmp_path / "copy"
    shutil.copytree(out, copy)   # the data is nowhere near the copy: only its model is read
    again = tmp_path / "again"
    done = zu_tav("report", copy, "--dpi", "40", "--out", again)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"report: {again / 'report.html'}"
    # The saved model under the study's settings gives the folder's own tables, to the byte.
    for table in ("points.csv", "nodes.csv", "line_weights.csv", "fit_quality.csv",
                  "comparison.csv", "connections.csv", "top_differences.csv", "findings.csv"):
        assert (again / table).read_bytes() == (out / table).read_bytes(), table
    assert not (again / "excerpts.csv").exists() and not (again / "sensitivity.csv").exists()
    page = (again / "report.html").read_text()
    assert "Written again from the model saved in copy/model" in page
    assert "zu-tav report" in page and "--dpi 40" in page
    assert leftovers(tmp_path) == []


def test_report_again_with_another_alpha_changes_only_what_alpha_decides(analyzed, tmp_path):
    out, _ = analyzed
    done = zu_tav("report", out, "--alpha", "0.5", "--dpi", "40", "--out", tmp_path / "again")
    assert done.returncode == 0, done.stderr
    again = tmp_path / "again"
    # The tests are the same; what counts as significant follows the new alpha.
    assert (again / "connections.csv").read_bytes() == (out / "connections.csv").read_bytes()
    before = pd.read_csv(out / "findings.csv")
    after = pd.read_csv(again / "findings.csv")
    pd.testing.assert_frame_equal(before.drop(columns="stated_significant"),
                                  after.drop(columns="stated_significant"))
    connection = after["kind"] == "connection"
    assert (after.loc[connection, "stated_significant"]
            == (after.loc[connection, "q_value"] < 0.5)).all()
    assert after["stated_significant"].sum() >= before["stated_significant"].sum()


@pytest.mark.parametrize("case, expected", [
    ("no model", "holds no saved model (model/)"),
    ("not a report", "holds no study.toml"),
    ("missing", "is not a folder"),
    ("same folder", "which this run reads"),
])
def test_report_again_refuses_in_one_line_and_writes_nothing(analyzed, tmp_path, case, expected):
    out, _ = analyzed
    source = tmp_path / "source"
    if case != "missing":
        shutil.copytree(out, source)
    if case == "no model":
        shutil.rmtree(source / "model")
    if case == "not a report":
        (source / "study.toml").unlink()
    target = source if case == "same folder" else tmp_path / "again"
    args = ["report", source, "--dpi", "40", "--out", target]
    done = zu_tav(*args, *(["--force"] if case == "same folder" else []))
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("zu-tav: error: ") and expected in lines[0], \
        done.stderr
    if case != "same folder":
        assert not (tmp_path / "again").exists()
    else:
        assert (source / "model").is_dir() and (source / "report.html").exists()


# ------------------------------------------------------------------ bad input


def write(path, frame):
    frame.to_csv(path, index=False)
    return path


@pytest.mark.parametrize(
    "case, message",
    [
        ("missing_file", "no such file: "),
        ("unknown_format", "cannot tell the format of "),
        ("unknown_column", "--units: no column 'spaeker' in "),
        ("code_not_numeric", "code column 'condition' is not numeric"),
        ("group_does_not_occur", "the group value 'treatmnt' does not occur in "),
        ("means_without_compare", "--rotation means needs --compare COL A B"),
        ("compare_varies_within_units", "column 'line' varies within units"),
        ("compare_by_a_code", "--compare: 'Plan' is a code column"),
        ("window_of_one_line_one_code_each", "--window 1 pairs a line only with itself"),
        ("paired_by_varies_within_units", "--paired-by: column 'conversation' varies within units"),
        ("paired_by_a_code", "--paired-by: 'Data' is a code column"),
        ("paired_by_two_units_per_key", "--paired-by: group 'treatment' has more than one unit "
                                        "with team = T02"),
        ("speaker_does_not_occur", "'T01-S9' does not occur in the table's column 'speaker' "
                                   "(its values: 'T01-S1', "),
    ],
)
def test_bad_input_exits_2_with_one_line_and_writes_nothing(tmp_path, corpus_csv, case, message):
    out = tmp_path / "out"
    data = corpus_csv
    change = {}
    if case == "missing_file":
        data = tmp_path / "absent.csv"
    elif case == "unknown_format":
        data = tmp_path / "table.json"
        data.write_text("{}")
    elif case == "unknown_column":
        change["units"] = "spaeker"
    elif case == "code_not_numeric":
        change["codes"] = ",".join(CODES + ["condition"])
    elif case == "group_does_not_occur":
        change["compare"] = ["condition", "treatmnt", "control"]
    elif case == "means_without_compare":
        change["compare"] = None
    elif case == "compare_by_a_code":
        change["compare"] = ["Plan", "1", "0"]
    elif case == "window_of_one_line_one_code_each":
        table = pd.read_csv(corpus_csv)
        first = table[CODES].to_numpy().argmax(axis=1)
        for k, code in enumerate(CODES):
            table[code] = (first == k).astype(int)
        data = write(tmp_path / "one_code.csv", table)
        change["window"] = "1"
    elif case == "paired_by_varies_within_units":
        change["paired_by"] = "conversation"
    elif case == "paired_by_a_code":
        change["paired_by"] = "Data"
    elif case == "paired_by_two_units_per_key":  # speakers of one team share its key
        change["paired_by"] = "team"
    elif case == "speaker_does_not_occur":
        change.update(units="conversation,speaker", compare=["speaker", "T01-S1", "T01-S9"],
                      rotation="svd")
    elif case == "compare_varies_within_units":
        change["compare"] = ["line", "1", "2"]
        change["rotation"] = "svd"
    done = zu_tav(*analyze_args(data, out, **change))
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("zu-tav: error: ")
    assert message in lines[0]
    if case == "speaker_does_not_occur":  # a long list of values says how many it leaves out
        assert lines[0].endswith(", 'T03-S4' and 36 more); did you mean 'T01-S4', 'T01-S3' or "
                                 "'T01-S2'?")
    assert not out.exists()
    assert leftovers(tmp_path) == []


def test_existing_folder_is_kept_without_force_and_replaced_with_it(tmp_path, corpus_csv, analyzed):
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("keep me")
    svd = dict(compare=None, rotation="svd", text=None)
    for extra, message in (([], "exists; use --force"), (["--force"], "is not an output folder of zu-tav")):
        refused = zu_tav(*analyze_args(corpus_csv, mine, **svd), *extra)
        assert refused.returncode == 2
        assert message in refused.stderr
        assert os.listdir(mine) == ["notes.txt"]

    earlier = tmp_path / "earlier"
    shutil.copytree(analyzed[0], earlier)
    done = zu_tav(*analyze_args(corpus_csv, earlier, **svd), "--force")
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(earlier)) == sorted([
        "points.csv", "nodes.csv", "line_weights.csv", "fit_quality.csv",
        "network.png", "points.png", "network.svg", "points.svg", "study.toml", "methods.md",
        "report.html", MANIFEST, "model",
    ])
    assert leftovers(tmp_path) == []


# ------------------------------------------------------------------ window and demo


def test_window_writes_its_curve_picture_and_report(tmp_path, corpus_csv):
    out = tmp_path / "window"
    done = zu_tav("window", corpus_csv, "--conversation", "conversation",
                  "--codes", ",".join(CODES), "--out", out)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(out)) == [MANIFEST, "report.html", "window.csv", "window.png",
                                       "window.svg"]
    assert re.match(r"suggested window: \d+ lines", done.stdout)


def test_demo_writes_a_complete_report(tmp_path):
    out = tmp_path / "demo"
    done = zu_tav("demo", "--out", out)
    assert done.returncode == 0, done.stderr
    written = set(os.listdir(out))
    assert {"data.csv", "window.png", "difference.png", "excerpts.csv", "sensitivity.png",
            "report.html"} <= written
    page = (out / "report.html").read_text(encoding="utf-8")
    assert "How long a window?" in page and "Comparing condition treatment and control" in page
    # The window's curve, the points, the network, the difference's three panes and the
    # window's sensitivity.
    assert len(re.findall(r'src="data:image/png;base64,', page)) == 7


def test_cluster_reads_a_glob_of_files_and_gives_the_pandas_result(tmp_path, corpus, analyzed):
    pytest.importorskip("distributed")
    teams = corpus["team"].unique()
    for k, half in enumerate((teams[: len(teams) // 2], teams[len(teams) // 2:])):
        corpus[corpus["team"].isin(half)].to_csv(tmp_path / f"part-{k}.csv", index=False)
    out = tmp_path / "out"
    done = zu_tav(*analyze_args(tmp_path / "part-*.csv", out), "--workers", "1")
    assert done.returncode == 0, done.stderr
    pandas_points = pd.read_csv(analyzed[0] / "points.csv", index_col=0)
    pd.testing.assert_frame_equal(pd.read_csv(out / "points.csv", index_col=0), pandas_points,
                                  rtol=1e-12)
    page = (out / "report.html").read_text(encoding="utf-8")
    assert "the lines are not kept when the table is accumulated on a Dask cluster" in page


# ------------------------------------------------------------------ in-process: help, usage, pieces


@pytest.mark.parametrize("name, write", [
    ("t.csv", lambda f, p: f.to_csv(p, index=False)),
    ("t.csv.gz", lambda f, p: f.to_csv(p, index=False)),
    ("t.tsv", lambda f, p: f.to_csv(p, sep="\t", index=False)),
    ("t.parquet", lambda f, p: f.to_parquet(p, index=False)),
])
def test_tables_are_read_by_their_file_name(tmp_path, name, write):
    frame = pd.DataFrame({"talk": [1, 1, 2], "speaker": ["a", "b", "a"], "A": [1, 0, 1]})
    write(frame, tmp_path / name)
    pd.testing.assert_frame_equal(cli.read_table(str(tmp_path / name)), frame, check_dtype=False)


@pytest.mark.parametrize("command", [[], ["analyze"], ["window"], ["demo"]])
def test_every_command_has_help(command, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(command + ["--help"])
    assert stop.value.code == 0
    assert capsys.readouterr().out.startswith("usage: zu-tav")


@pytest.mark.parametrize(
    "argv",
    [
        ["analyze", "x.csv", "--units", "u", "--conversation", "c"],  # no --codes
        ["analyze", "x.csv", "--units", "u", "--conversation", "c", "--codes", "A", "--window", "0"],
        ["analyze", "x.csv", "--units", "u", "--conversation", "c", "--codes", "A,,B"],
        ["window", "x.csv", "--conversation", "c", "--codes", "A", "--max-window", "-3"],
        ["window", "x.csv", "--conversation", "c", "--codes", "A", "--workers", "2",
         "--scheduler", "tcp://127.0.0.1:8786"],
    ],
)
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(argv)
    assert stop.value.code == 2
    assert "zu-tav" in capsys.readouterr().err


@pytest.mark.parametrize("option, value, words", [
    ("--excerpts", "5000", "argument --excerpts: expected a whole number from 0 to 1000, got 5000"),
    ("--dpi", "5", "argument --dpi: expected a whole number from 10 to 1200, got 5"),
])
def test_report_settings_out_of_range_are_refused_before_the_data_is_read(option, value, words,
                                                                          capsys):
    with pytest.raises(SystemExit) as stop:
        cli.main(["analyze", "absent.csv", "--units", "u", "--conversation", "c", "--codes", "A,B",
                  option, value])
    assert stop.value.code == 2 and words in capsys.readouterr().err


def test_report_escapes_every_value_from_the_data():
    evil = "<script>alert(1)</script>"
    frame = pd.DataFrame({evil: [evil, "a & b"]}, index=pd.Index([evil, "u2"], name=evil))
    page = Report(evil)
    page.heading(evil)
    page.paragraph(evil)
    page.settings([(evil, evil)])
    page.items([evil])
    page.table(frame)
    page.image(PNG, alt='"><script>', caption=evil)
    text = page.html()
    assert "<script" not in text
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in text
    assert "a &amp; b" in text


def test_output_folder_removes_its_temporary_folder_on_error(tmp_path):
    target = tmp_path / "out"
    with pytest.raises(RuntimeError):
        with OutputFolder(target) as folder:
            (folder / "half.csv").write_text("a,b\n")
            raise RuntimeError("stopped half-way")
    assert os.listdir(tmp_path) == []


def earlier_output(folder):
    with OutputFolder(folder) as writing:
        (writing / "report.html").write_text(Report("earlier").html())


def test_output_folder_keeps_the_old_folder_until_the_new_one_is_complete(tmp_path):
    target = tmp_path / "out"
    earlier_output(target)
    with pytest.raises(RuntimeError):
        with OutputFolder(target, force=True) as folder:
            (folder / "new.txt").write_text("new")
            raise RuntimeError("stopped half-way")
    assert sorted(os.listdir(target)) == [MANIFEST, "report.html"]
    with OutputFolder(target, force=True) as folder:
        (folder / "new.txt").write_text("new")
    assert sorted(os.listdir(target)) == [MANIFEST, "new.txt"]
    assert os.listdir(tmp_path) == ["out"]


def test_output_folder_replaces_only_earlier_output_that_holds_no_input(tmp_path, monkeypatch):
    (tmp_path / "file").write_text("data")
    (tmp_path / "real").mkdir()
    os.symlink(tmp_path / "real", tmp_path / "link")
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "todo.txt").write_text("mine")
    earlier_output(tmp_path / "with-data")
    (tmp_path / "with-data" / "data.csv").write_text("a\n1\n")
    earlier_output(tmp_path / "here")
    monkeypatch.chdir(tmp_path / "here")
    refused = [
        ("file", "is not a folder", ()),
        ("link", "is not a folder", ()),
        ("notes", "is not an output folder of zu-tav", ()),
        ("with-data", "data.csv', which this run reads", [tmp_path / "with-data" / "data.csv"]),
        ("here", "holds the current folder", ()),
    ]
    for name, message, keep in refused:
        with pytest.raises(OutputFolderError, match=message):
            OutputFolder(tmp_path / name, force=True, keep=keep)
    assert (tmp_path / "file").read_text() == "data" and (tmp_path / "real").is_dir()
    assert (tmp_path / "notes" / "todo.txt").exists() and (tmp_path / "with-data" / "data.csv").exists()
    OutputFolder(tmp_path / "real", force=True)  # an empty folder may be replaced


# ------------------------------------------------------------------ one line, always


def one_error_line(done, code=2):
    lines = done.stderr.splitlines()
    assert done.returncode == code, done.stderr
    assert len(lines) == 1 and lines[0].startswith("zu-tav: error: "), done.stderr
    return lines[0]


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """A small coded table (4 teams) and the folder it lives in."""
    folder = tmp_path_factory.mktemp("small")
    table = datasets.synthetic_corpus(n_teams=4)
    table.to_csv(folder / "small.csv", index=False)
    return table, folder


SMALL = ["--units", "speaker", "--conversation", "conversation", "--codes", ",".join(CODES)]


def odd_file(folder, case, table):
    """A table file that a reader would trip on, and the words its one-line refusal holds."""
    import decimal

    import pyarrow as pa
    import pyarrow.parquet as pq

    if case == "fifo":
        path = folder / "pipe.csv"
        os.mkfifo(path)
        return path, "is not a regular file"
    if case == "tab_separated_csv":
        path = folder / "tabs.csv"
        table.to_csv(path, sep="\t", index=False)
        return path, "its header holds tabs: if it is tab-separated, name it .tsv"
    if case == "duplicate_parquet_columns":
        path = folder / "dup.parquet"
        pq.write_table(pa.table([pa.array([1]), pa.array([2])], names=["A", "A"]), path)
        return path, "has two columns named 'A'"
    if case == "dict_text":
        path = folder / "dicts.parquet"
        table.assign(text=[{"said": "hi"}] * len(table)).to_parquet(path, index=False)
        return path, "--text: column 'text' holds a dict in row 1 of the file"
    if case == "huge_integer_code":
        path = folder / "huge.csv"
        table.assign(Plan=table["Plan"].astype(object).where(table.index != 5, 2**64 + 1)).to_csv(
            path, index=False)
        return path, "column 'Plan' holds 18446744073709551617 in row 7 of the file"
    if case == "negative_code_in_second_file":
        half = len(table) // 2
        table.iloc[:half].to_csv(folder / "part-1.csv", index=False)
        bad = table.iloc[half:].copy()
        bad.iloc[3, bad.columns.get_loc("Plan")] = -1
        bad.to_csv(folder / "part-2.csv", index=False)
        return folder / "part-*.csv", "negative value (-1) in row 5 of part-2.csv"
    if case == "decimal_codes":  # accepted: decimals count as the numbers they are
        path = folder / "decimal.parquet"
        table.assign(Plan=[decimal.Decimal(int(v)) for v in table["Plan"]]).to_parquet(path)
        return path, None
    raise AssertionError(case)


@pytest.mark.parametrize("case, cluster", [
    ("fifo", []), ("fifo", ["--workers", "1"]), ("tab_separated_csv", []),
    ("duplicate_parquet_columns", []), ("dict_text", []), ("huge_integer_code", []),
    ("negative_code_in_second_file", []), ("negative_code_in_second_file", ["--workers", "1"]),
    ("decimal_codes", []),
])
def test_odd_files_are_refused_in_one_line_naming_file_and_row(tmp_path, small, case, cluster):
    if cluster:
        pytest.importorskip("distributed")
    data, words = odd_file(tmp_path, case, small[0])
    done = zu_tav("analyze", data, *SMALL, "--text", "text", "--out", tmp_path / "out",
                  "--window", "2", *cluster)
    if words is None:
        assert done.returncode == 0, done.stderr
        return
    assert words in one_error_line(done)
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("address, words", [
    ("tls://127.0.0.1:8786", "is a TLS address, which needs certificates"),
    ("tcp://127.0.0.1:99999", "has no valid port"),
    ("tcp://127.0.0.1:", "has no valid port"),
])
def test_bad_scheduler_addresses_are_one_line(tmp_path, small, address, words):
    pytest.importorskip("distributed")
    done = zu_tav("analyze", small[1] / "small.csv", *SMALL, "--scheduler", address,
                  "--out", tmp_path / "out", timeout=120)
    assert words in one_error_line(done)


def test_option_errors_are_the_usage_and_the_error(tmp_path):
    done = zu_tav("analyze", "x.csv", "--units", "u", "--conversation", "c", "--codes", "A",
                  "--window", "0")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "usage: zu-tav analyze DATA [options]  ('zu-tav analyze --help' lists them)",
        "zu-tav: error: argument --window: the window must be at least 1 line, got 0",
    ]
    missing = zu_tav("window", "x.csv", "--conversation", "c")
    assert missing.stderr.splitlines()[1] == "zu-tav: error: --codes or --code is required"


@pytest.mark.parametrize("failure, code, line", [
    (MemoryError(), 2, "zu-tav: error: ran out of memory while starting; try --workers N or "),
    (RuntimeError("a worker\nwent away"), 2, "zu-tav: error: RuntimeError: a worker went away"),
    ("sigint", 130, "zu-tav: interrupted; nothing was written"),
    # Raised inside a library, not by Ctrl-C: an error, never the Ctrl-C status.
    (KeyboardInterrupt(), 2, "zu-tav: error: stopped by an interrupt that no Ctrl-C sent"),
    ("warning", 0, "zu-tav: warning: singular fit: the second axis is undefined"),
])
def test_failures_and_warnings_are_one_line_each(monkeypatch, capsys, failure, code, line):
    import signal
    import warnings

    def run(args):
        if failure == "warning":
            warnings.warn("singular fit:\n  the second axis is undefined", RuntimeWarning)
            return 0
        if failure == "sigint":
            signal.raise_signal(signal.SIGINT)
        raise failure

    monkeypatch.setattr(cli, "_run_demo", run)
    assert cli.main(["demo"]) == code
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith(line), err


def test_help_loads_no_pandas_scipy_or_matplotlib():
    script = ("import sys\nfrom zu_tav import cli\n"
              "for argv in (['--help'], ['analyze', '--help'], ['window', '--help']):\n"
              "    try:\n        cli.main(argv)\n    except SystemExit:\n        pass\n"
              "print(sorted(m for m in ('pandas', 'scipy', 'matplotlib') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "[]"


# ------------------------------------------------------------------ reading


def test_a_folder_is_read_without_its_subfolders(tmp_path, small):
    table = small[0]
    half = len(table) // 2
    table.iloc[:half].to_csv(tmp_path / "a.csv", index=False)
    table.iloc[half:].to_csv(tmp_path / "b.csv", index=False)
    (tmp_path / "earlier").mkdir()  # an earlier output inside the input folder
    table.head(3).assign(x=1).to_csv(tmp_path / "earlier" / "points.csv", index=False)
    (tmp_path / "notes.txt").write_text("not a table")
    read = cli.read_table(str(tmp_path))
    pd.testing.assert_frame_equal(read, table.reset_index(drop=True), check_dtype=False)


def test_column_names_with_commas_and_spaces_can_be_named(tmp_path, small):
    table = small[0].rename(columns={"Plan": "Plan, revised", "Data": " Data ",
                                     "speaker": "who, exactly"})
    table.to_csv(tmp_path / "odd.csv", index=False)
    codes = [c for c in CODES if c not in ("Plan", "Data")]
    done = zu_tav("analyze", tmp_path / "odd.csv", "--unit", "who, exactly",
                  "--conversation-column", "conversation", "--codes", ",".join(codes),
                  "--code", "Plan, revised", "--code", " Data ", "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    nodes = pd.read_csv(tmp_path / "out" / "nodes.csv", index_col=0)
    assert list(nodes.index) == codes + ["Plan, revised", " Data "]


def test_line_order_and_a_window_longer_than_every_conversation(tmp_path, small):
    import zu_tav as library

    table = small[0]
    longest = int(table.groupby("conversation").size().max())
    table.sample(frac=1.0, random_state=1).to_csv(tmp_path / "shuffled.csv", index=False)
    done = zu_tav("analyze", tmp_path / "shuffled.csv", *SMALL, "--line-order", "line",
                  "--window", longest + 5, "--out", tmp_path / "out")
    assert done.returncode == 0, done.stderr
    # The lines put back in order, then the whole conversation as the window.
    expected = library.fit(library.accumulate(table, units="speaker", conversation="conversation",
                                              codes=CODES, window_back="whole")).line_weights
    written = pd.read_csv(tmp_path / "out" / "line_weights.csv", index_col=0)
    pd.testing.assert_frame_equal(written.sort_index(), expected.sort_index(), check_names=False,
                                  rtol=1e-12)
    page = (tmp_path / "out" / "report.html").read_text(encoding="utf-8")
    assert f"no conversation is longer than {longest} lines, so the window equals the whole" in page
    assert "--line-order line" in page


def test_a_cluster_reads_even_one_small_file_with_dask(small):
    dd = pytest.importorskip("dask.dataframe")
    args = cli._parse(["analyze", str(small[1] / "small.csv"), *SMALL, "--workers", "1"])
    data, rows = cli.data_input.read(args)
    assert isinstance(data, dd.DataFrame)
    assert rows.name(int(data.index.compute()[4])) == "row 6 of the file"


# ------------------------------------------------------------------ a cluster that cannot serve


def silent_server(greeting):
    """A local TCP server that accepts and then says ``greeting`` (or nothing) forever."""
    import socket
    import threading

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    held = []

    def serve():
        while True:
            try:
                connection, _ = server.accept()
            except OSError:
                return
            held.append(connection)
            if greeting:
                connection.sendall(greeting)

    threading.Thread(target=serve, daemon=True).start()
    return server


@pytest.mark.parametrize("greeting", [None, b"HTTP/1.1 400 Bad Request\r\n\r\n", "closed"])
def test_an_address_that_is_no_scheduler_fails_within_the_connect_timeout(tmp_path, small,
                                                                          greeting):
    pytest.importorskip("distributed")
    if greeting == "closed":  # a port that nothing listens on
        import socket

        server = socket.socket()
        server.bind(("127.0.0.1", 0))
    else:
        server = silent_server(greeting)
    port = server.getsockname()[1]
    try:
        done = zu_tav("analyze", small[1] / "small.csv", *SMALL, "--scheduler",
                      f"tcp://127.0.0.1:{port}", "--connect-timeout", "0.5",
                      "--out", tmp_path / "out", timeout=120)
    finally:
        server.close()
    line = one_error_line(done)
    assert line.startswith("zu-tav: error: --scheduler: ")
    assert ("is no Dask scheduler" in line) if greeting != "closed" else ("connection refused" in line)


def test_a_cluster_without_workers_fails_after_the_worker_timeout(tmp_path, small):
    pytest.importorskip("distributed")
    # A scheduler of no workers, in a process of its own that ends when its input closes.
    script = ("import sys\nfrom distributed import LocalCluster\n"
              "with LocalCluster(n_workers=0, processes=False, protocol='tcp', "
              "dashboard_address=None) as empty:\n"
              "    print(empty.scheduler.address, flush=True)\n    sys.stdin.read()\n")
    scheduler = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        import select

        assert select.select([scheduler.stdout], [], [], 120)[0], "the scheduler did not start"
        address = scheduler.stdout.readline().strip()
        assert address.startswith("tcp://")
        done = zu_tav("analyze", small[1] / "small.csv", *SMALL, "--scheduler", address,
                      "--worker-timeout", "1", "--out", tmp_path / "out", timeout=180)
    finally:
        scheduler.stdin.close()
        try:
            scheduler.wait(timeout=60)
        except subprocess.TimeoutExpired:
            scheduler.kill()
            scheduler.wait(timeout=10)
    assert "has had no workers for 1 s" in one_error_line(done)
    assert os.listdir(tmp_path) == []


def test_a_word_in_a_code_column_is_named_with_its_row_in_the_file(tmp_path):
    data = tmp_path / "t.csv"
    data.write_text("speaker,conversation,A,B\na,1,0,1\nb,1,0,1\na,1,yes,0\nb,1,1,1\n")
    line = one_error_line(zu_tav("analyze", data, "--units", "speaker", "--conversation",
                                 "conversation", "--codes", "A,B", "--out", tmp_path / "out"))
    assert line == ("zu-tav: error: accumulate: code column 'A' is not numeric; the first "
                    "non-numeric value is 'yes' in row 4 of the file")
