"""The BLAS library's threads, chosen by the size of the problem.

A product or decomposition of a few million operations takes less time than waking the
BLAS library's threads and waiting for them: below :data:`WORK_PER_THREAD` operations a
thread, a step runs on fewer threads (one for the corpus-sized fits). A limit the caller
has set (``threadpoolctl``, ``OPENBLAS_NUM_THREADS``) is never raised.
"""

from __future__ import annotations

import contextlib
import functools
from typing import Callable, Optional, TypeVar

from threadpoolctl import ThreadpoolController

#: Floating-point operations below which one more BLAS thread does not pay for itself.
WORK_PER_THREAD = 2.0 ** 26

_controller: Optional[ThreadpoolController] = None

F = TypeVar("F", bound=Callable)


def blas() -> ThreadpoolController:
    """The BLAS libraries of the process (found once, after the extension has loaded its own)."""
    global _controller
    if _controller is None:
        from . import _libtav  # noqa: F401  (its BLAS library is loaded with it)

        _controller = ThreadpoolController().select(user_api="blas")
    return _controller


def threads_for(operations: float) -> int:
    """The BLAS threads worth using for this many operations, at most those allowed now."""
    allowed = min((lib.num_threads for lib in blas().lib_controllers), default=1)
    return int(max(1, min(allowed, operations // WORK_PER_THREAD)))


@contextlib.contextmanager
def limited(operations: float):
    """The BLAS libraries held to :func:`threads_for` ``operations`` inside the block."""
    controller = blas()
    allowed = min((lib.num_threads for lib in controller.lib_controllers), default=1)
    wanted = threads_for(operations)
    if wanted >= allowed:
        yield
        return
    with controller.limit(limits=wanted):
        yield


def sized_by_units(fn: F) -> F:
    """``fn(accumulation, ...)`` run on the BLAS threads its unit table is worth.

    A fit's products and decomposition take about n * p**2 operations for n units and p
    connections.
    """
    @functools.wraps(fn)
    def wrapper(accumulation, *args, **kwargs):
        counts = getattr(accumulation, "connection_counts", None)
        shape = getattr(counts, "shape", None)
        if shape is None or len(shape) != 2:
            return fn(accumulation, *args, **kwargs)
        n, p = shape
        with limited(float(n) * float(p) * float(p)):
            return fn(accumulation, *args, **kwargs)

    return wrapper  # type: ignore[return-value]
