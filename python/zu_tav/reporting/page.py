"""The report's page: a title, the warnings and findings, and sections of parts, rendered
through the package's Jinja2 templates with autoescaping.

:class:`Report` collects the page; :func:`template` loads a template of
``zu_tav/reporting/templates`` (every HTML page and fragment the package writes comes
from one). Every text is escaped by the template; a table's cells are escaped as the
rows are built (see :meth:`Report.table`).
"""

from __future__ import annotations

import base64
import datetime
from dataclasses import dataclass
from typing import Optional

import pandas as pd

from zu_tav.io.limits import cut_text
from zu_tav.pictures.labels import unit_label
from zu_tav.reporting.numbers import table_cells

__all__ = ["Report", "Parts", "Picture", "TableRecord", "SectionRecord", "template", "is_numeric"]


@dataclass
class TableRecord:
    """A table as the page's template draws it: its header, rows (cells already escaped)
    and notes."""

    columns: list
    rows: list
    text: list
    index_name: Optional[str]
    caption: str = ""
    more: str = ""
    folded: bool = False
    summary: str = ""
    css: str = ""


def slug(text: str, taken: set) -> str:
    """An anchor for ``text`` not yet in ``taken`` (which it joins)."""
    base = "".join(c if c.isalnum() else "-" for c in str(text).lower()).strip("-")[:40] or "part"
    name, k = base, 2
    while name in taken:
        name, k = f"{base}-{k}", k + 1
    taken.add(name)
    return name


def is_numeric(column: pd.Series) -> bool:
    """Whether a column holds numbers (booleans are not), right-aligned on the page."""
    return pd.api.types.is_numeric_dtype(column) and not pd.api.types.is_bool_dtype(column)


_ENVIRONMENT = None


def template(name: str):
    """The package's template ``name``, with autoescaping and every variable required."""
    global _ENVIRONMENT
    if _ENVIRONMENT is None:
        import jinja2

        _ENVIRONMENT = jinja2.Environment(
            loader=jinja2.PackageLoader("zu_tav.reporting", "templates"),
            autoescape=True, undefined=jinja2.StrictUndefined, keep_trailing_newline=True,
        )
    return _ENVIRONMENT.get_template(name)


class Parts:
    """The parts of a section in order: headings below level 2, paragraphs, code, lists,
    settings, tables, pictures and markup the package made itself."""

    def __init__(self):
        self.parts: list = []

    def _current(self) -> "Parts":
        return self

    def subheading(self, text: str, level: int = 3) -> None:
        """A heading of level 3 or 4 within the section."""
        level = min(max(int(level), 3), 4)
        self._current().parts.append({"kind": "heading", "level": level, "text": str(text)})

    def paragraph(self, text: str, note: bool = False) -> None:
        self._current().parts.append({"kind": "paragraph", "text": str(text), "note": note})

    def code(self, text: str) -> None:
        self._current().parts.append({"kind": "code", "text": str(text)})

    def items(self, texts) -> None:
        """A bulleted list of plain texts."""
        self._current().parts.append({"kind": "items", "entries": [str(t) for t in texts]})

    def settings(self, pairs) -> None:
        """A two-column table of (name, value) pairs."""
        self._current().parts.append({"kind": "settings",
                                      "pairs": [(str(k), str(v)) for k, v in pairs]})

    def table(self, frame: pd.DataFrame, max_rows: Optional[int] = None, more: str = "",
              text: bool = False, index: bool = True, caption: str = "",
              fold: Optional[str] = None, key: Optional[list] = None) -> None:
        """A DataFrame as a table for people, cut to ``max_rows`` rows with a note.

        ``fold`` puts the table inside a ``<details>`` element whose summary is the
        given text. ``text=True`` left-aligns every column. ``key`` names the columns a
        reader needs (those of them in ``frame``): only they are shown, so that the table
        fits a narrow screen and a page of paper, and every column follows, folded.
        """
        if key is not None:
            shown = [c for c in key if c in frame.columns]
            if shown and len(shown) < len(frame.columns):
                self.table(frame[shown], max_rows, more, text, index, caption, fold)
                self.table(frame, max_rows, more, text, index,
                           fold=f"All {len(frame.columns)} columns"
                           + (f" of {fold[0].lower()}{fold[1:]}" if fold else ""))
                return
        shown = frame if max_rows is None or len(frame) <= max_rows else frame.head(max_rows)
        # A text kept on the page is cut to TEXT_LIMIT characters: a cell of megabytes
        # would make the page (and the memory it is built in) that large.
        cells = [[cut_text(value) for value in column] for column in table_cells(shown)]
        is_text = [text or not is_numeric(shown[c]) for c in shown.columns]
        index_name = None
        if index:
            names = [n for n in (shown.index.names or []) if n is not None]
            index_name = " · ".join(map(str, names)) if names else ""
        note = ""
        if len(shown) < len(frame):
            note = f"The first {len(shown)} of {len(frame)} rows" + (f"; {more}" if more else ".")
        self._current().parts.append({"kind": "table", "table": TableRecord(
            columns=[str(c) for c in shown.columns], rows=_rows(shown.index, cells, is_text),
            text=is_text, index_name=index_name, caption=caption, more=note,
            folded=fold is not None, summary=fold or "")})

    def image(self, png, alt: str, caption: str = "", files: str = "") -> None:
        """A picture: PNG bytes, or a :class:`Picture` read when the page is rendered."""
        self._current().parts.append({"kind": "figure", "figure": {
            "data": _png_data(png), "alt": str(alt), "caption": str(caption), "files": files}})

    def panels(self, pictures, caption: str = "", files: str = "") -> None:
        """Pictures read together under one caption: ``(png, alt)`` pairs (PNG bytes or a
        :class:`Picture`), side by side where the screen is wide and one below the other
        where it is narrow."""
        self._current().parts.append({"kind": "panels", "figure": {
            "panels": [{"data": _png_data(png), "alt": str(alt)} for png, alt in pictures],
            "caption": str(caption), "files": files}})

    def markup(self, fragment) -> None:
        """Markup this package made itself (already escaped), inserted as it is."""
        self._current().parts.append({"kind": "html", "markup": fragment})



class SectionRecord(Parts):
    """A level-2 section of the page: its heading, its anchor and its parts in order."""

    def __init__(self, heading: str, id: str, parts: Optional[list] = None):
        super().__init__()
        self.heading, self.id = heading, id
        self.parts = list(parts or [])


class Picture:
    """A PNG file of the folder, written into the page (base64) when the page is rendered."""

    def __init__(self, path):
        self.path = path

    def __html__(self) -> str:
        with open(self.path, "rb") as handle:
            return base64.b64encode(handle.read()).decode("ascii")


class Report(Parts):
    """An HTML page built section by section; :meth:`html` renders it whole.

    A level-2 :meth:`heading` opens a section; paragraphs, tables and pictures go
    into the current one. Every text is escaped: by the template, and a table's
    cells as :meth:`table` writes its rows; :meth:`table` formats numbers for
    reading (see :func:`format_table`).

    Examples
    --------
    >>> page = Report("Groups <a> & <b>")
    >>> page.heading("Results")
    >>> page.paragraph("x < y")
    >>> "<h1>Groups &lt;a&gt; &amp; &lt;b&gt;</h1>" in page.html()
    True
    """

    def __init__(self, title: str):
        super().__init__()
        self.title = str(title)
        self.warnings: list = []
        self.findings: list = []
        self._sections: list = []
        self._ids: set = set()

    @property
    def sections(self) -> list:
        """The page's sections (:class:`SectionRecord`), in order."""
        return list(self._sections)

    def _current(self) -> SectionRecord:
        if not self._sections:
            self.heading("Details")
        return self._sections[-1]

    def heading(self, text: str, level: int = 2) -> None:
        level = min(max(int(level), 2), 4)
        if level == 2:
            self._sections.append(SectionRecord(str(text), slug(text, self._ids)))
        else:
            self._current().subheading(text, level)

    def add(self, part) -> None:
        """A section's part (see :mod:`zu_tav.reporting.sections`): its warnings and findings
        join the page's, its parts a new section under its title (or the current one)."""
        self.warnings.extend(part.warnings)
        self.findings.extend(part.findings)
        if part.title is not None:
            self.heading(part.title)
        if part.parts:
            self._current().parts.extend(part.parts)

    def html(self) -> str:
        from zu_tav import __version__ as version
        from zu_tav.reporting.explore import CONTENT_SECURITY_POLICY

        stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        return template("report.html").render(
            policy=CONTENT_SECURITY_POLICY, title=self.title, version=version, stamp=stamp,
            warnings=self.warnings, findings=self.findings, sections=self._sections)


def _png_data(png):
    """A picture for the template: a :class:`Picture` as it is, PNG bytes in base64."""
    from markupsafe import Markup

    # Base64 has no character that markup escapes: the picture goes in unscanned.
    return png if isinstance(png, Picture) else Markup(base64.b64encode(png).decode("ascii"))


def _rows(index, cells: list, is_text: list) -> list:
    """The table's rows for the template: each row's label and its cells, escaped here.

    A row's cells are written here rather than one by one in the template: a table of
    units' line weights has thousands of them.
    """
    from markupsafe import Markup, escape

    kinds = ["text" if t else "number" for t in is_text]
    return [{"label": unit_label(label),
             "cells": Markup("".join([f'<td class="{kind}">{escape(value)}</td>'
                                      for kind, value in zip(kinds, values)]))}
            for label, values in zip(index, zip(*cells) if cells else [()] * len(index))]
