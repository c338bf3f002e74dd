"""The settings' declarations: each setting's check (type and bounds), its field and its option.

A setting is a field of :class:`zu_tav.analysis.Settings` made with :func:`setting`,
whose metadata holds a :class:`Check` (``check`` for a Python value, ``parse`` for a
command-line text, ``text`` for the words that give it back), its help and its
option. :func:`check_together` refuses the settings that do not go together;
:class:`SettingError` names a refused setting both as Python and as the command
line words it. Only the standard library is loaded.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
from dataclasses import field
from numbers import Integral, Real
from typing import Any, List, Optional

#: The largest count a kernel takes (its counts and indices are 32-bit).
MAX_COUNT = 2**31 - 2


class SettingError(ValueError):
    """A setting refused: the message names the setting as the caller gave it.

    ``python`` is the text for a Python caller (``compare: ...``), ``command`` the
    same refusal as the command line words it (``--compare: ...``).
    """

    def __init__(self, python: str, command: Optional[str] = None):
        super().__init__(python)
        self.command = command if command is not None else python


# ------------------------------------------------------------------ checks


class Check:
    """A setting's type and bounds: ``check`` takes a Python value, ``parse`` a command-line text.

    Both return the value as the settings keep it, or refuse: ``check`` with
    ``TypeError`` for a wrong type and ``ValueError`` for a value out of bounds,
    each naming the setting; ``parse`` with :class:`argparse.ArgumentTypeError`.
    """

    metavar = "VALUE"

    def check(self, value: Any, name: str) -> Any:
        raise NotImplementedError

    def parse(self, text: str) -> Any:
        return text

    def text(self, value: Any) -> List[str]:
        """The command-line words that give ``value`` back."""
        return [str(value)]


def _type_error(op_name: str, expected: str, value: Any) -> TypeError:
    return TypeError(f"{op_name} must be {expected}, not {type(value).__name__}")


class IntRange(Check):
    def __init__(self, low: int, high: int = MAX_COUNT, metavar: str = "N"):
        self.low, self.high, self.metavar = low, high, metavar

    def check(self, value, name):
        if isinstance(value, bool) or not isinstance(value, Integral):
            raise _type_error(name, "an int", value)
        value = int(value)
        if not self.low <= value <= self.high:
            raise ValueError(f"{name} must be from {self.low} to {self.high}, got {value}")
        return value

    def parse(self, text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number from {self.low} to "
                                             f"{self.high}, got {text!r}") from None
        if not self.low <= value <= self.high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {self.low} to "
                                             f"{self.high}, got {value}")
        return value


class Share(Check):
    """A number strictly between 0 and 1 (a level or a false discovery rate)."""

    metavar = "A"

    def check(self, value, name):
        if isinstance(value, bool) or not isinstance(value, Real):
            raise _type_error(name, "a number", value)
        value = float(value)
        if not (math.isfinite(value) and 0 < value < 1):
            raise ValueError(f"{name} must be in (0, 1), got {value:g}")
        return value

    def parse(self, text):
        try:
            value = float(text)
        except ValueError:
            value = float("nan")
        if not (math.isfinite(value) and 0 < value < 1):
            raise argparse.ArgumentTypeError(f"expected a number in (0, 1), got {text!r}")
        return value


class Flag(Check):
    def check(self, value, name):
        if not isinstance(value, bool):
            raise _type_error(name, "True or False", value)
        return value


class Choice(Check):
    def __init__(self, *choices: str):
        self.choices = choices
        self.metavar = "{" + ",".join(choices) + "}"

    def check(self, value, name):
        if value not in self.choices:
            raise ValueError(f"{name} must be one of {', '.join(map(repr, self.choices))}, "
                             f"got {value!r}")
        return value

    def parse(self, text):
        return self.check(text, "the value") if text in self.choices else _refuse_choice(
            text, self.choices)


def _refuse_choice(text, choices):
    raise argparse.ArgumentTypeError(f"expected one of {', '.join(choices)}, got {text!r}")


class Window(Check):
    """Lines in the window (1 to the kernels' count limit), ``"whole"``, or ``"suggest"``."""

    metavar = "N|whole|suggest"
    WORDS = ("whole", "suggest")

    def check(self, value, name):
        if isinstance(value, str):
            if value.strip().lower() in self.WORDS:
                return value.strip().lower()
            raise ValueError(f"{name} must be a number of lines, 'whole' or 'suggest', "
                             f"got {value!r}")
        if isinstance(value, bool) or not isinstance(value, Integral):
            raise _type_error(name, "an int, 'whole' or 'suggest'", value)
        if not 1 <= int(value) <= MAX_COUNT:
            raise ValueError(f"{name} must be from 1 to {MAX_COUNT} lines, got {int(value)}; "
                             "give 'whole' for the whole conversation")
        return int(value)

    def parse(self, text):
        if text.strip().lower() in self.WORDS:
            return text.strip().lower()
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected a number of lines, 'whole' or 'suggest', got {text!r}") from None
        if value < 1:
            raise argparse.ArgumentTypeError(f"the window must be at least 1 line, got {value}")
        if value > MAX_COUNT:
            raise argparse.ArgumentTypeError(f"the window must be at most {MAX_COUNT} lines; "
                                             "give 'whole' for the whole conversation")
        return value


class Columns(Check):
    """One or more column names: a name or a list of them; on the command line a comma list.

    ``single`` is the option that takes one name exactly (for a name with a comma or
    spaces at its ends); it adds to the list.
    """

    metavar = "COL[,COL]"

    def __init__(self, single: Optional[str] = None, metavar: str = "COL[,COL]"):
        self.single, self.metavar = single, metavar

    def check(self, value, name):
        if value is None:
            return None
        names = [value] if isinstance(value, str) else value
        if not isinstance(names, (list, tuple)):
            raise _type_error(name, "a column name or a list of them", value)
        names = tuple(names)
        if not names:
            raise ValueError(f"{name} names no column")
        twice = first_repeated(names)
        if twice is not None:
            raise ValueError(f"{name} names the column {twice!r} twice")
        return names

    def parse(self, text):
        names = [name.strip() for name in text.split(",")]
        if not all(names):
            raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
        return names

    def text(self, value):
        return [",".join(map(str, value))]


class Column(Check):
    metavar = "COL"

    def check(self, value, name):
        if value is None:
            return None
        if isinstance(value, str) and not value:
            raise ValueError(f"{name} is an empty column name")
        return value

    def parse(self, text):
        if not text:
            raise argparse.ArgumentTypeError("empty column name")
        return text


class Text(Check):
    metavar = "TEXT"

    def check(self, value, name):
        if value is not None and not isinstance(value, str):
            raise _type_error(name, "a str", value)
        return value


class Path(Check):
    metavar = "DATA"

    def check(self, value, name):
        if value is None:
            return None
        if not isinstance(value, (str, os.PathLike)):
            raise _type_error(name, "a path", value)
        return os.fspath(value)


class Separator(Check):
    """The field separator of text files: one character, or ``"tab"``."""

    metavar = "CHAR"

    def check(self, value, name):
        if value is None:
            return None
        if not isinstance(value, str):
            raise _type_error(name, "a str", value)
        if value in ("tab", "\\t", "\t"):
            return "\t"
        if len(value) != 1 or value.isalnum() or value in "\"\r\n":
            raise ValueError(f"{name} must be one character that is not a letter, digit, quote "
                             f"or line break, or 'tab', got {value!r}")
        return value

    def parse(self, text):
        try:
            return self.check(text, "the separator")
        except ValueError:
            raise argparse.ArgumentTypeError(
                "expected one character that is not a letter, digit, quote or line break, or "
                f"'tab', got {text!r}") from None

    def text(self, value):
        return ["tab" if value == "\t" else value]


class Windows(Check):
    """The windows of the sensitivity check: ``"auto"``, ``"none"`` or a list of windows."""

    metavar = "W1,W2,...|auto|none"

    def check(self, value, name):
        if isinstance(value, str) and value.strip().lower() in ("auto", "none"):
            return value.strip().lower()
        values = list(value) if isinstance(value, (list, tuple)) else None
        if not values or not all(isinstance(v, Integral) and not isinstance(v, bool)
                                 for v in values):
            raise ValueError(f"{name} must be 'auto', 'none' or a list of windows (whole numbers "
                             f"of lines from 1), got {value!r}")
        if any(not 1 <= int(v) <= MAX_COUNT for v in values):
            raise ValueError(f"{name}: every window must be from 1 to {MAX_COUNT} lines")
        return tuple(int(v) for v in values)

    def parse(self, text):
        if text.strip().lower() in ("auto", "none"):
            return text.strip().lower()
        try:
            return self.check([int(part) for part in text.split(",")], "the windows")
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"expected 'auto', 'none' or windows such as 3,5,8, got {text!r}") from None

    def text(self, value):
        return [value if isinstance(value, str) else ",".join(map(str, value))]


class Selection(Check):
    """Units chosen by metadata values: ``{column: value or [values]}``; on the command line
    ``COL=V1,V2``."""

    metavar = "COL=V1,V2"

    def check(self, value, name):
        if value is None:
            return None
        if not isinstance(value, dict) or not value:
            raise ValueError(f"{name} must be a selection such as {{'meeting_type': ['Bmr', "
                             f"'Bro']}}, got {value!r}")
        return {k: tuple(v) if isinstance(v, (list, tuple)) else (v,) for k, v in value.items()}

    def parse(self, text):
        column, sep, values = text.partition("=")
        if not sep or not column.strip() or not values.strip():
            raise argparse.ArgumentTypeError(f"expected COL=V1,V2, got {text!r}")
        return {column.strip(): tuple(v.strip() for v in values.split(","))}

    def text(self, value):
        ((column, values),) = value.items() if len(value) == 1 else (next(iter(value.items())),)
        return [f"{column}={','.join(map(str, values))}"]


class Groups(Check):
    """The groups to compare: ``(column, a, b)``, ``(column, v1, ..., vk)``, or a column alone
    (every value of the column, in sorted order); kept as a tuple, the column first."""

    metavar = ("COL", "V")

    def check(self, value, name):
        if value is None:
            return None
        if isinstance(value, str):
            value = (value,)
        if isinstance(value, bytes) or not isinstance(value, (list, tuple)) or not value:
            raise ValueError(f"{name} must be a column, or (column, a, b, ...) naming two or "
                             "more of its values, for example ('condition', 'treatment', "
                             "'control')")
        if len(value) == 2:
            words = (f"names one value of {value[0]!r}, {value[1]!r}; give two or more values, "
                     "or the column alone to compare every value")
            raise SettingError(f"{name} {words}", f"--compare {words}")
        twice = first_repeated(value[1:])
        if twice is not None:
            words = f"names the value {twice!r} twice; give each group once"
            raise SettingError(f"{name} {words}", f"--compare {words}")
        return tuple(value)

    def text(self, value):
        return [str(v) for v in value]


class Pair(Check):
    """Two segments: ``(first, last)``."""

    metavar = ("S1", "S2")

    def check(self, value, name):
        if value is None:
            return None
        if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)) \
                or len(value) != 2:
            raise ValueError(f"{name} must be two segments (first, last), for example (1, 3)")
        return tuple(value)

    def text(self, value):
        return [str(v) for v in value]


def first_repeated(names) -> Any:
    """The first name that occurs a second time (in linear time), or None."""
    seen = set()
    for name in names:
        if name in seen:
            return name
        seen.add(name)
    return None


def setting(default: Any, check: Check, help: str, *, option: Optional[str] = None,
            cli: bool = True, echo: str = "changed", nargs: Any = None) -> Any:
    """A settings field: its default, its check and its command-line option, declared once.

    ``echo`` says when the echoed command gives the option: ``"changed"`` (when it
    differs from the default), ``"always"`` or ``"never"``.
    """
    return field(default=default, metadata={
        "check": check, "help": help, "option": option, "cli": cli, "echo": echo,
        "nargs": nargs})


# ------------------------------------------------------------------ together


def check_together(settings) -> None:
    """Refuse settings that do not go together (each refusal worded for Python and for the
    command line)."""
    if settings.rotation == "means" and settings.compare is None:
        raise SettingError("rotation='means' needs compare=(column, a, b): its first axis "
                           "runs from group b toward group a",
                           "--rotation means needs --compare COL A B: its first axis runs "
                           "from group B toward group A")
    if settings.time is not None and settings.time_bins is not None:
        raise SettingError("give time or time_bins, not both: time names a column of "
                           "segments, time_bins cuts each conversation into parts",
                           "--time and --time-bins cannot be given together: --time names a "
                           "column of segments, --time-bins cuts each conversation into parts")
    if settings.change is not None and settings.time is None and settings.time_bins is None:
        raise SettingError("change needs time= or time_bins=: it names two segments",
                           "--change needs --time or --time-bins: it names two segments")
    if settings.save_model and settings.no_model:
        raise SettingError("save_model and no_model cannot both be given",
                           "--save-model and --no-model cannot be given together")
    if settings.cluster_by is not None and settings.compare is None:
        raise SettingError("cluster_by needs compare=(column, a, b): it names the clusters "
                           "the two groups were assigned at",
                           "--cluster-by needs --compare COL A B: it names the clusters the "
                           "two groups were assigned at")
    if settings.cluster_by is not None and settings.paired_by is not None:
        raise SettingError("paired_by and cluster_by cannot be given together: give "
                           "paired_by for matched units or cluster_by for groups assigned "
                           "to whole clusters",
                           "--paired-by and --cluster-by cannot be given together: give "
                           "--paired-by for matched units or --cluster-by for groups "
                           "assigned to whole clusters")
    if settings.paired_by is not None and settings.compare is not None \
            and len(settings.compare) > 3:
        raise SettingError(f"paired_by pairs the units of two groups, but compare names "
                           f"{len(settings.compare) - 1}; compare two groups at a time, "
                           "compare=(column, a, b), or leave out paired_by",
                           f"--paired-by pairs the units of two groups, but --compare names "
                           f"{len(settings.compare) - 1}; give two groups at a time, --compare "
                           "COL A B, or leave out --paired-by")
    if settings.paired_by is not None and settings.compare is None:
        raise SettingError("paired_by needs compare=(column, a, b): it pairs the units of "
                           "the two groups",
                           "--paired-by needs --compare COL A B: it pairs the units of the "
                           "two groups")


# ------------------------------------------------------------------ options


def option_name(entry: dataclasses.Field) -> str:
    """A setting's command-line option (``--line-order`` for ``line_order``)."""
    return entry.metadata["option"] or "--" + entry.name.replace("_", "-")


def option_words_of(entry: dataclasses.Field, value: Any) -> List[str]:
    """The command-line words that give the setting of field ``entry`` the value ``value``."""
    check, flag = entry.metadata["check"], option_name(entry)
    if isinstance(check, Flag):
        return [flag] if value else []
    if isinstance(check, Columns):
        names = [str(v) for v in value]
        if all("," not in v and v == v.strip() for v in names) or check.single is None:
            return [flag, ",".join(names)]
        return [part for v in names for part in (check.single, v)]
    return [flag, *check.text(value)]


def help_text(entry: dataclasses.Field) -> str:
    """A setting's help, with its default as the settings declare it."""
    text = entry.metadata["help"]
    if entry.default is not None and not isinstance(entry.metadata["check"], Flag):
        text += f" (default: {entry.default})"
    return text
