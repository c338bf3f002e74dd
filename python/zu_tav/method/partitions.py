"""Whether the partitions of a Dask table each hold whole conversations.

A window must not cross a partition boundary. Files that each hold whole conversations
(as coded corpora are usually stored) need no shuffle: :func:`whole_conversations` finds
that from the conversation columns alone, and remembers it for the frame, so that
:func:`zu_tav.method.distributed.accumulate_dask` accumulates the partitions where they lie.
"""

from __future__ import annotations

from typing import Hashable, Sequence

import pandas as pd

from zu_tav.method.cluster import require

__all__ = ["whole_conversations", "found_whole", "forget_whole"]


def _distinct(frame: pd.DataFrame) -> pd.DataFrame:
    return frame.drop_duplicates().reset_index(drop=True)


# Frames whose partitions were found to hold whole conversations, by Dask's name of the
# frame and the conversation columns: the last few, so that a check made where the columns
# can be read alone (before a step that hides them from Dask's column pruning) holds for the
# frame accumulated.
_CHECKED: dict = {}
_CHECKED_KEPT = 16


def whole_conversations(data, columns: Sequence[Hashable], *, also=None) -> bool:
    """Whether every conversation's lines lie in one partition of a Dask DataFrame.

    Each partition's distinct values of the conversation ``columns`` are gathered
    (where Dask can, only those columns are read: a Parquet file's conversation
    column, not its codes) and compared: a conversation met in two partitions
    means no. The answer is remembered for ``data`` and for the frame ``also``
    (one built from ``data`` with the same partitions and rows, such as a
    relabelling of the index), which :func:`~zu_tav.method.distributed.accumulate_dask` then accumulates
    without a shuffle.

    Parameters
    ----------
    data : dask.dataframe.DataFrame
    columns : list of column names
        The conversation columns.
    also : dask.dataframe.DataFrame, optional
        A frame of the same partitions and rows as ``data``.

    Returns
    -------
    bool

    Examples
    --------
    >>> import pandas as pd, dask.dataframe as dd
    >>> table = pd.DataFrame({"talk": [1, 1, 2, 2, 3, 3], "A": [1, 0, 1, 1, 0, 1]})
    >>> whole_conversations(dd.from_pandas(table, npartitions=3), ["talk"])
    True
    >>> whole_conversations(dd.from_pandas(table, npartitions=2), ["talk"])
    False
    """
    dask = require("dask")
    columns = list(columns)
    if data.npartitions == 1:
        return True
    parts = data[columns].to_delayed()
    distinct = dask.compute(*[dask.delayed(_distinct)(part) for part in parts])
    whole = not pd.concat(distinct, ignore_index=True).duplicated().any()
    if whole:
        for frame in (data, also):
            if frame is not None:
                _CHECKED[(frame._name, tuple(columns))] = True
        while len(_CHECKED) > _CHECKED_KEPT:
            del _CHECKED[next(iter(_CHECKED))]
    return whole


def found_whole(data, columns: Sequence[Hashable]) -> bool:
    """Whether :func:`whole_conversations` found ``data`` (by its Dask name) whole."""
    return bool(_CHECKED.get((data._name, tuple(columns))))


def forget_whole(data, columns: Sequence[Hashable]) -> None:
    """Forget that ``data`` was found whole (a conversation of it proved split)."""
    _CHECKED.pop((data._name, tuple(columns)), None)
