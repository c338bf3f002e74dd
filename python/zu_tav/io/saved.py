"""Saved models: an open folder of Parquet tables and a ``manifest.json``.

:meth:`zu_tav.Model.save` writes a fitted model into a folder, :func:`load_model`
reads it back. The folder holds one Parquet file per table (written and read by
pandas through pyarrow) and ``manifest.json``, which records:

``format``, ``format_version``
    ``"zu_tav saved model"`` and 1. A reader refuses a version newer than its own.
``settings``
    The fit's settings as plain values; the rotation as ``{"name", "params",
    "given_as"}``: its registered name, its ``params()`` and, when the fit was
    given the rotation as a string (``"svd"``), that string.
``seed``
    The seed of the fit's bootstrap (``settings["fit_seed"]``).
``versions``
    Python, the package and NumPy, pandas, SciPy and pyarrow.
``model``, ``accumulation``
    The model's axes, warnings and rotation orthogonality; what the accumulation
    records beside its tables (codes, network kind, unit and conversation columns,
    window, ``binary``, ``time_mode``, ``min_lines``, the metadata's column labels, and
    ``n_lines``, the number of lines of talk, where the accumulation kept them).
``tables``
    For every table its file, its size in bytes and the SHA-256 of its bytes.

No line of talk is saved: the accumulation's per-line record is left behind, so a
loaded model's ``accumulation.lines`` is None and excerpts need the data again.
"""

from __future__ import annotations

import hashlib
import json
import os
import platform
import shutil
import uuid
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["FORMAT", "FORMAT_VERSION", "MANIFEST", "load_model", "save_model"]

#: The manifest's ``format`` entry: what marks a folder as a saved model.
FORMAT = "zu_tav saved model"
#: The version of the format this package writes, and the newest it reads.
FORMAT_VERSION = 1
#: The manifest's file name.
MANIFEST = "manifest.json"

# The tables, each a Parquet file of the same name. Series are kept as one-column
# frames; indexes (conversations, units left out, segments) as frames without columns.
_MODEL_TABLES = ("points", "centroids", "nodes", "rotation", "line_weights", "column_means",
                 "eigenvalues", "variance", "kernel_fit", "fit_quality")
_ACCUMULATION_TABLES = ("connection_counts", "metadata", "key", "conversations", "left_out",
                        "line_counts", "segments")


def _plain(value, where: str):
    """``value`` as JSON's plain values, or a ValueError naming where it sits."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        if not np.isfinite(value):
            raise ValueError(f"{where} is {value!r}, which JSON does not hold")
        return value
    if isinstance(value, (list, tuple)):
        return [_plain(v, f"{where}[{i}]") for i, v in enumerate(value)]
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise ValueError(f"{where} has keys that are not str")
        return {k: _plain(v, f"{where}[{k!r}]") for k, v in value.items()}
    raise ValueError(f"{where} is a {type(value).__name__}, not a plain value (str, number, "
                     "bool, None or a list of them)")


def _versions() -> dict:
    from zu_tav import __version__
    import scipy
    import pyarrow

    return {"python": platform.python_version(), "zu_tav": __version__,
            "numpy": np.__version__, "pandas": pd.__version__, "scipy": scipy.__version__,
            "pyarrow": pyarrow.__version__}


def _frame(table) -> pd.DataFrame:
    """A table as Parquet holds it: str column labels; a Series or an Index as a frame."""
    if isinstance(table, pd.Index):
        return pd.DataFrame(index=table)
    if isinstance(table, pd.Series):
        return table.to_frame(name="value")
    frame = table.copy(deep=False)
    frame.columns = pd.Index([str(c) for c in table.columns], name=table.columns.name)
    return frame


def _sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _is_saved_model(folder: Path) -> bool:
    try:
        manifest = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    return isinstance(manifest, dict) and manifest.get("format") == FORMAT


def _described(model, op: str):
    """The manifest (without the tables' hashes) and the tables of a model."""
    from zu_tav.method.rotations import check_rotation, rotation_name

    settings = dict(model.settings)
    rotation = settings.pop("rotation", "svd")
    given_as = rotation if isinstance(rotation, str) else None
    if isinstance(rotation, str):
        rotation = check_rotation(rotation, op)
    try:
        name = rotation_name(rotation)
    except TypeError as error:
        raise TypeError(f"{op}: {error}") from None
    plain_settings = _plain(settings, "the setting")
    plain_settings["rotation"] = {
        "name": name,
        "params": _plain(rotation.params(), "the rotation's parameter"),
        "given_as": given_as,
    }
    acc = model.accumulation
    tables: dict[str, Any] = {
        "points": model.points, "centroids": model.centroids, "nodes": model.nodes,
        "rotation": model.rotation, "line_weights": model.line_weights,
        "column_means": model.column_means, "eigenvalues": model.eigenvalues,
        "variance": model.variance, "kernel_fit": model.kernel_fit,
        # The fit-quality rows computed so far (the bootstrap of every axis of a wide model
        # is long); a loaded model computes any other on first read, with the same values.
        "fit_quality": _fit_quality_rows(model),
        "connection_counts": acc.connection_counts, "metadata": acc.metadata,
        "key": pd.DataFrame({"from": np.asarray(acc.key[0], dtype=np.int64),
                             "to": np.asarray(acc.key[1], dtype=np.int64)}),
        "conversations": acc.conversations, "left_out": acc.left_out,
    }
    if acc.line_counts is not None:
        tables["line_counts"] = acc.line_counts
    if acc.segments is not None:
        tables["segments"] = acc.segments
    manifest = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "settings": plain_settings,
        "seed": _plain(model.settings.get("fit_seed", 0), "the seed"),
        "versions": _versions(),
        "model": {
            "axes": _plain(model.axes, "the axis label"),
            "rotation_orthogonality": float(model.rotation_orthogonality),
            "warnings": _plain(list(model.warnings), "the warning"),
        },
        "accumulation": {
            "codes": _plain(list(acc.codes), "the code"),
            "ordered": bool(acc.ordered),
            "units": _plain(list(acc.units), "the unit column"),
            "conversation": _plain(list(acc.conversation), "the conversation column"),
            "window_back": int(acc.window_back),
            "window_forward": int(acc.window_forward),
            "binary": bool(acc.binary),
            "time_mode": acc.time_mode,
            "min_lines": int(acc.min_lines),
            "metadata_columns": _plain(list(acc.metadata.columns), "the metadata column"),
            "n_lines": (int(len(acc.lines.index)) if acc.lines is not None else None),
            "lines": "not saved",
        },
        "series_names": {name: _plain(table.name, f"the name of {name}")
                         for name, table in tables.items() if isinstance(table, pd.Series)},
        "tables": {},
    }
    return manifest, tables


def save_model(model, folder, *, overwrite: bool = False) -> Path:
    """Write ``model`` into ``folder``; see :meth:`zu_tav.Model.save`."""
    from zu_tav._validation import check_bool
    from zu_tav.method.model import Model

    op = "Model.save"
    if not isinstance(model, Model):
        raise TypeError(f"{op}: model must be a Model, not {type(model).__name__}")
    overwrite = check_bool(overwrite, "overwrite", op)
    if not isinstance(folder, (str, os.PathLike)):
        raise TypeError(f"{op}: folder must be a path, not {type(folder).__name__}")
    folder = Path(folder)
    if folder.exists():
        if not folder.is_dir():
            raise ValueError(f"{op}: {str(folder)!r} exists and is not a folder")
        if any(folder.iterdir()):
            if not overwrite:
                raise ValueError(f"{op}: folder {str(folder)!r} is not empty; give another "
                                 "folder, or overwrite=True to replace a saved model")
            if not _is_saved_model(folder):
                raise ValueError(f"{op}: folder {str(folder)!r} is not empty and holds no saved "
                                 "model; overwrite=True replaces only a saved model's folder")

    try:
        manifest, tables = _described(model, op)
    except ValueError as error:
        raise ValueError(f"{op}: {error}") from None
    acc = model.accumulation
    labels = [str(c) for c in acc.metadata.columns]
    if len(set(labels)) != len(labels):
        raise ValueError(f"{op}: the metadata has columns that print alike ({labels}); rename "
                         "them before saving")

    given = folder
    folder = Path(os.path.abspath(folder))
    # Parent folders made here are removed again if the save fails.
    made = [p for p in reversed(folder.parents) if not p.exists()]
    folder.parent.mkdir(parents=True, exist_ok=True)
    staging = folder.parent / f".{folder.name}.saving-{uuid.uuid4().hex}"
    try:
        staging.mkdir()
        for table_name, table in tables.items():
            path = staging / f"{table_name}.parquet"
            try:
                _frame(table).to_parquet(path, engine="pyarrow")
            except (ValueError, TypeError, NotImplementedError) as error:
                # pyarrow's refusals of a value (ArrowInvalid, ArrowTypeError, ...) are
                # among these; a full disk stays the OSError it is.
                raise ValueError(f"{op}: the table {table_name!r} cannot be written as Parquet: "
                                 f"{error}") from None
            manifest["tables"][table_name] = {"file": path.name, "bytes": path.stat().st_size,
                                              "sha256": _sha256(path)}
        (staging / MANIFEST).write_text(json.dumps(manifest, indent=2, allow_nan=False) + "\n",
                                        encoding="utf-8")
        if folder.exists():
            # The old folder is moved aside and removed only once the new one is in place.
            retired = folder.parent / f".{folder.name}.replaced-{uuid.uuid4().hex}"
            folder.rename(retired)
            try:
                staging.rename(folder)
            except OSError:
                retired.rename(folder)
                raise
            shutil.rmtree(retired, ignore_errors=True)
        else:
            staging.rename(folder)
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        for parent in reversed(made):
            try:
                parent.rmdir()
            except OSError:
                break
        raise
    return given


def _refuse(folder: Path, what: str):
    return ValueError(f"load_model: {str(folder)!r} {what}")


def load_model(folder):
    """Read a model that :meth:`zu_tav.Model.save` wrote.

    The loaded model projects new data, compares, draws and reports as the saved
    one did. Its accumulation holds no per-line record (``accumulation.lines`` is
    None: no line of talk is saved), so :func:`zu_tav.excerpts` needs the data.

    Parameters
    ----------
    folder : str or os.PathLike
        A folder written by :meth:`zu_tav.Model.save`.

    Returns
    -------
    zu_tav.Model

    Raises
    ------
    TypeError
        ``folder`` is not a path.
    ValueError
        One message naming the folder and what is wrong: not a folder, no
        ``manifest.json`` or not a saved model's, a newer ``format_version``
        than this package reads, a table missing or damaged (its SHA-256 differs
        from the manifest's), or an unregistered rotation.

    Examples
    --------
    >>> import os, tempfile
    >>> import zu_tav
    >>> from zu_tav.datasets import synthetic_corpus, CODES
    >>> acc = zu_tav.accumulate(synthetic_corpus(seed=1), units="speaker",
    ...                         conversation="conversation", codes=CODES, text="text")
    >>> model = zu_tav.fit(acc)
    >>> loaded = zu_tav.load_model(model.save(os.path.join(tempfile.mkdtemp(), "m")))
    >>> loaded.nodes.equals(model.nodes), loaded.accumulation.lines is None
    (True, True)
    """
    from zu_tav.method.accumulation import Accumulation
    from zu_tav.method.model import Model

    if not isinstance(folder, (str, os.PathLike)):
        raise TypeError(f"load_model: folder must be a path, not {type(folder).__name__}")
    folder = Path(folder)
    manifest = _read_manifest(folder)
    try:
        listed = manifest["tables"]
        settings = dict(manifest["settings"])
        rotation = settings.pop("rotation")
        about = manifest["accumulation"]
        fitted = manifest["model"]
    except (KeyError, TypeError) as error:
        raise _refuse(folder, f"has a damaged {MANIFEST}: no entry {error}") from None
    tables = _read_tables(folder, listed)
    rotation_object = _rebuilt_rotation(folder, rotation)
    try:
        metadata = tables["metadata"]
        metadata.columns = pd.Index(about["metadata_columns"], dtype=metadata.columns.dtype
                                    if len(about["metadata_columns"]) == 0 else None)
        names = manifest.get("series_names", {})
        series = {name: tables[name].iloc[:, 0].rename(names.get(name))
                  for name in ("column_means", "eigenvalues", "variance", "line_counts")
                  if name in tables}
        key = tables["key"]
        accumulation = Accumulation(
            connection_counts=tables["connection_counts"],
            metadata=metadata,
            codes=list(about["codes"]),
            ordered=bool(about["ordered"]),
            key=(key["from"].to_numpy(dtype=np.int64), key["to"].to_numpy(dtype=np.int64)),
            units=list(about["units"]),
            conversation=list(about["conversation"]),
            conversations=tables["conversations"].index,
            window_back=int(about["window_back"]),
            window_forward=int(about["window_forward"]),
            binary=bool(about["binary"]),
            lines=None,
            segments=tables["segments"].index if "segments" in tables else None,
            time_mode=about["time_mode"],
            line_counts=series.get("line_counts"),
            left_out=tables["left_out"].index,
            min_lines=int(about["min_lines"]),
        )
        settings = {"rotation": rotation["given_as"] or rotation_object, **settings}
        model = Model(
            accumulation=accumulation,
            line_weights=tables["line_weights"],
            column_means=series["column_means"],
            rotation=tables["rotation"],
            eigenvalues=series["eigenvalues"],
            points=tables["points"],
            nodes=tables["nodes"],
            centroids=tables["centroids"],
            variance=series["variance"],
            kernel_fit=tables["kernel_fit"],
            rotation_orthogonality=float(fitted["rotation_orthogonality"]),
            settings=settings,
            warnings=list(fitted["warnings"]),
        )
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise _refuse(folder, f"has a damaged {MANIFEST} or table: {error}") from None
    quality = tables["fit_quality"]
    whole = len(quality) == len(model.points.columns)
    object.__setattr__(model, "_fit_quality" if whole else "_fit_quality_rows", quality)
    return model


def _fit_quality_rows(model) -> pd.DataFrame:
    """The fit-quality rows a saved model keeps: those computed so far, else the first
    axes' (up to six)."""
    known = model.fit_quality_known()
    return known if known is not None else model.fit_quality_of(model.axes[:6])


def _read_manifest(folder: Path) -> dict:
    """The manifest of a saved model's folder, refused unless it is one this package reads."""
    if not folder.is_dir():
        raise _refuse(folder, "is not a folder")
    try:
        text = (folder / MANIFEST).read_text(encoding="utf-8")
    except FileNotFoundError:
        raise _refuse(folder, f"is not a saved model: it has no {MANIFEST}") from None
    except (OSError, UnicodeDecodeError) as error:
        raise _refuse(folder, f"has a {MANIFEST} that cannot be read: {error}") from None
    try:
        manifest = json.loads(text)
    except ValueError as error:
        raise _refuse(folder, f"has a damaged {MANIFEST}: {error}") from None
    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        raise _refuse(folder, f"is not a saved model: its {MANIFEST} is not a saved model's")
    version = manifest.get("format_version")
    if isinstance(version, bool) or not isinstance(version, int) or version < 1:
        raise _refuse(folder, f"has a damaged {MANIFEST}: format_version {version!r} is not a "
                              "version number")
    if version > FORMAT_VERSION:
        raise _refuse(folder, f"was saved in format_version {version}, newer than this package "
                              f"reads ({FORMAT_VERSION}); update zu_tav to load it")
    return manifest


def _read_tables(folder: Path, listed) -> dict:
    """Every table the manifest lists, each checked against its SHA-256 before it is read."""
    tables = {}
    required = set(_MODEL_TABLES) | {"connection_counts", "metadata", "key", "conversations",
                                     "left_out"}
    for name in sorted(required - set(listed)):
        raise _refuse(folder, f"has a damaged {MANIFEST}: it lists no table {name!r}")
    for name, entry in listed.items():
        if name not in _MODEL_TABLES + _ACCUMULATION_TABLES or not isinstance(entry, dict):
            raise _refuse(folder, f"has a damaged {MANIFEST}: an unknown table {name!r}")
        path = folder / f"{name}.parquet"
        if not path.is_file():
            raise _refuse(folder, f"is damaged: the table {path.name} is missing")
        if _sha256(path) != entry.get("sha256"):
            raise _refuse(folder, f"is damaged: the table {path.name} does not match the SHA-256 "
                                  f"its {MANIFEST} records")
        try:
            tables[name] = pd.read_parquet(path, engine="pyarrow")
        except Exception as error:  # a file that matches its hash but pyarrow cannot read
            raise _refuse(folder, f"is damaged: the table {path.name} cannot be read: "
                                  f"{error}") from None
    return tables


def _rebuilt_rotation(folder: Path, rotation: dict):
    """The saved rotation rebuilt from its ``params()`` by the class registered under its name."""
    from zu_tav.method.rotations import registered_class, rotation_from_params

    try:
        name, params = rotation["name"], rotation["params"]
    except (KeyError, TypeError) as error:
        raise _refuse(folder, f"has a damaged {MANIFEST}: no rotation entry {error}") from None
    if isinstance(name, str) and registered_class(name) is None:
        raise _refuse(folder, f"was saved with the rotation {name!r}, which is not registered "
                              "here; register its class with zu_tav.register_rotation"
                              f"({name!r}, cls) before loading")
    try:
        return rotation_from_params(name, params)
    except (KeyError, TypeError, ValueError, IndexError) as error:
        raise _refuse(folder, f"has a damaged {MANIFEST} or table: {error}") from None
