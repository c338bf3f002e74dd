"""What every benchmark here shares about threads.

Each ratio is measured twice: with one thread on both sides and with all threads on both
sides, and each is taken against the best floor of either setting (a floor that is faster
on one thread is the floor for both). Every benchmark prints the BLAS libraries it found
first, so that a figure can be told from one taken against another library.
"""

import contextlib
import os

from threadpoolctl import threadpool_info, threadpool_limits

#: (label, BLAS threads): None leaves the library its own count (every processor).
SETTINGS = (("1 thread", 1), ("all threads", None))
_LIMITS = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")


def blas_found() -> list:
    """One line per BLAS library loaded in this process (threadpoolctl's view)."""
    import zu_tav  # noqa: F401  (the extension loads its own BLAS library)

    lines = []
    for lib in threadpool_info():
        if lib.get("user_api") != "blas":
            continue
        lines.append(f"{lib.get('internal_api')} {lib.get('version')} "
                     f"({lib.get('threading_layer')}, {lib.get('architecture')}), "
                     f"{lib.get('num_threads')} threads: {lib.get('filepath')}")
    return lines or ["none found"]


def print_blas() -> None:
    for line in blas_found():
        print(f"BLAS: {line}")


@contextlib.contextmanager
def limited(threads):
    """The BLAS libraries of this process held to ``threads`` (None: left alone)."""
    if threads is None:
        yield
        return
    with threadpool_limits(limits=threads, user_api="blas"):
        yield


def environment(threads, base=None) -> dict:
    """The environment of a process run with ``threads`` BLAS threads (None: its own count)."""
    env = dict(os.environ if base is None else base)
    for name in _LIMITS:
        env.pop(name, None)
        if threads is not None:
            env[name] = str(threads)
    return env


def both(measure) -> dict:
    """``measure(threads)`` (seconds, or any figure) under each setting, by label."""
    return {label: measure(threads) for label, threads in SETTINGS}


def header(width=58) -> str:
    text = (f"{'figure':<{width}} {'ours 1 th':>10} {'ours all':>10} {'floor':>10} {'':>3} "
            f"{'ratio 1':>8} {'ratio all':>9} {'target':>8}")
    return text + "\n" + "-" * len(text)


def ratio_row(label, ours: dict, floor: dict, target=None, unit="s", width=58) -> tuple:
    """Print ours under each setting, the best floor of either, and both ratios to it."""
    best = min(floor.values())
    one, every = (ours[name] / best if best > 0 else float("nan") for name, _ in SETTINGS)
    verdict = ""
    if target is not None:
        verdict = "ok" if max(one, every) <= target else "OVER"
    target_text = f"<= {target:g}" if target is not None else ""
    print(f"{label:<{width}} {ours[SETTINGS[0][0]]:>10.3f} {ours[SETTINGS[1][0]]:>10.3f} "
          f"{best:>10.3f} {unit:>3} {one:>8.2f} {every:>9.2f} {target_text:>8} {verdict}")
    return one, every
