"""Tables rearranged for reading: the excerpts as who said what, the groups' columns named
after the groups. The values are those of the results, only relabelled."""

from __future__ import annotations

import pandas as pd

from zu_tav.pictures.labels import unit_label

__all__ = ["named_columns", "readable_excerpts", "excerpts_table"]


def named_columns(frame: pd.DataFrame, a, b) -> pd.DataFrame:
    """Columns ending in _a and _b named after the two groups."""
    names = {}
    for column in frame.columns:
        if str(column).endswith("_a"):
            names[column] = f"{str(column)[:-2]} {a}"
        elif str(column).endswith("_b"):
            names[column] = f"{str(column)[:-2]} {b}"
    return frame.rename(columns=names)


def readable_excerpts(table: pd.DataFrame, ordered: bool) -> pd.DataFrame:
    """Excerpts as a reader wants them: who said what, at which line of the
    conversation, and the window lines it joined, each with its line and speaker."""
    alone = "" if ordered else "(both codes on this line)"
    shown = pd.DataFrame({
        "conversation": [unit_label(v) for v in table["conversation"]],
        "unit": [unit_label(v) for v in table["unit"]],
        "line": [unit_label(v) for v in table["line_number"]],
    })
    said = table["window_text"] if "text" in table.columns else [None] * len(table)
    window = []
    for numbers, speakers, texts in zip(table["window_line_numbers"], table["window_units"], said):
        heads = [f"line {unit_label(number)} ({unit_label(unit)})"
                 for number, unit in zip(numbers, speakers)]
        if texts is None:
            window.append(", ".join(heads) or alone)
        else:
            window.append(" / ".join(f"{head}: {text}" for head, text in zip(heads, texts)) or alone)
    if "text" in table.columns:
        shown["said"] = table["text"].astype(str)
    shown["with the window lines"] = window
    return shown


def excerpts_table(table: pd.DataFrame) -> pd.DataFrame:
    """Excerpts for excerpts.csv: every column kept, conversations and speakers written
    as they read (``2121 · B``), the window lines' speakers likewise."""
    out = table.copy()
    out["conversation"] = [unit_label(v) for v in table["conversation"]]
    out["unit"] = [unit_label(v) for v in table["unit"]]
    out["window_units"] = [[unit_label(v) for v in units] for units in table["window_units"]]
    return out
