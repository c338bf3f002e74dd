"""The analysis object: settings declared once, one run for Python and the command line."""

import dataclasses
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import analysis, cli, datasets
from zu_tav.analysis import Analysis, Settings, SettingError
from zu_tav.io.study import read_study

CODES = tuple(datasets.CODES)
GROUPS = ("condition", "treatment", "control")
REQUIRED = dict(units=("speaker",), conversation=("conversation",), codes=CODES)


@pytest.fixture(scope="module")
def corpus():
    return datasets.synthetic_corpus(seed=2)


def _parse(words):
    """The settings the command line makes of ``zu-tav analyze`` words."""
    return cli._settings(cli._parse(words[1:]))


# ------------------------------------------------------------------ declared once


def test_options_not_given_take_the_settings_defaults():
    settings = _parse(["zu-tav", "analyze", "t.csv", "--units", "u", "--conversation", "c",
                       "--codes", "a,b"])
    assert settings == Settings(data="t.csv", units=("u",), conversation=("c",), codes=("a", "b"))
    assert settings.changed() == dict(data="t.csv", units=("u",), conversation=("c",),
                                      codes=("a", "b"))


@pytest.mark.parametrize("changes", [
    {},
    dict(window="whole", ordered=True, line_order="turn"),
    dict(time_bins=3, time_mode="cumulative", change=("1", "3")),
    dict(time="lesson", change=("L1", "L2")),
    dict(sensitivity=(3, 5)), dict(sensitivity="none"),
    dict(fit_units={"condition": ("treatment",)}, regress="`Claim & Evidence` ~ experience"),
    dict(window="suggest", compare=GROUPS, rotation="means", text="text", permutations=0,
         alpha=0.1, conf_level=0.9, excerpts=0, top=5, seed=7, dpi=1200, title="A 'study'"),
    dict(compare=GROUPS, paired_by=("team", "round"), units=("team", " speaker "),
         codes=("A,B", "C")),
])
def test_echoed_command_gives_back_the_same_settings(changes):
    settings = Settings(data="corpus.csv", **{**REQUIRED, **changes})
    assert _parse(settings.command(out="out")) == settings


@pytest.mark.parametrize("name, value, error", [
    ("window", 0, ValueError), ("window", "half", ValueError), ("window", 2.5, TypeError),
    ("permutations", -1, ValueError), ("permutations", "10", TypeError),
    ("permutations", True, TypeError), ("alpha", 1.0, ValueError), ("dpi", 1201, ValueError),
    ("dpi", 9, ValueError), ("excerpts", 1001, ValueError), ("rotation", "varimax", ValueError),
    ("compare", ("condition", "treatment"), ValueError), ("units", ("a", "a"), ValueError),
    ("ordered", 1, TypeError),
])
def test_each_bound_refuses_in_python_and_on_the_command_line(name, value, error):
    with pytest.raises(error, match=name):
        Settings(**{**REQUIRED, name: value})
    entry = next(s for s in analysis.setting_fields() if s.name == name)
    check = entry.metadata["check"]
    if error is ValueError and not isinstance(value, tuple) and name != "rotation":
        with pytest.raises(Exception):
            check.parse(str(value))


def test_rules_between_settings_are_worded_for_each_caller():
    with pytest.raises(SettingError) as refused:
        Settings(**REQUIRED, rotation="means")
    assert str(refused.value).startswith("rotation='means' needs compare=(column, a, b)")
    assert refused.value.command.startswith("--rotation means needs --compare COL A B")
    with pytest.raises(TypeError, match="unknown setting"):
        Analysis(**REQUIRED, windows=3)


def test_settings_are_frozen_and_replace_checks_again():
    settings = Settings(**REQUIRED)
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.window = 3
    with pytest.raises(ValueError, match="window"):
        settings.replace(window=-2)
    assert settings.replace(window=3).changed() == {**REQUIRED, "window": 3}


# ------------------------------------------------------------------ one run


def test_analyze_keeps_no_file_and_reads_a_path(corpus_csv, tmp_path):
    results = zu_tav.analyze(corpus_csv, **REQUIRED, compare=GROUPS, permutations=99)
    assert results.settings.data == str(corpus_csv)
    assert results.window == 4 and results.window_suggestion is None
    assert list(results.top.index) == list(
        results.connections.table["difference"].abs().sort_values(ascending=False).index[:3])
    assert len(results.excerpts) == 3 and all(e.lines is not None for e in results.excerpts)
    assert list(tmp_path.iterdir()) == []


def test_suggested_window_is_the_suggestion_of_the_same_table(corpus):
    results = zu_tav.analyze(corpus, **REQUIRED, window="suggest")
    suggestion = zu_tav.suggest_window(corpus, conversation="conversation", codes=list(CODES))
    assert results.window == suggestion.window_back == results.accumulation.window_back
    assert results.window_suggestion.curve.equals(suggestion.curve)
    assert results.comparison is None and results.top is None


def test_command_line_and_python_give_the_same_tables(corpus_csv, tmp_path):
    settings = dict(**REQUIRED, window=3, compare=GROUPS, rotation="means", text="text",
                    permutations=500, seed=3, dpi=40)
    results = zu_tav.analyze(corpus_csv, **settings)
    out = tmp_path / "cli"
    done = subprocess.run([sys.executable, "-m", "zu_tav",
                           *Settings(data=str(corpus_csv), **settings).command(out=out)[1:]],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    for name, frame in (("comparison", results.comparison.table),
                        ("connections", results.connections.table), ("top_differences", results.top)):
        written = pd.read_csv(out / f"{name}.csv", index_col=0)
        expected = frame.copy().replace({"": float("nan")})  # an empty note reads back as NaN
        expected.index = expected.index.astype(str)
        pd.testing.assert_frame_equal(written, expected, check_dtype=False, check_names=False)
    # The Python report of the same results writes the same folder.
    page = zu_tav.report(results, tmp_path / "py")
    assert sorted(p.name for p in page.parent.iterdir()) == sorted(p.name for p in out.iterdir())
    with pytest.raises(TypeError, match="cannot be given with results"):
        zu_tav.report(results, tmp_path / "again", permutations=10)


def test_refusals_name_the_setting_in_python(corpus):
    with pytest.raises(ValueError, match=r"^compare: 'Plan' is a code column"):
        zu_tav.analyze(corpus, **REQUIRED, compare=("Plan", 1, 0))
    with pytest.raises(ValueError, match=r"^compare: the group value 'treat' does not occur"):
        zu_tav.analyze(corpus, **REQUIRED, compare=("condition", "treat", "control"))
    with pytest.raises(ValueError, match=r"^paired_by: group 'treatment' has more than one unit"):
        zu_tav.analyze(corpus, **REQUIRED, compare=GROUPS, paired_by="team")


# ------------------------------------------------------------------ the study file


def _tables(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.suffix == ".csv"}


def _run_cli(*words, cwd=None):
    return subprocess.run([sys.executable, "-m", "zu_tav", *map(str, words)], cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def test_study_file_reruns_the_folder_byte_for_byte(corpus_csv, tmp_path):
    settings = dict(**REQUIRED, window=3, compare=GROUPS, text="text", permutations=300,
                    seed=5, dpi=40)
    # From the command line, and from Python: each folder's study file runs it again.
    first = tmp_path / "cli"
    done = _run_cli(*Settings(data=str(corpus_csv), **settings).command(out=first)[1:])
    assert done.returncode == 0, done.stderr
    zu_tav.report(zu_tav.analyze(corpus_csv, **settings), tmp_path / "py")
    assert (first / "study.toml").read_text() == (tmp_path / "py" / "study.toml").read_text()
    for source in (first, tmp_path / "py"):
        again = tmp_path / f"again-{source.name}"
        done = _run_cli("analyze", "--study", source / "study.toml", "--out", again, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert _tables(again) == _tables(first)
    assert Settings(**read_study(first / "study.toml")) == Settings(
        data=str(corpus_csv), **settings)
    # An option given overrides the study's, and the page says so.
    changed = tmp_path / "changed"
    done = _run_cli("analyze", "--study", first / "study.toml", "--permutations", "99",
                    "--out", changed)
    assert done.returncode == 0, done.stderr
    page = (changed / "report.html").read_text()
    assert "given on the command line instead: --permutations" in page
    assert read_study(changed / "study.toml")["permutations"] == 99


def test_study_of_a_table_in_memory_asks_for_data(corpus, tmp_path):
    zu_tav.report(zu_tav.analyze(corpus, **REQUIRED, permutations=0), tmp_path / "r")
    assert "data" not in read_study(tmp_path / "r" / "study.toml")
    done = _run_cli("analyze", "--study", tmp_path / "r" / "study.toml", "--out", tmp_path / "o")
    assert done.returncode == 2 and not (tmp_path / "o").exists()
    assert done.stderr.splitlines()[-1].startswith(
        "zu-tav: error: DATA is required (the study file")


@pytest.mark.parametrize("text, message", [
    ('permutation = 10\n', "unknown key 'permutation'; did you mean 'permutations'?"),
    ('line_order = "turn"\n', "unknown key 'line_order'; did you mean 'line-order'?"),
    ('[compare]\nby = "x"\n', "unknown key 'compare.by'"),
    ('permutations = "many"\n', "key 'permutations' must be an int, not str"),
    ('dpi = 5\n', "key 'dpi' must be from 10 to 1200, got 5"),
    ('units = [1, \n', "not a study file"),
])
def test_study_file_refusals_name_the_file_and_the_key(tmp_path, text, message):
    path = tmp_path / "study.toml"
    path.write_text(text)
    with pytest.raises(SettingError) as refused:
        read_study(path)
    assert str(refused.value).startswith(f"{path}: {message}")
    done = _run_cli("analyze", "x.csv", "--study", path, "--out", tmp_path / "o")
    assert done.returncode == 2 and message in done.stderr and not (tmp_path / "o").exists()


def test_the_manifest_records_where_the_results_came_from(corpus_csv, tmp_path):
    import hashlib
    import json

    out = tmp_path / "r"
    done = _run_cli(*Settings(data=str(corpus_csv), **REQUIRED).command(out=out)[1:])
    assert done.returncode == 0, done.stderr
    manifest = json.loads((out / ".zu-tav-manifest.json").read_text())
    found = manifest["provenance"]
    assert found["input"] == [{"name": os.path.relpath(corpus_csv, out),
                               "size": corpus_csv.stat().st_size,
                               "sha256": hashlib.sha256(corpus_csv.read_bytes()).hexdigest()}]
    assert found["versions"]["zu_tav"] == zu_tav.__version__
    assert {"accumulating", "fitting the model"} <= set(found["seconds"])
    # Each step's seed as documented: SeedSequence([study seed, the step's key]).
    keys = {"window suggestion": 1, "fit quality bootstrap": 2, "permutations": 3,
            "movement": 4, "regression": 5, "excerpts": 6, "exploration sample": 7}
    assert found["seeds"] == {"study": 0, **{
        step: int(np.random.SeedSequence([0, key]).generate_state(1)[0])
        for step, key in keys.items()}}
    import getpass
    import re
    import socket
    # The page's text, without its pictures' data, names neither the machine nor the user.
    page = re.sub(r'src="data:[^"]*"', "", (out / "report.html").read_text())
    assert f">{socket.gethostname()}<" not in page and f"@{socket.gethostname()}" not in page
    assert f"/{getpass.getuser()}/" not in page and f"\\{getpass.getuser()}\\" not in page


def test_fit_units_and_a_regression_run_in_the_analysis(corpus, tmp_path):
    results = zu_tav.analyze(corpus, **REQUIRED, fit_units={"condition": "treatment"},
                             regress="SVD1 ~ experience", permutations=199,
                             sensitivity="none")
    projected = results.model.projected
    assert projected.sum() == (corpus.groupby("speaker")["condition"].first() == "control").sum()
    rows = results.findings[results.findings["kind"] == "regression"]
    assert list(rows["about"]) == ["SVD1 ~ experience: experience"]
    assert rows["p_value"].iloc[0] == results.regression.table.loc["experience", "p_perm"]
    zu_tav.report(results, tmp_path / "r")
    assert Settings(**read_study(tmp_path / "r" / "study.toml")) == results.settings
    with pytest.raises(ValueError, match="fit_units: the value 'nobody' does not occur"):
        zu_tav.analyze(corpus, **REQUIRED, fit_units={"condition": "nobody"})
