"""The settings' names matched to an accumulation: the compared groups and their pairing, the
units the space is fitted on, the segments; each refused in the setting's own words (as
Python and as the command line give it)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Optional

from zu_tav._settings import SettingError

if TYPE_CHECKING:
    from zu_tav.analysis import Settings


def compared_groups(acc, settings: Settings) -> Optional[tuple]:
    """The compared groups as values of a column that describes the units."""
    if settings.compare is None:
        return None
    by = settings.compare[0]
    if by in settings.codes:
        raise SettingError(f"compare: {by!r} is a code column; give a column that describes the "
                           "units, such as a condition, constant within each unit",
                           f"--compare: {by!r} is a code column; give a column that describes "
                           "the units, such as a condition, constant within each unit")
    column = unit_column(acc, settings, by)
    if column is None:
        raise SettingError(f"compare: column {by!r} varies within units, so it cannot split the "
                           "units into groups; give a column that is constant within each unit",
                           f"--compare: column {by!r} varies within units, so it cannot split "
                           "the units into groups; give a column that is constant within each "
                           "unit")
    if len(settings.compare) != 3:
        return several_groups(acc, settings, column)
    a_given, b_given = settings.compare[1:]
    a = occurring(column, a_given, by)
    b = occurring(column, b_given, by)
    if a == b:
        raise SettingError(f"compare: the two groups are the same value, {a_given!r}",
                           f"--compare: the two groups are the same value, {a_given!r}")
    for key in settings.paired_by or ():
        if key in settings.codes:
            raise SettingError(f"paired_by: {key!r} is a code column; give a column that matches "
                               "each unit of one group with one of the other, such as a team, "
                               "constant within each unit",
                               f"--paired-by: {key!r} is a code column; give a column that "
                               "matches each unit of one group with one of the other, such as a "
                               "team, constant within each unit")
        if unit_column(acc, settings, key) is None:
            raise SettingError(f"paired_by: column {key!r} varies within units, so it cannot "
                               "match them into pairs; give a column that is constant within "
                               "each unit, or add it to units",
                               f"--paired-by: column {key!r} varies within units, so it cannot "
                               "match them into pairs; give a column that is constant within "
                               "each unit, or add it to --units")
    if settings.paired_by:
        check_pairs(acc, settings, column, (a, b))
    return (by, a, b)


def several_groups(acc, settings: Settings, column) -> tuple:
    """The groups of ``compare=column`` (every value, sorted) or of ``compare=(column, v1, ...,
    vk)``: at least two, each of at least two units (or, with ``cluster_by``, two clusters)."""
    import pandas as pd

    by = settings.compare[0]
    if len(settings.compare) == 1:
        present = list(pd.unique(pd.Series(column).dropna()))
        try:
            values = sorted(present)
        except TypeError:  # values of several types: sorted by their text
            values = sorted(present, key=str)
        if len(values) < 2:
            shown = f"only {values[0]!r}" if values else "no value"
            raise SettingError(f"compare: column {by!r} takes {shown}; comparing groups needs "
                               "at least two values", f"--compare: column {by!r} takes {shown}; "
                               "comparing groups needs at least two values")
        if len(values) == 2:  # two values: the two groups' own path
            return compared_groups(acc, settings.replace(compare=(by, *values)))
    else:
        values = [occurring(column, given, by) for given in settings.compare[1:]]
        twice = next((v for i, v in enumerate(values) if v in values[:i]), None)
        if twice is not None:
            raise SettingError(f"compare: the value {twice!r} is given twice",
                               f"--compare: the value {str(twice)!r} is given twice")
    if settings.paired_by is not None and len(values) > 2:
        raise SettingError(f"paired_by pairs the units of two groups, but compare names "
                           f"{len(values)}; compare two groups at a time, compare=(column, a, "
                           "b), or leave out paired_by",
                           f"--paired-by pairs the units of two groups, but --compare names "
                           f"{len(values)}; give two groups at a time, --compare COL A B, or "
                           "leave out --paired-by")
    _check_group_sizes(acc, settings, column, values)
    return (by, *values)


def _check_group_sizes(acc, settings: Settings, column, values) -> None:
    """Refuse a group of fewer than two units, or of fewer than two clusters of ``cluster_by``."""
    import numpy as np
    import pandas as pd

    by, column = settings.compare[0], np.asarray(column, dtype=object)
    clusters = None
    if settings.cluster_by is not None:
        keys = [unit_column(acc, settings, key) for key in settings.cluster_by]
        if all(key is not None for key in keys):
            clusters = pd.DataFrame({i: np.asarray(k, dtype=object) for i, k in enumerate(keys)})
    for value in values:
        mask = column == value
        if clusters is None:
            n, what = int(mask.sum()), "unit"
        else:
            n, what = len(clusters[mask].dropna().drop_duplicates()), "cluster"
        if n < 2:
            words = (f"group {value!r} of {by!r} has {n} {what}{'s' if n != 1 else ''}; "
                     f"comparing groups needs at least 2 {what}s in each group: leave the value "
                     "out of")
            raise SettingError(f"compare: {words} compare", f"--compare: {words} --compare")


def check_pairs(acc, settings: Settings, column, values) -> None:
    """Refuse a pairing in which a group has two units with the same ``paired_by`` values."""
    import numpy as np
    import pandas as pd

    from zu_tav.stats.design import repeated_key

    keys = pd.DataFrame({key: np.asarray(unit_column(acc, settings, key))
                         for key in settings.paired_by})
    for value in values:
        key = repeated_key(keys[np.asarray(column == value)])
        if key is not None:
            names = ", ".join(settings.paired_by)
            shown = ", ".join(map(str, key))
            raise SettingError(
                f"paired_by: group {value!r} has more than one unit with {names} = {shown}, "
                "so its units cannot be paired one to one with the other group's; pair by a "
                "column that names one unit of each group (with units='speaker', a team has "
                "several speakers)",
                f"--paired-by: group {value!r} has more than one unit with {names} = "
                f"{shown}, so its units cannot be paired one to one with the other group's; "
                "pair by a column that names one unit of each group (with --units speaker, "
                "a team has several speakers)")


def fit_units(acc, settings: Settings) -> Optional[dict]:
    """The units the space is fitted on, as values that occur in columns describing the units."""
    if settings.fit_units is None:
        return None
    chosen = {}
    for column, values in settings.fit_units.items():
        present = unit_column(acc, settings, column)
        if present is None:
            raise SettingError(f"fit_units: column {column!r} does not describe the units",
                               f"--fit-units: column {column!r} does not describe the "
                               "units (it varies within a unit, or is not in the table)")
        chosen[column] = [occurring(present, v, column, "fit_units", "the value")
                          for v in values]
    return chosen


def unit_column(acc, settings: Settings, name):
    """The values of a column that describes the units, one per unit; None if it varies within."""
    if name in acc.metadata.columns:
        return acc.metadata[name]
    if name in settings.units:
        return acc.connection_counts.index.get_level_values(list(settings.units).index(name))
    return None


def occurring(column, given, by, setting: str = "compare", what: str = "the group value"):
    """The column's value that ``given`` names: itself when it occurs, else the value whose text
    it is (the command line gives every value as text); refused naming ``setting``."""
    import pandas as pd

    from zu_tav.io.read import CommandError, match_value

    if isinstance(given, (list, tuple)):  # a group of several values
        return [occurring(column, one, by, setting, what) for one in given]
    for value in pd.unique(pd.Series(column).dropna()):
        if type(value) is type(given) and value == given:
            return value
    option = "--" + setting.replace("_", "-")
    try:
        return match_value(column, str(given), by, "the units'", option=option, what=what)
    except CommandError as error:
        text = str(error)
        raise SettingError(f"{setting}{text[len(option):]}", text) from None


def named_segment(segments: list, given):
    """The segment that ``given`` names: itself, or the segment whose text it is."""
    for segment in segments:
        if type(segment) is type(given) and segment == given:
            return segment
    for segment in segments:
        if str(segment) == str(given):
            return segment
    shown = ", ".join(repr(str(s)) for s in segments[:12])
    raise SettingError(f"change: segment {given!r} does not occur; the segments are {shown}",
                       f"--change: segment {str(given)!r} does not occur; the segments are "
                       f"{shown}")
