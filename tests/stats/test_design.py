"""Clusters and pairs found in the units' metadata when the comparison was not told of them."""

import numpy as np
import pandas as pd
import pytest

from zu_tav.stats.design import design_warnings


def teams_table():
    """Twelve speakers in six teams of two; the condition was given to whole teams."""
    return pd.DataFrame({
        "condition": ["c"] * 6 + ["t"] * 6,
        "team": np.repeat(["A", "B", "C", "D", "E", "F"], 2),
        "site": ["north", "south"] * 6,          # crosses the groups: no design
        "speaker": [f"s{i}" for i in range(12)],
    })


def with_columns(**columns):
    table = teams_table()
    for name, values in columns.items():
        table[name] = values
    return table


def test_teams_under_a_condition_ask_for_cluster_by():
    table = teams_table()
    messages = design_warnings(table, table["condition"], by="condition", unit_columns=["speaker"])
    assert messages == [
        "'team' looks like the level at which the groups were assigned: each of its 6 values (3 in "
        "'c', 3 in 't') holds 2 units of one group only, and units that share a value are not "
        "independent; pass cluster_by='team' to test the values of 'team' (each weighing once) "
        "instead of the units"]
    assert design_warnings(table, table["condition"], by="condition", cluster_by="team") == []


def _named(messages):
    """The first column each message names."""
    return [m.split("'")[1] for m in messages]


@pytest.mark.parametrize("table, expected", [
    # One team holds units of both groups: no cluster.
    (with_columns(team=list("AABBCCDDEEFA")), []),
    # One team holds a single unit: not a cluster of two or more.
    (with_columns(team=list("AABBCCDDEEFG")), []),
    # The second group is one team only.
    (with_columns(team=list("AABBCCDDDDDD")), []),
    # A copy of the grouping column under another name, and a constant column: no design.
    (with_columns(team=["x"] * 6 + ["y"] * 6, arm=["ctl"] * 6 + ["trt"] * 6, all_="one"), []),
    # Two columns that split the units the same way share one message.
    (with_columns(team_name=np.repeat(list("uvwxyz"), 2)), ["team"]),
    # Teams nested in schools: both are levels the groups were assigned at.
    (with_columns(school=np.repeat(["p", "q", "r", "s"], 3)), ["team", "school"]),
    # A missing team leaves the unit out of that column only.
    (with_columns(team=["A", "A", "A", None, "C", "C"] + list("DDEEFF")), ["team"]),
])
def test_only_columns_nested_in_the_groups_with_two_values_a_group_are_clusters(table, expected):
    messages = design_warnings(table, table["condition"], by="condition", unit_columns=["speaker"])
    assert _named(messages) == expected
    if expected[:1] == ["team"] and "team_name" in table:
        assert "'team' (or 'team_name', the same partition)" in messages[0]


def test_masks_and_labels_give_the_same_messages_and_uncompared_units_do_not_count():
    table = pd.concat([teams_table(), pd.DataFrame({
        "condition": ["z", "z"], "team": ["A", "F"], "site": ["north", "north"],
        "speaker": ["s12", "s13"]})], ignore_index=True)   # a third condition sharing teams
    in_a, in_b = (table["condition"] == "c").to_numpy(), (table["condition"] == "t").to_numpy()
    by_masks = design_warnings(table, (in_a, in_b), names=("c", "t"))
    labels = table["condition"].where(table["condition"] != "z")
    assert by_masks == design_warnings(table, labels) != []
    assert _named(by_masks) == ["team"]
    # With the third condition compared, team A and F hold two groups: not a cluster.
    assert design_warnings(table, (in_a, ~in_a), names=("c", "rest")) == []


def test_conversations_giving_one_unit_to_each_side_ask_for_paired_by():
    table = pd.DataFrame({
        "conversation": np.repeat([f"call{i}" for i in range(5)], 2),
        "side": ["A", "B"] * 5,
        "caller_age": [30, 41, 30, 52, 28, 41, 60, 33, 45, 45],
    }).set_index(["conversation", "side"], drop=False)
    table = table.drop(columns=["conversation"])          # found among the index levels
    messages = design_warnings(table, table["side"], by="side", unit_columns=["conversation", "side"])
    assert messages == [
        "'conversation' pairs the units: each of its 5 values gives exactly one unit to 'A' and one "
        "to 'B', so the groups are not independent samples; pass paired_by='conversation' to test "
        "the differences within the pairs"]
    assert design_warnings(table, table["side"], by="side", paired_by="conversation") == []
    # One call with a single side: the column no longer pairs every unit.
    assert design_warnings(table.iloc[:-1], table["side"].iloc[:-1], by="side") == []


def test_meetings_in_meeting_by_speaker_units_are_examined_but_a_single_unit_column_is_not():
    units = pd.MultiIndex.from_tuples([(f"m{m}", f"sp{m}{s}") for m in range(4) for s in range(3)],
                                      names=["meeting", "speaker"])
    table = pd.DataFrame({"label": np.repeat(["x", "y"], 6)}, index=units)
    messages = design_warnings(table, table["label"], by="label", unit_columns=["meeting", "speaker"])
    assert _named(messages) == ["meeting"]
    # A unit column that names each unit alone is never a design, whatever its values.
    table = pd.DataFrame({"label": ["x", "x", "y", "y"], "unit": ["a", "a", "b", "b"]})
    assert design_warnings(table, table["label"], by="label", unit_columns="unit") == []


@pytest.mark.parametrize("groups, message", [
    ((np.ones(12, bool), np.ones(12, bool)), "design_warnings: a unit is in both groups"),
    ((np.ones(3, bool), np.ones(3, bool)), "design_warnings: the group masks must have length 12"),
    (["c"] * 5, "design_warnings: the group labels must have length 12"),
])
def test_groups_that_do_not_fit_the_metadata_are_refused(groups, message):
    with pytest.raises(ValueError, match=message):
        design_warnings(teams_table(), groups)
