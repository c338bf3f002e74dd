"""The report's CSV tables: the bytes pandas writes, whichever path writes them."""

import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from zu_tav import _libtav
from zu_tav.io.tables import write_csv


def _numbers():
    values = np.array([0.1, -0.0, 1e-05, 1e16, 123456789.123456789, np.nan, np.inf, -np.inf,
                       2.0 / 3.0, 5e-324])
    return pd.DataFrame({"x": values, "y": np.arange(10) - 3, "flag": np.arange(10) % 3 == 0},
                        index=pd.Index([f"u{i}" for i in range(10)], name="unit"))


def _text():
    return pd.DataFrame({"said": ["a, b", 'she said "no"', "two\nlines", None, "", "plain"],
                         "n": pd.array([1, None, 3, 4, 5, 6], dtype="Int64"),
                         "ok": pd.array([True, None, False, True, True, False], dtype="boolean"),
                         "s": pd.array(["x", None, "z", "é", "ü", "ß"], dtype="string")})


def _two_level_index():
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(4, 3)), columns=["A & B", "A & C", "B & C"])
    frame.index = pd.MultiIndex.from_tuples([("T1", "S1"), ("T1", "S2"), ("T2", "S1"), ("T2", "S2")],
                                            names=["team", None])
    return frame


def _left_to_pandas():  # a category and two levels of column labels: written by pandas itself
    frame = pd.DataFrame({"c": pd.Categorical(["a", "b", None])})
    wide = pd.DataFrame(np.ones((2, 2)), columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")]))
    return frame, wide


@pytest.mark.parametrize("make", [_numbers, _text, _two_level_index,
                                  lambda: _left_to_pandas()[0], lambda: _left_to_pandas()[1],
                                  lambda: _numbers().iloc[:0], lambda: _numbers()[[]]])
@pytest.mark.parametrize("index", [True, False])
def test_written_bytes_are_pandas_bytes(make, index, tmp_path):
    frame = make()
    ours, theirs = tmp_path / "ours.csv", tmp_path / "theirs.csv"
    write_csv(frame, ours, index=index)
    frame.to_csv(theirs, index=index)
    assert ours.read_bytes() == theirs.read_bytes()


def test_numbers_are_written_as_python_writes_them():
    # Random bit patterns reach every exponent, subnormals included; the rest are the
    # borders of the positional layout and values of a typical table.
    rng = np.random.default_rng(11)
    values = np.concatenate([
        rng.integers(0, 2**64, size=200_000, dtype=np.uint64).view(np.float64),
        rng.normal(size=50_000) * 10.0 ** rng.integers(-20, 20, size=50_000),
        np.round(rng.normal(size=10_000) * 1000) / 8,
        [0.0, -0.0, 1e15, 1e16, 9999999999999998.0, 1e-4, 1e-5, 5e-324, 1e100, 1e-100,
         2.2250738585072014e-308, 1.7976931348623157e308, np.inf, -np.inf, 0.1, 0.3],
    ])
    values = values[~np.isnan(values)]
    pairs = values[: 2 * (len(values) // 2)].reshape(-1, 2)
    rows = _libtav._number_rows(pairs)
    expected = [f"{a!r},{b!r}" for a, b in pairs.tolist()]
    assert rows == expected
    assert _libtav._number_rows(np.array([[np.nan, 1.0, np.nan]])) == [",1.0,"]


WIDE = """
import numpy as np, pandas as pd
from zu_tav.io import read as _cli_data
from zu_tav.io import formats as _formats
from zu_tav.io.tables import write_csv

n = 300_000
frame = pd.DataFrame(np.zeros((2, n)), columns=[f"c{k}" for k in range(n)])
frame.insert(0, "who", ["a", "b"])
_cli_data.check_columns(frame, "wide", units=["who"], codes=["c1", f"c{n - 1}"])
assert _formats.twice(list(frame.columns) + ["c7"]) == ["c7"]
write_csv(frame, "wide.csv")
print("done")
"""


def test_checks_and_writing_of_a_wide_table_end(tmp_path):
    # Only a bound on a hang: what the checks cost per column is measured in benchmarks/.
    done = subprocess.run([sys.executable, "-c", WIDE], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.stdout == "done\n", done.stderr
    assert (tmp_path / "wide.csv").read_text().splitlines()[1].startswith("0,a,0.0,0.0,")
