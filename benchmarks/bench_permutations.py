"""Time the permutation test of the connections against its floor, one BLAS product.

The problem: 2,310 units in two groups of 1,155 over 66 connections (12 codes), 10,000
permutations. The test draws every permutation as a row of contrasts and multiplies the
contrast rows with the units' line weights, so its floor is one (10,000 x 2,310) @
(2,310 x 66) product; drawing the random subsets costs a few times more. Its target is
20 times that product, and at most 1 s. The paired form (1,155 pairs, signs flipped) is
timed beside it.

Run by hand: ``.venv/bin/python benchmarks/bench_permutations.py [--repeat N]``.
"""

import argparse
import time
from types import SimpleNamespace

import numpy as np
import pandas as pd

import zu_tav

N_UNITS, N_CONNECTIONS, PERMUTATIONS = 2310, 66, 10_000
TARGET_RATIO, TARGET_SECONDS = 20.0, 1.0


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def make_model(seed=0):
    """What compare_connections reads of a model: line weights and the units' metadata."""
    rng = np.random.default_rng(seed)
    weights = rng.random((N_UNITS, N_CONNECTIONS))
    weights /= np.linalg.norm(weights, axis=1, keepdims=True)
    index = pd.Index([f"u{i:04d}" for i in range(N_UNITS)], name="unit")
    metadata = pd.DataFrame({"group": np.where(np.arange(N_UNITS) % 2, "a", "b"),
                             "pair": np.arange(N_UNITS) // 2}, index=index)
    columns = [f"c{j:02d}" for j in range(N_CONNECTIONS)]
    return SimpleNamespace(line_weights=pd.DataFrame(weights, index=index, columns=columns),
                           metadata=metadata)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    model = make_model()
    contrasts = np.random.default_rng(1).random((PERMUTATIONS, N_UNITS))
    weights = model.line_weights.to_numpy()
    floor = best_time(lambda: contrasts @ weights, args.repeat)
    rows = [("one (10,000 x 2,310) @ (2,310 x 66) product", floor, None)]
    for label, paired_by in (("independent groups", None), ("paired (sign flips)", "pair")):
        seconds = best_time(lambda: zu_tav.compare_connections(
            model, "group", "a", "b", permutations=PERMUTATIONS, paired_by=paired_by), args.repeat)
        rows.append((f"compare_connections, {label}", seconds, seconds / floor))
    print(f"{N_UNITS} units x {N_CONNECTIONS} connections, {PERMUTATIONS} permutations "
          f"(best of {args.repeat})")
    for label, seconds, ratio in rows:
        text = f"  {label:<48} {seconds:8.3f} s"
        if ratio is not None:
            text += (f"   {ratio:5.1f} x the product (target <= {TARGET_RATIO:g} x, "
                     f"<= {TARGET_SECONDS:g} s)")
        print(text)


if __name__ == "__main__":
    main()
