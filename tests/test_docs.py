"""The documentation: every public docstring of the package is complete and its examples run.

Every module of the installed package is found by walking it, so a new module or a new
kernel is covered without touching this file.
"""

import doctest
import importlib
import inspect
import pkgutil
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zu_tav

OPTIONFLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def package_modules():
    """The package and every module below it that imports, and the modules that need an
    optional dependency which is not installed (name, missing dependency)."""
    modules, unavailable = [zu_tav], []
    for info in pkgutil.walk_packages(zu_tav.__path__, prefix="zu_tav."):
        if info.name.endswith("__main__"):  # importing it runs the command line
            continue
        try:
            modules.append(importlib.import_module(info.name))
        except ModuleNotFoundError as missing:
            if (missing.name or "").startswith("zu_tav"):
                raise
            unavailable.append((info.name, missing.name))
    return modules, unavailable


MODULES, UNAVAILABLE = package_modules()


def public_objects(module):
    """(qualified name, object) of every public name a module defines or re-exports."""
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n, v in vars(module).items()
                 if not n.startswith("_") and getattr(v, "__module__", None) == module.__name__]
    return [(f"{module.__name__}.{name}", getattr(module, name)) for name in names]


def collect_doctests():
    """Every docstring example of the package, each under the module that defines it."""
    finder = doctest.DocTestFinder(exclude_empty=True)
    tests = {}
    for module in MODULES:
        # The module docstring, and the functions and classes (with their methods) that
        # the module defines; re-exports are found in the module that defines them.
        found = finder.find(module)
        # Compiled functions are no routines to the finder: they are looked up by name.
        for name, obj in vars(module).items():
            if (not name.startswith("_") and callable(obj) and not inspect.isroutine(obj)
                    and not inspect.isclass(obj)
                    and getattr(obj, "__module__", None) == module.__name__):
                found += finder.find(obj, f"{module.__name__}.{name}", module=False, globs={})
        for test in found:
            if test.examples:
                tests.setdefault(test.name, test)
    for name, dependency in UNAVAILABLE:
        tests[name] = f"{name} needs {dependency}, which is not installed: its examples did not run"
    return tests


DOCTESTS = collect_doctests()


@pytest.mark.parametrize("name", sorted(DOCTESTS))
def test_docstring_examples_run(name):
    test = DOCTESTS[name]
    if isinstance(test, str):
        pytest.skip(test)
    runner = doctest.DocTestRunner(optionflags=OPTIONFLAGS)
    output = []
    runner.run(test, out=output.append, clear_globs=False)
    assert runner.failures == 0, "".join(output)


def public_callables():
    return sorted({name: obj for name, obj in public_objects(zu_tav) if callable(obj)}.items())


def sections(doc):
    return {line for line, under in zip(doc.splitlines(), doc.splitlines()[1:])
            if under and set(under) == {"-"} and len(under) == len(line)}


@pytest.mark.parametrize("name, obj", public_callables(), ids=lambda v: v if isinstance(v, str) else "")
def test_public_names_have_reference_docstrings(name, obj):
    # A reference page: a summary line, then the numpydoc sections a user looks for.
    doc = inspect.getdoc(obj) or ""
    if obj.__doc__ and obj.__doc__.startswith(obj.__name__ + "("):  # compiled: signature first
        doc = obj.__doc__.partition("\n\n")[2]
    assert doc.splitlines() and doc.splitlines()[0].strip(), f"{name}: no summary line"
    found = sections(doc)
    if inspect.isclass(obj):
        assert found & {"Parameters", "Attributes"}, f"{name}: no Parameters or Attributes"
    else:
        missing = {"Parameters", "Returns", "Examples"} - found
        assert not missing, f"{name}: no {', '.join(sorted(missing))} section"


def kernel_names():
    """The compiled functions, in the module's order (its constants are not kernels)."""
    return [n for n, value in vars(zu_tav._libtav).items()
            if callable(value) and not n.startswith("_")]


def test_every_kernel_example_was_collected():
    # The finder must see the compiled functions too, not only Python ones.
    kernels = kernel_names()
    collected = {name.rsplit(".", 1)[-1] for name in DOCTESTS}
    assert set(kernels) <= collected


def test_package_docstring_names_the_entry_points():
    doc = zu_tav.__doc__
    for entry in ("zu_tav.accumulate", "zu_tav.fit", "zu-tav", "accumulate_stanza"):
        assert entry in doc


def test_version_is_the_installed_distributions():
    from importlib.metadata import version

    assert zu_tav.__version__ == version("zu_tav")


def test_stub_is_installed_beside_the_module_with_docstrings():
    package = Path(zu_tav.__file__).parent
    stub = (package / "_libtav.pyi").read_text(encoding="utf-8")
    assert (package / "py.typed").exists()
    for name in kernel_names():
        assert f"def {name}(" in stub
    assert "WHOLE_CONVERSATION: int = 2147483647" in stub
    # The stub carries the docstrings, so editors show them.
    assert "Stanza-window accumulation" in stub and "Examples\n    --------" in stub


MYPY_SCRIPT = """
import numpy as np
import zu_tav
from zu_tav import kernels

codes = np.zeros((4, 3))
values = zu_tav.accumulate_stanza(codes, window_back=2, binary=False)
from_, to = zu_tav.undirected_connection_key(3)
weights = zu_tav.node_weights_by_key(values, from_.tolist(), to.tolist(), 3)
rotation = zu_tav.tav_svd(values)
version: str = zu_tav.__version__
"""


@pytest.mark.parametrize(
    "extra, error",
    [
        ("", None),
        ("zu_tav.accumulate_stanza(codes, window_back='2')", "window_back"),
        ("zu_tav.undirected_connection_key('3')", "undirected_connection_key"),
        ("zu_tav.accumulate_stanza(codes, windows=2)", "windows"),
        ("kernels.undirected_connection_key('3')", "undirected_connection_key"),
    ],
    ids=["correct", "str-for-int", "str-for-int-positional", "unknown-keyword", "kernels-module"],
)
def test_type_checker_sees_the_public_api(tmp_path, extra, error):
    pytest.importorskip("mypy")
    script = tmp_path / "use_zu_tav.py"
    script.write_text(textwrap.dedent(MYPY_SCRIPT) + extra + "\n", encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), str(script)],
        capture_output=True, text=True, cwd=tmp_path,
    )
    if error is None:
        assert result.returncode == 0, result.stdout + result.stderr
    else:
        assert result.returncode == 1, result.stdout + result.stderr
        assert "error:" in result.stdout and error in result.stdout
        assert "has no attribute" not in result.stdout


def test_the_package_names_the_workflow_and_still_reaches_every_kernel():
    kernels = kernel_names()
    assert not set(zu_tav.__all__) & set(kernels)
    assert {"accumulate", "fit", "report", "compare_connections"} <= set(zu_tav.__all__)
    assert all(getattr(zu_tav, n) is getattr(zu_tav._libtav, n) for n in kernels)


def test_the_kernels_module_exports_every_kernel_and_nothing_else():
    from zu_tav import kernels as module

    kernels = [n for n, v in zu_tav._libtav.__dict__.items() if not n.startswith("_") and callable(v)]
    assert module.__all__ == kernels
    assert all(getattr(module, n) is getattr(zu_tav._libtav, n) for n in kernels)


# ---------------------------------------------------------------- README and the pages

ROOT = Path(__file__).resolve().parents[1]


def markdown_blocks(text, language="python"):
    """The fenced code blocks of a Markdown text in one language, and the unlabelled ones."""
    return [(lang, code) for lang, code in re.findall(r"```(\w*)\n(.*?)```", text, flags=re.S)
            if lang in (language, "")]


def test_designs_walkthrough_is_the_example_and_prints_what_it_shows():
    # The page shows the script's code and then what it prints; both must be the script's own.
    page = (ROOT / "docs" / "designs.md").read_text(encoding="utf-8")
    section = page.split("### Three designs", 1)[1].split("\n## ", 1)[0]
    (_, code), (_, printed) = markdown_blocks(section)[:2]
    script = ROOT / "examples" / "comparing_groups.py"
    assert code.strip() in script.read_text(encoding="utf-8")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == printed.strip()


def test_readme_python_example_runs(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = [code for lang, code in markdown_blocks(readme) if lang == "python"]
    assert len(blocks) == 1
    script = tmp_path / "readme_example.py"
    script.write_text("import matplotlib\nmatplotlib.use('Agg')\n" + blocks[0], encoding="utf-8")
    run = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=300, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    # What the example prints: the model's summary and the planted connections, found.
    assert "rotation: means: condition 'treatment' vs 'control'" in run.stdout
    assert {"Data & Question", "Claim & Evidence", "Plan & Reflection"} <= set(
        re.findall(r"^(\w+ & \w+)\s", run.stdout, flags=re.M))


def relative_links(path):
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"```.*?```", "", text, flags=re.S)  # code is not linked
    return [link for link in re.findall(r"\]\(([^)\s]+)\)", text)
            if not re.match(r"[a-z]+:", link)]


def anchor(heading):
    """The anchor a forge and the pages' builder give a Markdown heading."""
    slug = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return slug.replace(" ", "-")


@pytest.mark.parametrize("page", ["README.md", *sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))])
def test_relative_links_reach_a_file_and_its_heading(page):
    # README's links work on a forge as on disk: each names a file, and a heading in it.
    source = ROOT / page
    for link in relative_links(source):
        target, _, fragment = link.partition("#")
        file = (source.parent / target).resolve() if target else source
        assert file.exists(), f"{page}: {link} names no file"
        if fragment and file.suffix == ".md":
            headings = re.findall(r"^#+ (.+)$", re.sub(r"```.*?```", "", file.read_text(
                encoding="utf-8"), flags=re.S), flags=re.M)
            assert fragment in {anchor(h) for h in headings}, f"{page}: {link} names no heading"


def test_nothing_links_to_a_committed_picture():
    # The pictures are drawn when the pages are built; none is kept in the repository.
    assert not list((ROOT / "docs").glob("*.png"))
    for page in [ROOT / "README.md", *(ROOT / "docs").glob("*.md")]:
        assert ".png)" not in page.read_text(encoding="utf-8"), page.name


def test_cli_reference_names_every_subcommand():
    # The reference page renders each subcommand of the parser the command line reads with.
    import argparse

    from zu_tav.cli import build_parser

    parser = build_parser()
    commands = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
    page = (ROOT / "docs" / "cli.md").read_text(encoding="utf-8")
    rendered = set(re.findall(r"```\{cli-reference\} (\w+)", page))
    assert rendered == set(commands.choices)
