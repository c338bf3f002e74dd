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
        (lambda t: t.assign(B=["0", "1", "yes", "0"]), {},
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
        (None, dict(window_forward=1.5), "accumulate: window_forward must be a non-negative int or 'whole', got 1.5"),
    ],
)
def test_bad_tables_are_refused_with_their_message(change, kwargs, message):
    settings = dict(units="who", conversation="conv", codes=["A", "B"])
    settings.update(kwargs)
    with pytest.raises(ValueError) as info:
        zu_tav.accumulate(bad_table(change), **settings)
    assert str(info.value) == message


def test_boolean_and_count_codes_and_read_only_input():
    table = bad_table(lambda t: t.assign(A=[True, False, True, True], B=[0, 3, 2, 0]))
    acc = zu_tav.accumulate(table, units="who", conversation="conv", codes=["A", "B"],
                            window_back=2, binary=False)
    np.testing.assert_array_equal(acc.connection_counts.to_numpy(), [[2.0], [3.0], [2.0]])
    assert repr(acc).startswith("Accumulation(3 units x 1 undirected connections of 2 codes")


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
