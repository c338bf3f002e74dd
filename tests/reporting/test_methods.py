"""The methods paragraph: every number from the results."""

import pytest

import zu_tav
from zu_tav import datasets
from zu_tav.reporting.methods import methods

CODES = list(datasets.CODES)


def _derived(seed, key):
    """A step's seed as the reproducibility page documents it, computed here with NumPy."""
    import numpy as np

    return int(np.random.SeedSequence([seed, key]).generate_state(1)[0])


@pytest.fixture(scope="module")
def results():
    table = datasets.synthetic_corpus(seed=6)
    return zu_tav.analyze(table, units="speaker", conversation="conversation", codes=CODES,
                          window=3, compare=("condition", "treatment", "control"),
                          cluster_by="team", permutations=300, alpha=0.1, seed=4)


def test_methods_give_the_numbers_of_the_results(results, tmp_path):
    text = " ".join(methods(results))
    acc = results.accumulation
    for said in (f"{len(acc.lines.index):,} lines of talk", f"{len(acc.conversations)} conversations",
                 f"{acc.n_units} units", f"{len(CODES)} codes", "a moving window of 3 lines",
                 "300 random relabellings", "Benjamini-Hochberg procedure at 0.1",
                 "moving whole clusters between the groups", "(team)",
                 f"zu_tav {zu_tav.__version__}", "the study's seed was 4",
                 f"permutations {_derived(4, 3)}", f"excerpts {_derived(4, 6)}",
                 f"fit quality bootstrap {_derived(4, 2)}",
                 f"The headline axis was the one of the first {len(results.comparison.table)} axes"):
        assert said in text, said
    zu_tav.report(results, tmp_path / "r")
    written = (tmp_path / "r" / "methods.md").read_text(encoding="utf-8")
    assert written.startswith("# Methods\n") and methods(results)[0] in written
    assert ">Methods</h2>" in (tmp_path / "r" / "report.html").read_text(encoding="utf-8")


def test_methods_of_a_suggested_window_and_an_axis_built_from_the_groups():
    table = datasets.synthetic_corpus(seed=6)
    results = zu_tav.analyze(table, units="speaker", conversation="conversation", codes=CODES,
                             window="suggest", rotation="means", cluster_by="team",
                             compare=("condition", "treatment", "control"), permutations=200)
    text = " ".join(methods(results))
    assert f"a moving window of {results.window} lines" in text
    assert "The window was suggested from the same table" in text
    assert "was built from the two groups, so its own tests would be circular" in text
