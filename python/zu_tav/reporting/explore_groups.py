"""The groups of the interactive view: which units each compared group holds, the networks
the page offers for them and their mean points.

Two groups (``by``, ``a``, ``b``) are set against each other: each group's network and their
difference. Three or more (``by`` with ``groups``) are set side by side: each group's network,
its units and its mean point in the colour the report's points picture gives it
(:func:`zu_tav.pictures.palette.group_color`: the palette in order, one grey beyond it).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Optional

import numpy as np

from zu_tav.method.selection import group_mask, values_of
from zu_tav.pictures.palette import group_color
from zu_tav.stats.figures import mean_rows

__all__ = ["check_groups", "group_codes", "group_label", "group_views", "refuse_tests"]


def group_label(value) -> str:
    """A group's name on the page: its value, or its values joined by commas."""
    return ", ".join(str(v) for v in values_of(value))


def _listed_groups(groups, op: str) -> list:
    if isinstance(groups, (str, bytes, set, frozenset, Mapping)) or not hasattr(groups, "__iter__"):
        # a set or a mapping has no order of its own, and the order gives each group its colour
        raise TypeError(f"{op}: groups must be a list of the compared groups' values, in order, "
                        f"e.g. groups=['A', 'B', 'C'], not {type(groups).__name__}")
    groups = list(groups)
    if len(groups) < 2:
        raise ValueError(f"{op}: groups needs at least two groups, got {len(groups)}")
    return groups


def check_groups(model, by, a, b, groups, op: str) -> tuple:
    """The compared groups as ``(values, masks)``: none, two (``a`` and ``b``, or ``groups``
    of two) or several (``groups``); each group's units, no unit in two groups."""
    if groups is not None and (a is not None or b is not None):
        raise ValueError(f"{op}: give the groups either as a and b or as groups, not both")
    if by is None:
        if a is not None or b is not None or groups is not None:
            named = "groups needs" if groups is not None else "a and b need"
            raise ValueError(f"{op}: {named} by, the metadata column that holds them")
        return [], []
    if groups is None:
        if a is None or b is None:
            raise ValueError(f"{op}: by={by!r} needs both groups, a and b "
                             f"(or several as groups=[...])")
        groups = [a, b]
    else:
        groups = _listed_groups(groups, op)
    masks = [group_mask(model.metadata, by, value, op) for value in groups]
    for i in range(len(masks)):
        for j in range(i + 1, len(masks)):
            if (masks[i] & masks[j]).any():
                raise ValueError(f"{op}: groups {groups[i]!r} and {groups[j]!r} of {by!r} share "
                                 f"units; give {'two ' if len(masks) == 2 else ''}different groups")
    return groups, masks


def group_codes(n_units: int, masks: list) -> np.ndarray:
    """Each unit's group on the page: 0 for none of them, ``g + 1`` for the ``g``-th group."""
    codes = np.zeros(n_units, dtype=np.int64)
    for g, mask in enumerate(masks):
        codes[mask] = g + 1
    return codes


def group_views(weights: np.ndarray, points: np.ndarray, k: int, by, groups: list, masks: list,
                numbers) -> tuple:
    """The networks the page offers (all units' mean line weights, each group's, and with two
    groups their difference) and the groups' mean points, each list of values made ready for
    the page by ``numbers``."""
    views = [{"kind": "all", "label": f"All units (n = {len(weights)})",
              "values": numbers(mean_rows(weights))}]
    if not masks:
        return views, None
    names = [group_label(value) for value in groups]
    means = [mean_rows(weights, mask) for mask in masks]
    if len(masks) == 2:
        views += [
            {"kind": "a", "label": f"{by} = {names[0]} (n = {int(masks[0].sum())})",
             "values": numbers(means[0])},
            {"kind": "b", "label": f"{by} = {names[1]} (n = {int(masks[1].sum())})",
             "values": numbers(means[1])},
            {"kind": "difference", "label": f"Difference: {names[0]} \u2212 {names[1]}",
             "values": numbers(means[0] - means[1])},
        ]
        return views, {"by": str(by), "a": names[0], "b": names[1],
                       "meanA": numbers(mean_rows(points[:, :k], masks[0])),
                       "meanB": numbers(mean_rows(points[:, :k], masks[1]))}
    views += [{"kind": "group", "group": g, "color": group_color(g),
               "label": f"{by} = {name} (n = {int(mask.sum())})", "values": numbers(mean)}
              for g, (name, mask, mean) in enumerate(zip(names, masks, means))]
    return views, {"by": str(by), "names": names,
                   "colors": [group_color(g) for g in range(len(masks))],
                   "means": [numbers(mean_rows(points[:, :k], mask)) for mask in masks]}


def refuse_tests(tests, masks: list, op: str) -> Optional[object]:
    """Tests of two groups' difference shown beside three or more groups would name groups
    that are not the page's: refused."""
    if tests is not None and len(masks) > 2:
        raise ValueError(f"{op}: tests compare two groups (n_a, n_b, ...); with {len(masks)} "
                         f"groups leave tests out, or compare two groups with a and b")
    return tests
