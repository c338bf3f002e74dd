"""The package's version, written here only: the build reads it into the package's
metadata, and ``zu_tav.__version__``, the command line and the report read it here."""

__version__ = "0.1.0"
