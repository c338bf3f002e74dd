"""The command line's options: those made from the settings' fields, and the value types of
the options the settings do not declare (the window command's, the cluster's).

Every type returns the value or refuses with :class:`argparse.ArgumentTypeError`, so
that a wrong value is refused before any work is done. Only the standard library is
loaded.
"""

from __future__ import annotations

import argparse
from typing import Any, List, Optional, Sequence

from zu_tav._settings import Choice, Column, Columns, Flag, help_text, option_name, option_words_of
from zu_tav.analysis import Settings, setting_fields


# ------------------------------------------------------------------ from the settings


def option_words(name: str, value: Any) -> List[str]:
    """The command-line words that give the setting ``name`` the value ``value``."""
    entry = next(entry for entry in setting_fields() if entry.name == name)
    return option_words_of(entry, value)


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



# ------------------------------------------------------------------ value types


def columns(text: str) -> list:
    """A comma list of column names, none empty."""
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"empty column name in {text!r}")
    return names


def column(text: str) -> str:
    """One column name, exactly as written (not empty)."""
    if not text:
        raise argparse.ArgumentTypeError("empty column name")
    return text


def window(text: str):
    """Lines in the window (1 to the kernels' count limit), or ``"whole"``."""
    if text.strip().lower() == "whole":
        return "whole"
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of lines or 'whole', got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"the window must be at least 1 line, got {value}")
    if value > 2**31 - 2:
        raise argparse.ArgumentTypeError(f"the window must be at most {2**31 - 2} lines; "
                                         "give 'whole' for the whole conversation")
    return value


def positive(text: str) -> int:
    """A whole number from 1 to the kernels' count limit."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {text!r}")
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive whole number, got {value}")
    if value > 2**31 - 2:
        raise argparse.ArgumentTypeError(f"expected at most {2**31 - 2}, got {value}")
    return value


def within(low: int, high: int):
    """A whole number from ``low`` to ``high``, checked before any work is done."""
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, "
                                             f"got {text!r}") from None
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"expected a whole number from {low} to {high}, "
                                             f"got {value}")
        return value
    return parse


def seconds(text: str) -> float:
    """A positive, finite number of seconds."""
    import math

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a number of seconds, got {text!r}")
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a positive number of seconds, got {text!r}")
    return value


def count(text: str) -> int:
    """A whole number from 0 to the kernels' count limit."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, got {text!r}") from None
    if not 0 <= value <= 2**31 - 2:
        raise argparse.ArgumentTypeError(f"expected a whole number from 0 to {2**31 - 2}, "
                                         f"got {value}")
    return value


def share(text: str, *, one: bool = False) -> float:
    """A number in (0, 1), or in (0, 1] with ``one``."""
    import math

    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (math.isfinite(value) and 0 < value and (value <= 1 if one else value < 1)):
        bounds = "(0, 1]" if one else "(0, 1)"
        raise argparse.ArgumentTypeError(f"expected a number in {bounds}, got {text!r}")
    return value


def share_or_one(text: str) -> float:
    """A number in (0, 1]."""
    return share(text, one=True)
