"""Time the permutation test of the connections against the products it needs.

The problem: units in two equal groups over 66 connections (12 codes), 10,000
permutations. The test draws every permutation as a row of contrasts and multiplies the
contrast rows with the units' line weights, so its floor is the (10,000 x n) @ (n x 66)
product; a studentized statistic needs that product of the values and of their squares,
the floor here, each taken in row blocks of 100 permutations as a program that cannot
hold all contrasts would. Targets: at 2,310 units at most 20 times one product and 1 s;
at 100,000 units and, with ``--million``, 1,000,000 units at most 3 times the two
products, and the 1,000,000-unit time at most 3 times ten times the 100,000-unit one
(time linear in the units). The paired form (pairs, signs flipped) is timed beside the
corpus size.

Every figure is taken with one BLAS thread on both sides and with all threads on both
sides, against the best floor of either.

Run by hand: ``.venv/bin/python benchmarks/bench_permutations.py [--repeat N] [--million]``.
"""

import argparse
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent))
import threads  # noqa: E402

import zu_tav  # noqa: E402

N_UNITS, N_CONNECTIONS, PERMUTATIONS = 2310, 66, 10_000
TARGET_RATIO, TARGET_SECONDS = 20.0, 1.0
LARGE_TARGET = 3.0
FLOOR_BLOCK = 100


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def make_model(seed=0, n_units=N_UNITS):
    """What compare_connections reads of a model: line weights and the units' metadata."""
    rng = np.random.default_rng(seed)
    weights = rng.random((n_units, N_CONNECTIONS))
    weights /= np.linalg.norm(weights, axis=1, keepdims=True)
    index = pd.Index([f"u{i:07d}" for i in range(n_units)], name="unit")
    metadata = pd.DataFrame({"group": np.where(np.arange(n_units) % 2, "a", "b"),
                             "pair": np.arange(n_units) // 2}, index=index)
    columns = [f"c{j:02d}" for j in range(N_CONNECTIONS)]
    return SimpleNamespace(line_weights=pd.DataFrame(weights, index=index, columns=columns),
                           metadata=metadata)


def blocked_products(values, squares, block):
    """(10,000 x n) @ (n x 66) of the values and of their squares, 100 permutations a block."""
    for _ in range(PERMUTATIONS // FLOOR_BLOCK):
        block @ values
        block @ squares


def large(n_units, repeat):
    """compare_connections at n_units and its floor, the two blocked products, per setting."""
    model = make_model(n_units=n_units)
    values = np.ascontiguousarray(model.line_weights.to_numpy())
    squares = values ** 2
    block = np.random.default_rng(1).random((FLOOR_BLOCK, n_units))

    def ours(limit):
        with threads.limited(limit):
            return best_time(lambda: zu_tav.compare_connections(
                model, "group", "a", "b", permutations=PERMUTATIONS), repeat)

    def floor(limit):
        with threads.limited(limit):
            return best_time(lambda: blocked_products(values, squares, block), repeat)

    return threads.both(ours), threads.both(floor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--million", action="store_true",
                        help="also 1,000,000 units (minutes; about 2 GB of memory)")
    args = parser.parse_args()
    threads.print_blas()
    model = make_model()
    contrasts = np.random.default_rng(1).random((PERMUTATIONS, N_UNITS))
    weights = model.line_weights.to_numpy()

    def product(limit):
        with threads.limited(limit):
            return best_time(lambda: contrasts @ weights, args.repeat)

    floor = threads.both(product)
    print(f"{N_UNITS} units x {N_CONNECTIONS} connections, {PERMUTATIONS} permutations "
          f"(best of {args.repeat})")
    print(threads.header())
    for label, paired_by in (("independent groups", None), ("paired (sign flips)", "pair")):
        def ours(limit):
            with threads.limited(limit):
                return best_time(lambda: zu_tav.compare_connections(
                    model, "group", "a", "b", permutations=PERMUTATIONS, paired_by=paired_by),
                    args.repeat)
        times = threads.both(ours)
        threads.ratio_row(f"compare_connections, {label} (floor: one product)", times, floor,
                          TARGET_RATIO)
        slowest = max(times.values())
        print(f"{'':<58} slowest {slowest:.3f} s (target <= {TARGET_SECONDS:g} s): "
              f"{'ok' if slowest <= TARGET_SECONDS else 'OVER'}")

    sizes = [100_000] + ([1_000_000] if args.million else [])
    results = {}
    for n_units in sizes:
        ours, floor = large(n_units, 1 if n_units >= 1_000_000 else args.repeat)
        results[n_units] = ours
        threads.ratio_row(f"compare_connections {n_units:,} units (floor: 2 products)", ours,
                          floor, LARGE_TARGET)
    if len(results) == 2:
        # Linear in the units: each setting against its own 100,000-unit time (the best of
        # either would set one thread against all).
        for name, _ in threads.SETTINGS:
            ratio = results[1_000_000][name] / (10 * results[100_000][name])
            print(f"compare_connections 1,000,000 units / 10x 100,000, {name}: {ratio:.2f} "
                  f"(target <= {LARGE_TARGET:g}): {'ok' if ratio <= LARGE_TARGET else 'OVER'}")


if __name__ == "__main__":
    main()
