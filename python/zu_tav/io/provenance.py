"""Where a run's results came from, for the output folder's manifest: the input files with
their sizes and SHA-256, the versions and the BLAS in use, the threads, the seeds and each
step's wall time."""

from __future__ import annotations

import os

from zu_tav.io.study import relative


def run_seeds(results: "Results") -> dict:
    """The study's seed (``"study"``) and each random step's seed derived from it
    (:mod:`zu_tav.seeds`); the fit quality bootstrap's is the model's own, which differs from
    the derived one only for a model fitted outside the analysis and reported with
    :func:`zu_tav.report`."""
    from zu_tav.seeds import step_seeds

    seeds = {"study": results.settings.seed, **step_seeds(results.settings.seed)}
    fit_seed = results.model.settings.get("fit_seed")
    if fit_seed is not None:
        seeds["fit quality bootstrap"] = int(fit_seed)
    return seeds


def provenance(results: "Results", folder=None) -> dict:
    """Where the results came from, for the output folder's manifest: the input files (relative
    to ``folder``, with their sizes and SHA-256), the versions of the package, NumPy, pandas,
    SciPy and the BLAS in use, the thread counts, each random step's seed and each step's wall
    time. No host or user name."""
    import glob
    import hashlib

    import numpy
    import pandas
    import scipy

    from zu_tav import __version__

    settings = results.settings
    files = []
    if settings.data is not None:
        from zu_tav.io.formats import table_files

        try:
            paths = table_files(settings.data, "provenance")
        except (OSError, ValueError):
            paths = sorted(glob.glob(settings.data))
        for path in paths:
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                for block in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(block)
            files.append({"name": relative(path, folder) if folder is not None else path,
                          "size": os.path.getsize(path), "sha256": digest.hexdigest()})
    blas, threads = [], {}
    try:
        from threadpoolctl import threadpool_info

        for pool in threadpool_info():
            blas.append({"library": pool.get("internal_api"), "version": pool.get("version"),
                         "threads": pool.get("num_threads")})
    except ImportError:  # pragma: no cover - threadpoolctl is a dependency
        pass
    threads["cpus"] = os.cpu_count()
    return {"provenance": {
        "input": files,
        "versions": {"zu_tav": __version__, "numpy": numpy.__version__,
                     "pandas": pandas.__version__, "scipy": scipy.__version__, "blas": blas},
        "threads": threads,
        "seeds": run_seeds(results),
        "seconds": dict(results.timings)}}
