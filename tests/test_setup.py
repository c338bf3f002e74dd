"""The set-up scripts and the build: waiting for the package manager, a quiet configure,
and a build folder of the clone's own."""

import fcntl
import os
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


def run_wait_for_apt(lock_files, wait_seconds):
    """Sources the set-up's lock helpers with the given lock files and runs the wait."""
    env = dict(os.environ, APT_LOCK_FILES=" ".join(map(str, lock_files)),
               APT_LOCK_WAIT=str(wait_seconds))
    return subprocess.run(["bash", "-c", "source scripts/apt_lock.sh && wait_for_apt"],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)


def hold_lock(path, seconds):
    """Holds an fcntl lock on path, as apt does, for the given time (in a thread)."""
    lock = open(path, "a")
    fcntl.lockf(lock, fcntl.LOCK_EX)

    def release():
        time.sleep(seconds)
        fcntl.lockf(lock, fcntl.LOCK_UN)
        lock.close()

    # fcntl locks belong to the process: the check must run in another one, as it does.
    thread = threading.Thread(target=release)
    thread.start()
    return thread


def test_setup_waits_for_a_package_manager_lock_to_be_released(tmp_path):
    locks = [tmp_path / "lock-frontend", tmp_path / "lists-lock"]
    for path in locks:
        path.touch()
    holder = hold_lock(locks[1], 3)
    start = time.monotonic()
    done = run_wait_for_apt(locks, 30)
    holder.join()
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - start >= 2
    assert "waiting for another process to release the package manager's lock" in done.stderr


def test_setup_gives_up_on_a_lock_held_past_the_time_limit(tmp_path):
    lock = tmp_path / "lock-frontend"
    lock.touch()
    holder = hold_lock(lock, 6)
    done = run_wait_for_apt([lock, tmp_path / "absent"], 2)
    holder.join()
    assert done.returncode == 1
    assert "still locked by another process after 2 s" in done.stderr


def test_free_or_missing_lock_files_do_not_wait(tmp_path):
    (tmp_path / "free").touch()
    done = run_wait_for_apt([tmp_path / "free", tmp_path / "missing"], 30)
    assert done.returncode == 0 and done.stderr == ""


def test_other_environments_build_in_a_folder_of_their_own():
    # A plain `pip install .` builds in a temporary folder; only the clone's own
    # environment, set up by scripts/setup.sh, keeps a build folder, inside build/venv.
    reader = pytest.importorskip("scikit_build_core.settings.skbuild_read_settings")
    plain = reader.SettingsReader.from_file(ROOT / "pyproject.toml", {}, state="wheel")
    assert plain.settings.build_dir == ""
    setup = (ROOT / "scripts" / "setup.sh").read_text()
    [build_dir] = re.findall(r'--config-settings=build-dir="([^"]+)"', setup)
    assert build_dir.startswith("build/venv/")
    configured = reader.SettingsReader.from_file(ROOT / "pyproject.toml", {"build-dir": build_dir},
                                                 state="wheel")
    assert configured.settings.build_dir == build_dir


def test_configuring_the_cpp_tests_prints_no_cmake_warnings(tmp_path):
    cmake = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    done = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"),
                           "-DTAV_BUILD_TESTS=ON", "-DCMAKE_BUILD_TYPE=Release"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "CMake Warning" not in done.stderr + done.stdout
    assert "CMake Deprecation Warning" not in done.stderr + done.stdout
