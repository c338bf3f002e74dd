"""A report page parsed into elements, for tests that read what the page shows rather than
slices of its text."""

from html.parser import HTMLParser

VOID = {"meta", "img", "br", "hr", "input", "link", "col", "source"}


class Element:
    """An element: its tag, attributes, children (elements and texts) and its place in the page."""

    def __init__(self, tag, attrs, parent, order):
        self.tag, self.attrs, self.parent, self.order = tag, dict(attrs), parent, order
        self.children = []

    @property
    def text(self) -> str:
        return "".join(c if isinstance(c, str) else c.text for c in self.children)

    def iter(self):
        for child in self.children:
            if isinstance(child, Element):
                yield child
                yield from child.iter()

    def find_all(self, tag=None, **attrs):
        wanted = {k.rstrip("_"): v for k, v in attrs.items()}
        return [e for e in self.iter() if (tag is None or e.tag == tag)
                and all(e.attrs.get(k) == v for k, v in wanted.items())]

    def find(self, tag=None, **attrs):
        found = self.find_all(tag, **attrs)
        assert found, f"no <{tag}> with {attrs}"
        return found[0]

    def after(self, element, tag):
        """The first ``tag`` element that comes after ``element`` in the page."""
        return next(e for e in self.iter() if e.tag == tag and e.order > element.order)

    def heading(self, text, level=None):
        """The first heading (of ``level`` when given) whose text starts with ``text``."""
        tags = [f"h{level}"] if level else ["h1", "h2", "h3", "h4"]
        return next(e for e in self.iter() if e.tag in tags and e.text.startswith(text))

    def cells(self):
        """The text of every cell of a table element, row by row."""
        return [[cell.text for cell in row.iter() if cell.tag in ("th", "td")]
                for row in self.find_all("tr")]


class Page(HTMLParser):
    """A page as a tree of :class:`Element`; ``page.root`` holds it."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.root = Element("#document", [], None, 0)
        self._open, self._count = self.root, 0
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self._count += 1
        element = Element(tag, attrs, self._open, self._count)
        self._open.children.append(element)
        if tag not in VOID:
            self._open = element

    def handle_endtag(self, tag):
        node = self._open
        while node is not self.root and node.tag != tag:
            node = node.parent
        if node is not self.root:
            self._open = node.parent

    def handle_data(self, data):
        self._open.children.append(data)


def parse(text) -> Element:
    return Page(text).root
