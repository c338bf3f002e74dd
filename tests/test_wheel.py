"""The wheel that travels: OpenBLAS and its Fortran runtime inside, tagged with the
manylinux policy the build meets, installed into an environment that sees nothing of
the system's Python packages; and an extension that cannot load said in one line."""

import os
import re
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import zu_tav

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent

# The libraries every manylinux policy lets a wheel take from the system (PEP 600), and
# the loader's own entries.
POLICY_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2",
    "ld-linux-x86-64.so.2", "linux-vdso.so.1",
}
# The system's copies of what the wheel bundles.
SYSTEM_LIBRARIES = ("libopenblas.so.0", "libgfortran.so.5", "libquadmath.so.0")
SYSTEM_FOLDER = Path("/usr/lib/x86_64-linux-gnu")


def tool(name):
    found = shutil.which(name, path=str(BIN)) or shutil.which(name)
    if found is None:
        pytest.skip(f"{name} is not installed (scripts/setup.sh --test installs it)")
    return found


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    tool("auditwheel")
    folder = tmp_path_factory.mktemp("dist")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), str(folder)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr + done.stdout
    [built] = folder.glob("*.whl")
    return built


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A new environment, without the system's site-packages, with the wheel in it."""
    env = tmp_path_factory.mktemp("env") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(env)], check=True, timeout=120)
    done = subprocess.run([str(env / "bin" / "python"), "-m", "pip", "install", "-q",
                           "--disable-pip-version-check", str(wheel)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return env


def test_wheel_is_tagged_with_the_policy_auditwheel_reports_and_holds_its_parts(wheel):
    shown = subprocess.run([tool("auditwheel"), "show", str(wheel)], capture_output=True,
                           text=True, timeout=120)
    assert shown.returncode == 0, shown.stderr
    text = " ".join(shown.stdout.split())
    [policy] = re.findall(r'consistent with the following platform tag: "([^"]+)"', text)
    assert policy.startswith("manylinux_")
    assert wheel.name.endswith(f"-cp311-cp311-{policy}.whl")
    # Nothing outside the policy: no library the wheel needs from the system beyond it.
    assert "external shared libraries" not in text
    system = set(re.findall(r"(\S+\.so\.\d+) with versions", text))
    assert system <= POLICY_LIBRARIES
    names = zipfile.ZipFile(wheel).namelist()
    for part in ("zu_tav/py.typed", "zu_tav/_libtav.pyi", "zu_tav-0.1.0.dist-info/licenses/LICENSE"):
        assert part in names
    bundled = [n for n in names if n.startswith("zu_tav.libs/")]
    for library in ("libopenblas", "libgfortran", "libquadmath"):
        assert any(library in n for n in bundled), bundled
        assert any(n.startswith("zu_tav-0.1.0.dist-info/licenses/bundled/" + library)
                   for n in names), names
    metadata = zipfile.ZipFile(wheel).read("zu_tav-0.1.0.dist-info/METADATA").decode()
    assert "License-Expression: BSD-3-Clause" in metadata


def test_installed_extension_resolves_nothing_outside_the_policy_from_the_system(installed):
    site = next((installed / "lib").glob("python3*/site-packages"))
    [extension] = (site / "zu_tav").glob("_libtav*.so")
    listed = subprocess.run(["ldd", str(extension)], capture_output=True, text=True,
                            timeout=60, check=True).stdout
    assert "not found" not in listed
    for line in listed.splitlines():
        name, _, where = line.strip().split(" (")[0].partition(" => ")
        path = where or name
        if not path.startswith("/"):
            continue  # the vDSO
        resolved = Path(path).resolve()
        if resolved.is_relative_to(site.resolve()):
            continue
        assert Path(name).name in POLICY_LIBRARIES, line
    # The environment sees no package of the system's.
    check = subprocess.run([str(installed / "bin" / "python"), "-c",
                            "import sys; print(sys.flags.no_site, [p for p in sys.path "
                            "if 'site-packages' in p])"],
                           capture_output=True, text=True, timeout=60, check=True).stdout
    assert str(installed) in check and check.count("site-packages") == 1


def private_mount_namespace():
    """Whether this process may make a mount namespace of its own (unshare -rm)."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    try:
        done = subprocess.run([unshare, "-rm", "true"], capture_output=True, timeout=30)
    except OSError:
        return None
    return unshare if done.returncode == 0 else None


# Inside its own mount namespace, the script hides the system's OpenBLAS, Fortran runtime
# and quadmath library (an empty folder over OpenBLAS's, an empty file over each other's)
# and runs the command it is given.
HIDE = r"""
set -e
d={folder}
for name in {names}; do
    [ -e "$d/$name" ] || continue
    real=$(readlink -f "$d/$name")
    if [ "$(basename "$(dirname "$real")")" = "openblas-pthread" ] ||
       [ "$(basename "$(dirname "$real")")" = "openblas-openmp" ]; then
        mount -t tmpfs none "$(dirname "$real")"
    else
        mount --bind /dev/null "$real"
    fi
done
exec "$@"
"""


def hidden(command, cwd):
    unshare = private_mount_namespace()
    if unshare is None:
        pytest.skip("no private mount namespace here (unshare -rm is not permitted)")
    script = HIDE.format(folder=SYSTEM_FOLDER, names=" ".join(SYSTEM_LIBRARIES))
    return subprocess.run([unshare, "-rm", "bash", "-c", script, "hide", *command],
                          capture_output=True, text=True, timeout=300, cwd=cwd)


def test_demo_runs_from_the_wheel_with_the_system_openblas_hidden(installed, tmp_path):
    # The clone's own environment, built against the system's OpenBLAS, cannot load
    # there: the hiding works, and the command says so in one line.
    clone = hidden([str(BIN / "zu-tav"), "--help"], tmp_path)
    assert clone.returncode == 2, clone.stderr
    [line] = clone.stderr.splitlines()
    assert line.startswith("zu-tav: error: ") and "libopenblas.so.0" in line
    done = hidden([str(installed / "bin" / "zu-tav"), "demo", "--out", str(tmp_path / "demo")],
                  tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "demo" / "report.html").is_file()


@pytest.fixture(scope="module")
def unloadable(tmp_path_factory):
    """A copy of the installed package whose extension needs a library no machine has."""
    folder = tmp_path_factory.mktemp("unloadable")
    package = Path(zu_tav.__file__).parent
    shutil.copytree(package, folder / "zu_tav", ignore=shutil.ignore_patterns("__pycache__"))
    [extension] = (folder / "zu_tav").glob("_libtav*.so")
    needed = subprocess.run([tool("patchelf"), "--print-needed", str(extension)],
                            capture_output=True, text=True, check=True).stdout.split()
    [openblas] = [n for n in needed if n.startswith("libopenblas")]
    subprocess.run([tool("patchelf"), "--replace-needed", openblas, "libzu-tav-absent.so.7",
                    str(extension)], check=True)
    script = folder / "bin" / "zu-tav"
    script.parent.mkdir()
    script.write_text(f"#!{sys.executable}\nimport sys\nfrom zu_tav.cli import main\n"
                      "sys.exit(main())\n")
    script.chmod(0o755)
    return folder


@pytest.mark.parametrize("how, tree, missing", [
    ("script", "unloadable", "the shared library libzu-tav-absent.so.7 is not found"),
    ("module", "unloadable", "the shared library libzu-tav-absent.so.7 is not found"),
    ("module", "source", "are not built in this copy of the package"),
])
def test_command_line_says_in_one_line_why_the_extension_cannot_load(unloadable, how, tree,
                                                                       missing):
    path = unloadable if tree == "unloadable" else ROOT / "python"
    command = ([str(unloadable / "bin" / "zu-tav"), "--help"] if how == "script"
               else [sys.executable, "-m", "zu_tav", "--help"])
    env = {**os.environ, "PYTHONPATH": str(path)}
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 2
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith("zu-tav: error: zu_tav's compiled kernels ") and missing in line


def test_python_gets_an_import_error_naming_the_missing_library(unloadable):
    script = ("try:\n    import zu_tav\nexcept ImportError as error:\n"
              "    print(type(error).__name__, error.name, '|', error)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "PYTHONPATH": str(unloadable)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError zu_tav._libtav | zu_tav's compiled kernels ")
    assert "libzu-tav-absent.so.7" in done.stdout and "\n" not in done.stdout.strip()
