"""``zu-tav analyze --workers N`` on a large table: each step's time and the client's peak memory.

Run by hand:
    .venv/bin/python benchmarks/make_large_table.py /tmp/large --lines 100000000
    .venv/bin/python benchmarks/bench_cluster_analyze.py /tmp/large [--workers 2]

Runs the command line in this process (the client; the workers are their own
processes) on a table of :mod:`make_large_table`: comparing the conditions on the SVD
axes with ``--permutations``, the window check left out (``--sensitivity none``;
``--sensitivity auto`` runs it, three more passes over the lines). During each step a
bar shows its time and the client's resident memory, sampled every 20 ms; after the run
a table gives per step the time and the client's peak resident memory within it,
against the target of 4 GiB on the client. A step's peak counts what the client held
at any moment of the step, including what earlier steps left.
"""

import argparse
import contextlib
import os
import sys
import tempfile
import threading
import time

TARGET = 4 * 2**30
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident() -> int:
    """This process's resident memory in bytes."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


class Sampler(threading.Thread):
    """The process's resident memory every 20 ms; ``peak`` since the last ``reset``."""

    def __init__(self):
        super().__init__(daemon=True)
        self.peak = resident()
        self.now = self.peak
        self.bar = None
        self.stopped = threading.Event()

    def reset(self, bar=None) -> None:
        self.peak = resident()
        self.bar = bar

    def run(self) -> None:
        while not self.stopped.wait(0.02):
            self.now = resident()
            self.peak = max(self.peak, self.now)
            bar = self.bar
            if bar is not None:
                bar.set_postfix_str(f"client {self.now / 2**30:.2f} GiB", refresh=False)
                bar.update(0)


def measured_steps(sampler: Sampler, rows: list):
    """A stand-in for the command line's step: a bar per step, its time and peak noted."""
    from tqdm import tqdm

    @contextlib.contextmanager
    def step(self, description: str):
        # On a terminal the bar is redrawn as the step runs; elsewhere it is written once,
        # when the step ends.
        bar = tqdm(desc=f"{description:<26}", file=sys.stderr, leave=True,
                   bar_format="{desc} {elapsed} {postfix}", mininterval=0.2,
                   disable=not sys.stderr.isatty())
        sampler.reset(bar)
        start = time.perf_counter()
        try:
            yield
        finally:
            sampler.bar = None
            seconds = time.perf_counter() - start
            rows.append((description, seconds, sampler.peak))
            bar.set_postfix_str(f"client peak {sampler.peak / 2**30:.2f} GiB")
            bar.close()
            if bar.disable:
                print(f"{description:<26} {seconds:7.2f} s, client peak "
                      f"{sampler.peak / 2**30:.2f} GiB", file=sys.stderr, flush=True)

    return step


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("data", help="the folder of make_large_table.py")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--permutations", type=int, default=1000)
    parser.add_argument("--sensitivity", default="none")
    parser.add_argument("--out", help="the report folder (default: a new temporary folder)")
    args = parser.parse_args(argv)

    from zu_tav import cli, cli_progress

    out = args.out or os.path.join(tempfile.mkdtemp(prefix="zu-tav-bench-"), "report")
    command = ["analyze", args.data, "--units", "speaker", "--conversation", "conversation",
               "--codes", "A,B,C,D,E,F,G,H", "--window", "4",
               "--compare", "condition", "treatment", "control", "--rotation", "svd",
               "--permutations", str(args.permutations), "--sensitivity", args.sensitivity,
               "--workers", str(args.workers), "--out", out]
    print("zu-tav " + " ".join(command))
    rows: list = []
    sampler = Sampler()
    sampler.start()
    cli_progress.Steps.step = measured_steps(sampler, rows)
    start = time.perf_counter()
    code = cli.main(command)
    total = time.perf_counter() - start
    sampler.stopped.set()
    print(f"\nexit status {code}, {total:.1f} s in all; {args.workers} workers")
    print(f"{'step':<26}{'seconds':>10}{'client peak GiB':>18}")
    for description, seconds, peak in rows:
        print(f"{description:<26}{seconds:>10.2f}{peak / 2**30:>18.2f}")
    worst = max((peak for _, _, peak in rows), default=0)
    print(f"client peak {worst / 2**30:.2f} GiB; target under {TARGET / 2**30:.0f} GiB: "
          f"{'met' if worst < TARGET else 'NOT met'}")
    return code


if __name__ == "__main__":
    sys.exit(main())
