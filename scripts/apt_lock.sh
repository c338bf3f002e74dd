# Sourced by setup.sh: waiting for the package manager's locks. Another process (an
# unattended upgrade, another set-up) may hold them; the set-up waits for them, up to
# APT_LOCK_WAIT seconds, instead of failing at once.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-600}
APT_LOCK_FILES=${APT_LOCK_FILES:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}

# True while some process holds one of the lock files (fcntl locks, as apt and dpkg
# take them). A lock file that cannot be opened counts as free: apt-get's own lock
# timeout then does the waiting.
apt_locked() {
    python3 - $APT_LOCK_FILES <<'PY'
import fcntl, sys
for path in sys.argv[1:]:
    try:
        with open(path, "a") as lock:
            fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except (FileNotFoundError, PermissionError):
        continue
    except OSError:
        sys.exit(0)
sys.exit(1)
PY
}

wait_for_apt() {
    local deadline=$((SECONDS + APT_LOCK_WAIT))
    while apt_locked; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            echo "setup: the package manager is still locked by another process after" \
                 "${APT_LOCK_WAIT} s; run the set-up again when it has finished" >&2
            return 1
        fi
        echo "setup: waiting for another process to release the package manager's lock" >&2
        sleep 2
    done
}
