"""No dead ends at the command line: --sep for text files, a word naming it whenever a
header suggests another separator, and "did you mean ...?" for a misspelt column or
group value."""

import subprocess
import sys

import pandas as pd
import pytest

from zu_tav import cli, datasets
from zu_tav._hints import close_matches, did_you_mean, suggested_separator

CODES = list(datasets.CODES)
COLUMNS = ["--units", "speaker", "--conversation", "conversation", "--codes", ",".join(CODES),
           "--window", "2"]


@pytest.fixture(scope="module")
def corpus():
    """The synthetic corpus, cut to a few conversations, its text free of separators."""
    table = datasets.synthetic_corpus()
    keep = table["conversation"].drop_duplicates().iloc[:6]
    table = table[table["conversation"].isin(keep)].reset_index(drop=True)
    return table.assign(text=table["text"].str.replace(r"[,;|\t]", " ", regex=True))


def write(corpus, path, sep, with_comma_text=False):
    table = corpus
    if with_comma_text:
        # Rows of a varying number of fields (the first without the separator in its text),
        # so that the reader cannot take leading fields for an index.
        table = table.assign(text=table["text"].where(table.index % 2 == 0,
                                                      "well, yes; ok| " + table["text"]))
    table.to_csv(path, sep=sep, index=False)
    return path


def run(args, capsys):
    code = cli.main([str(a) for a in args])
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def one_line(err):
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("zu-tav: error: ")
    return lines[0]


@pytest.mark.parametrize("sep, given, name", [
    (";", ";", "semicolons.csv"),
    ("|", "|", "pipes.csv"),
    ("\t", "tab", "tabs.csv"),
    ("\t", "\\t", "tabs.txt.csv"),
    (",", ",", "commas.tsv"),
])
def test_sep_reads_the_file_as_its_comma_separated_copy_is_read(tmp_path, corpus, capsys, sep,
                                                                given, name):
    plain = write(corpus, tmp_path / "plain.csv", ",")
    other = write(corpus, tmp_path / name, sep, with_comma_text=False)
    base = ["--permutations", "0", "--excerpts", "0", "--text", "text"]
    assert run(["analyze", plain, *COLUMNS, *base, "--out", tmp_path / "a"], capsys)[0] == 0
    code, _, err = run(["analyze", other, *COLUMNS, *base, "--sep", given, "--out",
                        tmp_path / "b"], capsys)
    assert code == 0, err
    for table in ("points.csv", "nodes.csv", "line_weights.csv"):
        pd.testing.assert_frame_equal(pd.read_csv(tmp_path / "b" / table),
                                      pd.read_csv(tmp_path / "a" / table))
    # The report's command repeats the separator, so that the run can be made again.
    page = (tmp_path / "b" / "report.html").read_text(encoding="utf-8")
    shown = "tab" if sep == "\t" else {";": "&#39;;&#39;", "|": "&#39;|&#39;", ",": ","}[sep]
    assert f"--sep {shown}" in page


@pytest.mark.parametrize("sep, name, given, comma_text, words", [
    # The whole header read as one column: the missing column's message says it.
    (";", "t.csv", None, False, "(the header holds semicolons: if the file is "
                                "semicolon-separated, give --sep ';')"),
    (",", "t.tsv", None, False, "(the header holds commas: if the file is comma-separated, "
                                "give --sep ',')"),
    ("\t", "t.csv", None, False, "(the header holds tabs: if the file is tab-separated, "
                                 "give --sep tab)"),
    ("|", "t.csv", None, False, "give --sep '|'"),
    (",", "t.csv", ";", False, "(the header holds commas: if the file is comma-separated, "
                               "give --sep ',')"),
    # Rows that split unevenly: the reader's message says it.
    (";", "t.csv", None, True, "its header holds semicolons: if it is semicolon-separated, "
                               "give --sep ';' (a .csv file is read comma-separated)"),
    (";", "t.csv.xz", None, True, "its header holds semicolons: if it is semicolon-separated, "
                                  "give --sep ';' (a .csv file is read comma-separated)"),
    ("\t", "t.csv", None, True, "its header holds tabs: if it is tab-separated, name it .tsv "
                                "or give --sep tab (a .csv file is read comma-separated)"),
    (",", "t.csv", "|", True, "its header holds commas: if it is comma-separated, give "
                              "--sep ',' (it was read with --sep '|')"),
])
def test_a_header_that_suggests_another_separator_names_sep(tmp_path, corpus, capsys, sep, name,
                                                            given, comma_text, words):
    data = write(corpus, tmp_path / name, sep, with_comma_text=comma_text)
    given_args = ["--sep", given] if given else []
    code, out, err = run(["analyze", data, *COLUMNS, "--text", "text", *given_args,
                          "--out", tmp_path / "out"], capsys)
    assert code == 2
    assert words in one_line(err)
    assert not (tmp_path / "out").exists()


def test_a_comma_file_named_tsv_gets_the_hint_on_a_cluster_too(tmp_path, corpus):
    pytest.importorskip("distributed")
    data = write(corpus, tmp_path / "t.tsv", ",")
    done = subprocess.run([sys.executable, "-m", "zu_tav", "analyze", str(data), *COLUMNS,
                           "--workers", "1", "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 2
    assert "(the header holds commas: if the file is comma-separated, give --sep ',')" in \
        one_line(done.stderr)


@pytest.mark.parametrize("value, words", [
    ("ab", "argument --sep: expected one character"),
    ("a", "argument --sep: expected one character"),
    ('"', "argument --sep: expected one character"),
    (";", "--sep: 'PARQUET' is Parquet, which has no separator; leave --sep out"),
])
def test_bad_sep_is_refused_in_one_line(tmp_path, corpus, capsys, value, words):
    data = tmp_path / "t.parquet"
    corpus.to_parquet(data, index=False)
    args = ["analyze", data, *COLUMNS, "--sep", value, "--out", tmp_path / "out"]
    try:
        code = cli.main([str(a) for a in args])
    except SystemExit as stop:  # option errors: the usage line, then the error
        code = stop.code
    err = capsys.readouterr().err.replace(repr(str(data)), "'PARQUET'")
    assert code == 2
    assert words in err.splitlines()[-1]


@pytest.mark.parametrize("change, words", [
    (["--units", "spaeker"], "--units: no column 'spaeker' in "),
    (["--codes", "Data,Evidense"], "--codes: no column 'Evidense' in "),
    (["--conversation", "conversaton"], "--conversation: no column 'conversaton' in "),
    (["--line-order", "lin"], "--line-order: no column 'lin' in "),
    (["--text", "txet"], "--text: no column 'txet' in "),
    (["--compare", "condtion", "treatment", "control"], "--compare: no column 'condtion' in "),
    (["--paired-by", "tem"], "--paired-by: no column 'tem' in "),
    (["--compare", "condition", "treatmnt", "control"],
     "--compare: the group value 'treatmnt' does not occur in "),
])
def test_a_misspelt_name_is_answered_with_the_close_matches(tmp_path, corpus, capsys, change,
                                                            words):
    data = write(corpus, tmp_path / "t.csv", ",")
    options = dict(zip(COLUMNS[::2], COLUMNS[1::2]))
    args = ["analyze", data]
    for name, value in options.items():
        if name not in change:
            args += [name, value]
    if "--paired-by" in change:
        args += ["--compare", "condition", "treatment", "control"]
    args += [*change, "--out", tmp_path / "out"]
    code, _, err = run(args, capsys)
    line = one_line(err)
    assert code == 2 and words in line
    meant = {"spaeker": "speaker", "Evidense": "Evidence", "conversaton": "conversation",
             "lin": "line", "txet": "text", "condtion": "condition", "tem": "team",
             "treatmnt": "treatment"}
    wrong = next(meant[w] for w in meant if f"'{w}'" in line)
    assert f"; did you mean '{wrong}'" in line and line.endswith("?")


def test_no_close_name_gets_no_guess(tmp_path, corpus, capsys):
    data = write(corpus, tmp_path / "t.csv", ",")
    code, _, err = run(["analyze", data, *COLUMNS[2:], "--units", "zzz", "--out",
                        tmp_path / "out"], capsys)
    assert code == 2 and "did you mean" not in one_line(err)


def test_a_misspelt_column_on_a_cluster_is_answered_too(tmp_path, corpus):
    pytest.importorskip("distributed")
    data = write(corpus, tmp_path / "t.csv", ",")
    done = subprocess.run([sys.executable, "-m", "zu_tav", "analyze", str(data), *COLUMNS,
                           "--text", "txet", "--workers", "1", "--out", str(tmp_path / "out")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 2
    assert one_line(done.stderr).endswith("--text: no column 'txet' in "
                                          f"{str(data)!r}; did you mean 'text'?")


@pytest.mark.parametrize("text, choices, expected", [
    ("Evidense", ["Data", "Evidence", "Plan"], ["Evidence"]),
    ("evidence", ["Evidence"], ["Evidence"]),            # case alone
    ("treatmnt", ["treatment", "treatments", "control"], ["treatment", "treatments"]),
    ("xyz", ["Data", "Evidence"], []),
])
def test_close_matches(text, choices, expected):
    assert close_matches(text, choices) == expected
    if expected:
        assert did_you_mean(text, choices).startswith(f"; did you mean {expected[0]!r}")
    else:
        assert did_you_mean(text, choices) == ""


@pytest.mark.parametrize("header, used, expected", [
    ("a;b;c", ",", ";"),
    ("a,b,c", "\t", ","),
    ("a\tb\tc", ",", "\t"),
    ("a|b|c", ",", "|"),
    ("a,b,c", ",", None),
    ("a;b,c,d", ",", None),      # the separator used holds the majority
    ("abc", ",", None),
    ("a;b", None, ";"),
])
def test_suggested_separator(header, used, expected):
    assert suggested_separator(header, used) == expected


def test_read_coded_names_its_sep_argument_for_a_semicolon_file(tmp_path, corpus):
    from zu_tav.method.distributed import read_coded

    data = write(corpus, tmp_path / "t.csv", ";", with_comma_text=True)
    with pytest.raises(ValueError) as error:
        read_coded(data)
    assert str(error.value).endswith("its header holds semicolons: if it is semicolon-separated, "
                                     "pass sep=';' (a .csv file is read comma-separated)")
    pd.testing.assert_frame_equal(read_coded(data, sep=";"), pd.read_csv(data, sep=";"))
