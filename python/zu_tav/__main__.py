"""``python -m zu_tav``: the ``zu-tav`` command line."""

import sys

try:
    from zu_tav.cli import main
except KeyboardInterrupt:  # Ctrl-C while the command line itself loads
    sys.stderr.write("zu-tav: interrupted; nothing was written\n")
    sys.exit(130)

if __name__ == "__main__":
    sys.exit(main())
