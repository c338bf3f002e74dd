"""From a coded table to unit networks: zu_tav.accumulate."""

import warnings

import numpy as np
import pandas as pd
import pytest

import zu_tav

CODES = ["A", "B", "C", "D"]


def coded_table(seed=0, n_conversations=12, lines=(3, 25)):
    """Conversations of a few speakers each; speakers recur across conversations."""
    rng = np.random.default_rng(seed)
    frames = []
    for c in range(n_conversations):
        n = int(rng.integers(*lines))
        speakers = rng.choice([f"s{k}" for k in range(c % 4, c % 4 + 5)], size=n)
        frame = pd.DataFrame(rng.integers(0, 2, size=(n, len(CODES))), columns=CODES)
        frame.insert(0, "session", f"conv{c:02d}")
        frame.insert(1, "site", "north" if c % 2 else "south")
        frame.insert(2, "speaker", speakers)
        frames.append(frame)
    table = pd.concat(frames, ignore_index=True)
    table["role"] = table["speaker"].map(lambda s: "lead" if s in ("s0", "s3") else "member")
    table.index = table.index * 10 + 5  # row labels that are not positions
    return table


def reference_counts(table, units, conversation, codes, **settings):
    """accumulate_stanza on each conversation alone, then a pandas groupby sum."""
    rows = []
    for _, lines in table.groupby(conversation, sort=False):
        values = zu_tav.accumulate_stanza(np.array(lines[codes], dtype=float), **settings)
        frame = pd.DataFrame(values, index=lines.index)
        rows.append(frame)
    per_line = pd.concat(rows).loc[table.index]
    keys = [table[c] for c in units]
    return per_line.groupby(keys, sort=False).sum().to_numpy()


@pytest.mark.parametrize(
    "units, window_back, window_forward, ordered, binary",
    [
        ("speaker", 4, 0, False, True),
        (["site", "speaker"], 2, 1, False, False),
        ("speaker", "whole", 0, True, True),
        (["speaker"], 1, "whole", False, False),
    ],
)
def test_counts_equal_per_conversation_sums(units, window_back, window_forward, ordered, binary):
    table = coded_table()
    acc = zu_tav.accumulate(table, units=units, conversation="session", codes=CODES,
                            window_back=window_back, window_forward=window_forward,
                            ordered=ordered, binary=binary)
    unit_cols = [units] if isinstance(units, str) else units
    whole = 2**31 - 1
    expected = reference_counts(
        table, unit_cols, "session", CODES,
        window_back=whole if window_back == "whole" else window_back,
        window_forward=whole if window_forward == "whole" else window_forward,
        ordered=ordered, binary=binary)
    np.testing.assert_array_equal(acc.connection_counts.to_numpy(), expected)
    # Units in order of first appearance, labelled by their columns.
    first = table.drop_duplicates(unit_cols)[unit_cols]
    if len(unit_cols) == 1:
        assert list(acc.connection_counts.index) == list(first[unit_cols[0]])
        assert acc.connection_counts.index.name == unit_cols[0]
    else:
        assert list(acc.connection_counts.index) == list(map(tuple, first.to_numpy()))
        assert list(acc.connection_counts.index.names) == unit_cols
    joint = " > " if ordered else " & "
    assert list(acc.connection_counts.columns) == zu_tav.connection_labels(CODES, ordered)
    assert acc.connection_counts.columns[1] == ("B" + joint + "A" if ordered else "A & C")


def test_default_metadata_keeps_columns_constant_within_units():
    table = coded_table()
    acc = zu_tav.accumulate(table, units=["site", "speaker"], conversation="session", codes=CODES)
    # role is constant per speaker; session varies; site is part of the unit.
    assert list(acc.metadata.columns) == ["role"]
    assert acc.metadata.index.equals(acc.connection_counts.index)
    assert acc.metadata.loc[("north", "s3"), "role"] == "lead"


def test_named_metadata_must_be_constant_within_units():
    table = coded_table()
    with pytest.raises(ValueError, match=r"accumulate: metadata column 'session' varies within "
                                         r"unit 's\d' \('conv\d\d' and 'conv\d\d'\)"):
        zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES,
                          metadata=["session"])
    acc = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES,
                            metadata="role")
    assert list(acc.metadata.columns) == ["role"]


def test_multi_column_conversations_and_units_in_several_conversations():
    table = coded_table()
    table["part"] = np.where(np.arange(len(table)) % 40 < 20, 1, 2)
    table = table.sort_values(["session", "part"], kind="stable")
    acc = zu_tav.accumulate(table, units="speaker", conversation=["session", "part"], codes=CODES)
    expected = reference_counts(table, ["speaker"], ["session", "part"], CODES, window_back=4)
    np.testing.assert_array_equal(acc.connection_counts.to_numpy(), expected)
    assert isinstance(acc.conversations, pd.MultiIndex)


def test_callers_table_is_not_modified_and_lines_are_kept():
    table = coded_table()
    table["utterance"] = [f"line {k}" for k in range(len(table))]
    before = table.copy()
    acc = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES,
                            text="utterance")
    pd.testing.assert_frame_equal(table, before)
    assert acc.lines.text[3] == "line 3"
    assert acc.lines.index.equals(table.index)
    np.testing.assert_array_equal(acc.lines.codes, table[CODES].to_numpy(dtype=float))
    assert acc.conversations[acc.lines.conversation[-1]] == table["session"].iloc[-1]
    assert acc.connection_counts.index[acc.lines.unit[0]] == table["speaker"].iloc[0]


def bad_table(change):
    table = pd.DataFrame({"conv": [1, 1, 2, 2], "who": ["a", "b", "a", "c"],
                          "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]}, index=[10, 11, 12, 13])
    return change(table) if change else table


@pytest.mark.parametrize(
    "change, kwargs, message",
    [
        (None, dict(units="speaker", conversation="talk", codes=["A", "Z"]),
         "accumulate: columns not in the table: 'speaker', 'talk', 'Z'"),
        (lambda t: t.iloc[:0], {}, "accumulate: the table has no rows"),
        (None, dict(codes=[]), "accumulate: no code columns given"),
        # Refused before the table is looked at: the other columns are not there.
        (None, dict(codes=["A"], units="nope", conversation="nope"),
         "accumulate: an undirected network needs at least two codes, got one ('A'); give "
         "more codes, or ordered=True for a directed network, whose one connection is the "
         "code's self-connection"),
        (lambda t: t.assign(B=[0, 1, "yes", 0]), {},
         "accumulate: code column 'B' is not numeric; the first non-numeric "
         "value is 'yes' in row 12"),
        (lambda t: t.assign(B=[0, 1, np.nan, 0]), {},
         "accumulate: code column 'B' has a missing value in row 12"),
        (lambda t: t.assign(A=[0, np.inf, 1, 0]), {},
         "accumulate: code column 'A' has an infinite value in row 11"),
        (lambda t: t.assign(A=[0, 1, -2, 0]), {},
         "accumulate: code column 'A' has a negative value (-2) in row 12; codes count "
         "occurrences and must be >= 0"),
        (lambda t: t.assign(who=["a", None, "a", "c"]), {},
         "accumulate: unit column 'who' has a missing value in row 11"),
        (lambda t: t.assign(conv=[1, np.nan, 2, 2]), {},
         "accumulate: conversation column 'conv' has a missing value in row 11"),
        (lambda t: t.assign(conv=[1, 2, 1, 2]), {},
         "accumulate: the lines of conversation 1 are not consecutive: it starts again in "
         "row 12 after other conversations; sort the table by conversation, keeping each "
         "conversation's lines in their order"),
        (None, dict(window_back=-1), "accumulate: window_back must be between 0 and 2147483647, got -1"),
        (None, dict(window_back="all"), "accumulate: window_back must be a non-negative int or 'whole', got 'all'"),
    ],
)
def test_bad_tables_are_refused_with_their_message(change, kwargs, message):
    settings = dict(units="who", conversation="conv", codes=["A", "B"])
    settings.update(kwargs)
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(bad_table(change), **settings)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(window_forward=1.5), "accumulate: window_forward must be an int or 'whole', not float"),
    (dict(window_back=None), "accumulate: window_back must be an int or 'whole', not NoneType"),
    (dict(binary=1), "accumulate: binary must be True or False, not int"),
    (dict(ordered="yes"), "accumulate: ordered must be True or False, not str"),
    (dict(keep_lines=None), "accumulate: keep_lines must be True or False, not NoneType"),
    (dict(conversation=[["conv"]]), "accumulate: conversation must name columns (a column name "
     "or a list of them); ['conv'] is a list, which names no column"),
    (dict(units={"who": 1}), "accumulate: unit must name columns (a column name or a list of "
     "them); {'who': 1} is a dict, which names no column"),
])
def test_arguments_of_the_wrong_type_are_refused_with_a_type_error(kwargs, message):
    settings = dict(units="who", conversation="conv", codes=["A", "B"])
    with pytest.raises(TypeError) as info:
        zu_tav.accumulate(bad_table(None), **{**settings, **kwargs})
    assert str(info.value) == message


@pytest.mark.parametrize("codes, message", [
    (["A & B", "C", "A", "B & C"], "code names must not contain ' & ' or ' > ', which join two codes "
                                   "in a connection label; rename 'A & B', 'B & C'"),
    (["A", "B > C"], "code names must not contain ' & ' or ' > ', which join two codes in a "
                     "connection label; rename 'B > C'"),
    ([1, "1", "C"], "code names that print alike would give connections the same label; rename 1 and '1'"),
])
def test_code_names_that_would_make_labels_ambiguous_are_refused(codes, message):
    table = pd.DataFrame({"t": [1, 1], "u": ["a", "b"], **{c: [1, 0] for c in codes}})
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(table, units="u", conversation="t", codes=codes)
    assert str(info.value) == "accumulate: " + message


def test_boolean_and_count_codes_and_read_only_input():
    table = bad_table(lambda t: t.assign(A=[True, False, True, True], B=[0, 3, 2, 0]))
    acc = zu_tav.accumulate(table, units="who", conversation="conv", codes=["A", "B"],
                            window_back=2, binary=False)
    np.testing.assert_array_equal(acc.connection_counts.to_numpy(), [[2.0], [3.0], [2.0]])
    assert repr(acc).startswith("Accumulation(3 units x 1 undirected connections of 2 codes")


@pytest.mark.parametrize("dtype, values, kept", [
    (np.int64, [0, 1, 2, 127], np.int8),           # small counts: one byte a code
    (np.uint16, [0, 1, 128, 3], np.int32),
    (np.int32, [0, 5, 2**20, 1], np.int32),
    (bool, [True, False, True, True], np.int8),
    (np.float32, [0, 1, 2, 1], np.float64),        # floats are read as float64
])
def test_integer_codes_give_the_counts_of_their_float_values_and_are_kept_narrow(dtype, values,
                                                                                 kept):
    table = bad_table(lambda t: t.assign(A=np.array(values).astype(dtype),
                                         B=np.array([0, 3, 2, 0]).astype(dtype)))
    settings = dict(units="who", conversation="conv", codes=["A", "B"], window_back=2,
                    binary=False)
    acc = zu_tav.accumulate(table, **settings)
    as_float = zu_tav.accumulate(table.astype({"A": float, "B": float}), **settings)
    pd.testing.assert_frame_equal(acc.connection_counts, as_float.connection_counts)
    assert acc.lines.codes.dtype == kept and acc.lines.codes.flags.f_contiguous
    np.testing.assert_array_equal(acc.lines.codes, as_float.lines.codes)


def test_line_order_gathers_and_sorts_each_conversation():
    table = coded_table()
    table["turn"] = table.groupby("session").cumcount()
    expected = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES)
    shuffled = table.sample(frac=1.0, random_state=1)
    # Interleaved conversations are refused without an order, and put right with one.
    with pytest.raises(ValueError, match="are not consecutive"):
        zu_tav.accumulate(shuffled, units="speaker", conversation="session", codes=CODES)
    got = zu_tav.accumulate(shuffled, units="speaker", conversation="session", codes=CODES,
                            line_order="turn")
    got_counts = got.connection_counts.loc[expected.connection_counts.index]
    pd.testing.assert_frame_equal(got_counts, expected.connection_counts)
    by_index = zu_tav.accumulate(shuffled.set_index("turn"), units="speaker", conversation="session",
                                 codes=CODES, line_order="turn")
    pd.testing.assert_frame_equal(by_index.connection_counts.loc[expected.connection_counts.index],
                                  expected.connection_counts)
    with pytest.raises(ValueError, match="accumulate: line_order 'nope' is neither a column nor the index"):
        zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES, line_order="nope")


def test_one_code_makes_a_directed_network_of_its_self_connection():
    table = bad_table(None)
    acc = zu_tav.accumulate(table, units="who", conversation="conv", codes=["A"], window_back=2,
                            ordered=True, binary=False)
    # A line's A after an A on the line before it in its conversation: only row 13 (unit c).
    assert list(acc.connection_counts.columns) == ["A > A"]
    np.testing.assert_array_equal(acc.connection_counts.to_numpy(), [[0.0], [0.0], [1.0]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        assert zu_tav.fit(acc, normalize=False).points.shape[0] == 3


def six_lines(**codes):
    table = pd.DataFrame({"conv": [1, 1, 1, 2, 2, 2], "who": ["a", "b", "a", "b", "a", "b"],
                          "A": [1, 0, 1, 1, 0, 1], "B": [0, 1, 1, 0, 1, 1]}, index=range(10, 16))
    for name, values in codes.items():  # B_object=[...]: column B holding Python objects
        table[name.removesuffix("_object")] = pd.Series(
            values, index=table.index, dtype=object if name.endswith("_object") else None)
    return table


@pytest.mark.parametrize("table, message", [
    # The earlier row wins across columns, and within a column across kinds of fault.
    (six_lines(A=[1, 0, 1, 1, np.nan, 1], B=[0, np.nan, 1, 0, 1, 1]),
     "code column 'B' has a missing value in row 11"),
    (six_lines(A=[1, -1, 1, 1, np.nan, 1]),
     "code column 'A' has a negative value (-1) in row 11; codes count occurrences and must be >= 0"),
    (six_lines(A=[1, 0, np.inf, 1, 0, 1], B=[0, 1, 1, -3, 1, 1]),
     "code column 'A' has an infinite value in row 12"),
    # In one row, the first code column.
    (six_lines(A=[1, 0, 1, -2.5, 0, 1], B=[0, 1, 1, np.nan, 1, 1]),
     "code column 'A' has a negative value (-2.5) in row 13; codes count occurrences and must be >= 0"),
    # Columns of Python objects: numbers are read, and the first bad value is named.
    (six_lines(B_object=[0, 1, None, 1, 0, 1]), "code column 'B' has a missing value in row 12"),
    (six_lines(A=[1, 0, 1, 1, 0, -1], B_object=[0, 1, 1, 1, "x", 1]),
     "code column 'B' is not numeric; the first non-numeric value is 'x' in row 14"),
    (six_lines(A=[1, 0, 1, np.nan, 0, 1], B_object=[0, 1, 1, 1, "x", 1]),
     "code column 'A' has a missing value in row 13"),
    # A text file's column with a word in it is text throughout: the word is named, not a '0'.
    (six_lines(B_object=["0", "1", "1", "yes", "1", "1"]),
     "code column 'B' is not numeric; the first non-numeric value is 'yes' in row 13"),
    (six_lines(B_object=["0", "1", "True", "0", "1", "1"]),
     "code column 'B' is not numeric; the first non-numeric value is 'True' in row 12"),
    (six_lines(B_object=["0", "1", "1", "1", "\x00", "1"]),
     "code column 'B' is not numeric; the first non-numeric value is '\\x00' in row 14"),
    (six_lines(B_object=["0", "1", "1", "1", "1", "1"]),  # numbers' texts only: the first
     "code column 'B' is not numeric; the first non-numeric value is '0' in row 10"),
    (six_lines(B=pd.array([0, 1, 1, None, 1, 1], dtype="Int64")),
     "code column 'B' has a missing value in row 13"),
    # Complex numbers are not real, whatever their imaginary part.
    (six_lines(B=np.array([0, 1, 1, 1, 1, 2 + 1j])),
     "code column 'B' is not real: it holds the complex value 0j in row 10; codes are real numbers >= 0"),
    (six_lines(B_object=[0, 1, 1, 1, 1 + 2j, 1]),
     "code column 'B' is not real: it holds the complex value (1+2j) in row 14; codes are real "
     "numbers >= 0"),
])
def test_the_first_bad_row_of_the_table_is_named(table, message):
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(table, units="who", conversation="conv", codes=["A", "B"])
    assert str(info.value) == "accumulate: " + message


def test_object_columns_of_numbers_are_read_as_numbers():
    plain = six_lines(B=[0, 2, 1, 0, 1, 3])
    mixed = six_lines(B_object=[0, 2.0, True, np.int64(0), 1, 3])
    settings = dict(units="who", conversation="conv", codes=["A", "B"], binary=False, window_back=2)
    pd.testing.assert_frame_equal(zu_tav.accumulate(mixed, **settings).connection_counts,
                                  zu_tav.accumulate(plain, **settings).connection_counts)


# Conversations of three lines and units of three lines: with window_back=4 the longest
# window holds 3 lines, so codes may reach sqrt(1e100 / 3) / 3.
LARGEST = np.sqrt(1e100 / 3) / 3


@pytest.mark.parametrize("value, message", [
    (1e-160, "has a non-zero value too small (1e-160) in row 12; non-zero codes must be at least "
             "1e-60, so that products of codes stay normal floating-point numbers"),
    (1e160, "has a value too large (1e+160) in row 12; with windows of up to 3 lines and up to 3 "
            "lines per unit, codes must be at most 1.92e+49, so that connection counts stay "
            "below 1e+100"),
    (1e200, "has a value too large (1e+200) in row 12; with windows of up to 3 lines and up to 3 "
            "lines per unit, codes must be at most 1.92e+49, so that connection counts stay "
            "below 1e+100"),
    (LARGEST * 1.001, f"has a value too large ({LARGEST * 1.001:g}) in row 12; with windows of up "
                      "to 3 lines and up to 3 lines per unit, codes must be at most 1.92e+49, so "
                      "that connection counts stay below 1e+100"),
])
def test_codes_whose_products_would_underflow_or_overflow_are_refused(value, message):
    table = six_lines(A=[1, 0, value, 1, 0, 1], B=[0, 1, 1, 0, np.nan, 1])
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(table, units="who", conversation="conv", codes=["A", "B"])
    assert str(info.value) == "accumulate: code column 'A' " + message


@pytest.mark.parametrize("scale", [1e-60, LARGEST])
@pytest.mark.parametrize("ordered", [False, True])
def test_codes_at_the_bounds_give_finite_counts_and_weights(scale, ordered):
    table = six_lines(A=[1, 0, 1, 1, 1, 1], B=[1, 1, 1, 0, 1, 1])
    table[["A", "B"]] = table[["A", "B"]] * scale
    settings = dict(units="who", conversation="conv", codes=["A", "B"], binary=False, ordered=ordered)
    acc = zu_tav.accumulate(table, **settings)
    counts = acc.connection_counts.to_numpy()
    # The same counts, scaled back: window sums and products neither underflow nor overflow.
    plain = table.assign(A=table["A"] / scale, B=table["B"] / scale)
    expected = zu_tav.accumulate(plain, **settings).connection_counts.to_numpy() * scale**2
    np.testing.assert_allclose(counts, expected, rtol=1e-12)
    assert np.isfinite(counts).all() and counts.max() < 1e100
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        weights = zu_tav.fit(acc).line_weights.to_numpy()
    np.testing.assert_allclose(np.linalg.norm(weights, axis=1), 1.0)


@pytest.mark.parametrize("column, values, kinds", [
    ("who", [1, 1.0, True, "c"], ("unit", "int", "float")),
    ("who", ["a", True, "a", 1], ("unit", "str", "bool")),
    ("conv", [1, 1, 1.0, 1.0], ("conversation", "int", "float")),
])
def test_label_columns_mixing_value_types_are_refused(column, values, kinds):
    # 1, 1.0 and True are equal: grouped by value they would become one unit or conversation.
    table = bad_table(lambda t: t.assign(**{column: np.array(values, dtype=object)}))
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(table, units="who", conversation="conv", codes=["A", "B"])
    what, first, second = kinds
    assert str(info.value) == (
        f"accumulate: {what} column {column!r} mixes values of types {first} and {second}; values "
        f"such as 1, 1.0 and True would be taken for one {what}: give the column one type (for "
        "example with .astype(str))")
    # One kind of label, however stored, is accepted.
    same_kind = bad_table(lambda t: t.assign(who=np.array(["a", np.str_("b"), "a", "c"], dtype=object)))
    assert zu_tav.accumulate(same_kind, units="who", conversation="conv", codes=["A", "B"]).n_units == 3


@pytest.mark.parametrize("min_lines", [0, 1, 6, 12])
def test_min_lines_leaves_out_thin_units_and_counts_them(min_lines):
    table = coded_table(seed=4)
    lines_per_unit = table.groupby("speaker", sort=False).size()
    full = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES)
    acc = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES,
                            min_lines=min_lines)
    thin = lines_per_unit[lines_per_unit < min_lines].index
    assert list(acc.left_out) == list(thin) and acc.units_left_out == len(thin)
    assert acc.min_lines == min_lines
    pd.testing.assert_series_equal(full.line_counts, lines_per_unit.rename("lines"),
                                   check_index_type=False)
    kept = [u for u in full.connection_counts.index if u not in set(thin)]
    # The others' networks are those of the full table: the thin units' lines still
    # stand in their windows.
    pd.testing.assert_frame_equal(acc.connection_counts, full.connection_counts.loc[kept])
    pd.testing.assert_frame_equal(acc.metadata, full.metadata.loc[kept])
    assert (acc.line_counts >= min_lines).all()


@pytest.mark.parametrize("min_lines, error, message", [
    (-1, ValueError, "min_lines must be at least 0"),
    (1.5, TypeError, "min_lines must be an int"),
    (10**6, ValueError, "leaves out every unit: the most lines of a unit is"),
])
def test_bad_min_lines_are_refused(min_lines, error, message):
    with pytest.raises(error, match=message):
        zu_tav.accumulate(coded_table(), units="speaker", conversation="session", codes=CODES,
                          min_lines=min_lines)


def test_min_lines_is_refused_on_the_dask_path():
    dd = pytest.importorskip("dask.dataframe")
    table = dd.from_pandas(coded_table(), npartitions=2)
    with pytest.raises(ValueError, match="min_lines is not available for a Dask DataFrame"):
        zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES, min_lines=2)
    unlimited = zu_tav.accumulate(table, units="speaker", conversation="session", codes=CODES)
    assert unlimited.line_counts is None and unlimited.units_left_out == 0
