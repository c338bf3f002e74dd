"""Memory checked before it runs out: the reading's need, compressed files' expansion, long
texts on the page, and a MemoryError said in one line naming the step."""

import gzip
import subprocess
import sys

import pandas as pd
import pytest

from zu_tav import cli, datasets
from zu_tav.io.limits import TEXT_LIMIT, cut_text
from zu_tav.reporting.write import Report

CODES = ",".join(datasets.CODES)
TABLE = ["--units", "speaker", "--conversation", "conversation", "--codes", CODES]

#: A run whose address space may grow by ROOM bytes once its libraries are loaded.
LIMITED = """
import os, re, resource, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"  # as under a limit set before the run started
import numpy, pandas, pyarrow.parquet, scipy.linalg.blas, threadpoolctl
from zu_tav import cli

probe = numpy.ones((16, 16))
probe @ probe, scipy.linalg.blas.dgemm(1.0, probe, probe)  # the libraries' buffers, taken

size = int(re.search(r"VmSize:\\s+(\\d+)", open("/proc/self/status").read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[1]), resource.RLIM_INFINITY))
sys.exit(cli.main(sys.argv[2:]))
"""
ROOM = 200 << 20


def limited(*args, env=None):
    import os

    return subprocess.run([sys.executable, "-c", LIMITED, str(ROOM), *map(str, args)],
                          capture_output=True, text=True, timeout=120,
                          env={**os.environ, **(env or {})})


def huge_cell(path):
    """Three rows, one of them a text cell of 150 MiB: twice that to parse exceeds ROOM."""
    with open(path, "w") as handle:
        handle.write("speaker,conversation,text," + CODES + "\n")
        zeros = ",0" * len(datasets.CODES)
        handle.write(f"a,1,hi{zeros}\nb,1,")
        handle.write("y" * (150 << 20))
        handle.write(f"{zeros}\na,1,bye{zeros}\n")


def bomb(path):
    """A small .csv.gz that expands to 256 MiB of coded lines."""
    line = ("a,1," + ",".join(["0"] * len(datasets.CODES)) + "\n").encode()
    block = line * ((1 << 20) // len(line))
    with gzip.open(path, "wb", compresslevel=1) as handle:
        handle.write(("speaker,conversation," + CODES + "\n").encode())
        for _ in range(256):
            handle.write(block)


@pytest.mark.parametrize("make, name, env, said", [
    (huge_cell, "cell.csv", {}, "needs about "),
    (bomb, "bomb.csv.gz", {}, "needs more than "),     # stopped by the memory it would need
    (bomb, "bomb.csv.gz", {"ZU_TAV_MAX_EXPANDED": "1M"},
     "expands to more than 1.0 MB when decompressed, the bound for compressed input here (set by "
     "ZU_TAV_MAX_EXPANDED); set ZU_TAV_MAX_EXPANDED to a larger size"),
])
def test_a_table_that_will_not_fit_is_refused_in_one_line(tmp_path, make, name, env, said):
    make(tmp_path / name)
    done = limited("analyze", tmp_path / name, *TABLE, "--out", tmp_path / "out", env=env)
    lines = done.stderr.splitlines()
    assert done.returncode == 2 and len(lines) == 1, done.stderr
    assert lines[0].startswith("zu-tav: error: ") and repr(str(tmp_path / name)) in lines[0]
    assert said in lines[0], lines[0]
    if "ZU_TAV" not in said:
        assert "(the room left under the address-space limit" in lines[0]
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("cluster", [[], ["--workers", "1"]])
def test_an_unused_nested_parquet_column_never_matters(tmp_path, cluster):
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = datasets.synthetic_corpus(n_teams=4)
    arrow = pa.Table.from_pandas(table, preserve_index=False)
    arrow = arrow.append_column("tags", pa.array([[1, 2]] * len(table)))
    arrow = arrow.append_column("who", pa.array([{"x": 1}] * len(table)))
    pq.write_table(arrow, tmp_path / "t.parquet")
    done = subprocess.run([sys.executable, "-m", "zu_tav", "analyze", str(tmp_path / "t.parquet"),
                           *TABLE, *cluster, "--permutations", "10", "--dpi", "20", "--out",
                           str(tmp_path / "out")], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    points = pd.read_csv(tmp_path / "out" / "points.csv")
    assert "condition" in points.columns and "tags" not in points.columns


@pytest.mark.parametrize("where, step", [
    ("fit", "fitting the model"),
    ("parse", "reading the table"),
])
def test_a_memory_error_is_one_line_naming_the_step(tmp_path, monkeypatch, capsys, where, step):
    import zu_tav

    data = tmp_path / "t.csv"
    datasets.synthetic_corpus(n_teams=4).to_csv(data, index=False)
    if where == "fit":
        def fit(*args, **kwargs):
            raise MemoryError()
        monkeypatch.setattr(zu_tav, "fit", fit)
    else:
        def read_csv(*args, **kwargs):
            raise pd.errors.ParserError("Error tokenizing data. C error: out of memory")
        monkeypatch.setattr(pd, "read_csv", read_csv)
    assert cli.main(["analyze", str(data), *TABLE, "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"zu-tav: error: ran out of memory while {step}; ") and \
        err.count("\n") == 1, err


def test_long_texts_are_cut_on_the_page():
    from zu_tav.reporting.explore import _text

    long = "y" * (TEXT_LIMIT + 5)
    assert cut_text(long) == "y" * (TEXT_LIMIT - 1) + "…" and _text(long) == cut_text(long)
    assert cut_text("y" * TEXT_LIMIT) == "y" * TEXT_LIMIT
    page = Report("t")
    page.heading("h")
    page.table(pd.DataFrame({"said": [long, "short"]}), text=True)
    html = page.html()
    assert "y" * (TEXT_LIMIT - 1) + "…" in html and "y" * TEXT_LIMIT not in html


def multi_member_bomb(path, gib: int):
    """A .csv.gz of a few MB that expands to ``gib`` GiB: one compressed 64 MiB member, repeated
    (gzip readers read the members one after another)."""
    import zlib

    line = ("a,1," + ",".join(["0"] * len(datasets.CODES)) + "\n").encode()
    body = line * ((64 << 20) // len(line))
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # a gzip member
    member = packer.compress(body) + packer.flush()
    with open(path, "wb") as handle:
        handle.write(gzip.compress(("speaker,conversation," + CODES + "\n").encode()))
        for _ in range(gib * 16):
            handle.write(member)


def under_limit(gib: int, *args):
    """``prlimit --as=GIB`` and the command line, bounded in time: a hang fails the test."""
    import resource

    limit = gib << 30

    def limit_address_space():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([sys.executable, "-m", "zu_tav", *map(str, args)],
                          preexec_fn=limit_address_space, capture_output=True, text=True,
                          timeout=240)


REPEATS = 3


def test_under_an_address_space_limit_every_run_ends_in_one_line_or_succeeds(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    bomb_path = tmp_path / "big.csv.gz"
    multi_member_bomb(bomb_path, 4)  # beyond every limit below
    runs = [(gib, ("analyze", bomb_path, *TABLE, "--out", tmp_path / f"out-{gib}-{k}"))
            for gib in (1, 2, 3) for k in range(REPEATS)]
    runs += [(4, ("demo", "--out", tmp_path / f"demo-{k}")) for k in range(2)]
    with ThreadPoolExecutor(max_workers=3) as pool:
        done = list(pool.map(lambda run: (run, under_limit(run[0], *run[1])), runs))
    for (gib, args), finished in done:
        if args[0] == "demo":
            assert finished.returncode == 0, (gib, finished.stderr)
            assert (args[-1] / "report.html").exists()
            continue
        lines = finished.stderr.splitlines()
        assert finished.returncode == 2, (gib, finished.returncode, finished.stderr)
        assert len(lines) == 1 and lines[0].startswith("zu-tav: error: "), (gib, finished.stderr)
        assert not args[-1].exists()
