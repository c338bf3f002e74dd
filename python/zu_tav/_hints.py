"""Hints for the messages about a table: the names meant by a misspelt one, and the
separator a text file's header suggests.

Standard library only, so that the command line stays quick to load.
"""

from __future__ import annotations

import difflib
from typing import Iterable, Optional

#: The separators a header is looked at for, and how a message says each.
SEPARATOR_WORDS = {",": "commas", "\t": "tabs", ";": "semicolons", "|": "pipes"}
SEPARATED = {",": "comma", "\t": "tab", ";": "semicolon", "|": "pipe"}


def close_matches(text: str, choices: Iterable, n: int = 3) -> list:
    """The choices closest to ``text`` (case ignored), best first: at most ``n``.

    Examples
    --------
    >>> close_matches("Evidense", ["Data", "Claim", "Evidence", "evident"])
    ['Evidence', 'evident']
    >>> close_matches("speaker", ["talk", "condition"])
    []
    """
    by_key: dict = {}
    for choice in choices:
        by_key.setdefault(str(choice).casefold(), choice)
    keys = difflib.get_close_matches(str(text).casefold(), list(by_key), n=n, cutoff=0.6)
    return [by_key[key] for key in keys]


def did_you_mean(text: str, choices: Iterable) -> str:
    """``"; did you mean 'Evidence'?"`` (or two or three names), or ``""`` for none close.

    Examples
    --------
    >>> did_you_mean("Evidense", ["Data", "Evidence"])
    "; did you mean 'Evidence'?"
    >>> did_you_mean("treatmnt", ["treatment", "treatments", "control"])
    "; did you mean 'treatment' or 'treatments'?"
    """
    found = close_matches(text, choices)
    if not found:
        return ""
    named = [repr(str(choice)) for choice in found]
    listed = named[0] if len(named) == 1 else ", ".join(named[:-1]) + " or " + named[-1]
    return f"; did you mean {listed}?"


def suggested_separator(header: str, used: Optional[str]) -> Optional[str]:
    """The separator a header line holds more often than the one it was read with, if any.

    ``used`` is ``None`` when that separator is not known (it is then taken to occur
    nowhere in the header).

    Examples
    --------
    >>> suggested_separator("speaker;talk;Data", ",")
    ';'
    >>> suggested_separator("speaker,talk,Data", "\\t")
    ','
    >>> suggested_separator("speaker,talk", ",") is None
    True
    """
    counts = {sep: header.count(sep) for sep in SEPARATOR_WORDS if sep != used}
    best = max(counts, key=lambda sep: counts[sep])
    if counts[best] > (header.count(used) if used else 0):
        return best
    return None


def sep_option(sep: str) -> str:
    """How the command line's option names a separator: ``--sep tab``, ``--sep ';'``."""
    return "--sep tab" if sep == "\t" else f"--sep '{sep}'"


def separator_hint(header: str, used: str, default: Optional[str]) -> str:
    """What to do about a header that suggests another separator, or ``""``.

    ``used`` is the separator the file was read with and ``default`` its name's
    (``None`` when unknown). A comma or tab file named for the other format may also
    be renamed; any separator can be given with ``--sep``.

    Examples
    --------
    >>> print(separator_hint("speaker;talk;Data", ",", ","))
    its header holds semicolons: if it is semicolon-separated, give --sep ';'
    >>> print(separator_hint("a,b", "\\t", "\\t"))
    its header holds commas: if it is comma-separated, name it .csv or give --sep ','
    """
    sep = suggested_separator(header, used)
    if sep is None:
        return ""
    rename = {",": ".csv", "\t": ".tsv"}.get(sep) if used == default else None
    action = f"name it {rename} or give {sep_option(sep)}" if rename else f"give {sep_option(sep)}"
    return f"its header holds {SEPARATOR_WORDS[sep]}: if it is {SEPARATED[sep]}-separated, {action}"
