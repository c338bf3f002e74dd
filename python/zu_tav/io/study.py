"""The study file: the settings of an analysis as TOML, written into each report folder and
read back by ``zu-tav analyze --study FILE``.

Keys are named as the command line's options without their dashes
(``line-order``); ``data`` is written relative to the study file's folder and read
back relative to the working folder. Only the standard library is loaded (TOML is
written with ``tomli_w`` when a file is written).
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Optional

from zu_tav._settings import Selection, SettingError, option_name

#: The study file every report folder holds: the settings that made it.
STUDY_FILE = "study.toml"


def study_of(settings, folder=None) -> dict:
    """The settings as a study file holds them: keys named as the command line's options
    (``line-order``), every setting with a value (a setting of None is left out), and
    ``data`` relative to ``folder`` (the folder the study file is in)."""
    study = {}
    for entry in dataclasses.fields(settings):
        value = getattr(settings, entry.name)
        if value is None:
            continue
        if entry.name == "data" and folder is not None:
            value = relative(value, folder)
        study[study_key(entry)] = plain(value)
    return study


def write_study(settings, path, folder=None) -> None:
    """Write :func:`study_of` as TOML to ``path`` (``data`` relative to ``folder``, by default
    the folder of ``path``)."""
    import tomli_w

    folder = os.path.dirname(os.path.abspath(os.fspath(path))) if folder is None else folder
    text = ("# The settings of a zu-tav analysis: 'zu-tav analyze --study FILE' runs it "
            "again.\n" + tomli_w.dumps(study_of(settings, folder)))
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)


def plain(value: Any) -> Any:
    """A setting's value as TOML holds it: lists for tuples, Python numbers for NumPy's."""
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (str, bool, int, float)):
        return value
    item = getattr(value, "item", None)  # a NumPy scalar
    return item() if callable(item) else str(value)


def study_key(entry: dataclasses.Field) -> str:
    """A setting's key in a study file: its option's name without the dashes before it."""
    return option_name(entry)[2:] if entry.metadata["cli"] else entry.name


def relative(path: str, folder) -> str:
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

    from zu_tav.analysis import Settings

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
