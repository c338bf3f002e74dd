"""One self-contained HTML page: headings, text, tables and pictures, nothing fetched.

Every value that can come from the data (column names, unit labels, group values,
excerpts, file names) is escaped; pictures are embedded as base64 ``data:`` URIs and
the style sheet is inline, so the page reads the same offline, mailed or archived.
"""

from __future__ import annotations

import base64
import html
import io
from typing import Optional

import pandas as pd

__all__ = ["Report", "figure_png", "GENERATOR"]

#: Marks a page as this package's report, so that a later run may replace its folder.
GENERATOR = '<meta name="generator" content="zu-tav">'

_STYLE = """
body { font-family: system-ui, -apple-system, "Segoe UI", sans-serif; max-width: 62rem;
       margin: 2rem auto; padding: 0 1rem; color: #1b1b1b; line-height: 1.45; }
h1 { font-size: 1.7rem; margin-bottom: 0.2rem; }
h2 { font-size: 1.3rem; margin-top: 2.2rem; border-bottom: 1px solid #ccc; }
h3 { font-size: 1.05rem; margin-top: 1.4rem; }
p.note { color: #555; font-size: 0.92rem; }
table { border-collapse: collapse; font-size: 0.85rem; margin: 0.6rem 0; }
th, td { padding: 0.2rem 0.6rem; border-bottom: 1px solid #e2e2e2; text-align: right;
         vertical-align: top; }
th { background: #f4f4f4; }
td.text, table.text td { text-align: left; }
table.settings th { text-align: left; }
figure { margin: 1rem 0; }
figure img { max-width: 100%; height: auto; border: 1px solid #eee; }
figcaption { color: #555; font-size: 0.9rem; }
code, pre { background: #f4f4f4; padding: 0.1rem 0.3rem; font-size: 0.85rem; }
pre { padding: 0.6rem; overflow-x: auto; white-space: pre-wrap; }
""".strip()


def figure_png(figure, dpi: int = 110) -> bytes:
    """A matplotlib figure as PNG bytes (no display, no file)."""
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=dpi, bbox_inches="tight")
    return buffer.getvalue()


class Report:
    """An HTML page built piece by piece; :meth:`html` returns it whole.

    Text given to :meth:`heading`, :meth:`paragraph`, :meth:`code` and
    :meth:`settings` is escaped; :meth:`table` escapes every cell, index and
    column label; :meth:`image` embeds PNG bytes.

    Examples
    --------
    >>> page = Report("Groups <a> & <b>")
    >>> page.paragraph("x < y")
    >>> "<h1>Groups &lt;a&gt; &amp; &lt;b&gt;</h1>" in page.html()
    True
    """

    def __init__(self, title: str):
        self.title = str(title)
        self._parts: list = []

    def heading(self, text: str, level: int = 2) -> None:
        level = min(max(int(level), 2), 4)
        self._parts.append(f"<h{level}>{html.escape(str(text))}</h{level}>")

    def paragraph(self, text: str, note: bool = False) -> None:
        css = ' class="note"' if note else ""
        self._parts.append(f"<p{css}>{html.escape(str(text))}</p>")

    def code(self, text: str) -> None:
        self._parts.append(f"<pre>{html.escape(str(text))}</pre>")

    def items(self, texts) -> None:
        """A bulleted list of plain texts."""
        rows = "".join(f"<li>{html.escape(str(t))}</li>" for t in texts)
        self._parts.append(f"<ul>{rows}</ul>")

    def settings(self, pairs) -> None:
        """A two-column table of (name, value) pairs."""
        rows = "".join(
            f"<tr><th>{html.escape(str(k))}</th><td class=\"text\">{html.escape(str(v))}</td></tr>"
            for k, v in pairs
        )
        self._parts.append(f'<table class="settings">{rows}</table>')

    def table(self, frame: pd.DataFrame, max_rows: Optional[int] = None,
              more: str = "", text: bool = False, digits: int = 3, index: bool = True) -> None:
        """A DataFrame as an escaped HTML table, cut to ``max_rows`` rows with a note."""
        shown = frame if max_rows is None or len(frame) <= max_rows else frame.head(max_rows)
        body = shown.rename_axis(columns=None).to_html(
            escape=True,
            border=0,
            na_rep="",
            float_format=lambda v: f"{v:.{digits}f}",
            classes="text" if text else None,
            index=index,
        )
        self._parts.append(body)
        if len(shown) < len(frame):
            note = f"The first {len(shown)} of {len(frame)} rows"
            self.paragraph(note + (f"; {more}" if more else "."), note=True)

    def image(self, png: bytes, alt: str, caption: str = "") -> None:
        data = base64.b64encode(png).decode("ascii")
        caption_html = f"<figcaption>{html.escape(caption)}</figcaption>" if caption else ""
        self._parts.append(
            f'<figure><img alt="{html.escape(alt, quote=True)}" '
            f'src="data:image/png;base64,{data}">{caption_html}</figure>'
        )

    def html(self) -> str:
        title = html.escape(self.title)
        body = "\n".join(self._parts)
        return (
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"{GENERATOR}\n"
            f"<title>{title}</title>\n<style>\n{_STYLE}\n</style>\n</head>\n<body>\n"
            f"<h1>{title}</h1>\n{body}\n</body>\n</html>\n"
        )
