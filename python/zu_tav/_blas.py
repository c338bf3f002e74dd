"""Every OpenBLAS in the process settled before work starts when memory is limited.

Three copies of OpenBLAS may share the process: the one the extension links, NumPy's
bundled one and SciPy's. Each starts a thread per core when loaded and maps a working
buffer the first time a product runs; under an address-space limit (``ulimit -v``,
``prlimit --as``) a failed thread start or mapping ends in an ``exit()`` from inside the
library, or in retries that spin while its other threads wait, instead of an error. With
such a limit set, each library is given one thread before it loads (through the
environment, which a user's own setting overrides) and its buffer is taken at once, while
the room is there, so no later step can be the first to need it.

This module imports only the standard library until :func:`settle_loaded` runs.
"""

from __future__ import annotations

import os

#: The thread counts each BLAS build reads when it loads.
VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def limited() -> bool:
    """Whether this process runs under an address-space or data-segment limit."""
    try:
        import resource
    except ImportError:
        return False
    for kind in (resource.RLIMIT_AS, resource.RLIMIT_DATA):
        try:
            soft, _ = resource.getrlimit(kind)
        except (OSError, ValueError):
            continue
        if soft != resource.RLIM_INFINITY:
            return True
    return False


def settle_environment() -> bool:
    """Before NumPy or the extension loads: one BLAS thread each when memory is limited."""
    if not limited():
        return False
    for name in VARIABLES:
        os.environ.setdefault(name, "1")
    return True


def settle_loaded() -> None:
    """When memory is limited: the BLAS libraries already loaded kept to the threads the
    environment names, and NumPy's and SciPy's buffers taken now."""
    if not limited():
        return
    import numpy as np

    try:
        from threadpoolctl import threadpool_limits

        threadpool_limits(int(os.environ.get("OPENBLAS_NUM_THREADS", "1") or 1), user_api="blas")
    except (ImportError, ValueError):
        pass
    probe = np.ones((16, 16))
    probe @ probe  # NumPy's level-3 product: its library's buffer
    try:
        from scipy.linalg import blas
    except ImportError:
        return
    blas.dgemm(1.0, probe, probe)  # SciPy's
