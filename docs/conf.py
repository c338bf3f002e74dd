"""Sphinx configuration of zu_tav's documentation pages.

The pages are MyST Markdown, so they read as plain files too. Everything the build needs is
installed with the ``docs`` extra; nothing is fetched while it runs (no intersphinx, no remote
pictures or fonts). Build from the clone with ``sphinx-build -W --keep-going -b html docs
build/docs`` (``scripts/test.sh`` does).
"""

import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
sys.path.insert(0, str(DOCS / "_ext"))

import zu_tav  # noqa: E402  (the installed package: its docstrings are the API pages)

project = "zu_tav"
author = "The zu_tav developers"
copyright = "the zu_tav developers"
release = zu_tav.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_nb",
    "zu_tav_docs",
]

root_doc = "index"
exclude_patterns = ["_ext", "_build", "**/.ipynb_checkpoints"]
templates_path = []

# MyST: the headings' anchors, so that links such as report.md#the-report work here as on a forge.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence", "deflist"]

# The tutorial runs at every build, in a temporary folder, and any error in it fails the build.
nb_execution_mode = "force"
nb_execution_in_temp = True
nb_execution_timeout = 180
nb_execution_raise_on_error = True
nb_execution_show_tb = True
nb_merge_streams = True

# The reference: the public names as zu_tav exports them, in numpydoc.
autodoc_default_options = {"member-order": "bysource"}
autodoc_typehints = "signature"
autodoc_docstring_signature = True  # the compiled kernels give their signature in the docstring
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks = set()

html_theme = "pydata_sphinx_theme"
html_title = f"zu_tav {release}"
html_static_path = []
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "header_links_before_dropdown": 8,
    "footer_start": ["copyright"],
    "footer_end": [],
}
html_show_sourcelink = False
html_copy_source = False
