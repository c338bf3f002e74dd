"""The Dask path: accumulation on a cluster equals the pandas path; reading coded files."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus

dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

from zu_tav.method.distributed import accumulate_dask, client, read_coded  # noqa: E402

SETTINGS = dict(units="speaker", conversation="conversation", codes=CODES)


@pytest.fixture(scope="module")
def cluster():
    """One local cluster of two worker processes for the whole module."""
    with client(workers=2, threads_per_worker=1) as connected:
        yield connected
    assert connected.status == "closed"


@pytest.fixture(scope="module")
def corpus():
    """The synthetic corpus with code counts 0..3, so that sums are not only of ones."""
    table = synthetic_corpus(n_teams=8, conversations_per_team=3, lines_per_conversation=50)
    rng = np.random.default_rng(5)
    table[CODES] = table[CODES] * rng.integers(1, 4, size=(len(table), len(CODES)))
    return table


def assert_same_accumulation(result, expected):
    """Equal as the pandas path gives it: index order, values exactly, metadata, settings."""
    pd.testing.assert_frame_equal(result.connection_counts, expected.connection_counts, check_exact=True)
    pd.testing.assert_index_equal(result.conversations, expected.conversations)
    # Dask keeps text columns in its own string dtype; the values must agree.
    pd.testing.assert_frame_equal(result.metadata, expected.metadata, check_dtype=False)
    for name in ("codes", "ordered", "units", "conversation", "window_back", "window_forward", "binary"):
        assert getattr(result, name) == getattr(expected, name), name
    np.testing.assert_array_equal(result.key[0], expected.key[0])
    np.testing.assert_array_equal(result.key[1], expected.key[1])
    assert result.lines is None


def gathered(table, line_order):
    """The table with each conversation's lines together (conversations in order of first
    appearance) and in the order of ``line_order``: what the Dask path accumulates."""
    first = table.groupby("conversation", sort=False).ngroup().to_numpy()
    keys = table[line_order] if line_order in table.columns else table.index.to_series()
    frame = pd.DataFrame({"c": first, "k": keys.to_numpy(), "p": np.arange(len(table))})
    return table.iloc[frame.sort_values(["c", "k", "p"]).index]


# ---------------------------------------------------------------- equal to the pandas path


@pytest.mark.parametrize(
    "layout, options",
    [
        # Partitions of equal row counts cut conversations: the table is shuffled.
        ("rows", dict(window_back=4, binary=False)),
        # Conversation as the index with known divisions: no shuffle needed.
        ("by conversation", dict(window_back="whole", ordered=True)),
    ],
)
def test_dask_path_equals_pandas_path(cluster, corpus, layout, options):
    if layout == "rows":
        data = dd.from_pandas(corpus, npartitions=13)
    else:
        data = dd.from_pandas(corpus.set_index("conversation"), npartitions=9, sort=True)
        assert data.known_divisions
    expected = zu_tav.accumulate(corpus, **SETTINGS, **options)
    result = zu_tav.accumulate(data, **SETTINGS, **options)
    assert_same_accumulation(result, expected)
    assert list(result.metadata.columns) == ["team", "condition", "experience"]


@pytest.mark.parametrize("layout", ["column", "index"])
def test_metadata_columns_come_in_the_same_order_on_both_paths(cluster, corpus, layout):
    # Speakers of one conversation each: the conversation is constant within units.
    table = corpus.assign(speaker=corpus["conversation"] + "/" + corpus["speaker"])
    expected = zu_tav.accumulate(table, **SETTINGS)
    if layout == "column":
        data = dd.from_pandas(table, npartitions=5)
    else:
        data = dd.from_pandas(table.set_index("conversation"), npartitions=5, sort=True)
    result = zu_tav.accumulate(data, **SETTINGS)
    assert_same_accumulation(result, expected)
    assert list(result.metadata.columns) == ["conversation", "team", "condition", "experience"]


@pytest.mark.parametrize(
    "make, known",
    [
        (lambda t: dd.from_pandas(t, npartitions=5), False),
        (lambda t: dd.from_pandas(t, npartitions=1), True),
        (lambda t: dd.from_pandas(t.set_index("conversation"), npartitions=5, sort=True), True),
        (lambda t: dd.from_pandas(t.set_index("team"), npartitions=3, sort=True), False),
        (lambda t: dd.from_pandas(t, npartitions=5).shuffle(on="conversation"), True),
        (lambda t: dd.from_pandas(t, npartitions=5).shuffle(on="speaker"), False),
    ],
)
def test_shuffle_is_skipped_only_where_dask_knows_the_partitioning(corpus, make, known):
    from zu_tav.method.distributed import _partitioned_by

    assert _partitioned_by(make(corpus), ["conversation"]) is known


@pytest.mark.parametrize("carrier", ["column", "index"])
def test_line_order_restores_each_conversation(cluster, corpus, carrier):
    """Rows scrambled across the table; the order lives in a column or in the index."""
    table = corpus.rename_axis("line_no")
    scrambled = table.sample(frac=1.0, random_state=3)
    line_order = "line" if carrier == "column" else "line_no"
    data = dd.from_pandas(scrambled, npartitions=11, sort=False)
    result = zu_tav.accumulate(data, **SETTINGS, window_back=3, binary=False, line_order=line_order)
    expected = zu_tav.accumulate(gathered(scrambled, line_order), **SETTINGS, window_back=3, binary=False)
    assert_same_accumulation(result, expected)
    # The scrambled table gathered is the corpus itself, up to the order of conversations.
    by_corpus = zu_tav.accumulate(corpus, **SETTINGS, window_back=3, binary=False)
    pd.testing.assert_frame_equal(
        result.connection_counts.sort_index(), by_corpus.connection_counts.sort_index(), check_exact=True
    )


def test_multi_column_units_and_conversations(cluster, corpus):
    table = corpus.assign(session=corpus["conversation"].str[-1], team_key=corpus["team"])
    table["conversation"] = table["team"]  # conversations named by (team, session)
    settings = dict(units=["team_key", "speaker"], conversation=["conversation", "session"], codes=CODES)
    expected = zu_tav.accumulate(table, **settings, metadata=["condition"])
    result = zu_tav.accumulate(dd.from_pandas(table, npartitions=7), **settings, metadata=["condition"])
    assert_same_accumulation(result, expected)
    assert isinstance(result.connection_counts.index, pd.MultiIndex)


# ------------------------------------------------------ files of whole conversations: no shuffle


@pytest.fixture(scope="module")
def long_table():
    """3 * 10^5 lines: 600 conversations of 500 lines, 40 speakers, code counts 0..2."""
    rng = np.random.default_rng(11)
    n_conv, per = 600, 500
    conversation = np.repeat([f"c{k:03d}" for k in range(n_conv)], per)
    speaker = rng.integers(0, 40, size=n_conv * per).astype(str)
    codes = rng.integers(0, 3, size=(n_conv * per, 4)) * (rng.random((n_conv * per, 4)) < 0.3)
    table = pd.DataFrame(codes, columns=["A", "B", "C", "D"])
    table.insert(0, "speaker", np.char.add("s", speaker))
    table.insert(0, "conversation", conversation)
    return table


def write_parts(table, folder, cuts):
    folder.mkdir()
    for k, (start, stop) in enumerate(zip(cuts[:-1], cuts[1:])):
        table.iloc[start:stop].to_parquet(folder / f"part-{k}.parquet", index=False)
    return read_coded(folder, dask=True)


LONG = dict(units="speaker", conversation="conversation", codes=["A", "B", "C", "D"],
            window_back=5, binary=False)


@pytest.mark.parametrize("split", [False, True])
def test_files_of_whole_conversations_are_accumulated_without_a_shuffle(
        cluster, long_table, tmp_path, monkeypatch, split):
    n = len(long_table)
    # Six files of 100 conversations; split: the first file's last conversation runs on
    # into the second file by 10 lines.
    cuts = [k * n // 6 for k in range(7)]
    if split:
        cuts[1] += 10
    data = write_parts(long_table, tmp_path / "parts", cuts)
    assert data.npartitions == 6
    shuffled = accumulate_dask(data, **LONG, partitioned=False)
    expected = zu_tav.accumulate(long_table, **LONG)
    assert_same_accumulation(shuffled, expected)
    from zu_tav.method.distributed import whole_conversations

    assert whole_conversations(data, ["conversation"]) is not split
    if not split:
        def refuse(*args, **kwargs):
            raise AssertionError("the table was shuffled")

        monkeypatch.setattr(type(data), "shuffle", refuse)
    result = zu_tav.accumulate(data, **LONG)
    assert_same_accumulation(result, expected)
    # A frame built from the checked one (as the command line relabels each file's rows)
    # is known to hold whole conversations too.
    relabelled = data.map_partitions(lambda f: f.set_axis(np.arange(len(f)) + 7), meta=data._meta)
    assert whole_conversations(data, ["conversation"], also=relabelled) is not split
    assert_same_accumulation(zu_tav.accumulate(relabelled, **LONG), expected)
    if split:
        # Taken for whole by the check of another frame (as when files are rewritten under
        # the same names): the split conversation is found, and the table shuffled after all.
        whole = write_parts(long_table, tmp_path / "whole", [k * n // 6 for k in range(7)])
        assert whole_conversations(whole, ["conversation"], also=data)
        assert_same_accumulation(zu_tav.accumulate(data, **LONG), expected)


# --------------------------------------------------------------------------------- refusals


def test_split_conversation_is_refused_when_the_caller_vouches_for_partitions(cluster, corpus):
    data = dd.from_pandas(corpus, npartitions=7)  # 171-172 rows each: T02-C1 spans 0 and 1
    with pytest.raises(ValueError) as error:
        accumulate_dask(data, **SETTINGS, partitioned=True)
    assert str(error.value) == (
        "accumulate: conversation 'T02-C1' is split across partitions 0 and 1 of the Dask "
        "table; its windows would be cut at the partition boundary. Each conversation must lie "
        "in one partition: shuffle the table on the conversation columns, or let accumulate do "
        "it (partitioned=None)"
    )


def test_metadata_that_differs_between_partitions_is_refused(cluster, corpus):
    """Each partition sees one value per unit; only their combination sees two."""
    table = corpus.assign(experience=np.where(corpus.index < 500, corpus["experience"], 99.0))
    by_conversation = dd.concat(
        [dd.from_pandas(part, npartitions=1) for _, part in table.groupby("conversation", sort=False)]
    )
    with pytest.raises(ValueError) as error:
        accumulate_dask(by_conversation, **SETTINGS, metadata=["experience"], partitioned=True)
    assert str(error.value) == (
        # What the pandas path says: the unit of the first line that differs (line 500).
        "accumulate: metadata column 'experience' varies within unit 'T04-S2' (11.2 and 99.0); "
        "metadata must be constant within each unit"
    )
    kept = accumulate_dask(by_conversation, **SETTINGS, partitioned=True).metadata
    assert list(kept.columns) == ["team", "condition"]


def test_errors_in_a_partition_carry_the_pandas_message(cluster, corpus):
    table = corpus.assign(Plan=corpus["Plan"].where(corpus.index != 777, -2))
    with pytest.raises(ValueError) as error:
        zu_tav.accumulate(dd.from_pandas(table, npartitions=4), **SETTINGS)
    assert str(error.value) == (
        "accumulate: code column 'Plan' has a negative value (-2) in row 777; codes count "
        "occurrences and must be >= 0"
    )


def spoiled(table, faults):
    """The table with ``{(row label, column): value}`` written into it."""
    table = table.copy()
    for (row, column), value in faults.items():
        if table[column].dtype.kind in "iub":
            table[column] = table[column].astype(float)
        table.loc[row, column] = value
    return table


@pytest.mark.parametrize(
    "faults",
    [
        # The first bad row lies in the second of four partitions; later ones in every other.
        {(330, "Plan"): np.nan, (1000, "Data"): None, **{(r, "Claim"): -1.0 for r in (700, 900, 1150)}},
        {(640, "Claim"): 1e300, **{(r, "Plan"): np.nan for r in (20, 350, 900, 1150)}},
        # A missing unit is refused before any code, wherever it lies.
        {(1100, "speaker"): None, **{(r, "Plan"): -2.0 for r in (5, 400, 800)}},
    ],
)
def test_dask_path_names_the_row_the_pandas_path_names(cluster, corpus, faults):
    table = spoiled(corpus, faults)
    with pytest.raises(ValueError) as expected:
        zu_tav.accumulate(table, **SETTINGS)
    with pytest.raises(ValueError) as error:
        zu_tav.accumulate(dd.from_pandas(table, npartitions=4), **SETTINGS)
    assert str(error.value) == str(expected.value)


def test_unit_labels_of_different_types_in_different_partitions_are_refused(cluster):
    # Each partition alone holds one type of speaker label; only together do 1 and 1.0 meet.
    # (Dask turns object columns into strings unless told not to.)
    import dask

    table = pd.DataFrame({"talk": [1, 1, 2, 2], "who": pd.Series([1, 2, 1.0, 2.0], dtype=object),
                          "A": [1, 0, 1, 1], "B": [1, 1, 0, 1]})
    with dask.config.set({"dataframe.convert-string": False}):
        data = dd.from_pandas(table, npartitions=2, sort=False)
    assert data.dtypes["who"] == object
    with pytest.raises(ValueError) as error:
        accumulate_dask(data, units="who", conversation="talk", codes=["A", "B"], partitioned=True)
    assert str(error.value) == (
        "accumulate: unit column 'who' mixes values of types int and float; values such as 1, 1.0 "
        "and True would be taken for one unit: give the column one type (for example with .astype(str))")


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(codes=CODES + ["Nope"]), "accumulate: columns not in the table: 'Nope'"),
        (dict(codes=CODES[:1]), "accumulate: an undirected network needs at least two codes, got "
                                f"one ({CODES[0]!r}); give more codes, or ordered=True for a directed "
                                "network, whose one connection is the code's self-connection"),
        (dict(line_order="turn"), "accumulate: line_order column 'turn' is not in the table"),
        (dict(window_back=-1), "accumulate: window_back must be between 0 and 2147483647, got -1"),
        (dict(partitioned="yes"), "accumulate: partitioned must be True or False, not str"),
        (dict(binary=None), "accumulate: binary must be True or False, not NoneType"),
    ],
)
def test_arguments_are_checked_before_any_work(corpus, options, message):
    data = dd.from_pandas(corpus, npartitions=3)
    with pytest.raises((TypeError, ValueError)) as error:
        accumulate_dask(data, **{**SETTINGS, **options})
    assert str(error.value) == message
    wrong_type = any(k in options for k in ("partitioned", "binary"))
    assert isinstance(error.value, TypeError if wrong_type else ValueError)


# ------------------------------------------------------------------------------- read_coded


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_read_coded_reads_a_folder_and_feeds_accumulate(cluster, corpus, tmp_path, kind):
    table = corpus.drop(columns="text")
    folder = tmp_path / kind
    folder.mkdir()
    for k, team in enumerate(table["team"].unique()):  # one file per team, whole conversations
        part = table[table["team"] == team]
        target = folder / f"part-{k:02d}.{kind}"
        part.to_csv(target, index=False) if kind == "csv" else part.to_parquet(target, index=False)
    (folder / "notes.txt").write_text("not read")

    data = read_coded(folder, dask=True)
    assert data.npartitions >= 8
    pd.testing.assert_frame_equal(
        data.compute().reset_index(drop=True), table.reset_index(drop=True), check_dtype=False
    )
    globbed = read_coded(str(folder / f"part-0[0-2].{kind}"), dask=True)
    assert len(globbed) == (table["team"] <= "T03").sum()
    assert_same_accumulation(zu_tav.accumulate(data, **SETTINGS), zu_tav.accumulate(table, **SETTINGS))
    # Without dask=, the same folder is one pandas frame, as the command line reads it.
    whole = read_coded(folder)
    assert isinstance(whole, pd.DataFrame)
    pd.testing.assert_frame_equal(whole, table.reset_index(drop=True), check_dtype=False)


def test_read_coded_reads_one_small_file_with_pandas(corpus, tmp_path):
    target = tmp_path / "corpus.parquet"
    corpus.to_parquet(target)
    result = read_coded(target)
    assert isinstance(result, pd.DataFrame)
    pd.testing.assert_frame_equal(result, corpus)
    assert isinstance(read_coded(target, dask=True, small=100), dd.DataFrame)


@pytest.mark.parametrize(
    "files, options, message",
    [
        ([], {}, "read_coded: no CSV, TSV or Parquet files at {folder!r}"),
        (["a.csv", "b.parquet"], {}, "read_coded: {folder!r} holds both CSV and Parquet files; read them apart"),
        (["a.csv"], dict(format="excel"), "read_coded: format must be 'csv', 'tsv' or 'parquet', got 'excel'"),
    ],
)
def test_read_coded_refusals(tmp_path, files, options, message):
    pd.DataFrame({"x": [1]}).to_csv(tmp_path / "a.csv", index=False) if "a.csv" in files else None
    pd.DataFrame({"x": [1]}).to_parquet(tmp_path / "b.parquet") if "b.parquet" in files else None
    with pytest.raises(ValueError) as error:
        read_coded(tmp_path, **options)
    assert str(error.value) == message.format(folder=str(tmp_path))


@pytest.mark.parametrize("name", ["t.tsv", "t.tab", "t.tsv.gz", "t.csv.zip", "t.parq"])
def test_read_coded_tells_the_separator_from_the_name(tmp_path, name):
    from zu_tav.io.formats import table_format

    frame = pd.DataFrame({"talk": [1, 1, 2], "who, exactly": ["a", "b", "a"], "A": [1, 0, 1]})
    path = tmp_path / name
    if table_format(name) == "parquet":
        frame.to_parquet(path, index=False)
    else:
        frame.to_csv(path, sep="\t" if table_format(name) == "tsv" else ",", index=False)
    pd.testing.assert_frame_equal(read_coded(path), frame)  # one small file: pandas
    folder = read_coded(tmp_path, dask=True, small=0)        # the folder, through Dask
    pd.testing.assert_frame_equal(folder.compute().reset_index(drop=True), frame,
                                  check_dtype=False)


def test_read_coded_names_a_file_whose_rows_differ_in_fields(tmp_path):
    (tmp_path / "t.csv").write_text("talk\tA\n1\t1\n2\t0,5\n")
    with pytest.raises(ValueError) as error:
        read_coded(tmp_path / "t.csv")
    assert str(error.value) == (
        f"read_coded: {str(tmp_path / 't.csv')!r}: its rows have different numbers of fields "
        "(line 3 has 2, the lines before it 1); its header holds tabs: if it is tab-separated, "
        "name it .tsv (a .csv file is read comma-separated)"
    )


@pytest.mark.parametrize("where", ["file", "folder"])
def test_read_coded_refuses_a_pipe_instead_of_waiting_on_it(tmp_path, where):
    os.mkfifo(tmp_path / "pipe.csv")
    target = tmp_path / "pipe.csv" if where == "file" else tmp_path
    script = ("from zu_tav.method.distributed import read_coded\n"
              f"try:\n    read_coded({str(target)!r})\nexcept ValueError as error:\n"
              "    print(error)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.stdout.strip() == (
        f"read_coded: {str(tmp_path / 'pipe.csv')!r} is not a regular file (a pipe, socket or "
        "device); only files are read, since reading one of these could wait forever"
    )


# ----------------------------------------------------------------------------------- client


def test_local_cluster_serves_no_dashboard(cluster):
    import urllib.error
    import urllib.request

    port = cluster.scheduler_info()["services"]["dashboard"]  # Dask's HTTP endpoint
    assert port != 8787
    for page in ("status", "health", "info/main/workers.html"):
        with pytest.raises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/{page}", timeout=30)
        assert refused.value.code == 404


def test_client_connects_to_a_running_scheduler_and_leaves_it_running(cluster):
    address = cluster.scheduler.address
    with client(scheduler=address) as connected:
        assert connected.scheduler.address == address
        assert len(connected.scheduler_info(n_workers=-1)["workers"]) == 2
    assert connected.status == "closed"
    assert cluster.status == "running"


@pytest.mark.parametrize(
    "options, message",
    [
        (dict(scheduler="tcp://127.0.0.1:1", workers=2), "client: give either a scheduler address or a number of workers, not both"),
        (dict(workers=0), "client: workers must be a positive int, got 0"),
        (dict(workers=True), "client: workers must be a positive int, got True"),
        (dict(memory_limit="1GB"), "client: cluster options need workers=N"),
    ],
)
def test_client_refusals(options, message):
    with pytest.raises(ValueError) as error:
        with client(**options):
            pass
    assert str(error.value) == message


def test_client_without_arguments_yields_none():
    with client() as connected:
        assert connected is None


def test_package_imports_and_accumulates_without_dask(tmp_path):
    """Dask is optional: without it, everything but the Dask path works."""
    (tmp_path / "a.csv").write_text("x\n1\n")
    (tmp_path / "b.csv").write_text("x\n2\n")
    script = textwrap.dedent(f"""
        import sys
        for name in ("dask", "dask.dataframe", "distributed"):
            sys.modules[name] = None  # an import of these fails
        import pandas as pd
        import zu_tav
        from zu_tav.method.distributed import read_coded
        table = pd.DataFrame({{"t": [1, 1], "u": ["a", "b"], "A": [1, 1], "B": [1, 0]}})
        print(zu_tav.accumulate(table, units="u", conversation="t", codes=["A", "B"]).n_units)
        print(len(read_coded({str(tmp_path / "a.csv")!r})))
        try:
            read_coded({str(tmp_path)!r}, dask=True)
        except ImportError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "2", "1",
        "zu_tav's Dask path needs dask: install it with pip install 'dask[dataframe]' distributed",
    ]
