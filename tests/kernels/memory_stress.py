"""Calls every function whose allocations a caller can size with random, mostly
impossible sizes, under an address-space limit. Run as a script (by test_module.py):
the process must end normally whatever the sizes; a refusal is an exception.

    python tests/kernels/memory_stress.py SEED CASES LIMIT_GIB

Prints one line per call ("<case>: ok" or "<case>: <ExceptionType>: <message>", then
the seconds it took).
"""

import resource
import sys
import time

import numpy as np

import zu_tav


def log_uniform(rng, low, high):
    return int(np.exp(rng.uniform(np.log(low), np.log(high))))


def unit_axis(p):
    axis = np.zeros((p, 1))
    axis[0] = 1.0
    return axis


def cases(rng):
    """(label, call) pairs: every call sized by the random numbers drawn for it."""
    big = 2**31 - 1
    r, n = log_uniform(rng, 1, 2**20), log_uniform(rng, 1, big)
    yield (f"node_weights_by_key rows={r} n_codes={n}",
           lambda: zu_tav.node_weights_by_key(np.zeros((r, 0)), [], [], n))
    d = int(rng.integers(0, 3))
    yield (f"node_positions_by_key rows={r} n_codes={n} dims={d}",
           lambda: zu_tav.node_positions_by_key(np.zeros((r, 0)), np.ones((r, d)), d, [], [], n))
    rows = log_uniform(rng, 1, 2**31)
    yield (f"node_centroids_by_key nodes={rows}",
           lambda: zu_tav.node_centroids_by_key(np.zeros((1, 0)), np.zeros((rows, 0)), [], []))
    dims = log_uniform(rng, 2, big)
    yield (f"directed_node_positions num_dims={dims}",
           lambda: zu_tav.directed_node_positions(np.ones((1, 1)), np.ones((1, 1)), dims))
    c = log_uniform(rng, 2, 2**18)
    m = c * (c - 1) // 2  # the undirected layout of c codes
    yield (f"node_positions columns={m}",
           lambda: zu_tav.node_positions(np.zeros((0, m)), np.zeros((0, 1)), 1))
    w = log_uniform(rng, 1, big)
    yield (f"ccd_window max_window={w}",
           lambda: zu_tav.ccd_window([np.ones((30, 2))], w, 2))
    p = log_uniform(rng, 1, 2**17)
    yield (f"ccd_window columns={p}", lambda: zu_tav.ccd_window([np.ones((3, p))], 1, 2))
    units = int(rng.integers(1, 6))
    yield (f"tav_svd {units}x{p}", lambda: zu_tav.tav_svd(np.ones((units, p))))
    yield (f"complete_rotation {units}x{p}",
           lambda: zu_tav.complete_rotation(np.ones((units, p)), unit_axis(p), ["X"]))
    yield (f"orthogonal_svd {units}x{p}",
           lambda: zu_tav.orthogonal_svd(np.ones((units, p)), unit_axis(p), ["X"]))
    yield (f"means_rotation 3x{p}",
           lambda: zu_tav.means_rotation(np.arange(3.0 * p).reshape(3, p), [([0], [1])]))
    yield (f"generalized_means_rotation model 4x{p}",
           lambda: zu_tav.generalized_means_rotation(
               np.arange(8.0).reshape(4, 2), np.arange(4.0 * p).reshape(4, p) % 7,
               np.arange(4.0), [0], False, 0, [], False, np.zeros((0, 0)), np.zeros(0), [],
               False, 0))
    yield (f"generalized_means_rotation points 4x{p}",
           lambda: zu_tav.generalized_means_rotation(
               np.arange(4.0 * p).reshape(4, p) % 5, np.arange(4.0)[:, None], np.arange(4.0),
               [0], False, 0, [], False, np.zeros((0, 0)), np.zeros(0), [], False, 0))
    yield (f"deflate 0x{p}", lambda: zu_tav.deflate(np.zeros((0, p)), np.ones(p)))
    codes = log_uniform(rng, 1, 46341)
    lines = int(rng.integers(1, 50))
    yield (f"accumulate_stanza {lines}x{codes}",
           lambda: zu_tav.accumulate_stanza(np.ones((lines, codes)), 2, 1, False))
    yield (f"accumulate_stanza ordered {lines}x{codes}",
           lambda: zu_tav.accumulate_stanza(np.ones((lines, codes)), 2, 0, False, True))
    yield (f"undirected_connection_key {codes}", lambda: zu_tav.undirected_connection_key(codes))
    yield (f"directed_connection_key {codes}",
           lambda: zu_tav.directed_connection_key(min(codes, 46340)))
    length = log_uniform(rng, 1, 2**45)
    yield (f"means_rotation group of {length}",
           lambda: zu_tav.means_rotation(np.ones((3, 2)), [(range(length), [1])]))
    draws, columns = log_uniform(rng, 1, 2**40), log_uniform(rng, 1, 2**17)
    yield (f"permuted_differences {draws} x {columns}",
           lambda: zu_tav.permuted_differences(np.ones((4, columns)), 2, count=draws))
    yield (f"permuted_t {draws} x {columns}",
           lambda: zu_tav.kernels.permuted_t(np.ones((4, columns)), 2, count=draws))
    n_units = log_uniform(rng, 1, 2**40)
    yield (f"tav_correlation {n_units}x0",
           lambda: zu_tav.tav_correlation(np.zeros((n_units, 0)), np.zeros((n_units, 0))))


def main():
    seed, n_rounds, limit_gib = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    rng = np.random.default_rng(seed)
    zu_tav.tav_svd(np.eye(3))  # the linear algebra's buffers exist before the limit
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    limit = in_use + int(limit_gib * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    for _ in range(n_rounds):
        for label, call in cases(rng):
            start = time.perf_counter()
            try:
                call()
                print(f"{label}: ok", end="", flush=True)
            except Exception as error:  # every refusal is an exception; only a signal is a failure
                print(f"{label}: {type(error).__name__}: {error}", end="", flush=True)
            print(f" [{time.perf_counter() - start:.2f} s]", flush=True)


if __name__ == "__main__":
    main()
