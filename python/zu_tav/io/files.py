"""Files written whole or not at all: each one is written beside its place under a temporary
name and moved there (a rename within its folder) only when every file of the set is complete.

A reader never sees half a file, and a failure leaves the files that were there before as
they were. Every writer of the package that writes a file outside an output folder goes
through :func:`replacing`; an output folder (:mod:`zu_tav.io.output`) is written the same
way one level up, as a whole folder.
"""

from __future__ import annotations

import contextlib
import os
import tempfile
from pathlib import Path
from typing import Iterator, List, Sequence, Union

__all__ = ["replacing", "write_text"]


@contextlib.contextmanager
def replacing(targets: Sequence[Union[str, os.PathLike]]) -> Iterator[List[Path]]:
    """Temporary files beside ``targets``, moved onto them when the block ends without error.

    Parameters
    ----------
    targets : sequence of path-like
        The files to write; their folders must exist.

    Yields
    ------
    list of pathlib.Path
        One empty temporary file per target, in the same folder, with the permissions an
        ordinary new file gets (not the private ones of a temporary file).

    Examples
    --------
    >>> import os, tempfile
    >>> folder = tempfile.mkdtemp()
    >>> with replacing([os.path.join(folder, "a.txt")]) as (part,):
    ...     _ = part.write_text("whole")
    >>> open(os.path.join(folder, "a.txt")).read()
    'whole'
    """
    umask = os.umask(0)
    os.umask(umask)
    targets = [Path(t) for t in targets]
    parts: List[Path] = []
    try:
        for target in targets:
            handle, temporary = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part",
                                                 dir=target.parent)
            os.close(handle)
            parts.append(Path(temporary))
            os.chmod(temporary, 0o666 & ~umask)
        yield parts
        for temporary, target in zip(parts, targets):
            os.replace(temporary, target)
    finally:
        for temporary in parts:
            if os.path.lexists(temporary):
                os.unlink(temporary)


def write_text(path: Union[str, os.PathLike], text: str) -> Path:
    """Write ``text`` (UTF-8) to ``path`` whole or not at all; returns the path."""
    path = Path(path)
    with replacing([path]) as (part,):
        part.write_text(text, encoding="utf-8")
    return path
