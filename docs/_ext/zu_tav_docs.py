"""The documentation's own directives: the command-line reference, the pictures made at build time,
and a check that every public name has its reference entry.

``{cli-reference}``
    Renders a subcommand of ``zu_tav.cli.build_parser()`` (its description, usage and options),
    or the main command without an argument. A subcommand that no page renders fails the build.
``{picture} NAME``
    A picture that one of the scripts in ``docs/`` (or ``examples/``) draws at build time into
    ``<outdir>/_pictures``. Where it could not be made (no headless Chromium), the page says so
    in a note instead.
After reading, every name of ``zu_tav.__all__`` must have been documented as ``zu_tav.NAME``
(a warning otherwise, which ``-W`` turns into an error).
"""

import argparse
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.errors import ExtensionError
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective

logger = logging.getLogger(__name__)

ROOT = Path(__file__).resolve().parents[2]
CHROMIUM, CHROMEDRIVER = Path("/usr/bin/chromium"), Path("/usr/bin/chromedriver")

# Each picture the pages show, and the command that draws it into a folder.
PICTURES = {
    "difference.png": ([sys.executable, str(ROOT / "examples" / "difference_picture.py")], False),
    "report_top.png": ([sys.executable, str(ROOT / "docs" / "make_report_screenshot.py")],
                       True),
    "explore_unit.png": ([sys.executable, str(ROOT / "docs" / "make_explore_screenshots.py"),
                          ], True),
}
# One script draws both pictures of the exploration.
ALSO_MADE = {"explore_connection.png": "explore_unit.png"}
PICTURE_TIMEOUT = 600  # seconds, for each script


def pictures_folder(app) -> Path:
    return Path(app.outdir) / "_pictures"


def browser_missing() -> str:
    """What the screenshots lack on this machine, or '' when they can be made."""
    lacking = [str(p) for p in (CHROMIUM, CHROMEDRIVER) if not p.exists()]
    if importlib.util.find_spec("selenium") is None:
        lacking.append("the selenium package")
    return ", ".join(lacking)


def make_pictures(app) -> None:
    """Draw every picture into the build's folder, the scripts running side by side."""
    folder = pictures_folder(app)
    folder.mkdir(parents=True, exist_ok=True)
    for name in [*PICTURES, *ALSO_MADE]:
        (folder / name).unlink(missing_ok=True)  # a picture of an earlier build is not shown
    lacking = browser_missing()
    app.env_pictures_note = lacking
    running = []
    for name, (command, browser) in PICTURES.items():
        if browser and lacking:
            logger.info("zu_tav docs: %s not made (missing: %s)", name, lacking)
            continue
        running.append((name, subprocess.Popen([*command, str(folder)], cwd=ROOT,
                                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                               text=True)))
    for name, process in running:
        try:
            output, _ = process.communicate(timeout=PICTURE_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            output, _ = process.communicate()
            raise ExtensionError(f"drawing {name} took longer than {PICTURE_TIMEOUT} s:\n{output}")
        if process.returncode != 0:
            raise ExtensionError(f"drawing {name} failed (exit status {process.returncode}):\n{output}")
        logger.info("zu_tav docs: drew %s", name)


class Picture(SphinxDirective):
    """A picture drawn at build time, or a note saying why it is not there."""

    required_arguments = 1
    option_spec = {"alt": directives.unchanged, "width": directives.unchanged}

    def run(self):
        name = self.arguments[0]
        maker = PICTURES.get(ALSO_MADE.get(name, name))
        if maker is None:
            raise self.error(f"picture: no script draws {name!r}; add it to PICTURES")
        path = pictures_folder(self.env.app) / name
        if path.exists():
            document_dir = Path(self.env.doc2path(self.env.docname)).parent
            image = nodes.image(uri=os.path.relpath(path, document_dir),
                                alt=self.options.get("alt", name))
            if "width" in self.options:
                image["width"] = self.options["width"]
            return [image]
        script = Path(maker[0][1]).relative_to(ROOT)
        note = nodes.note()
        note += nodes.paragraph(text=(
            f"The picture {name} is drawn at build time by {script}, which needs headless "
            "Chromium (Debian's chromium and chromium-driver) and selenium; this build lacks "
            f"{getattr(self.env.app, 'env_pictures_note', '') or 'them'}, so it is left out."))
        return [note]


def subcommands(parser):
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def option_entry(parser, action) -> nodes.definition_list_item:
    """One option as a term (its flags and value) and a definition (its help)."""
    formatter = parser._get_formatter()
    if action.option_strings:
        flags = ", ".join(action.option_strings)
        if action.nargs != 0:
            flags += " " + formatter._format_args(action, formatter._get_default_metavar_for_optional(action))
    else:
        flags = formatter._format_args(action, formatter._get_default_metavar_for_positional(action))
    help_text = formatter._expand_help(action) if action.help else ""
    item = nodes.definition_list_item()
    item += nodes.term("", "", nodes.literal(text=flags))
    definition = nodes.definition()
    definition += nodes.paragraph(text=help_text)
    item += definition
    return item


class CliReference(SphinxDirective):
    """The usage, description and options of one subcommand of ``zu-tav``."""

    optional_arguments = 1

    def run(self):
        from zu_tav.cli import build_parser

        parser = build_parser()
        commands = subcommands(parser)
        name = self.arguments[0] if self.arguments else None
        if name is not None:
            if name not in commands:
                raise self.error(f"cli-reference: zu-tav has no subcommand {name!r}; it has "
                                 f"{', '.join(commands)}")
            self.env.zu_tav_cli_rendered = getattr(self.env, "zu_tav_cli_rendered", set()) | {name}
            parser = commands[name]
        result = []
        if parser.description:
            result.append(nodes.paragraph(text=parser.description))
        usage = parser.format_usage().strip()
        result.append(nodes.literal_block(usage, usage))
        for group in parser._action_groups:
            actions = [a for a in group._group_actions if a.help is not argparse.SUPPRESS]
            if not actions:
                continue
            result.append(nodes.rubric(text=group.title.capitalize() if group.title else "Options"))
            listing = nodes.definition_list()
            for action in actions:
                if isinstance(action, argparse._SubParsersAction):
                    for choice in action._choices_actions:
                        item = nodes.definition_list_item()
                        item += nodes.term("", "", nodes.literal(text=choice.dest))
                        definition = nodes.definition()
                        definition += nodes.paragraph(text=choice.help or "")
                        item += definition
                        listing += item
                else:
                    listing += option_entry(parser, action)
            result.append(listing)
        if parser.epilog:
            result.append(nodes.paragraph(text=parser.epilog))
        return result


class KernelReference(SphinxDirective):
    """An autodoc entry for every kernel of ``zu_tav.kernels``, in the module's order (used
    inside an ``{eval-rst}`` block: the entries are reStructuredText)."""

    def run(self):
        from zu_tav import kernels

        lines = StringList()
        for name in kernels.__all__:
            lines.append(f".. autofunction:: zu_tav.kernels.{name}", "<kernel-reference>")
            lines.append("", "<kernel-reference>")
        container = nodes.container()
        self.state.nested_parse(lines, self.content_offset, container)
        return container.children


# Docstrings are written for help() as much as for these pages: |r| is an absolute value and from_
# a parameter's name, not a substitution or a link, and an indented formula in the summary is shown
# as written. The escapes keep backquoted text as it is.
BACKQUOTED = re.compile(r"(``.*?``|`[^`]*`)")
SUBSTITUTION = re.compile(r"(?<![\w\\])\|(?=[^|\s])([^|]*?[^|\s])\|(?!\w)")
REFERENCE = re.compile(r"(?<![\w\\])([A-Za-z]\w*)_(?![\w])")
SECTION_RULE = re.compile(r"^\s*-{3,}\s*$")


def escape_plain_text(line: str) -> str:
    parts = BACKQUOTED.split(line)
    for i in range(0, len(parts), 2):
        parts[i] = REFERENCE.sub(r"\1\\_", SUBSTITUTION.sub(r"\\|\1|", parts[i]))
    return "".join(parts)


def indentation(line: str) -> int:
    return len(line) - len(line.lstrip())


LIST_ITEM = re.compile(r"^\s*([-*+]|\d+[.)]|\w+ :)\s")


def in_list_item(result) -> bool:
    """Whether the paragraph that ends ``result`` is an item of a list (its lines may be indented)."""
    start = len(result) - 1
    while start > 0 and result[start - 1].strip():
        start -= 1
    return any(LIST_ITEM.match(line) for line in result[start:])


def plain_docstring(app, what, name, obj, options, lines) -> None:
    """Escape what reads as markup by accident, and show the summary's indented formulas literally."""
    if not name.startswith("zu_tav"):
        return
    text = [escape_plain_text(line) for line in lines]
    end = next((i - 1 for i, line in enumerate(text) if i and SECTION_RULE.match(line)), len(text))
    result, i = [], 0
    while i < end:
        line = text[i]
        if (result and result[-1].strip() and line.strip()
                and indentation(line) > indentation(result[-1]) and not result[-1].rstrip().endswith("::")
                and not in_list_item(result)):
            result[-1] = result[-1].rstrip() + " ::"
            result.append("")
            while i < end and text[i].strip() and indentation(text[i]) > indentation(result[-2]):
                result.append(text[i])
                i += 1
            result.append("")
            continue
        result.append(line)
        i += 1
    lines[:] = result + notes_for_other_sections(text[end:])


# The sections numpydoc reads; another one (a docstring's "Sign rule") would be dropped, so it is
# shown under Notes, its title kept, where the docstring has no Notes of its own.
SECTIONS = {"parameters", "returns", "yields", "receives", "raises", "warns", "other parameters",
            "attributes", "methods", "see also", "notes", "warnings", "references", "examples"}


def notes_for_other_sections(lines: list) -> list:
    titles = [i for i in range(len(lines) - 1)
              if lines[i].strip() and SECTION_RULE.match(lines[i + 1])
              and len(lines[i + 1].strip()) == len(lines[i].strip())]
    if any(lines[i].strip().lower() == "notes" for i in titles):
        return lines
    other = [i for i in titles if lines[i].strip().lower() not in SECTIONS]
    if len(other) != 1:
        return lines
    i = other[0]
    indent = " " * indentation(lines[i])
    return [*lines[:i], f"{indent}Notes", f"{indent}-----", f"{indent}.. rubric:: {lines[i].strip()}",
            "", *lines[i + 2:]]


def check_reference(app, env) -> None:
    """Every subcommand rendered, every public name documented under ``zu_tav.``."""
    from zu_tav.cli import build_parser

    rendered = getattr(env, "zu_tav_cli_rendered", set())
    for name in subcommands(build_parser()):
        if name not in rendered:
            logger.warning("zu_tav docs: the subcommand zu-tav %s has no {cli-reference} entry", name)
    import zu_tav

    from zu_tav import kernels

    documented = set(env.get_domain("py").objects)
    for name in kernels.__all__:
        if f"zu_tav.kernels.{name}" not in documented:
            logger.warning("zu_tav docs: the kernel zu_tav.kernels.%s has no entry in the pages", name)
    for name in zu_tav.__all__:
        if f"zu_tav.{name}" not in documented:
            logger.warning("zu_tav docs: the public name zu_tav.%s has no entry in the API pages", name)


def merge_rendered(app, env, docnames, other) -> None:
    env.zu_tav_cli_rendered = (getattr(env, "zu_tav_cli_rendered", set())
                               | getattr(other, "zu_tav_cli_rendered", set()))


def setup(app):
    app.add_directive("cli-reference", CliReference)
    app.add_directive("picture", Picture)
    app.add_directive("kernel-reference", KernelReference)
    app.connect("builder-inited", make_pictures)
    app.connect("autodoc-process-docstring", plain_docstring, priority=400)
    app.connect("env-merge-info", merge_rendered)
    app.connect("env-check-consistency", check_reference)
    return {"version": "1", "parallel_read_safe": True, "parallel_write_safe": True}
