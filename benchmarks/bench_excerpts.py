"""The exploration page with its excerpts beside the same page without them (run by hand).

    .venv/bin/python benchmarks/bench_excerpts.py

On a corpus of 199,740 lines in 1,155 two-speaker conversations of 172 or 173 lines
(2,310 speakers, 12 codes, 66 connections; the synthetic corpus with a second seed for six
more codes), ``explore_html`` of an SVD model with the two conditions as its groups, with
three excerpts of every connection for each group, against the same call with
``n_excerpts=0`` (target: at most 1.5x). Also printed: ``excerpt_rows`` alone (every
connection, both groups), its kernel ``contributing_lines`` alone, and the part of the
page the excerpts add.

Times are wall-clock seconds, the best of five calls, each side with one BLAS thread and
with all, against the best floor of either setting.
"""

import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

N_CONVERSATIONS, N_LINES = 1155, 199_740


def corpus():
    """1,155 conversations of two speakers, 199,740 lines, 12 codes."""
    from zu_tav.datasets import CODES, synthetic_corpus

    longest = -(-N_LINES // N_CONVERSATIONS)  # 173
    shape = dict(n_teams=N_CONVERSATIONS, speakers_per_team=2, conversations_per_team=1,
                 lines_per_conversation=longest, text=False)
    table = synthetic_corpus(seed=0, **shape)
    more = synthetic_corpus(seed=1, **shape)[CODES]
    more.columns = [f"{c}2" for c in CODES]
    table = pd.concat([table, more], axis=1)
    # The last line of the first conversations goes, so that the lines add up to N_LINES.
    extra = longest * N_CONVERSATIONS - N_LINES
    talk = table["conversation"].to_numpy()
    last = np.flatnonzero(np.append(talk[1:] != talk[:-1], True))[:extra]
    table = table.drop(table.index[last]).reset_index(drop=True)
    return table, CODES + list(more.columns)


def best(call, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    import zu_tav
    from zu_tav.method.excerpts import excerpt_rows
    from zu_tav.reporting.explore import explore_html

    threads.print_blas()
    table, codes = corpus()
    acc = zu_tav.accumulate(table, units="speaker", conversation="conversation", codes=codes,
                            metadata=["condition"], window_back=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = zu_tav.fit(acc)
    print(f"corpus: {len(table):,} lines, {table['conversation'].nunique():,} conversations, "
          f"{len(model.points):,} units, {len(codes)} codes, "
          f"{acc.connection_counts.shape[1]} connections")
    groups = dict(by="condition", a="treatment", b="control")
    labels = [str(c) for c in acc.connection_counts.columns]
    units = model.metadata["condition"].to_numpy()
    choices = [units == "treatment", units == "control"]

    def measure(call):
        def one(setting):
            with threads.limited(setting):
                call()  # warm
                return best(call)
        return threads.both(one)

    page = measure(lambda: explore_html(model, n_excerpts=3, **groups))
    none = measure(lambda: explore_html(model, n_excerpts=0, **groups))
    rows = measure(lambda: excerpt_rows(model, labels, choices, n=3))
    from zu_tav import _libtav
    codes_f = np.asfortranarray(acc.lines.codes, dtype=np.float64)
    ids = np.ascontiguousarray(acc.lines.conversation, dtype=np.int64)
    columns = np.arange(len(labels), dtype=np.int64)
    kernel = measure(lambda: _libtav.contributing_lines(codes_f, ids, columns, 4, 0, False, False))
    print()
    print(threads.header())
    threads.ratio_row("explore_html, 3 excerpts a connection and group", page, none, target=1.5)
    threads.ratio_row("  excerpt_rows alone (66 connections, 2 groups)", rows, none)
    threads.ratio_row("  contributing_lines alone (66 connections)", kernel, none)
    added = {label: page[label] - none[label] for label in page}
    print(f"\nthe excerpts add {added['1 thread']:.3f} s (1 thread), "
          f"{added['all threads']:.3f} s (all threads) to the page")


if __name__ == "__main__":
    main()
