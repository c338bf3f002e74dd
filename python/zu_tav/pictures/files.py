"""Picture files: a figure saved as SVG and PNG, both written or neither.

The layout is worked out once for both files; the PNG is compressed in a second thread while
the SVG is drawn. Both go through :func:`zu_tav.io.files.replacing`, the package's one way of
writing a file whole.
"""

from __future__ import annotations

import io
import os
import threading
from pathlib import Path
from typing import List, Optional, Tuple

import matplotlib
import numpy as np

from zu_tav._defaults import DPI_HIGH, DPI_LOW
from zu_tav._validation import check_int
from zu_tav.io.files import replacing

__all__ = ["save_figure"]


def save_figure(fig, path, *, dpi: int = 200) -> List[Path]:
    """Save a figure as SVG (for editing and the web) and as PNG at print resolution.

    Parameters
    ----------
    fig : matplotlib Figure (or an Axes of it)
    path : str or path-like
        The files' path without suffix: ``path + ".svg"`` and ``path + ".png"``
        are written (a path ending in ``.svg`` or ``.png`` names the same pair).
        Its folder must exist.
    dpi : int, default 200
        The PNG's resolution in dots per inch, from 10 to 1200.

    Returns
    -------
    list of pathlib.Path
        The SVG and the PNG written. Both are written or neither: each is
        drawn to a temporary file beside its destination and moved into place
        only when both have been drawn.

    Notes
    -----
    The figure's layout (of its layout engine, if any) is worked out once and
    serves both files, each of which is drawn once. The PNG is compressed in a
    second thread while the SVG is drawn; a picture without transparency is
    stored as RGB, the same pixels without an alpha channel. The figure keeps
    its layout engine.

    Raises
    ------
    TypeError
        ``fig`` is no figure, ``path`` no path, ``dpi`` no int.
    ValueError
        ``dpi`` is out of range or the folder does not exist.

    Examples
    --------
    >>> import matplotlib
    >>> matplotlib.use("Agg")
    >>> import tempfile, os
    >>> import matplotlib.pyplot as plt
    >>> from zu_tav import save_figure
    >>> fig, ax = plt.subplots()
    >>> _ = ax.plot([0, 1], [1, 0])
    >>> folder = tempfile.mkdtemp()
    >>> [p.name for p in save_figure(fig, os.path.join(folder, "network"), dpi=100)]
    ['network.svg', 'network.png']
    """
    op = "save_figure"
    if not hasattr(fig, "savefig") and hasattr(fig, "figure"):
        fig = fig.figure      # an Axes: its figure
    if not hasattr(fig, "savefig"):
        raise TypeError(f"{op}: fig must be a matplotlib Figure, not {type(fig).__name__}")
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"{op}: path must be a str or path-like, not {type(path).__name__}")
    dpi = check_int(dpi, "dpi", op, low=DPI_LOW, high=DPI_HIGH)
    base = Path(os.fspath(path))
    if base.suffix.lower() in (".svg", ".png"):
        base = base.with_suffix("")      # "network.png" names the pair as well as "network"
    folder = base.parent
    if not folder.is_dir():
        raise ValueError(f"{op}: the folder {str(folder)!r} does not exist; create it first")
    targets = [base.with_name(base.name + ".svg"), base.with_name(base.name + ".png")]
    engine = fig.get_layout_engine()
    encoding = None
    try:
        with replacing(targets) as (svg, png):
            # The layout is worked out once and serves both files: they show the same picture.
            _fix_layout(fig)
            # The PNG's pixels are drawn first and compressed in a second thread (the
            # compression lets other threads run) while the SVG is drawn.
            encoding = _PngWriter.begin(fig, str(png), dpi)
            fig.savefig(str(svg), format="svg")
            if encoding is None:
                fig.savefig(str(png), format="png", dpi=dpi, pil_kwargs={"compress_level": 3})
            else:
                encoding.finish()
    finally:
        if encoding is not None:
            encoding.join()
        _restore_layout(fig, engine)
    return targets


class _PngWriter(threading.Thread):
    """A figure's PNG: its pixels drawn by the caller, compressed in this thread.

    Gives the same image and the same file information (resolution, the drawing software)
    as ``savefig(..., format="png")``; an opaque image is stored without its alpha channel,
    which changes no pixel and makes the file smaller and quicker to write.
    """

    #: Larger images (pixels) are left to ``savefig``, which keeps one copy of them.
    MAX_PIXELS = 1 << 25

    def __init__(self, pixels: io.BytesIO, size: Tuple[int, int], path: str, dpi: int):
        # The image library is imported here, never on the thread: an import under way on a
        # second thread when the process is stopped could hold the import machinery's locks.
        from PIL import Image
        from PIL.PngImagePlugin import PngInfo

        super().__init__(name="zu_tav PNG", daemon=True)
        self.pixels, self.size, self.path, self.dpi = pixels, size, path, dpi
        self.image, self.png_info = Image, PngInfo
        self.encoded: Optional[io.BytesIO] = None
        self.error: Optional[BaseException] = None

    @classmethod
    def begin(cls, fig, path: str, dpi: int) -> Optional["_PngWriter"]:
        """Draw the figure's pixels and start compressing them; None where ``savefig`` must do
        it: a saving setting that crops the figure, or an image so large that the second
        copy of its pixels made here costs more memory than the time saved is worth."""
        width, height = (int(v) for v in fig.get_size_inches() * dpi)
        if matplotlib.rcParams["savefig.bbox"] is not None or width * height > cls.MAX_PIXELS:
            return None
        buffer = io.BytesIO()
        fig.savefig(buffer, format="rgba", dpi=dpi)
        if len(buffer.getbuffer()) != 4 * width * height:
            return None
        writer = cls(buffer, (width, height), path, dpi)
        writer.start()
        return writer

    def run(self) -> None:
        Image, PngInfo = self.image, self.png_info
        try:
            pixels = self.pixels.getbuffer()
            image = Image.frombuffer("RGBA", self.size, pixels, "raw", "RGBA", 0, 1)
            if np.frombuffer(pixels, dtype=np.uint8)[3::4].min() == 255:
                image = image.convert("RGB")
            info = PngInfo()
            info.add_text("Software", f"Matplotlib version{matplotlib.__version__}, "
                                      "https://matplotlib.org/")
            self.encoded = io.BytesIO()
            image.save(self.encoded, format="png", dpi=(self.dpi, self.dpi), pnginfo=info,
                       compress_level=3)
        except BaseException as error:  # given to the caller by finish()
            self.error = error

    def finish(self) -> None:
        """Wait for the compressed image and write it; raise what went wrong in making it."""
        self.join()
        if self.error is not None:
            raise self.error
        with open(self.path, "wb") as file:
            file.write(self.encoded.getbuffer())


def _fix_layout(fig) -> None:
    """Work out the figure's layout now and keep it for the drawings that follow.

    Saving a figure that has a layout engine first draws it once without output, for the
    engine, and then again for the file; with the layout done here and the engine set
    aside, each file is drawn once.
    """
    engine = fig.get_layout_engine()
    if engine is None:
        return
    engine.execute(fig)
    # No public call removes an engine once set ("none" leaves a place holder, which still
    # asks for the drawing without output); the engine is given back by _restore_layout.
    fig._layout_engine = None


def _restore_layout(fig, engine) -> None:
    fig._layout_engine = engine

