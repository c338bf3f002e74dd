"""Numbers for people: p values, counts, figures and whole tables as strings."""

import numpy as np
import pandas as pd
import pytest

from zu_tav.reporting.numbers import MISSING, column_kind, format_count, format_number, format_p, format_table


@pytest.mark.parametrize("p, text", [
    (0.0, "< 0.001"), (0.000999, "< 0.001"), (0.001, "0.0010"), (0.00996, "0.010"),
    (0.01234, "0.012"), (0.04999, "0.050"), (0.0996, "0.10"), (0.5, "0.50"), (0.999, "1.0"),
    (1.0, "1.0"), (np.float32(0.25), "0.25"), (float("nan"), MISSING), (None, MISSING),
])
def test_p_values_have_two_significant_digits(p, text):
    assert format_p(p) == text


@pytest.mark.parametrize("p, error", [(1.5, ValueError), (-0.01, ValueError),
                                      (float("inf"), ValueError), ("0.5", TypeError)])
def test_impossible_p_values_are_refused(p, error):
    with pytest.raises(error, match="^format_p: "):
        format_p(p)


@pytest.mark.parametrize("x, decimals, text", [
    (-0.0001, 3, "0.000"), (-0.0, None, "0.00"), (-0.0004, 2, "0.00"), (-0.004, 2, "0.00"),
    (-0.006, 2, "-0.01"), (0.01234, None, "0.0123"), (-1.2345, None, "-1.23"), (123.456, None, "123"),
    (99.96, None, "100"), (-0.00001, None, "-1.00e-05"), (2.5e7, None, "2.50e+07"),
    (-1e-300, None, "-1.00e-300"), (float("-inf"), None, "-inf"), (np.nan, None, MISSING),
])
def test_figures_never_show_a_negative_zero(x, decimals, text):
    assert format_number(x, decimals=decimals) == text


@pytest.mark.parametrize("n, text", [(771000.0, "771000"), (np.int64(12), "12"), (0, "0"),
                                     (-3.0, "-3"), (2**60, str(2**60)), (np.nan, MISSING)])
def test_counts_are_whole_numbers(n, text):
    assert format_count(n) == text


def test_a_count_with_a_fraction_is_refused():
    with pytest.raises(ValueError, match="^format_count: a count must be a whole number, got 2.5$"):
        format_count(2.5)


@pytest.mark.parametrize("name, values, kind", [
    ("p", [0.1], "p"), ("welch_p", [0.1], "p"), ("p_value", [0.1], "p"), ("q-value", [0.1], "p"),
    ("p_adj", [0.1], "p"), ("pvalue", [0.1], "p"), ("Mann-Whitney p", [0.1], "p"),
    ("group", [0.1], "number"), ("spearman", [0.1], "number"), ("pearson_low", [0.1], "number"),
    ("n", [3.0, np.nan], "count"), ("n_treatment", [3.0], "count"), ("spearman_pairs", [10.0], "count"),
    ("n", [2.5], "number"), ("anything", np.array([4], dtype=np.int32), "count"),
    ("sampled", [True], "bool"), ("label", ["a"], "text"),
])
def test_column_kinds_follow_name_and_dtype(name, values, kind):
    assert column_kind(name, pd.Series(values)) == kind


def test_a_table_is_written_column_by_column():
    table = pd.DataFrame(
        {"axis": ["MR1", "SVD2", "SVD3"],
         "mean_difference": [0.41234, -0.00004, -0.0371],
         "cohens_d": [2.104, -0.0002, np.nan],
         "welch_p": [1e-9, 0.0437, 0.61],
         "n_a": [120.0, 120.0, 771000.0],
         "spearman_sampled": [False, True, False],
         "tiny": [1e-7, -2e-8, 0.0]},
        index=pd.Index(["a", "b", "c"], name="row"))
    out = format_table(table)
    expected = pd.DataFrame(
        {"axis": ["MR1", "SVD2", "SVD3"],
         "mean_difference": ["0.412", "0.000", "-0.037"],
         "cohens_d": ["2.10", "0.00", MISSING],
         "welch_p": ["< 0.001", "0.044", "0.61"],
         "n_a": ["120", "120", "771000"],
         "spearman_sampled": ["no", "yes", "no"],
         "tiny": ["1.00e-07", "-2.00e-08", "0.00"]},
        index=table.index)
    pd.testing.assert_frame_equal(out, expected)


@pytest.mark.parametrize("scale", [1e-3, 1.0, 500.0])
def test_a_column_of_figures_is_written_as_each_figure_alone(scale):
    rng = np.random.default_rng(int(scale * 7))
    values = np.concatenate([rng.standard_normal(300) * scale, [np.nan, np.inf, -np.inf, -0.0, 0.0],
                             -scale * 10.0 ** -np.arange(2, 9)])   # negatives that round to zero
    cells = format_table(pd.DataFrame({"x": values}))["x"].tolist()
    largest = float(f"{np.abs(values[np.isfinite(values)]).max():.3g}")
    decimals = min(4, max(0, 2 - int(np.floor(np.log10(largest)))))
    assert cells == [format_number(v, decimals=decimals) for v in values.tolist()]
    assert "-inf" in cells and MISSING in cells and not any(c.startswith("-0") and set(c) <= set("-0.") for c in cells)


def test_a_table_keeps_duplicate_column_labels_and_refuses_other_input():
    table = pd.DataFrame([[0.5, 0.25]], columns=["p", "p"])
    assert format_table(table).values.tolist() == [["0.50", "0.25"]]
    with pytest.raises(TypeError, match="^format_table: expected a pandas DataFrame, not list$"):
        format_table([[1]])
