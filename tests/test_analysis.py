"""The analysis object: settings declared once, one run for Python and the command line."""

import dataclasses
import subprocess
import sys

import pandas as pd
import pytest

import zu_tav
from zu_tav import analysis, cli, datasets
from zu_tav.analysis import Analysis, Settings, SettingError

CODES = tuple(datasets.CODES)
GROUPS = ("condition", "treatment", "control")
REQUIRED = dict(units=("speaker",), conversation=("conversation",), codes=CODES)


@pytest.fixture(scope="module")
def corpus():
    return datasets.synthetic_corpus(seed=2)


@pytest.fixture(scope="module")
def corpus_csv(tmp_path_factory, corpus):
    path = tmp_path_factory.mktemp("data") / "corpus.csv"
    corpus.to_csv(path, index=False)
    return path


def _parse(words):
    """The settings the command line makes of ``zu-tav analyze`` words."""
    return cli._settings(cli._parse(words[1:]))


# ------------------------------------------------------------------ declared once


def test_parser_defaults_are_the_settings_defaults():
    args = cli._parse(["analyze", "t.csv", "--units", "u", "--conversation", "c", "--codes",
                       "a,b"])
    for spec in analysis.setting_fields():
        if spec.metadata["cli"] and spec.name not in REQUIRED:
            assert getattr(args, spec.name) == spec.default, spec.name


@pytest.mark.parametrize("changes", [
    {},
    dict(window="whole", ordered=True, line_order="turn"),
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
    spec = next(s for s in analysis.setting_fields() if s.name == name)
    check = spec.metadata["check"]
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
        results.connections["difference"].abs().sort_values(ascending=False).index[:3])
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
    for name, frame in (("comparison", results.comparison), ("connections", results.connections),
                        ("top_differences", results.top)):
        written = pd.read_csv(out / f"{name}.csv", index_col=0)
        expected = frame.copy()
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
