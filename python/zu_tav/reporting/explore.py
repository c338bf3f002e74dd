"""An interactive view of a fitted model in one self-contained, offline HTML fragment.

:func:`explore_html` returns a ``<section>`` that holds everything it needs inline:
its style, the model's data as one JSON block and a small script that draws the
units' points and the networks as SVG. Hovering a point shows the unit, its
metadata and its position; clicking it draws the unit's network over the chosen
network; clicking a connection shows its tested difference and the lines of talk
behind it. The page makes no network request. Without JavaScript the section
shows one line saying it needs it, so a report keeps its static pictures and
tables beside it. :func:`write_explore` writes the fragment as a standalone page.

Every number the page shows is computed in Python on all units; only the points
offered for hovering and clicking are a seeded sample once there are more than
``max_units`` units. The data reach the page as JSON in a
``<script type="application/json">`` block, with ``<``, ``>`` and ``&`` escaped,
and the script puts every text into the page with ``textContent``: a code, unit,
metadata value or line of talk that looks like markup is shown as it is, never run.
"""

from __future__ import annotations

import json
import math
import os
from collections.abc import Mapping
from numbers import Real
from pathlib import Path
from typing import Any, Hashable, Optional, Sequence, Union

import numpy as np
import pandas as pd

from zu_tav.io.files import write_text
from zu_tav.io.limits import TEXT_LIMIT, cut_text
from zu_tav._validation import check_int
from zu_tav.method.excerpts import excerpt_rows
from zu_tav.method.model import Model
from zu_tav.pictures.labels import MAX_LABEL_LENGTH, axis_label, shorten
from zu_tav.pictures.palette import ALL_UNITS_COLOR, GROUP_COLORS, OKABE_ITO
from zu_tav.reporting.numbers import P_DIGITS, SMALLEST_P
from zu_tav.reporting.explore_groups import check_groups, group_codes, group_views, refuse_tests
from zu_tav.stats.figures import unit_sample
from zu_tav.stats.figures import sample_note as unit_sample_note

__all__ = ["explore_html", "write_explore", "MAX_UNITS", "MAX_AXES", "CONTENT_SECURITY_POLICY"]

#: Above this many units the page embeds a seeded sample of them for hovering and clicking,
#: stratified by group (:func:`zu_tav.stats.figures.unit_sample`). Fewer than the pictures'
#: :data:`~zu_tav.stats.figures.MAX_DRAWN_UNITS`: every point here is an element of the page.
MAX_UNITS = 5000
#: The leading axes whose pairs the page offers as planes.
MAX_AXES = 6
#: The columns of a table of tested differences the page shows, in order, when present.
TEST_COLUMNS = ["n_a", "n_b", "mean_a", "mean_b", "difference", "ci_lower", "ci_upper",
                "cohens_d", "p_value", "q_value"]
#: Significant digits kept for coordinates and line weights: finer than the eye can tell.
DIGITS = 4

#: The page's colours: the two groups' of the pictures, black for a unit's own network,
#: the pictures' grey for all units' network and a lighter grey for units in neither group.
PAGE_COLORS = {"all": ALL_UNITS_COLOR, "a": GROUP_COLORS[0], "b": GROUP_COLORS[1], "none": "#999999",
               "unit": OKABE_ITO[7]}

_ASSETS = Path(__file__).with_name("static")


def _unit_label(value) -> str:
    """A unit's label; the parts of a unit named by several columns joined as ``2121 · B``."""
    if isinstance(value, tuple):
        return " · ".join(str(part) for part in value)
    return str(value)


def _number(value, digits: int = DIGITS) -> Optional[float]:
    """A finite float for JSON (rounded to ``digits`` significant digits), else None."""
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    if not math.isfinite(value):
        return None
    if value == 0:
        return 0
    rounded = float(f"{value:.{digits}g}")
    return rounded if math.isfinite(rounded) else None  # the largest doubles round past the last


#: Powers of ten that a double holds exactly, so that scaling by them rounds only once.
_EXACT_POWERS = np.array([float(10**k) for k in range(23)])


def _significant(values: np.ndarray, digits: int) -> np.ndarray:
    """Finite non-zero ``values`` rounded to ``digits`` significant digits, each the same
    double as ``float(f"{value:.{digits}g}")``, without formatting every value.

    A value scaled by an exact power of ten to ``digits`` digits before the point
    is rounded to the integer ``m``; ``m`` over (or times) that power is then the
    correctly rounded decimal, as the text would read back. Where the scaling
    cannot be exact (magnitudes beyond the exact powers, more digits than a double
    keeps) or its rounding could go either way (a scaled value next to a half or
    outside the digits' range), the value is formatted as text after all.
    """
    out = np.empty_like(values)
    magnitude = np.abs(values)
    power = (digits - 1 - np.floor(np.log10(magnitude))).astype(np.int64)
    exact = (np.abs(power) < len(_EXACT_POWERS)) & (digits <= 15)
    scale = _EXACT_POWERS[np.where(exact, np.abs(power), 0)]
    up = power >= 0
    scaled = np.where(up, magnitude * scale, magnitude / scale)
    whole = np.rint(scaled)
    exact &= ((np.abs(scaled - np.floor(scaled) - 0.5) > 1e-6)
              & (scaled >= 10.0 ** (digits - 1)) & (scaled < 10.0 ** digits))
    out[exact] = np.copysign(np.where(up, whole / scale, whole * scale), values)[exact]
    rest = np.flatnonzero(~exact)
    out[rest] = [float(f"{value:.{digits}g}") for value in values[rest].tolist()]
    return out


def _numbers(values, digits: int = DIGITS) -> list:
    """:func:`_number` of each value, in one pass over the array."""
    values = np.asarray(values, dtype=np.float64).ravel()
    finite = np.isfinite(values)
    nonzero = finite & (values != 0)
    out = np.full(len(values), None, dtype=object)
    out[finite & ~nonzero] = 0
    rounded = _significant(values[nonzero], digits)
    out[np.flatnonzero(nonzero)[np.isfinite(rounded)]] = rounded[np.isfinite(rounded)]
    return out.tolist()


class _Encoded:
    """A value already written as JSON, which the data block takes as it is."""

    __slots__ = ("text",)

    def __init__(self, text: str):
        self.text = text


def _numbers_json(values, digits: int = DIGITS) -> _Encoded:
    """:func:`_numbers` written as a JSON array, as ``json.dumps`` would write it.

    Rounded values repeat a lot, so each distinct one is written once.
    """
    values = np.asarray(values, dtype=np.float64).ravel()
    finite = np.isfinite(values)
    nonzero = finite & (values != 0)
    words = np.full(len(values), "null", dtype=object)
    words[finite & ~nonzero] = "0"
    distinct, where = np.unique(_significant(values[nonzero], digits), return_inverse=True)
    words[nonzero] = np.array([float.__repr__(v) if math.isfinite(v) else "null"
                               for v in distinct.tolist()], dtype=object)[where]
    return _Encoded("[" + ",".join(words.tolist()) + "]")


def _json(value) -> str:
    if isinstance(value, _Encoded):
        return value.text
    if isinstance(value, dict):
        return "{" + ",".join(_json(str(key)) + ":" + _json(item) for key, item in value.items()) + "}"
    return json.dumps(value, ensure_ascii=True, allow_nan=False, separators=(",", ":"))


def _text(value) -> Optional[str]:
    """A value as the page's text, cut to ``TEXT_LIMIT`` characters (see zu_tav._limits)."""
    if type(value) is str:  # most texts, taken the short way
        return value if len(value) <= TEXT_LIMIT else cut_text(value)
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    return cut_text(str(value))


def _script_json(payload) -> str:
    """JSON that cannot end its ``<script>`` block early nor open a comment inside it.

    Only string contents can hold ``<``, ``>`` or ``&``, and there the escapes
    ``\\u003c``, ``\\u003e`` and ``\\u0026`` read back as the same characters.
    """
    text = _json(payload)
    return text.replace("&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e")


def _check_tests(tests, labels: list, op: str) -> Optional[pd.DataFrame]:
    tests = getattr(tests, "table", tests)  # a result of compare_connections, or its table
    if tests is None:
        return None
    if not isinstance(tests, pd.DataFrame):
        raise TypeError(f"{op}: tests must be a pandas DataFrame indexed by connection, "
                        f"not {type(tests).__name__}")
    unknown = [label for label in tests.index if label not in labels]
    if unknown:
        raise ValueError(f"{op}: tests has rows for connections the model does not have: "
                         + ", ".join(map(repr, unknown[:5])))
    return tests


def _check_excerpts(excerpts, labels: list, op: str) -> Optional[Mapping]:
    if excerpts is None:
        return None
    if not isinstance(excerpts, Mapping):
        raise TypeError(f"{op}: excerpts must be a dict of connection -> DataFrame or None, "
                        f"not {type(excerpts).__name__}")
    for label, table in excerpts.items():
        if label not in labels:
            raise ValueError(f"{op}: excerpts has a connection the model does not have: {label!r}")
        if not isinstance(table, pd.DataFrame):
            raise TypeError(f"{op}: excerpts[{label!r}] must be a DataFrame, not {type(table).__name__}")
    return excerpts


def _listed(value) -> list:
    if isinstance(value, (list, tuple, np.ndarray, pd.Index, pd.Series)):
        return list(value)
    return []


#: The types of line labels that are numbers, checked before the slower test for any Real.
_NUMBER_TYPES = frozenset({int, float, np.int64, np.int32, np.float64})


def _is_number(value) -> bool:
    return type(value) in _NUMBER_TYPES or (isinstance(value, Real) and not isinstance(value, bool))


def _window(row) -> list:
    """The excerpt's lines as ``[label, text, is_focal]``, in table order when the labels
    are numbers (the focal line among its window lines), else the window lines first."""
    labels = _listed(row.get("window_lines"))
    texts = _listed(row.get("window_text"))
    if len(texts) != len(labels):
        texts = [None] * len(labels)
    labels.append(row.get("line"))
    texts.append(row.get("text"))
    focal = len(labels) - 1
    order = range(len(labels))
    if all(map(_is_number, labels)):
        order = sorted(order, key=labels.__getitem__)  # stable: a tie keeps the focal line last
    return [[_text(labels[k]), _text(texts[k]), k == focal] for k in order]


def _unit_positions(index: pd.Index, units: list) -> np.ndarray:
    """Each unit's row in the model's ``index``, -1 for a label that names no unit."""
    if not units:
        return np.zeros(0, dtype=np.int64)
    try:
        return np.asarray(index.get_indexer(pd.Index(units, tupleize_cols=index.nlevels > 1)))
    except (TypeError, ValueError, pd.errors.InvalidIndexError):  # mixed kinds, unhashable: one by one
        position = {unit: i for i, unit in enumerate(index)}

        def where(unit):
            try:
                return position.get(unit, -1)
            except TypeError:  # an unhashable label names no unit of the model
                return -1
        return np.array([where(unit) for unit in units], dtype=np.int64)


def _excerpt_record(row, where: int, groups: np.ndarray) -> dict:
    """One excerpt for the page, from a row (a dict or a table's row) of the excerpts' columns,
    whose unit is the model's unit ``where`` (-1: none of them)."""
    unit = row.get("unit")
    return {
        "unit": _unit_label(unit) if unit is not None else None,
        "conversation": _text(row.get("conversation")),
        "value": _number(row.get("value")),
        "group": int(groups[where]) if where >= 0 else 0,
        "lines": _window(row),
    }


def _axis_title(model, position: int) -> str:
    """An axis's name under its tick values, with its share of the variance spelled out,
    e.g. ``"SVD1 (23.4% of variance)"``."""
    share = float(model.variance.iloc[position])
    if not math.isfinite(share):
        return shorten(model.axes[position])
    suffix = f" ({100 * share:.1f}% of variance)"
    return shorten(model.axes[position], MAX_LABEL_LENGTH - len(suffix)) + suffix


def _paths(model, shown: np.ndarray) -> Optional[dict]:
    """With segments, each shown unit-segment's unit and, per unit, its shown unit-segments
    in the order of the segments: the path the page draws when a point is hovered."""
    segments = model.accumulation.segments
    if segments is None:
        return None
    index = model.points.index[shown]
    rank = segments.get_indexer(index.get_level_values(-1))
    ids, _ = pd.factorize(index.droplevel(-1), sort=False)
    members = [[] for _ in range(ids.max() + 1 if len(ids) else 0)]
    for row in np.lexsort((rank, ids)).tolist():
        members[ids[row]].append(row)
    return {"of": ids.tolist(), "members": members,
            "segments": [_text(v) for v in index.get_level_values(-1)]}


def _meta(metadata: pd.DataFrame, shown: np.ndarray) -> dict:
    """The shown units' metadata, each column as its levels and each unit's level."""
    meta = {"columns": [str(c) for c in metadata.columns], "levels": [], "codes": []}
    for column in metadata.columns:
        values = [_text(v) or "" for v in metadata[column].iloc[shown].tolist()]
        codes, levels = pd.factorize(pd.Series(values, dtype=object), sort=False)
        meta["levels"].append([str(v) for v in levels])
        meta["codes"].append(codes.tolist())
    return meta


def _tests(tests: Optional[pd.DataFrame]) -> Optional[dict]:
    if tests is None:
        return None
    columns = [c for c in TEST_COLUMNS if c in tests.columns]
    return {"columns": columns,
            "rows": {str(label): [_number(v) for v in row]
                     for label, row in zip(tests.index, tests[columns].itertuples(index=False))}}


def _excerpts(model, labels, masks, groups, excerpts, n_excerpts) -> tuple:
    """The lines behind each connection for the page (given, or found in the model's lines),
    and a note when none are shown."""
    acc = model.accumulation
    index = model.points.index
    excerpt_info, excerpt_note = {}, None
    if excerpts is not None:
        for label, table in excerpts.items():
            rows = [row for _, row in table.iterrows()]
            where = _unit_positions(index, [row.get("unit") for row in rows]).tolist()
            excerpt_info[str(label)] = [_excerpt_record(row, at, groups)
                                        for row, at in zip(rows, where)]
    elif n_excerpts == 0:
        excerpt_note = "No lines of talk were included in this page."
    elif acc.lines is None:
        excerpt_note = "The lines of talk were not kept with this model, so none are shown."
    else:
        chosen = masks or [None]
        # One reading of the lines for every connection, as model.excerpts gives them one by one.
        found = excerpt_rows(model, labels, chosen, n=n_excerpts)
        every = [[row for rows in tables for row in rows] for tables in found]
        where = iter(_unit_positions(index, [row["unit"] for rows in every for row in rows]).tolist())
        for label, rows in zip(labels, every):
            excerpt_info[label] = [_excerpt_record(row, next(where), groups) for row in rows]
    return excerpt_info, excerpt_note


def _payload(model, by, groups_of, masks, tests, excerpts, n_excerpts, max_units, seed) -> dict:
    acc = model.accumulation
    labels = [str(c) for c in model.line_weights.columns]
    weights = model.line_weights.to_numpy(dtype=np.float64)
    points = model.points.to_numpy(dtype=np.float64)
    n_units = len(weights)
    k = min(MAX_AXES, len(model.axes))

    groups = group_codes(n_units, masks)  # 0: no group, g + 1: the g-th (1: a, 2: b)

    # Stratified by group: each group (and the units of neither) keeps its share of the
    # points, and at least one.
    shown = np.flatnonzero(unit_sample(groups, max_units, seed))
    views, group_info = group_views(weights, points, k, by, groups_of, masks, _numbers)
    excerpt_info, excerpt_note = _excerpts(model, labels, masks, groups, excerpts, n_excerpts)
    sample_note = None
    if len(shown) < n_units:
        sample_note = (f"{unit_sample_note(len(shown), n_units, seed)}"
                       f"{', stratified by group,' if masks else ''} for hovering "
                       f"and clicking; every network, mean and test is computed on all "
                       f"{n_units:,} units.")
    pairs = [[i, j] for i in range(k) for j in range(i + 1, k)] or [[0, None]]
    from_, to = (np.asarray(part, dtype=np.int64).tolist() for part in acc.key)
    return {
        "codes": [str(c) for c in model.codes],
        "axes": [axis_label(model, i) for i in range(k)],
        "axisNames": [str(name) for name in model.axes[:k]],
        "axisTitles": [_axis_title(model, i) for i in range(k)],
        "pairs": pairs,
        "nodes": _numbers(model.nodes.to_numpy(dtype=np.float64)[:, :k]),
        "connections": labels,
        "from": from_,
        "to": to,
        "ordered": bool(model.ordered),
        "nAxes": k,
        "nUnits": n_units,
        "units": {
            "labels": [_unit_label(u) for u in model.points.index[shown]],
            "points": _numbers_json(points[shown, :k]),
            # Only drawn, as widths within a unit's own network: three digits are plenty.
            "weights": _numbers_json(weights[shown], 3),
            "groups": groups[shown].tolist(),
            "meta": _meta(model.metadata, shown),
            "paths": _paths(model, shown),
        },
        "sampleNote": sample_note,
        "views": views,
        "groups": group_info,
        "tests": _tests(tests),
        # Plain JSON throughout (keys are strings), written in one call, not key by key.
        "excerpts": _Encoded(json.dumps(excerpt_info, ensure_ascii=True, allow_nan=False,
                                        separators=(",", ":"))),
        "excerptNote": excerpt_note,
        "colors": PAGE_COLORS,
        "pFormat": {"smallest": SMALLEST_P, "digits": P_DIGITS},
    }


def explore_html(model: Model, *, by: Optional[Hashable] = None, a: Any = None, b: Any = None,
                 groups: Optional[Sequence] = None, tests: Optional[pd.DataFrame] = None,
                 excerpts: Optional[Mapping] = None, n_excerpts: int = 3,
                 max_units: int = MAX_UNITS, seed: int = 0) -> str:
    """An interactive view of a model, as one self-contained HTML ``<section>``.

    The section draws the units' points and a network over the nodes in a plane
    of two axes (any pair of the first :data:`MAX_AXES`), chosen with a control,
    as is the network: all units' mean line weights, each group's, or their
    difference. Hovering a point shows its unit, metadata and position; clicking
    it draws the unit's own network, in black, over the chosen one; clicking a
    connection shows its group means, its tested difference (from ``tests``) and
    the lines of talk behind it, each with its window lines.

    Parameters
    ----------
    model : Model
        From :func:`zu_tav.fit`.
    by : column name, optional
        The metadata column of two groups to set side by side: their networks,
        their difference (``a`` minus ``b``; blue where ``a`` has more, vermillion
        where ``b`` has), their points coloured and their means marked.
    a, b : value or list of values, optional
        The two groups, given with ``by``.
    groups : list of values (or of lists of values), optional
        In place of ``a`` and ``b``: the groups of ``by`` to set side by side, in
        order, two or more. Each group's units and mean point take its colour of
        the report's points picture (the palette in order, one grey after eight
        groups), a legend names them, and each group's network is offered; two
        groups are the same page as ``a`` and ``b``. Tests of two groups are not
        shown beside three or more.
    tests : pandas.DataFrame, optional
        Tested differences indexed by connection label, with any of the columns
        ``n_a``, ``n_b``, ``mean_a``, ``mean_b``, ``difference``, ``ci_lower``,
        ``ci_upper``, ``cohens_d``, ``p_value``, ``q_value``, as
        ``compare_connections`` returns them; shown for the clicked connection.
    excerpts : dict of connection label -> pandas.DataFrame, optional
        The lines behind each connection, as :meth:`Model.excerpts` returns them;
        connections left out show none. When None the page takes up to
        ``n_excerpts`` per connection (from each group when ``by`` is given).
    n_excerpts : int, default 3
        Lines per connection (and group) found when ``excerpts`` is None; 0 for none.
    max_units : int, default :data:`MAX_UNITS`
        Above this many units the page embeds, for hovering and clicking, a
        sample of this many drawn with ``seed`` (stratified by group when ``by`` is
        given: each group's share in proportion to its units, at least one each),
        and says so ("N of M units drawn, a sample chosen with seed S"); networks,
        means and tests are still computed on all units.
    seed : int, default 0
        The seed of that sample.
    Returns
    -------
    str
        A ``<section class="zu-explore">`` with inline style, data and script and
        no reference outside itself. Without JavaScript it shows a line saying it
        needs JavaScript. Several sections may share a page.

    Raises
    ------
    TypeError
        ``model`` is not a Model, ``tests`` not a DataFrame, ``excerpts`` not a
        dict of DataFrames, ``groups`` not a list, or a count not an int.
    ValueError
        ``a`` and ``b`` (or ``groups``) without ``by`` or the other way round, both
        ``a``/``b`` and ``groups``, fewer than two ``groups``, a group that does
        not occur, groups that share units, ``tests`` with three or more groups,
        rows of ``tests`` or keys of ``excerpts`` that are not connections of the
        model, or a count out of range.

    Examples
    --------
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> from zu_tav.reporting.explore import explore_html
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation",
    ...                         codes=CODES, text="text")
    >>> model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation("condition", "treatment", "control"))
    >>> section = explore_html(model, by="condition", a="treatment", b="control")
    >>> section.startswith('<section class="zu-explore"')
    True
    >>> "src=" in section or "href=" in section   # nothing to fetch
    False
    """
    return explore_section(model, by=by, a=a, b=b, groups=groups, tests=tests, excerpts=excerpts,
                           n_excerpts=n_excerpts, max_units=max_units, seed=seed)


def explore_section(model: Model, *, heading: bool = True, **options) -> str:
    """:func:`explore_html` with ``options``; ``heading=False`` leaves out the section's own
    heading, for a page whose section already names it."""
    op = "explore_html"
    by, a, b = options.get("by"), options.get("a"), options.get("b")
    tests, excerpts = options.get("tests"), options.get("excerpts")
    n_excerpts, max_units = options.get("n_excerpts", 3), options.get("max_units", MAX_UNITS)
    seed = options.get("seed", 0)
    if not isinstance(model, Model):
        raise TypeError(f"{op}: model must be a Model from zu_tav.fit, not {type(model).__name__}")
    n_excerpts = check_int(n_excerpts, "n_excerpts", op, low=0)
    max_units = check_int(max_units, "max_units", op, low=1)
    seed = check_int(seed, "seed", op, low=0)
    labels = [str(c) for c in model.line_weights.columns]
    groups, masks = check_groups(model, by, a, b, options.get("groups"), op)
    tests = refuse_tests(_check_tests(tests, labels, op), masks, op)
    excerpts = _check_excerpts(excerpts, labels, op)
    payload = _payload(model, by, groups, masks, tests, excerpts, n_excerpts, max_units, seed)
    return fragment(payload, heading=heading)


def fragment(payload: dict, heading: bool = True) -> str:
    """The exploration's ``<section>`` holding ``payload`` as its data; ``heading=False``
    leaves out its own heading, for a page whose section already names it."""
    from markupsafe import Markup

    from zu_tav.reporting.page import template

    # The style sheet and the script are the package's own; the data are JSON made safe for
    # a script block (see _script_json), so none of the three is escaped as text.
    return template("explore.html").render(
        style=Markup((_ASSETS / "explore.css").read_text(encoding="utf-8")),
        data=Markup(_script_json(payload)), script=Markup(_SCRIPT), heading=heading)


def _script() -> str:
    return "\n" + (_ASSETS / "explore.js").read_text(encoding="utf-8")


#: The exploration's script as the page holds it, between ``<script>`` and ``</script>``.
_SCRIPT = _script()


def _script_hash(script: str) -> str:
    import base64
    import hashlib

    return "'sha256-" + base64.b64encode(hashlib.sha256(script.encode("utf-8")).digest()).decode() \
        + "'"


#: Nothing outside the page may be fetched (styles inline, pictures data URIs), and the only
#: script that runs is the exploration's own, allowed by its hash: no other inline script and
#: no inline event handler (``onclick=``, ``onerror=``), whatever markup a value of the data
#: might smuggle past the escaping. No form may be sent anywhere, and no ``<base>`` may move
#: the page's links.
CONTENT_SECURITY_POLICY = (f"default-src 'none'; script-src {_script_hash(_SCRIPT)}; "
                           "style-src 'unsafe-inline'; img-src data:; form-action 'none'; "
                           "base-uri 'none'")


def write_explore(model: Model, path: Union[str, os.PathLike], *, title: str = "Exploring the model",
                  by: Optional[Hashable] = None, a: Any = None, b: Any = None,
                  groups: Optional[Sequence] = None, tests: Optional[pd.DataFrame] = None,
                  excerpts: Optional[Mapping] = None, n_excerpts: int = 3,
                  max_units: int = MAX_UNITS, seed: int = 0) -> Path:
    """Write the interactive view of a model as a standalone HTML page.

    The page is :func:`explore_html`'s section in a document whose content
    security policy forbids every request outside it. The file appears complete
    or not at all: it is written beside ``path`` and moved into place.

    Parameters
    ----------
    model : Model
    path : str or path-like
        The HTML file to write (replaced if it exists); its folder must exist.
    title : str, default "Exploring the model"
        The page title.
    by, a, b, groups, tests, excerpts, n_excerpts, max_units, seed
        As for :func:`explore_html`.

    Returns
    -------
    pathlib.Path
        The file written.

    Raises
    ------
    TypeError, ValueError
        As :func:`explore_html`; ``path`` is not a path or its folder does not exist.

    Examples
    --------
    >>> import tempfile, pathlib
    >>> import zu_tav
    >>> from zu_tav.datasets import CODES, synthetic_corpus
    >>> from zu_tav.reporting.explore import write_explore
    >>> acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation",
    ...                         codes=CODES, text="text")
    >>> model = zu_tav.fit(acc)
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     page = write_explore(model, pathlib.Path(folder) / "explore.html",
    ...                          by="condition", a="treatment", b="control")
    ...     page.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    True
    """
    op = "write_explore"
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{op}: path must be a str or path-like, not {type(path).__name__}")
    if not isinstance(title, str):
        raise TypeError(f"{op}: title must be a str, not {type(title).__name__}")
    path = Path(path)
    folder = path.parent if str(path.parent) else Path(".")
    if not folder.is_dir():
        raise ValueError(f"{op}: the folder {str(folder)!r} does not exist; create it first")
    section = explore_html(model, by=by, a=a, b=b, groups=groups, tests=tests, excerpts=excerpts,
                           n_excerpts=n_excerpts, max_units=max_units, seed=seed)
    from markupsafe import Markup

    from zu_tav.reporting.page import template

    # The policy is this module's own constant (no double quote in it), written as it reads.
    page = template("explore_page.html").render(policy=Markup(CONTENT_SECURITY_POLICY),
                                                title=title, section=Markup(section))
    write_text(path, page)
    return path
