"""Back to the talk: the lines behind a connection."""

import importlib
import warnings

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav.method.excerpts import excerpt_rows

CODES = ["plan", "test", "data", "claim"]


def hand_table(codes_per_line, speakers=None):
    rows = []
    for i, present in enumerate(codes_per_line):
        rows.append({"talk": 1, "speaker": (speakers or ["ann", "bob"])[i % 2],
                     "said": f"line {i}", **{c: int(c in present) for c in "AB"}})
    return pd.DataFrame(rows, index=[f"r{i}" for i in range(len(rows))])


@pytest.mark.parametrize("lines, settings, connection, expected", [
    # Each line with the line before it: r1 (B) meets r0 (A); r3 (A) meets r2 (B).
    (["A", "B", "B", "A"], {"window_back": 2}, "A & B", [("r1", ["r0"]), ("r3", ["r2"])]),
    # The codes named the other way round find the same connection.
    (["A", "B", "B", "A"], {"window_back": 2}, "B & A", [("r1", ["r0"]), ("r3", ["r2"])]),
    # A forward window pairs the line before with the line after an empty focal line.
    (["A", "", "B"], {"window_back": 2, "window_forward": 1}, "A & B", [("r1", ["r0", "r2"])]),
    # Ordered: the focal line is the response; the ground is the earlier lines with A.
    (["A", "B", "AB"], {"window_back": 3, "ordered": True}, "A > B",
     [("r1", ["r0"]), ("r2", ["r0"])]),
    (["A", "B", "AB"], {"window_back": 3, "ordered": True}, "B > A", [("r2", ["r1"])]),
    # Within the focal line alone: the pair counts, with no window lines.
    (["AB", "", ""], {"window_back": 1}, "A & B", [("r0", [])]),
    # A window reaching the last line: r1's value comes from the earlier line r0 alone.
    (["AB", "", ""], {"window_back": 2, "window_forward": "whole"}, "A & B",
     [("r0", []), ("r1", ["r0"])]),
])
def test_hand_worked_excerpts(lines, settings, connection, expected):
    acc = zu_tav.accumulate(hand_table(lines), units="speaker", conversation="talk", codes=["A", "B"],
                            text="said", **settings)
    with warnings.catch_warnings():  # two units, two codes: the node fit is underdetermined
        warnings.simplefilter("ignore", RuntimeWarning)
        found = zu_tav.fit(acc, normalize=False).excerpts(connection, n=None)
    assert [(row.line, row.window_lines) for row in found.itertuples()] == expected
    assert list(found["text"]) == [f"line {label[1:]}" for label, _ in expected]
    assert list(found["window_text"]) == [[f"line {w[1:]}" for w in ws] for _, ws in expected]


@pytest.mark.parametrize("settings", [
    {"window_back": 3},
    {"window_back": 2, "window_forward": 2},
    {"window_back": "whole"},
    {"window_back": 3, "ordered": True},
])
def test_focal_values_add_up_to_each_units_counts(table, settings):
    # The one-pass accumulation and the excerpts' per-line values come from different
    # kernels; summed per unit they must agree for every connection.
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES, binary=False,
                            **settings)
    model = zu_tav.fit(acc)
    for connection in acc.connection_counts.columns[:6]:
        found = model.excerpts(connection, n=None)
        sums = found.groupby("unit")["value"].sum().reindex(acc.connection_counts.index, fill_value=0)
        np.testing.assert_allclose(sums.to_numpy(), acc.connection_counts[connection].to_numpy())


def test_chosen_units_and_n_limit_the_excerpts(model, table):
    found = model.excerpts("plan & test", units={"condition": "treatment"}, n=7)
    assert len(found) == 7
    assert set(model.metadata.loc[found["unit"], "condition"]) == {"treatment"}
    assert list(found["text"]) == list(table.loc[found["line"], "said"])
    assert list(found["line"]) == sorted(found["line"])
    every = model.excerpts("plan & test", units={"condition": "treatment"}, n=None)
    assert list(every["line"]) == sorted(every["line"])
    pd.testing.assert_frame_equal(found, every.set_index("line", drop=False).loc[found["line"]]
                                  .reset_index(drop=True))
    mask = (model.metadata["condition"] == "control").to_numpy()
    assert set(model.excerpts("plan & test", units=mask, n=None)["unit"]) <= set(model.metadata.index[mask])


@pytest.fixture(scope="module")
def counted_model(table):
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES, window_back=3,
                            binary=False, text="said")
    return zu_tav.fit(acc)


@pytest.mark.parametrize("n", [2, 5, 7, 11])
def test_excerpts_spread_over_conversations_and_units_then_strongest(counted_model, n):
    found = counted_model.excerpts("plan & test", n=n, seed=3)
    every = counted_model.excerpts("plan & test", n=None)
    assert len(found) == n
    # Six conversations, each with many contributing lines: taken round-robin.
    per_conversation = found["conversation"].value_counts()
    assert len(per_conversation) == min(n, 6)
    assert per_conversation.max() - per_conversation.min() <= 1
    # Four speakers per conversation: no unit twice while a conversation has untaken units.
    taken = found.groupby("conversation")["unit"].nunique()
    assert (taken == found.groupby("conversation").size().clip(upper=4)).all()
    # Each taken line is its unit's strongest in that conversation.
    strongest = every.groupby(["conversation", "unit"])["value"].max()
    assert list(found["value"]) == list(strongest.loc[list(zip(found["conversation"], found["unit"]))])


def test_excerpts_are_reproducible_by_seed(counted_model):
    first = counted_model.excerpts("plan & test", n=4, seed=1)
    pd.testing.assert_frame_equal(first, counted_model.excerpts("plan & test", n=4, seed=1))
    pd.testing.assert_frame_equal(first, zu_tav.excerpts(counted_model, "plan & test", n=4, seed=1))
    others = [counted_model.excerpts("plan & test", n=4, seed=s)["line"].tolist() for s in range(2, 7)]
    assert any(lines != first["line"].tolist() for lines in others)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"n": 0}, ValueError, "excerpts: n must be at least 1, got 0"),
    ({"n": 2.5}, TypeError, "excerpts: n must be an int, not float"),
    ({"seed": -1}, ValueError, "excerpts: seed must be at least 0, got -1"),
    ({"seed": "a"}, TypeError, "excerpts: seed must be an int, not str"),
])
def test_bad_n_and_seed_are_refused(model, kwargs, error, message):
    with pytest.raises(error) as caught:
        model.excerpts("plan & test", **kwargs)
    assert str(caught.value) == message


def test_unknown_connection_and_missing_lines_are_refused(table, model):
    with pytest.raises(ValueError) as caught:
        model.excerpts("plan & nothing")
    assert str(caught.value) == (
        "excerpts: no connection 'plan & nothing'; name one as 'A & B', for example "
        "'plan & test', 'plan & data', 'test & data', 'plan & claim'...")
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES, keep_lines=False)
    with pytest.raises(ValueError) as caught:
        zu_tav.fit(acc).excerpts("plan & test")
    assert str(caught.value) == (
        "excerpts: the accumulation kept no lines; accumulate with keep_lines=True to read excerpts")


def test_without_text_there_are_no_text_columns(table):
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=CODES)
    found = zu_tav.fit(acc).excerpts("data & claim", n=2)
    assert list(found.columns) == ["conversation", "unit", "line", "line_number", "value",
                                    "window_lines", "window_units", "window_line_numbers"]


def random_lines(seed, n_lines=45, codes="ABC"):
    """Conversations of 1 to 9 lines, codes counted 0-2, row labels that are not positions."""
    rng = np.random.default_rng(seed)
    lengths = []
    while sum(lengths) < n_lines:
        lengths.append(int(rng.integers(1, 10)))
    n = sum(lengths)
    table = pd.DataFrame(rng.integers(0, 3, size=(n, len(codes))) * (rng.random((n, len(codes))) < 0.4),
                         columns=list(codes), index=np.arange(n) * 3 + 100)
    table.insert(0, "talk", np.repeat(np.arange(len(lengths)), lengths))
    table.insert(1, "speaker", [f"s{k}" for k in rng.integers(0, 6, size=n)])
    return table


def lines_of_contributing_pairs(block, column, settings):
    """For every focal line with a positive value: the other lines without which it would shrink.

    Codes are >= 0, so a value is a sum of non-negative products of two lines' codes:
    a line takes part in a positive product exactly when clearing its codes lowers
    the focal line's value.
    """
    values = zu_tav.accumulate_stanza(block, binary=False, **settings)[:, column]
    cleared = []
    for r in range(len(block)):
        without = block.copy()
        without[r] = 0
        cleared.append(zu_tav.accumulate_stanza(without, binary=False, **settings)[:, column])
    return {i: [r for r in range(len(block)) if r != i and cleared[r][i] < values[i]]
            for i in np.flatnonzero(values > 0)}


@pytest.mark.parametrize("settings", [
    {"window_back": 3, "window_forward": 1},
    {"window_back": 2, "window_forward": "whole"},
    {"window_back": "whole", "window_forward": 2},
    {"window_back": 4, "window_forward": 3},
    {"window_back": 1, "window_forward": 2},
    {"window_back": 3, "ordered": True},
])
@pytest.mark.parametrize("binary", [False, True])
@pytest.mark.parametrize("chunk", [None, 7])  # the windows read a few lines at a time
def test_window_lines_are_those_of_contributing_pairs(settings, binary, chunk, monkeypatch):
    if chunk:
        monkeypatch.setattr(importlib.import_module("zu_tav.method.excerpts"), "_CHUNK", chunk)
    table = random_lines(seed=len(str(settings)) + binary)
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=list("ABC"),
                            binary=binary, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(acc, normalize=False)
    whole = 2**31 - 1
    kernel = {k: whole if v == "whole" else v for k, v in settings.items()}
    for column, connection in enumerate(acc.connection_counts.columns):
        expected = []
        for _, lines in table.groupby("talk", sort=False):
            block = lines[list("ABC")].to_numpy(dtype=float)
            for i, partners in lines_of_contributing_pairs(block, column, kernel).items():
                expected.append((lines.index[i], list(lines.index[partners])))
        found = model.excerpts(connection, n=None)
        assert [(row.line, row.window_lines) for row in found.itertuples()] == expected, connection


@pytest.mark.parametrize("settings", [
    {"window_back": 3},
    {"window_back": 2, "window_forward": 2},
    {"window_back": 3, "ordered": True},
])
def test_many_connections_at_once_match_one_call_each(settings):
    table = random_lines(seed=7, n_lines=120, codes="ABCD")
    table["said"] = [f"said {label}" for label in table.index]
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=list("ABCD"),
                            text="said", **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(acc, normalize=False)
    speakers = model.points.index
    choices = [None, ["s0", "s3"], np.isin(speakers, ["s1", "s2", "s5"])]
    connections = list(acc.connection_counts.columns)
    columns = ["conversation", "unit", "line", "line_number", "value", "window_lines",
               "window_units", "window_line_numbers", "text", "window_text"]
    for n, seed in [(1, 0), (4, 2), (25, 1), (None, 0)]:
        rows = excerpt_rows(model, connections, choices, n=n, seed=seed)
        for c, connection in enumerate(connections):
            for u, units in enumerate(choices):
                one = model.excerpts(connection, units=units, n=n, seed=seed)
                pd.testing.assert_frame_equal(pd.DataFrame(rows[c][u], columns=columns), one)


def team_table(seed=3, n_lines=160):
    """Speakers named by an integer team and a letter (a two-column unit), lines shuffled
    against an explicit turn number, and a few speakers of one or two lines."""
    rng = np.random.default_rng(seed)
    table = pd.DataFrame({
        "talk": np.repeat([f"t{k}" for k in range(4)], n_lines // 4),
        "turn": np.tile(np.arange(10, 10 + 3 * (n_lines // 4), 3), 4),
        "team": rng.choice([2121, 3050], size=n_lines),
        "letter": rng.choice(list("AB"), size=n_lines),
        **{c: rng.integers(0, 2, size=n_lines) for c in CODES},
    })
    table.loc[[5, 77], "letter"] = "Z"  # team · Z speaks once or twice
    table["said"] = [f"said {i}" for i in range(n_lines)]
    table.index = [f"row{i}" for i in range(n_lines)]
    return table


@pytest.mark.parametrize("settings", [
    {},
    {"line_order": "turn", "shuffle": True},
    {"min_lines": 3},
])
def test_excerpt_lines_give_their_speaker_and_number_as_in_the_table(settings):
    settings = dict(settings)
    table = team_table()
    shuffled = settings.pop("shuffle", False)
    given = table.sample(frac=1, random_state=1) if shuffled else table
    acc = zu_tav.accumulate(given, units=["team", "letter"], conversation="talk", codes=CODES,
                            text="said", window_back=3, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(acc)
    # Independently from the table: each row's speaker and its place in its conversation.
    speaker = {row: (int(t), str(x)) for row, t, x in zip(table.index, table["team"], table["letter"])}
    if "line_order" in settings:
        number = dict(zip(table.index, table["turn"]))
    else:
        number = dict(zip(table.index, table.groupby("talk").cumcount() + 1))
    found = model.excerpts("plan & test", n=None)
    assert len(found) > 10
    kept = set(map(tuple, model.points.index))
    for row in found.itertuples():
        assert row.unit == speaker[row.line] and row.unit in kept
        assert row.line_number == number[row.line]
        assert row.window_units == [speaker[w] for w in row.window_lines]
        assert row.window_line_numbers == [number[w] for w in row.window_lines]
        # Plain Python values: printed as read, never as np.int64(...).
        assert type(row.unit[0]) is int and "np." not in repr(row.window_units)
    if "min_lines" in settings:
        # The left-out speakers' lines still stand in the others' windows, under their names.
        left_out = {(2121, "Z"), (3050, "Z")} & set(speaker.values())
        assert set(map(tuple, acc.left_out)) == left_out
        assert left_out & {u for units in found["window_units"] for u in units}


def test_report_writes_speakers_and_numbers_as_they_read():
    from zu_tav.reporting.readable import excerpts_table as _excerpts_table, readable_excerpts as _readable_excerpts

    found = pd.DataFrame({
        "conversation": [np.int64(7)], "unit": [(np.int64(2121), "B")], "line": ["row9"],
        "line_number": [4], "value": [1.0], "window_lines": [["row8", "row7"]],
        "window_units": [[(np.int64(2121), "A"), (np.int64(3050), "B")]],
        "window_line_numbers": [[3, 2]], "text": ["so"], "window_text": [["yes", "no"]]})
    shown = _readable_excerpts(found, ordered=False)
    assert shown.iloc[0].to_dict() == {
        "conversation": "7", "unit": "2121 · B", "line": "4", "said": "so",
        "with the window lines": "line 3 (2121 · A): yes / line 2 (3050 · B): no"}
    written = _excerpts_table(found).to_csv(index=False)
    assert "2121 · B" in written and "3050 · B" in written and "np.int64" not in written


def excerpts_one_conversation_at_a_time(model, connections, choices, n, seed):
    """The focal lines of every (connection, choice), found by running the stanza kernel on
    each conversation of a chosen unit and visiting the conversations one by one: every
    conversation's lines are ranked by value (the strongest first, then the earliest), and
    each visit in the seeded order takes one line, a unit not taken yet first."""
    acc = model.accumulation
    lines = acc.lines
    labels = [str(c) for c in acc.connection_counts.columns]
    columns = [labels.index(c) for c in connections]
    ids = lines.conversation
    starts = np.flatnonzero(np.diff(ids, prepend=-1) != 0)
    ends = np.append(starts[1:], len(ids))
    found = {}
    for u, units in enumerate(choices):
        mask = importlib.import_module("zu_tav.method.selection").unit_mask(model, units, "test")
        chosen = np.concatenate([mask, np.zeros(acc.units_left_out, bool)])[lines.unit]
        blocks = [(s, e) for s, e in zip(starts.tolist(), ends.tolist()) if chosen[s:e].any()]
        ranked = []  # per block, per connection: [(position, value)], best first
        for s, e in blocks:
            values = zu_tav.accumulate_stanza(np.asarray(lines.codes[s:e], dtype=float),
                                              window_back=acc.window_back,
                                              window_forward=acc.window_forward,
                                              binary=False, ordered=acc.ordered)
            ranked.append([sorted(((s + i, float(values[i, col])) for i in range(e - s)
                                   if values[i, col] > 0 and chosen[s + i]),
                                  key=lambda hit: (-hit[1], hit[0])) for col in columns])
        order = (range(len(blocks)) if n is None
                 else np.random.default_rng(seed).permutation(len(blocks)).tolist())
        for c in range(len(columns)):
            left = {k: list(ranked[k][c]) for k in order}
            taken, units_taken = [], set()
            while n is None or len(taken) < n:
                took = False
                for k in order:
                    if not left[k] or (n is not None and len(taken) == n):
                        continue
                    pick = next((j for j, (i, _) in enumerate(left[k])
                                 if int(lines.unit[i]) not in units_taken), 0)
                    i, value = left[k].pop(pick)
                    units_taken.add(int(lines.unit[i]))
                    taken.append((*blocks[k], i, value))
                    took = True
                if not took:
                    break
            found[c, u] = sorted(taken, key=lambda f: f[2])
    return found


@pytest.mark.parametrize("settings", [
    {"window_back": 1},
    {"window_back": 3},
    {"window_back": 2, "window_forward": 2},
    {"window_back": "whole", "window_forward": 1},
    {"window_back": 4, "window_forward": "whole"},
    {"window_back": 3, "binary": False},
    {"window_back": 3, "ordered": True},
    {"window_back": "whole", "ordered": True, "binary": False},
    {"window_back": 2, "min_lines": 4},
])
@pytest.mark.parametrize("seed", [0, 4])
def test_excerpts_are_those_of_one_conversation_at_a_time(settings, seed):
    # Conversations of 1 to 9 lines (many of one line), units in groups, every n.
    table = random_lines(seed=seed + 20, n_lines=200, codes="ABCD")
    table["said"] = [f"said {label}" for label in table.index]
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=list("ABCD"),
                            text="said", **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        model = zu_tav.fit(acc, normalize=False)
    speakers = model.points.index
    choices = [None, ["s0", "s3"], np.isin(speakers, ["s1", "s2", "s5"])]
    connections = [str(c) for c in acc.connection_counts.columns]
    rows_of = importlib.import_module("zu_tav.method.excerpts")._rows
    for n in [1, 3, 8, 40, None]:
        rows = excerpt_rows(model, connections, choices, n=n, seed=seed)
        expected = excerpts_one_conversation_at_a_time(model, connections, choices, n, seed)
        assert any(expected.values())
        for c, column in enumerate(connections):
            want = rows_of(acc, [(expected[c, u], int(acc.key[0][c]), int(acc.key[1][c]))
                                 for u in range(len(choices))])
            assert rows[c] == want, (column, n)
