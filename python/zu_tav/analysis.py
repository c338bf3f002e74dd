"""One analysis: its settings declared once, run on a table, its results kept as objects.

:class:`Settings` holds every choice of an analysis — the columns, the window, the
rotation, the comparison and its design, the tests' permutations and level, the
excerpts, the seed, the pictures' resolution. Each setting is declared once, as a
field whose metadata gives its check (type and bounds), its command-line option and
its help; the command line builds its parser from these fields, and the echoed
command and the report's settings table are made from the settings, never typed
again.

:class:`Analysis` runs the settings on a table (a pandas or Dask frame, or a path
read with :func:`zu_tav.read_coded`) and returns :class:`Results`: the accumulation,
the model, the window used, the comparison and the connections' tests, the excerpts
and the warnings. Nothing is written and nothing is drawn: :func:`zu_tav.report`
writes a :class:`Results` into a folder, as ``zu-tav analyze`` does.

This module imports only the standard library when loaded, so that the command line
can build its parser from it without loading pandas.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import os
from dataclasses import dataclass, field
from numbers import Integral, Real
from typing import Any, Callable, List, Optional, Sequence, Tuple

from zu_tav import _defaults

__all__ = ["Analysis", "Results", "Settings", "analyze", "read_study"]

PROG = "zu-tav"
#: The study file every report folder holds: the settings that made it.
STUDY_FILE = "study.toml"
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
    """Two groups to compare: ``(column, a, b)``."""

    metavar = ("COL", "A", "B")

    def check(self, value, name):
        if value is None:
            return None
        if isinstance(value, (str, bytes)) or not isinstance(value, (list, tuple)) \
                or len(value) != 3:
            raise ValueError(f"{name} must be (column, a, b), for example "
                             "('condition', 'treatment', 'control')")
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


# ------------------------------------------------------------------ settings


@dataclass(frozen=True)
class Settings:
    """Every setting of an analysis, checked when made.

    The fields are the keyword arguments of :func:`zu_tav.analyze` and of
    :class:`Analysis`, named as the options of ``zu-tav analyze`` (``--line-order``
    is ``line_order``). Column settings take a name or a list of names and keep a
    tuple. A wrong type raises ``TypeError``, a value out of bounds ``ValueError``,
    each naming the setting; the settings are frozen (:meth:`replace` makes new
    ones, checked again).

    Attributes
    ----------
    data : str or None
        The path the analysis read (None for a table given in memory).
    sep : str or None
        The field separator of text files (by default told by the file's name).
    units, conversation, codes : tuple of column names
        The columns that identify a unit and a conversation, and the code columns
        (required to run).
    line_order : column name or None
        The column that orders the lines within each conversation.
    min_lines : int, default 0
        Units with fewer lines are left out (counted in the report).
    fit_units : dict or None
        ``{column: values}``: the units the space is fitted on; the others are
        projected into it.
    regress : str or None
        A formula (``"MR1 ~ experience"``) regressed with :func:`zu_tav.regress`.
    window : int, "whole" or "suggest", default 4
        Lines in the moving window (the focal line included), the whole
        conversation so far, or the window :func:`zu_tav.suggest_window` suggests.
    sensitivity : "auto", "none" or tuple of int, default "auto"
        The windows at which the comparison is run again (``"auto"``: the window
        less 1, plus 1 and plus 3, from 2 lines), for :attr:`Results.sensitivity`.
    ordered : bool, default False
        Directed connections.
    time : column name or None
        A column of segments: one network per unit and segment.
    time_bins : int or None
        Each conversation cut into this many parts by line (not with ``time``).
    time_mode : {"segment", "cumulative"}, default "segment"
        Each segment's own connections, or those up to and including it.
    change : (first, last) or None
        The segments between which movement is tested (default the first and
        the last).
    compare : (column, a, b) or None
        The two groups of units to compare.
    rotation : {"svd", "means"}, default "svd"
        Axes of largest variance, or the first axis through the groups' means.
    text : column name or None
        What was said, for the excerpts.
    paired_by : tuple of column names or None
        A paired design: the columns that match each unit of ``a`` with one of ``b``.
    cluster_by : tuple of column names or None
        A clustered design: the columns at whose level the groups were assigned.
    axes : int, default 6
        The groups are compared on the first ``axes`` axes (and on ``axis``).
    axis : str or None
        The axis named in advance as the headline.
    permutations : int, default 10000
        Permutations of the tests (0: none).
    alpha : float, default 0.05
        The false discovery rate below which a connection counts as different.
    conf_level : float, default 0.95
        The level of the intervals.
    excerpts : int, default 3
        Lines of talk per connection that differs most (0: none).
    top : int, default 3
        Connections that differ most that get excerpts.
    seed : int, default 0
        Seeds every random step.
    dpi : int, default 200
        The PNG pictures' resolution, 10 to 1200.
    save_model, no_model : bool, default False
        The report folder holds the saved model in ``model/`` when it is at most
        200 MB, always with ``save_model``, never with ``no_model``.
    title : str or None
        The report page's title.
    """

    data: Optional[str] = setting(
        None, Path(), "the table the analysis read (kept when a path is given)", cli=False)
    sep: Optional[str] = setting(
        None, Separator(), "the field separator of text files: one character (';', '|', ...) or "
        "'tab' (default: by the name: a comma for .csv, a tab for .tsv and .tab)")
    units: Optional[Tuple] = setting(
        None, Columns("--unit"), "the column(s) whose combination identifies a unit (e.g. a "
        "speaker)", echo="always")
    conversation: Optional[Tuple] = setting(
        None, Columns("--conversation-column"), "the column(s) whose combination identifies a "
        "conversation", echo="always")
    codes: Optional[Tuple] = setting(
        None, Columns("--code", metavar="COL,COL,..."), "the code columns: numbers >= 0, one "
        "column per code", echo="always")
    line_order: Optional[str] = setting(
        None, Column(), "the column that orders the lines within each conversation (default: "
        "the order of the rows)")
    time: Optional[str] = setting(
        None, Column(), "a column that orders the lines' segments (an activity, a lesson, a "
        "part): one network per unit and segment, all in one space, and the units' movement "
        "tested")
    time_bins: Optional[int] = setting(
        None, IntRange(1, 10_000, metavar="K"), "cut each conversation into K parts by line "
        "instead of --time")
    time_mode: str = setting(
        "segment", Choice("segment", "cumulative"), "segment: each segment's own connections; "
        "cumulative: the connections up to and including the segment")
    change: Optional[Tuple] = setting(
        None, Pair(), "the two segments between which the movement is tested (default: the "
        "first and the last)", nargs=2)
    min_lines: int = setting(
        0, IntRange(0), "leave out the units with fewer lines than N (0 keeps every unit); the "
        "units left out are counted in the report", option="--min-lines")
    fit_units: Optional[dict] = setting(
        None, Selection(), "fit the space on these units only (e.g. meeting_type=Bmr,Bro); every "
        "other unit is placed into it and marked as projected", option="--fit-units")
    regress: Optional[str] = setting(
        None, Text(), "a regression on the units' metadata, e.g. 'MR1 ~ experience + "
        "C(condition)' or '`Claim & Evidence` ~ experience', with permutation p values that keep "
        "the other terms' effect")
    window: Any = setting(
        4, Window(), "lines in the moving window, the focal line included; 'whole' for the "
        "whole conversation so far; 'suggest' for the window suggested from the table; a window "
        "longer than every conversation is the whole conversation",
        echo="always")
    sensitivity: Any = setting(
        "auto", Windows(), "re-run the comparison at other windows to see whether the findings "
        "hinge on the window: 'auto' (the window used less 1, plus 1 and plus 3, from 2 lines), "
        "a list of windows, or 'none'")
    ordered: bool = setting(
        False, Flag(), "directed connections: earlier lines (ground) > focal line (response)")
    compare: Optional[Tuple] = setting(
        None, Groups(), "compare the units whose COL is A with those whose COL is B (COL must "
        "be constant within each unit)", nargs=3)
    rotation: str = setting(
        "svd", Choice("svd", "means"), "svd: axes of largest variance; means: the "
        "first axis runs from group B toward group A (needs --compare)")
    text: Optional[str] = setting(
        None, Column(), "the column holding what was said, for excerpts in the report")
    paired_by: Optional[Tuple] = setting(
        None, Columns(), "a paired design: the column(s) that match each unit of group A with "
        "one of group B (e.g. the conversation); the groups are then compared with paired tests")
    cluster_by: Optional[Tuple] = setting(
        None, Columns(), "the column(s) at whose level the groups were assigned (a team, a "
        "meeting, a class): every test is taken on the clusters' means, and the permutations "
        "move whole clusters")
    axes: int = setting(
        6, IntRange(1, 10_000, metavar="K"), "the groups are compared on the first K axes: the "
        "report's headline is the axis built from the groups, the axis given with --axis, or "
        "the one of these K that separates the groups most, tested for that choice")
    axis: Optional[str] = setting(
        None, Text(), "the axis named in advance as the report's headline (e.g. SVD2)",
        option="--axis")
    permutations: int = setting(
        _defaults.PERMUTATIONS, IntRange(0), "permutations for the tests of the connections and of the groups' "
        "separation (0 for none)")
    alpha: float = setting(
        _defaults.ALPHA, Share(), "the false discovery rate below which a connection counts as different")
    conf_level: float = setting(
        _defaults.CONF_LEVEL, Share(), "the level of the differences' intervals", option="--conf-level")
    excerpts: int = setting(
        _defaults.EXCERPTS, IntRange(0, 1000), "lines of talk shown per connection that differs most (0 for "
        "none)")
    top: int = setting(
        _defaults.TOP, IntRange(1, 10_000), "how many of the most different connections get excerpts")
    seed: int = setting(
        0, IntRange(0), "seeds the permutations, the choice of excerpts and the window "
        "suggestion's shuffles")
    dpi: int = setting(
        _defaults.DPI, IntRange(_defaults.DPI_LOW, _defaults.DPI_HIGH),
        f"resolution of the PNG pictures, {_defaults.DPI_LOW} to {_defaults.DPI_HIGH}")
    save_model: bool = setting(
        False, Flag(), "save the model into the report folder's model/ even when it is larger "
        f"than {200} MB (below that it is saved anyway; zu_tav.load_model reads it back)")
    no_model: bool = setting(
        False, Flag(), "do not save the model into the report folder")
    title: Optional[str] = setting(
        None, Text(), "the report page's title (default: 'Network analysis of DATA')")

    def __post_init__(self):
        for entry in dataclasses.fields(self):
            value = getattr(self, entry.name)
            if value is None and entry.default is None:
                continue  # an optional setting not given
            object.__setattr__(self, entry.name, entry.metadata["check"].check(value, entry.name))
        if self.rotation == "means" and self.compare is None:
            raise SettingError("rotation='means' needs compare=(column, a, b): its first axis "
                               "runs from group b toward group a",
                               "--rotation means needs --compare COL A B: its first axis runs "
                               "from group B toward group A")
        if self.time is not None and self.time_bins is not None:
            raise SettingError("give time or time_bins, not both: time names a column of "
                               "segments, time_bins cuts each conversation into parts",
                               "--time and --time-bins cannot be given together: --time names a "
                               "column of segments, --time-bins cuts each conversation into parts")
        if self.change is not None and self.time is None and self.time_bins is None:
            raise SettingError("change needs time= or time_bins=: it names two segments",
                               "--change needs --time or --time-bins: it names two segments")
        if self.save_model and self.no_model:
            raise SettingError("save_model and no_model cannot both be given",
                               "--save-model and --no-model cannot be given together")
        if self.cluster_by is not None and self.compare is None:
            raise SettingError("cluster_by needs compare=(column, a, b): it names the clusters "
                               "the two groups were assigned at",
                               "--cluster-by needs --compare COL A B: it names the clusters the "
                               "two groups were assigned at")
        if self.cluster_by is not None and self.paired_by is not None:
            raise SettingError("paired_by and cluster_by cannot be given together: give "
                               "paired_by for matched units or cluster_by for groups assigned "
                               "to whole clusters",
                               "--paired-by and --cluster-by cannot be given together: give "
                               "--paired-by for matched units or --cluster-by for groups "
                               "assigned to whole clusters")
        if self.paired_by is not None and self.compare is None:
            raise SettingError("paired_by needs compare=(column, a, b): it pairs the units of "
                               "the two groups",
                               "--paired-by needs --compare COL A B: it pairs the units of the "
                               "two groups")

    def replace(self, **changes) -> "Settings":
        """These settings with some changed (checked again)."""
        return dataclasses.replace(self, **changes)

    def changed(self) -> dict:
        """The settings that differ from their defaults."""
        return {entry.name: getattr(self, entry.name) for entry in dataclasses.fields(self)
                if getattr(self, entry.name) != entry.default}

    def study(self, folder=None) -> dict:
        """The settings as a study file holds them: keys named as the command line's options
        (``line-order``), every setting with a value (a setting of None is left out), and
        ``data`` relative to ``folder`` (the folder the study file is in)."""
        study = {}
        for entry in dataclasses.fields(self):
            value = getattr(self, entry.name)
            if value is None:
                continue
            if entry.name == "data" and folder is not None:
                value = _relative(value, folder)
            study[study_key(entry)] = _plain(value)
        return study

    def write_study(self, path, folder=None) -> None:
        """Write :meth:`study` as TOML to ``path`` (``data`` relative to ``folder``, by default
        the folder of ``path``)."""
        import tomli_w

        folder = os.path.dirname(os.path.abspath(os.fspath(path))) if folder is None else folder
        text = ("# The settings of a zu-tav analysis: 'zu-tav analyze --study FILE' runs it "
                "again.\n" + tomli_w.dumps(self.study(folder)))
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)

    def command(self, out: Optional[str] = None) -> List[str]:
        """The ``zu-tav analyze`` command that runs these settings."""
        words = [PROG, "analyze", self.data if self.data is not None else "DATA"]
        for entry in dataclasses.fields(self):
            meta = entry.metadata
            value = getattr(self, entry.name)
            if not meta["cli"] or meta["echo"] == "never" or value is None:
                continue
            if meta["echo"] == "changed" and value == entry.default:
                continue
            words += _option_words(entry, value)
        if out is not None:
            words += ["--out", str(out)]
        return words


def _plain(value: Any) -> Any:
    """A setting's value as TOML holds it: lists for tuples, Python numbers for NumPy's."""
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (str, bool, int, float)):
        return value
    item = getattr(value, "item", None)  # a NumPy scalar
    return item() if callable(item) else str(value)


def study_key(entry: dataclasses.Field) -> str:
    """A setting's key in a study file: its option's name without the dashes before it."""
    return option_name(entry)[2:] if entry.metadata["cli"] else entry.name


def _relative(path: str, folder) -> str:
    """``path`` (relative to the working folder, or absolute) as seen from ``folder``."""
    absolute = os.path.abspath(path)
    try:
        return os.path.relpath(absolute, os.path.abspath(os.fspath(folder)))
    except ValueError:  # another drive: only the absolute path reaches it
        return absolute


def read_study(path) -> dict:
    """The settings a study file gives, by setting name, checked; ``data`` made relative to the
    working folder (it is written relative to the study file).

    Raises :class:`SettingError` naming the file and the key (its dotted path) for an
    unknown key or a value of the wrong type or out of bounds, and the line for a
    file that is not TOML; ``OSError`` when the file cannot be read.
    """
    import tomllib

    path = os.fspath(path)
    try:
        with open(path, "rb") as file:
            study = tomllib.load(file)
    except tomllib.TOMLDecodeError as error:
        raise SettingError(f"{path}: not a study file: {error}") from None
    keys = {study_key(entry): entry for entry in dataclasses.fields(Settings)}
    values = {}
    for key, value in study.items():
        entry = keys.get(key)
        if entry is None or (isinstance(value, dict)
                            and not isinstance(entry.metadata["check"], Selection)):
            # Settings are plain keys: a table of keys is nowhere in them.
            dotted = key
            while isinstance(value, dict) and value:
                inner = next(iter(value))
                dotted, value = f"{dotted}.{inner}", value[inner]
            close = _close_matches(key, list(keys)) if entry is None else None
            raise SettingError(f"{path}: unknown key {dotted!r}"
                               + (f"; did you mean {close!r}?" if close else
                                  f"; the keys are {', '.join(keys)}"))
        if isinstance(value, list):
            value = tuple(value)
        try:
            values[entry.name] = entry.metadata["check"].check(value, f"key {key!r}")
        except (TypeError, ValueError) as error:
            raise SettingError(f"{path}: {error}") from None
    if "data" in values:
        folder = os.path.dirname(os.path.abspath(path))
        values["data"] = _from_here(os.path.join(folder, values["data"]))
    return values


def _from_here(path: str) -> str:
    """``path`` relative to the working folder where it is below it, else absolute."""
    absolute = os.path.abspath(path)
    relative = os.path.relpath(absolute) if os.path.splitdrive(absolute)[0] == \
        os.path.splitdrive(os.getcwd())[0] else absolute
    return absolute if relative.startswith(os.pardir) else relative


def _close_matches(word: str, words: list) -> Optional[str]:
    import difflib

    found = difflib.get_close_matches(word.replace("_", "-"), words, n=1, cutoff=0.6)
    return found[0] if found else None


def option_name(entry: dataclasses.Field) -> str:
    return entry.metadata["option"] or "--" + entry.name.replace("_", "-")


def _option_words(entry: dataclasses.Field, value: Any) -> List[str]:
    check, flag = entry.metadata["check"], option_name(entry)
    if isinstance(check, Flag):
        return [flag] if value else []
    if isinstance(check, Columns):
        names = [str(v) for v in value]
        if all("," not in v and v == v.strip() for v in names) or check.single is None:
            return [flag, ",".join(names)]
        return [part for v in names for part in (check.single, v)]
    return [flag, *check.text(value)]


def option_words(name: str, value: Any) -> List[str]:
    """The command-line words that give the setting ``name`` the value ``value``."""
    entry = next(entry for entry in dataclasses.fields(Settings) if entry.name == name)
    return _option_words(entry, value)


def help_text(entry: dataclasses.Field) -> str:
    """A setting's help, with its default as the settings declare it."""
    text = entry.metadata["help"]
    if entry.default is not None and not isinstance(entry.metadata["check"], Flag):
        text += f" (default: {entry.default})"
    return text


def setting_fields() -> list:
    """The settings' fields, in their order (the command line's options, the settings table)."""
    return list(dataclasses.fields(Settings))


def add_options(parser: argparse.ArgumentParser, skip: Sequence[str] = (),
                only: Optional[Sequence[str]] = None) -> None:
    """Add an option to ``parser`` for every setting the command line takes.

    An option not given is left out of the parsed namespace (its default is the
    settings' own), so that the options given can be told from a study file's.
    """
    for entry in setting_fields():
        meta = entry.metadata
        if not meta["cli"] or entry.name in skip or (only is not None and entry.name not in only):
            continue
        check, flag = meta["check"], option_name(entry)
        default = argparse.SUPPRESS
        if isinstance(check, Flag):
            parser.add_argument(flag, dest=entry.name, action="store_true", default=default,
                                help=help_text(entry))
        elif isinstance(check, Columns):
            parser.add_argument(flag, dest=entry.name, metavar=check.metavar, type=check.parse,
                                action="extend", default=default, help=help_text(entry))
            if check.single:
                parser.add_argument(check.single, dest=entry.name, metavar="NAME",
                                    type=Column().parse, action="append", default=default,
                                    help=f"one name of {flag}, exactly as it is written (for a "
                                         f"name with a comma or spaces at its ends); "
                                         f"repeatable, adds to {flag}")
        elif isinstance(check, Choice):
            parser.add_argument(flag, dest=entry.name, choices=check.choices, default=default,
                                help=help_text(entry))
        else:
            parser.add_argument(flag, dest=entry.name, metavar=check.metavar,
                                type=check.parse, default=default, nargs=meta["nargs"],
                                help=help_text(entry))


def settings_from_options(options: argparse.Namespace, **extra) -> Settings:
    """The settings of a parsed command line (every setting it has an option for)."""
    values = {entry.name: getattr(options, entry.name) for entry in setting_fields()
              if entry.metadata["cli"] and hasattr(options, entry.name)}
    values.update(extra)
    return Settings(**values)


# ------------------------------------------------------------------ results


@dataclass
class Excerpts:
    """The lines of talk behind one connection that differs between the groups.

    ``lines`` is the table of :func:`zu_tav.excerpts` (or None with ``reason``,
    when the lines were not kept); ``group`` is the group where the connection is
    stronger, ``row`` the connection's row of the tests.
    """

    connection: str
    group: Any
    row: Any
    lines: Any = None
    reason: str = ""


@dataclass
class Results:
    """What one analysis found: the inputs it used and every result, ready to report.

    Attributes
    ----------
    settings : Settings
        The settings of the run (``data`` holds the path when one was read).
    accumulation : Accumulation
    model : Model
    window : int or "whole"
        The window used.
    window_suggestion : WindowSuggestion or None
        The suggestion the window came from (``window="suggest"``); None when the
        window was given.
    comparison, connections : ComparisonResult, ConnectionsResult or None
        The groups on each axis, and every connection tested (None without
        ``compare``); ``.table`` is each one's DataFrame.
    top : pandas.DataFrame or None
        The ``settings.top`` connections that differ most, with ``significant``.
    excerpts : list of Excerpts
    warnings : list of str
        Everything a reader must know before reading on.
    groups : (column, a, b) or None
        The compared groups, with ``a`` and ``b`` the values as they occur in the
        column.
    findings : pandas.DataFrame
        Every claim the report states, significant or not, one row each:
        ``kind`` (``"axis"``, ``"connection"``, ...), ``about`` (the axis or the
        connection), ``test``, ``statistic``, ``p_value``, ``q_value`` (the
        corrected p; NaN where none applies), ``stated_significant`` (whether the
        report's words call it a difference), and the effect: ``effect`` (its
        name: ``cohens_d`` or ``d_z``), ``effect_size`` with ``effect_low`` and
        ``effect_high`` (its interval at ``conf_level``, by inverting the
        noncentral t; on an axis built from the groups the size is descriptive
        and so is its interval), ``magnitude``
        (negligible below 0.2, small, medium from 0.5, large from 0.8) and, for an
        axis, ``variance`` (its share of the variance). The page's sentences are
        made from this table.
    trajectories : pandas.DataFrame or None
        With segments: each segment's mean point on the first two axes, per
        compared group (or of all units), with its interval
        (:func:`zu_tav.stats.trajectories.segment_means`).
    change : (first, last) or None
        With segments: the two segments between which movement is tested.
    sensitivity : pandas.DataFrame or None
        With a comparison: the headline and the connections again at other
        windows (:func:`sensitivity`); None when not asked for or when the
        analysis began from a model (without the table).
    regression : RegressionResult or None
        With ``regress``: the regression's coefficients, intervals and permutation p
        values (:func:`zu_tav.regress`).
    movement : pandas.DataFrame or None
        With segments: the tests of movement on the first two axes
        (:func:`zu_tav.stats.trajectories.change`): the change of all units between
        the two segments and, with two groups, whether they move differently.
    """

    settings: Settings
    accumulation: Any
    model: Any
    window: Any
    window_suggestion: Any = None
    comparison: Any = None
    connections: Any = None
    top: Any = None
    excerpts: list = field(default_factory=list)
    warnings: list = field(default_factory=list)
    groups: Optional[tuple] = None
    trajectories: Any = None
    change: Optional[tuple] = None
    movement: Any = None
    findings: Any = None
    sensitivity: Any = None
    regression: Any = None
    timings: dict = field(default_factory=dict)

    def report(self, out, *, force: bool = False):
        """Write these results' report folder; see :func:`zu_tav.report`."""
        from zu_tav.reporting.write import report

        return report(self, out, force=force)

    def __repr__(self) -> str:
        acc = self.accumulation
        what = (f"{self.groups[0]}: {self.groups[1]!r} vs {self.groups[2]!r}"
                if self.groups else "no comparison")
        return (f"Results({acc.n_units} units, window {self.window}, "
                f"{len(self.model.axes)} axes, {what})")

    def _repr_html_(self) -> str:
        import pandas as pd

        from zu_tav.reporting import display as _display
        from zu_tav.reporting.numbers import format_number, format_p
        from zu_tav.method.model import describe_rotation

        acc, model = self.accumulation, self.model
        window = self.window
        if self.window_suggestion is not None:
            window = (f"{window} (suggested; "
                      f"{'reliable' if self.window_suggestion.reliable else 'not reliable'})")
        rows = [("units", acc.n_units), ("codes", len(acc.codes)),
                ("connections", acc.connection_counts.shape[1]), ("window", window),
                ("axes", len(model.axes)),
                ("rotation", describe_rotation(model.settings.get("rotation")))]
        if acc.units_left_out:
            rows.append(("units left out", acc.units_left_out))
        if acc.segments is not None:
            rows.append(("segments", _display.short(acc.segments)))
        if self.groups is not None:
            by, a, b = self.groups
            rows.append(("groups", f"{by}: {a} vs {b}"))
        lines = []
        findings = self.findings
        if findings is not None and len(findings):
            head = findings.iloc[0]
            effect = ""
            if isinstance(head.get("effect"), str) and math.isfinite(head.get("effect_size", math.nan)):
                effect = (f"; {head['effect']} = {format_number(head['effect_size'], decimals=2)}"
                          f" [{format_number(head['effect_low'], decimals=2)}, "
                          f"{format_number(head['effect_high'], decimals=2)}]"
                          + (f" ({head['magnitude']})" if isinstance(head.get("magnitude"), str)
                             else ""))
            p = head.get("p_value", math.nan)
            lines.append(f"Headline ({head['kind']} {head['about']}): p = {format_p(p)}{effect}; "
                         f"{'a difference' if head['stated_significant'] else 'no difference'} "
                         f"is stated. Test: {head['test']}.")
            kinds = findings["kind"].value_counts(sort=False)
            stated = findings.groupby("kind", sort=False)["stated_significant"].sum()
            rows.append(("findings", "; ".join(f"{kind}: {int(stated[kind])} of {int(n)} stated "
                                               "significant" for kind, n in kinds.items())))
        changed = [(name, _display.short(value) if isinstance(value, (list, tuple)) else value)
                   for name, value in self.settings.changed().items()]
        tables = []
        if changed:
            frame = pd.DataFrame({"value": [str(v) for _, v in changed]},
                                 index=pd.Index([n for n, _ in changed], name="setting"))
            tables.append(_display.table(frame, caption="Settings changed from their defaults",
                                         max_rows=None, what="settings"))
        notes = [f"warning: {w}" for w in self.warnings]
        return _display.render("Analysis results", rows, lines=lines, tables=tables,
                               notes=notes)


# ------------------------------------------------------------------ the analysis


class Analysis:
    """An analysis of a coded table: settings now, :meth:`run` on a table later.

    Parameters
    ----------
    settings : Settings, optional
        Every setting at once; or give them as keywords (the fields of
        :class:`Settings`), which override those of ``settings``.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> analysis = zu_tav.Analysis(units="speaker", conversation="conversation", codes=CODES,
    ...                            compare=("condition", "treatment", "control"),
    ...                            permutations=199)
    >>> results = analysis.run(synthetic_corpus(seed=1))
    >>> results.window, list(results.comparison.table.index[:2])
    (4, ['SVD1', 'SVD2'])
    """

    def __init__(self, settings: Optional[Settings] = None, **changes):
        if settings is not None and not isinstance(settings, Settings):
            raise TypeError(f"Analysis: settings must be Settings, not {type(settings).__name__}")
        try:
            self.settings = (settings or Settings()).replace(**changes) if changes \
                else (settings or Settings())
        except TypeError as error:
            if "unexpected keyword" in str(error):
                known = ", ".join(entry.name for entry in setting_fields())
                raise TypeError(f"Analysis: unknown setting in {sorted(changes)}; the settings "
                                f"are {known}") from None
            raise
        # How refusals name the settings: as Python keywords, or as the command line's options.
        self._command_line = False

    def __repr__(self) -> str:
        shown = ", ".join(f"{k}={v!r}" for k, v in self.settings.changed().items())
        return f"Analysis({shown})"

    # -- naming

    def _refuse(self, python: str, command: str):
        raise SettingError(python, command)

    # -- the steps

    def run(self, data, *, progress: Optional[Callable] = None) -> Results:
        """Accumulate, fit, compare and find the excerpts; write nothing, draw nothing.

        Parameters
        ----------
        data : pandas.DataFrame, dask.dataframe.DataFrame, str or path
            The coded table, or a path (a file, a folder, a glob pattern) read with
            :func:`zu_tav.read_coded`; a path is kept in ``settings.data``.
        progress : callable, optional
            ``progress(description)`` returns a context manager around each step
            (the command line's progress bar).

        Returns
        -------
        Results
        """
        settings = self.settings
        if isinstance(data, (str, os.PathLike)):
            from zu_tav.method.distributed import read_coded

            settings = settings.replace(data=os.fspath(data))
            data = read_coded(data, **({"sep": settings.sep} if settings.sep else {}))
        for name in ("units", "conversation", "codes"):
            if getattr(settings, name) is None:
                raise SettingError(f"Analysis: the setting {name} is required",
                                   f"--{name} is required")
        step = _timed(progress or _no_progress, timings := {})
        suggestion = None
        window = settings.window
        if window == "suggest":
            with step("suggesting a window"):
                suggestion = self._suggest(data, settings)
            window = suggestion.window_back
        import zu_tav

        with step("accumulating"):
            acc = zu_tav.accumulate(
                data, units=list(settings.units), conversation=list(settings.conversation),
                codes=list(settings.codes), window_back=window, ordered=settings.ordered,
                text=settings.text, line_order=settings.line_order, time=settings.time,
                min_lines=settings.min_lines,
                time_bins=settings.time_bins, time_mode=settings.time_mode)
        groups = self._groups(acc, settings)
        if window == 1 and not acc.connection_counts.to_numpy().any():
            self._refuse("window=1 pairs a line only with itself, and no line holds two codes, "
                         "so every network is empty: use a window of 2 or more",
                         "--window 1 pairs a line only with itself, and no line holds two "
                         "codes, so every network is empty: try --window 2 or more")
        with step("fitting the model"):
            rotation = "svd" if settings.rotation == "svd" else zu_tav.MeansRotation(*groups)
            fit_units = None
            if settings.fit_units is not None:
                fit_units = {}
                for column, values in settings.fit_units.items():
                    present = _unit_column(acc, settings, column)
                    if present is None:
                        self._refuse(f"fit_units: column {column!r} does not describe the units",
                                     f"--fit-units: column {column!r} does not describe the "
                                     "units (it varies within a unit, or is not in the table)")
                    fit_units[column] = [_occurring(present, v, column, "fit_units", "the value")
                                         for v in values]
            model = zu_tav.fit(acc, rotation=rotation, fit_units=fit_units)
        results = analyse_model(model, settings, groups, step)
        results.timings = timings
        results.window = window
        results.window_suggestion = suggestion
        if suggestion is not None and not suggestion.reliable:
            import warnings

            warnings.warn(f"no reliable window was found: {suggestion.reason}", stacklevel=2)
            results.warnings.append(f"No reliable window was found: {suggestion.reason}")
        windows = sensitivity_windows(settings, window)
        if windows and results.comparison is not None:
            with step("checking other windows"):
                results.sensitivity = sensitivity(results, data, windows)
        return results

    def _suggest(self, data, settings: Settings):
        import zu_tav

        if not _is_pandas(data):
            data = data.compute()  # the suggestion needs every line at once
        return zu_tav.suggest_window(data, conversation=list(settings.conversation),
                                     codes=list(settings.codes), line_order=settings.line_order,
                                     seed=settings.seed)

    def _groups(self, acc, settings: Settings) -> Optional[tuple]:
        """The compared groups as values of a column that describes the units."""
        if settings.compare is None:
            return None
        by, a_given, b_given = settings.compare
        if by in settings.codes:
            self._refuse(f"compare: {by!r} is a code column; give a column that describes the "
                         "units, such as a condition, constant within each unit",
                         f"--compare: {by!r} is a code column; give a column that describes "
                         "the units, such as a condition, constant within each unit")
        column = _unit_column(acc, settings, by)
        if column is None:
            self._refuse(f"compare: column {by!r} varies within units, so it cannot split the "
                         "units into groups; give a column that is constant within each unit",
                         f"--compare: column {by!r} varies within units, so it cannot split "
                         "the units into groups; give a column that is constant within each "
                         "unit")
        a = _occurring(column, a_given, by)
        b = _occurring(column, b_given, by)
        if a == b:
            self._refuse(f"compare: the two groups are the same value, {a_given!r}",
                         f"--compare: the two groups are the same value, {a_given!r}")
        for key in settings.paired_by or ():
            if key in settings.codes:
                self._refuse(f"paired_by: {key!r} is a code column; give a column that matches "
                             "each unit of one group with one of the other, such as a team, "
                             "constant within each unit",
                             f"--paired-by: {key!r} is a code column; give a column that "
                             "matches each unit of one group with one of the other, such as a "
                             "team, constant within each unit")
            if _unit_column(acc, settings, key) is None:
                self._refuse(f"paired_by: column {key!r} varies within units, so it cannot "
                             "match them into pairs; give a column that is constant within "
                             "each unit, or add it to units",
                             f"--paired-by: column {key!r} varies within units, so it cannot "
                             "match them into pairs; give a column that is constant within "
                             "each unit, or add it to --units")
        if settings.paired_by:
            self._check_pairs(acc, settings, column, (a, b))
        return (by, a, b)

    def _check_pairs(self, acc, settings: Settings, column, values) -> None:
        import numpy as np
        import pandas as pd

        from zu_tav.stats.design import repeated_key

        keys = pd.DataFrame({key: np.asarray(_unit_column(acc, settings, key))
                             for key in settings.paired_by})
        for value in values:
            key = repeated_key(keys[np.asarray(column == value)])
            if key is not None:
                names = ", ".join(settings.paired_by)
                shown = ", ".join(map(str, key))
                self._refuse(
                    f"paired_by: group {value!r} has more than one unit with {names} = {shown}, "
                    "so its units cannot be paired one to one with the other group's; pair by a "
                    "column that names one unit of each group (with units='speaker', a team has "
                    "several speakers)",
                    f"--paired-by: group {value!r} has more than one unit with {names} = "
                    f"{shown}, so its units cannot be paired one to one with the other group's; "
                    "pair by a column that names one unit of each group (with --units speaker, "
                    "a team has several speakers)")


def _timed(step: Callable, timings: dict) -> Callable:
    """``step`` that also records each step's wall time, in seconds, in ``timings``."""
    import contextlib
    import time

    @contextlib.contextmanager
    def timed(description: str):
        start = time.perf_counter()
        with step(description):
            yield
        timings[description] = round(time.perf_counter() - start, 3)

    return timed


def provenance(results: "Results", folder=None) -> dict:
    """Where the results came from, for the output folder's manifest: the input files (relative
    to ``folder``, with their sizes and SHA-256), the versions of the package, NumPy, pandas,
    SciPy and the BLAS in use, the thread counts, each random step's seed and each step's wall
    time. No host or user name."""
    import glob
    import hashlib

    import numpy
    import pandas
    import scipy

    from zu_tav import __version__

    settings = results.settings
    files = []
    if settings.data is not None:
        from zu_tav.io.formats import table_files

        try:
            paths = table_files(settings.data, "provenance")
        except (OSError, ValueError):
            paths = sorted(glob.glob(settings.data))
        for path in paths:
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(block)
            files.append({"name": _relative(path, folder) if folder is not None else path,
                          "size": os.path.getsize(path), "sha256": digest.hexdigest()})
    blas, threads = [], {}
    try:
        from threadpoolctl import threadpool_info

        for pool in threadpool_info():
            blas.append({"library": pool.get("internal_api"), "version": pool.get("version"),
                         "threads": pool.get("num_threads")})
    except ImportError:  # pragma: no cover - threadpoolctl is a dependency
        pass
    threads["cpus"] = os.cpu_count()
    seed = settings.seed
    return {"provenance": {
        "input": files,
        "versions": {"zu_tav": __version__, "numpy": numpy.__version__,
                     "pandas": pandas.__version__, "scipy": scipy.__version__, "blas": blas},
        "threads": threads,
        "seeds": {"permutations": seed, "excerpts": seed, "window suggestion": seed,
                  "fit quality bootstrap": results.model.settings.get("fit_seed", 0)},
        "seconds": dict(results.timings)}}


def _no_progress(description: str):
    import contextlib

    return contextlib.nullcontext()


def _is_pandas(data) -> bool:
    import pandas as pd

    return isinstance(data, pd.DataFrame)


def _unit_column(acc, settings: Settings, name):
    """The values of a column that describes the units, one per unit; None if it varies within."""
    if name in acc.metadata.columns:
        return acc.metadata[name]
    if name in settings.units:
        return acc.connection_counts.index.get_level_values(list(settings.units).index(name))
    return None


def _occurring(column, given, by, setting: str = "compare", what: str = "the group value"):
    """The column's value that ``given`` names: itself when it occurs, else the value whose text
    it is (the command line gives every value as text); refused naming ``setting``."""
    import pandas as pd

    from zu_tav.io.read import CommandError, match_value

    if isinstance(given, (list, tuple)):  # a group of several values
        return [_occurring(column, one, by, setting, what) for one in given]
    for value in pd.unique(pd.Series(column).dropna()):
        if type(value) is type(given) and value == given:
            return value
    option = "--" + setting.replace("_", "-")
    try:
        return match_value(column, str(given), by, "the units'", option=option, what=what)
    except CommandError as error:
        text = str(error)
        raise SettingError(f"{setting}{text[len(option):]}", text) from None


def analyse_model(model, settings: Settings, groups: Optional[tuple],
                  step: Callable = _no_progress) -> Results:
    """The comparison, the connections' tests and the excerpts of a fitted model."""
    from zu_tav.stats import connections as stats

    acc = model.accumulation
    results = Results(settings=settings, accumulation=acc, model=model,
                      window=window_setting(acc), groups=groups)
    results.warnings.extend(str(w) for w in getattr(model, "warnings", []) or [])
    left_out = len(getattr(acc, "left_out", ()))
    if left_out:
        results.warnings.append(f"{left_out} units with fewer than {acc.min_lines} lines were "
                                "left out (min_lines).")
    if getattr(acc, "segments", None) is not None:
        _over_time(results, settings)
    if settings.regress is not None:
        from zu_tav.stats.regression import regress

        with step("regressing"):
            results.regression = regress(model, settings.regress,
                                         permutations=settings.permutations, seed=settings.seed,
                                         cluster_by=_as_list(settings.cluster_by),
                                         conf_level=settings.conf_level)
    if groups is None:
        results.findings = findings(results, settings)
        return results
    with step("comparing groups"):
        # One drawing of the permutations serves the axes and the connections.
        results.comparison, results.connections = stats.compare_groups(
            model, *groups, axes=tested_axes(model, groups, settings),
            paired_by=_as_list(settings.paired_by),
            cluster_by=_as_list(cluster_by(settings, acc)),
            permutations=settings.permutations, conf_level=settings.conf_level,
            seed=settings.seed)
        results.warnings.extend(results.comparison.warnings)
        top = _supported_first(results.connections.table, settings)
        # Untested connections (no permutations) are neither significant nor not.
        top["significant"] = (top["q_value"] < settings.alpha).astype("boolean").mask(
            top["q_value"].isna())
        results.top = top
    results.findings = findings(results, settings)
    with step("reading excerpts"):
        if settings.excerpts > 0:
            by, a, b = groups
            for connection, row in top.iterrows():
                value = a if row["difference"] >= 0 else b
                found = Excerpts(connection, value, row)
                if acc.lines is None:
                    found.reason = ("the lines are not kept when the table is accumulated on a "
                                    "Dask cluster; run without --scheduler/--workers to read "
                                    "them")
                else:
                    found.lines = model.excerpts(connection, units={by: value},
                                                 n=settings.excerpts, seed=settings.seed)
                results.excerpts.append(found)
    return results


#: Effect sizes in words: below 0.2 negligible, then small, medium from 0.5, large from 0.8.
MAGNITUDES = ((0.2, "negligible"), (0.5, "small"), (0.8, "medium"), (float("inf"), "large"))

FINDING_COLUMNS = ["kind", "about", "test", "statistic", "p_value", "q_value",
                   "stated_significant", "effect", "effect_size", "effect_low", "effect_high",
                   "magnitude", "variance"]


def _effect_interval(size: float, design, conf_level: float) -> tuple:
    """The interval of Cohen's d (or d_z) by inverting the noncentral t."""
    from zu_tav.stats.effects import cohens_d_interval, d_z_interval

    import numpy as np

    if design.kind == "paired":
        low, high = d_z_interval([size], design.n_pairs, conf_level)
    else:
        n_a, n_b = ((design.n_clusters_a, design.n_clusters_b) if design.kind == "clustered"
                    else (design.n_a, design.n_b))
        low, high = cohens_d_interval([size], n_a, n_b, conf_level)
    return float(np.ravel(low)[0]), float(np.ravel(high)[0])


def magnitude(size) -> str:
    """An effect size (Cohen's d or d_z) in words; "" when it is not a number."""
    import math

    if size is None or not isinstance(size, (int, float)) or math.isnan(size):
        return ""
    return next(word for bound, word in MAGNITUDES if abs(size) < bound or bound == float("inf"))


def _supported_first(table, settings: Settings):
    """The ``top`` connections whose excerpts the report shows: those the tests support (q below
    alpha), largest difference first, then, if too few, the largest of the others."""
    import numpy as np

    size = table["difference"].abs().to_numpy()
    supported = (table["q_value"] < settings.alpha).to_numpy()
    order = np.lexsort((-size, ~supported))[: settings.top]
    top = table.iloc[order].copy()
    # Untested connections (no permutations) are neither significant nor not.
    top["significant"] = (top["q_value"] < settings.alpha).astype("boolean").mask(
        top["q_value"].isna())
    return top


def headline(results: Results) -> dict:
    """The axis the report leads with, how it was chosen, and its valid test.

    Fixed in advance when the axis was built from the compared groups (the first
    such axis) or named with ``axis``; else the axis of largest |t| among those
    compared, tested for that choice (the largest |t| under every relabelling).
    """
    import math

    settings, comparison = results.settings, results.comparison
    table, design = comparison.table, comparison.design
    paired = design.kind == "paired"
    t_name = "paired t" if paired else "Welch's t"
    on = " on the clusters' means" if design.kind == "clustered" else ""
    how = ("the signs of the within-pair differences flipped" if paired else
           "whole clusters permuted between the groups" if design.kind == "clustered" else
           "the groups permuted among the units")
    if settings.axis is not None:
        axis, chosen = settings.axis, "named"
    elif comparison.built_from:
        axis, chosen = comparison.built_from[0], "built"
    else:
        axis, chosen = comparison.largest or table.index[0], "largest"
    row = table.loc[axis]
    statistic = float(row["paired_t" if paired else "t"])
    permuted = bool(settings.permutations) and "permutation_p" in table.columns
    if axis in comparison.built_from:
        test = ("permutation test of the groups' distance over all connections (the axis was "
                f"built from these groups, so its own tests would be circular; {how})")
        p = float(row["permutation_p"]) if permuted else math.nan
    elif chosen == "named":
        test = f"permutation test of {t_name}{on} on {axis}, named in advance ({how})"
        p = float(row["permutation_p"]) if permuted else float(
            row["paired_t_p" if paired else "t_p"])
        if not permuted:
            test = f"{t_name} test{on} on {axis}, named in advance"
    else:
        n = len([a for a in table.index if a not in comparison.built_from])
        test = (f"the largest |{t_name}|{on} of the {n} axes compared, tested for that choice: "
                f"the largest |t| over the {n} axes under every relabelling ({how})")
        p = comparison.largest_p if permuted else math.nan
    effect = "d_z" if paired else "cohens_d"
    size = float(row[effect])
    return {"axis": axis, "chosen": chosen, "test": test, "statistic": statistic, "p_value": p,
            "effect": effect, "effect_size": size, "magnitude": magnitude(size),
            "variance": float(results.model.variance[axis])}


def findings(results: Results, settings: Settings):
    """The claims of the report, one row each (:attr:`Results.findings`)."""
    import math

    import pandas as pd

    rows = []
    if results.comparison is not None:
        head = headline(results)
        low, high = _effect_interval(head["effect_size"], results.comparison.design,
                                     settings.conf_level)
        rows.append({"kind": "axis", "about": head["axis"], "test": head["test"],
                     "statistic": head["statistic"], "p_value": head["p_value"],
                     "q_value": math.nan,
                     "stated_significant": bool(head["p_value"] < settings.alpha),
                     "effect": head["effect"], "effect_size": head["effect_size"],
                     "effect_low": low, "effect_high": high,
                     "magnitude": head["magnitude"], "variance": head["variance"]})
        connections = results.connections
        design = connections.design.kind
        t_name = "paired t" if design == "paired" else "Welch's t"
        on = " on the clusters' means" if design == "clustered" else ""
        tested = bool(connections.permutations)
        test = (f"difference of mean strength; permutation test of {t_name}{on}, "
                "Benjamini-Hochberg over all connections") if tested else             "difference of mean strength (not tested: no permutations)"
        for label, row in connections.table.iterrows():
            q = float(row["q_value"])
            size = float(row["cohens_d"])
            low, high = _effect_interval(size, connections.design, settings.conf_level)
            rows.append({"kind": "connection", "about": label, "test": test,
                         "statistic": float(row["difference"]),
                         "p_value": float(row["p_value"]), "q_value": q,
                         "stated_significant": bool(tested and q < settings.alpha),
                         "effect": "d_z" if design == "paired" else "cohens_d",
                         "effect_size": size, "effect_low": low, "effect_high": high,
                         "magnitude": magnitude(size), "variance": math.nan})
    if results.regression is not None:
        table = results.regression.table
        for term, row in table.iterrows():
            if term == "Intercept":
                continue
            rows.append({"kind": "regression", "about": f"{results.regression.formula}: {term}",
                         "test": "least squares; permutation p by Freedman-Lane (the other "
                                 "terms' effect kept)",
                         "statistic": float(row["t"]), "p_value": float(row["p_perm"]),
                         "q_value": math.nan,
                         "stated_significant": bool(row["p_perm"] < settings.alpha),
                         "effect": "coefficient", "effect_size": float(row["coefficient"]),
                         "effect_low": float(row["low"]), "effect_high": float(row["high"]),
                         "magnitude": "", "variance": math.nan})
    if results.movement is not None and len(results.movement):
        first, last = results.change
        for _, row in results.movement.iterrows():
            what = ("the units' mean change" if row["test"] == "change" else
                    "the difference between the groups' mean changes")
            rows.append({"kind": row["test"], "about": f"{row['axis']}: {first} to {last}",
                         "test": f"{what}; permutation test of "
                                 f"{'the paired t (signs flipped)' if row['test'] == 'change' else 'Welch t (group labels permuted, paths whole)'}"
                                 ", Holm over the axes",
                         "statistic": float(row["statistic"]), "p_value": float(row["p_value"]),
                         "q_value": float(row["p_holm"]),
                         "stated_significant": bool(row["p_holm"] < settings.alpha),
                         "effect": "", "effect_size": math.nan, "effect_low": math.nan,
                         "effect_high": math.nan, "magnitude": "",
                         "variance": float(results.model.variance[row["axis"]])})
    return pd.DataFrame(rows, columns=FINDING_COLUMNS)


def tested_axes(model, groups: tuple, settings: Settings) -> list:
    """The axes the groups are compared on: the first ``axes`` axes and the one named, less
    those on which the two groups' means cannot differ (their difference is 0 by the
    rotation's construction, as on the axes after a means rotation's contrast)."""
    import numpy as np

    from zu_tav.stats.design import two_groups

    labels = list(model.axes[: settings.axes])
    if settings.axis is not None:
        if settings.axis not in model.axes:
            shown = ", ".join(model.axes[:8]) + (", ..." if len(model.axes) > 8 else "")
            raise SettingError(f"axis: the model has no axis {settings.axis!r}; its axes are "
                               f"{shown}", f"--axis: the model has no axis {settings.axis!r}; "
                               f"its axes are {shown}")
        if settings.axis not in labels:
            labels.append(settings.axis)
    mask_a, mask_b = two_groups(model, *groups, "compare")
    points = model.points[labels].to_numpy(dtype=np.float64)
    difference = np.abs(points[mask_a].mean(axis=0) - points[mask_b].mean(axis=0))
    scale = np.abs(points).max(axis=0)
    kept = [label for label, d, s in zip(labels, difference, scale)
            if d > 1e-9 * max(s, 1e-300) or label == settings.axis]
    return kept or labels[:1]


def cluster_by(settings: Settings, acc) -> Optional[tuple]:
    """The clusters of the comparison: those given, or with segments the units themselves
    (a unit's segments are not independent of each other)."""
    if settings.cluster_by is not None:
        return settings.cluster_by
    if getattr(acc, "segments", None) is not None and settings.paired_by is None:
        return tuple(name for name in acc.units if name != "segment")
    return None


def _over_time(results: Results, settings: Settings) -> None:
    """The segments' mean points, and the tests of movement between two segments."""
    from zu_tav.stats.trajectories import change, segment_means

    acc, groups = results.accumulation, results.groups
    segments = list(acc.segments)
    if settings.change is None:
        results.change = (segments[0], segments[-1])
    else:
        results.change = tuple(_segment(segments, given) for given in settings.change)
    results.trajectories = segment_means(
        results.model, by=groups[0] if groups else None,
        groups=list(groups[1:]) if groups else None, conf_level=settings.conf_level)
    results.movement = change(
        results.model, *results.change, by=groups[0] if groups else None,
        groups=list(groups[1:]) if groups else None, cluster_by=settings.cluster_by,
        permutations=settings.permutations, seed=settings.seed)


def _segment(segments: list, given):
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


def sensitivity_windows(settings: Settings, window) -> list:
    """The windows of the sensitivity check (none for the whole conversation)."""
    if settings.sensitivity == "none" or window == "whole":
        return []
    if settings.sensitivity == "auto":
        return [w for w in (window - 1, window + 1, window + 3) if w >= 2 and w != window]
    return [w for w in settings.sensitivity if w != window]


def sensitivity(results: Results, data, windows: list):
    """The comparison at other windows: per window the headline axis, its effect and p, the
    connections called different and how many of the main window's are among them, and the
    correlation of the units' points on the headline axes (up to the axes' signs).

    Each window is a whole analysis with the same settings and seed (excerpts left out),
    so its p values are as valid as the main one's.
    """
    import numpy as np
    import pandas as pd

    settings = results.settings
    main = results.findings
    main_head = main.iloc[0]
    main_connections = set(main[(main["kind"] == "connection") & main["stated_significant"]]
                           ["about"])
    main_points = results.model.points[main_head["about"]]
    rows = [{"window": results.window, "main": True, "axis": main_head["about"],
             "effect_size": main_head["effect_size"], "p_value": main_head["p_value"],
             "significant_connections": len(main_connections),
             "kept_of_main": len(main_connections), "points_r": 1.0}]
    for w in windows:
        other = Analysis(settings.replace(window=w, sensitivity="none", excerpts=0)).run(data)
        found = other.findings
        head = found.iloc[0]
        significant = set(found[(found["kind"] == "connection") & found["stated_significant"]]
                          ["about"])
        points = other.model.points[head["about"]].reindex(main_points.index)
        r = float(np.corrcoef(main_points.to_numpy(), points.to_numpy())[0, 1])
        sign = 1.0 if r >= 0 else -1.0
        # The axes' signs are fixed by each fit: the effect is read in the main axis's direction.
        rows.append({"window": w, "main": False, "axis": head["about"],
                     "effect_size": sign * head["effect_size"],
                     "p_value": head["p_value"], "significant_connections": len(significant),
                     "kept_of_main": len(significant & main_connections),
                     "points_r": abs(r)})
    table = pd.DataFrame(rows).sort_values("window").set_index("window")
    return table


def sensitivity_holds(results: Results) -> Optional[bool]:
    """Whether the findings hold at every window checked: the headline's sign kept and p below
    alpha, and at least half of the main window's significant connections still significant."""
    import numpy as np

    table = results.sensitivity
    if table is None or len(table) < 2:
        return None
    main = table[table["main"]].iloc[0]
    others = table[~table["main"]]
    sign = np.sign(main["effect_size"])
    kept_sign = bool((np.sign(others["effect_size"]) == sign).all())
    below = bool((others["p_value"] < results.settings.alpha).all())
    half = bool((others["kept_of_main"] >= 0.5 * main["significant_connections"]).all())
    return kept_sign and below and half


def window_setting(acc):
    """The window of an accumulation as the settings give it: lines, or "whole"."""
    from zu_tav.method.accumulation import WHOLE

    return "whole" if acc.window_back in ("whole", WHOLE) else int(acc.window_back)


def _as_list(value):
    if value is None:
        return None
    return list(value) if len(value) > 1 else value[0]


def analyze(data, **settings) -> Results:
    """Run a whole analysis in one call: :class:`Analysis` ``(**settings).run(data)``.

    The keywords are the settings (:class:`Settings`), named as the options of
    ``zu-tav analyze``: ``units=``, ``conversation=``, ``codes=``, ``window=``,
    ``line_order=``, ``ordered=``, ``compare=(column, a, b)``, ``rotation=``,
    ``paired_by=``, ``text=``, ``permutations=``, ``alpha=``, ``conf_level=``,
    ``excerpts=``, ``top=``, ``seed=``, ``dpi=``, ``title=``. The defaults are the
    command line's, so the same settings give the same tables.

    Parameters
    ----------
    data : pandas.DataFrame, dask.dataframe.DataFrame, str or path
        The coded table, or the path of one (read with :func:`zu_tav.read_coded`).
    **settings
        The settings.

    Returns
    -------
    Results
        Write it with :func:`zu_tav.report` (``zu_tav.report(results, "out")``).

    Raises
    ------
    TypeError, ValueError
        A setting of the wrong type or out of bounds (named), a column the table
        does not have, a group value that does not occur, a pairing that is not one
        to one.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> results = zu_tav.analyze(synthetic_corpus(seed=1), units="speaker",
    ...                          conversation="conversation", codes=CODES, window=3,
    ...                          compare=("condition", "treatment", "control"),
    ...                          rotation="means", permutations=199)
    >>> bool(results.connections.table.loc["Claim & Evidence", "q_value"] < 0.05)
    True
    """
    return Analysis(**settings).run(data)
