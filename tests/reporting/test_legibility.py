"""The report read on screens of 800 and 1280 pixels and on paper: pictures drawn large enough
to read, every picture named in words, and text that stands out from its background."""

import base64
import re
import warnings

import pytest

import zu_tav
from conftest import columns_cut_off
from zu_tav import datasets

from page_parser import parse

GROUPS = ("condition", "treatment", "control")
DPI = 60
#: The comparison's panes as the page shows them, in order.
PANES = ("network_a", "network_b", "network_difference")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A report with every kind of picture (the window's curve, the space, the comparison, the
    segments) and a warning."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = zu_tav.analyze(datasets.synthetic_corpus(), units="speaker",
                                 conversation="conversation", codes=list(datasets.CODES),
                                 window="suggest", compare=GROUPS, time_bins=3,
                                 permutations=200, dpi=DPI, text="text")
    results.warnings.append("A note for the reader before the findings.")
    out = tmp_path_factory.mktemp("legible") / "report"
    zu_tav.report(results, out)
    return out


# ------------------------------------------------------------------ pictures large enough to read

def smallest_text_points(svg: str) -> float:
    """The smallest text of a picture that matplotlib wrote as SVG, in points: each run of
    glyphs is drawn as paths scaled by its size over 100 (y flipped)."""
    return 100 * min(float(s) for s in re.findall(r'scale\(([0-9.]+) -\1\)', svg))


def width_inches(svg: str) -> float:
    return float(re.search(r'<svg[^>]* width="([0-9.]+)pt"', svg).group(1)) / 72


def test_the_svg_reading_finds_the_size_a_text_was_drawn_at(tmp_path):
    from matplotlib.figure import Figure

    figure = Figure(figsize=(3, 2))
    figure.text(0.1, 0.5, "eight points", fontsize=8)
    figure.text(0.1, 0.2, "eleven points", fontsize=11)
    zu_tav.save_figure(figure, tmp_path / "sizes", dpi=DPI)
    svg = (tmp_path / "sizes.svg").read_text(encoding="utf-8")
    assert smallest_text_points(svg) == pytest.approx(8) and width_inches(svg) == pytest.approx(3)


BOXES = """
    return [...document.querySelectorAll('img')].map(img => {
        const box = img.getBoundingClientRect(), line = img.closest('figure');
        return [img.naturalWidth, box.width, box.top, box.right,
                line.getBoundingClientRect().width, document.documentElement.clientWidth];
    });"""


def shown_pictures(folder) -> list:
    """The name (without suffix) of the folder's picture each image of the page shows, in order."""
    page = parse((folder / "report.html").read_text(encoding="utf-8"))
    files = {path.read_bytes(): path.stem for path in folder.glob("*.png")}
    return [files[base64.b64decode(image.attrs["src"].removeprefix("data:image/png;base64,"))]
            for image in page.find_all("img")]


@pytest.mark.parametrize("media, width", [("screen", 800), ("screen", 1280), ("print", 680)])
def test_every_picture_is_drawn_large_enough_to_read(browser, folder, media, width):
    browser.set_window_size(1280, 1000)
    browser.get((folder / "report.html").as_uri())
    # Print: A4 at 96 px an inch less 1.5 cm margins is about 680 px of line.
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": media})
    try:
        browser.set_window_size(width, 1000)
        boxes = browser.execute_script(BOXES)
    finally:
        browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
    names = shown_pictures(folder)
    assert len(boxes) == len(names) and set(PANES) <= set(names)
    for name, (natural, rendered, _, right, line, view) in zip(names, boxes):
        svg = (folder / f"{name}.svg").read_text(encoding="utf-8")
        assert abs(natural - width_inches(svg) * DPI) <= 1   # the PNG is the SVG's picture
        # Its smallest text in CSS pixels: points at the file's dpi, scaled as the page shows it.
        smallest = smallest_text_points(svg) / 72 * DPI * rendered / natural
        assert rendered >= 0.9 * line or smallest >= 9, (name, rendered, line, smallest)
        assert right <= view + 0.5
    panes = [box for name, box in zip(names, boxes) if name in PANES]
    if width >= 1000:
        assert len({round(top) for _, _, top, *_ in panes}) == 1   # side by side


# ------------------------------------------------------------------ every picture named in words

#: Per picture the page shows, words its description must hold.
SAYS = {"window": ["window", "lag"], "points": ["points", "SVD1", "condition"],
        "network": ["all units", "Claim", "Reflection"], "network_a": ["treatment"],
        "network_b": ["control"], "network_difference": ["difference", "treatment", "control"],
        "trajectories": ["segment", "1, 2, 3"],
        "sensitivity": ["windows", "effect size", "connections called different"]}


@pytest.mark.parametrize("width", [800, 1280])
def test_every_column_of_an_open_table_is_in_view(browser, folder, width):
    # A table shows the columns a reader needs; the rest are folded away, never cut off.
    cut = columns_cut_off(browser, folder / "report.html", width)
    assert cut == []


def test_every_picture_on_the_page_says_in_words_what_it_shows(folder):
    page = parse((folder / "report.html").read_text(encoding="utf-8"))
    shown = {}
    for image in page.find_all("img"):
        data = image.attrs["src"].removeprefix("data:image/png;base64,")
        shown[base64.b64decode(data)] = image.attrs.get("alt") or ""
    files = {path.stem: path.read_bytes() for path in folder.glob("*.png")}
    # Every picture of the folder is on the page but the three panes' combined picture.
    assert set(shown) == {data for stem, data in files.items() if stem != "difference"}
    alts = {stem: shown[data] for stem, data in files.items() if data in shown}
    assert set(alts) == set(SAYS)
    for stem, words in SAYS.items():
        assert all(word in alts[stem] for word in words), (stem, alts[stem])
        assert len(alts[stem].split()) >= 5 and not alts[stem].endswith((".png", ".svg"))
    assert len(set(alts.values())) == len(alts)
    assert "control" not in alts["network_a"] and "treatment" not in alts["network_b"]


# ------------------------------------------------------------------ contrast

def relative_luminance(rgb) -> float:
    """Of an sRGB colour (0 to 255 a channel), as the WCAG defines it."""
    def linear(value):
        value /= 255
        return value / 12.92 if value <= 0.04045 else ((value + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(v) for v in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(first, second) -> float:
    light, dark = sorted([relative_luminance(first), relative_luminance(second)], reverse=True)
    return (light + 0.05) / (dark + 0.05)


@pytest.mark.parametrize("text, ground, ratio", [
    ((0, 0, 0), (255, 255, 255), 21.0), ((255, 255, 255), (255, 255, 255), 1.0),
    ((0x76, 0x76, 0x76), (255, 255, 255), 4.54), ((0x77, 0x77, 0x77), (255, 255, 255), 4.48),
    ((255, 0, 0), (255, 255, 255), 4.0), ((0, 0, 255), (255, 255, 255), 8.59),
])
def test_contrast_ratio_matches_published_values(text, ground, ratio):
    assert contrast(text, ground) == pytest.approx(ratio, abs=0.005)
    assert contrast(ground, text) == contrast(text, ground)


#: Every visible element that holds text of its own (and the form controls): its text colour,
#: its opacity with its ancestors', and the backgrounds from it up to the root.
TEXTS = """
    const out = [];
    const own = el => [...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim());
    for (const el of document.querySelectorAll('body *')) {
        if (!own(el) && !el.matches('select, button, input')) continue;
        if (!el.checkVisibility({checkOpacity: true, checkVisibilityCSS: true})) continue;
        if (!el.getClientRects().length) continue;
        const style = getComputedStyle(el), svg = el instanceof SVGElement;
        let opacity = svg ? parseFloat(style.fillOpacity) : 1;
        const grounds = [];
        for (let node = el; node; node = node.parentElement) {
            const s = getComputedStyle(node);
            opacity *= parseFloat(s.opacity);
            grounds.push(s.backgroundImage === 'none' ? s.backgroundColor : 'image');
        }
        out.push({what: el.tagName.toLowerCase() + '.' + (el.getAttribute('class') || '') + ' '
                        + el.textContent.trim().slice(0, 40),
                  colour: svg ? style.fill : style.color, opacity, grounds});
    }
    return out;"""


def rgba(css: str) -> list:
    found = re.fullmatch(r"rgba?\(([^)]*)\)", css.strip())
    assert found, f"a colour this test cannot read: {css!r}"
    values = [float(v) for v in re.split(r"[\s,/]+", found.group(1).strip())]
    return values[:3] + [values[3] if len(values) > 3 else 1.0]


def over(top, bottom) -> list:
    return [top[3] * t + (1 - top[3]) * b for t, b in zip(top[:3], bottom[:3])] + [1.0]


def too_faint(driver, floor=4.5) -> list:
    """The visible texts of the page in ``driver`` whose contrast with what lies under them
    (their backgrounds laid over a white page) is below ``floor``: (ratio, what)."""
    faint = []
    for found in driver.execute_script(TEXTS):
        assert "image" not in found["grounds"], f"text over a background image: {found['what']}"
        ground = [255.0, 255.0, 255.0, 1.0]
        for layer in reversed(found["grounds"]):
            ground = over(rgba(layer), ground)
        colour = rgba(found["colour"])
        colour[3] *= found["opacity"]
        ratio = contrast(over(colour, ground), ground)
        if ratio < floor:
            faint.append((round(ratio, 2), found["what"]))
    return faint


def test_the_contrast_walk_finds_faint_text_under_layered_backgrounds(browser, tmp_path):
    page = tmp_path / "faint.html"
    page.write_text(
        '<!DOCTYPE html><body style="background:#fff">'
        '<p style="color:#767676">dark enough</p><p style="color:#777">too faint</p>'
        '<div style="background:rgba(0,0,0,0.5)"><span><b style="color:#fff">white on grey'
        '</b></span></div><p style="color:#000;opacity:0.4">faded black</p>'
        '<p style="color:#ccc;display:none">hidden</p></body>', encoding="utf-8")
    browser.get(page.as_uri())
    found = dict((what.split(" ", 1)[1], ratio) for ratio, what in too_faint(browser))
    # Black at 0.4 over white is grey 153; white text over half-black over white, on grey 127.5.
    assert found == pytest.approx({"too faint": 4.48, "faded black": contrast([153] * 3, [255] * 3),
                                   "white on grey": contrast([255] * 3, [127.5] * 3)}, abs=0.01)


def show_everything(driver) -> None:
    """Every folded table open, a unit and a connection of the exploration picked, the
    pointer over a unit (its tooltip shown)."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import WebDriverWait

    WebDriverWait(driver, 10).until(lambda d: d.execute_script(
        "var a = document.querySelector('.zx-app'); return a && !a.hidden"))
    driver.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
    edge = driver.find_elements("css selector", ".zx-edge .zx-hit")[-1]
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", edge)
    ActionChains(driver).move_to_element(edge).click().perform()
    dot = driver.find_elements("css selector", ".zx-dot")[-1]
    ActionChains(driver).move_to_element(dot).click().perform()
    assert driver.find_elements("css selector", ".zx-connection h3")
    assert driver.find_element("css selector", ".zx-tooltip").is_displayed()


@pytest.mark.parametrize("width", [800, 1280])
def test_every_text_of_the_report_stands_out_from_its_background(browser, folder, width):
    browser.set_window_size(width, 1000)
    browser.get((folder / "report.html").as_uri())
    show_everything(browser)
    assert browser.find_elements("css selector", ".warnings li")
    assert too_faint(browser) == []


def test_every_text_of_the_exploration_page_stands_out_from_its_background(browser, tmp_path):
    from zu_tav.reporting.explore import write_explore

    acc = zu_tav.accumulate(datasets.synthetic_corpus(n_teams=4), units="speaker",
                            conversation="conversation", codes=list(datasets.CODES),
                            window_back=3, text="text")
    model = zu_tav.fit(acc)
    tests = zu_tav.compare_connections(model, *GROUPS, permutations=50, cluster_by="team").table
    path = write_explore(model, tmp_path / "explore.html", by=GROUPS[0], a=GROUPS[1],
                         b=GROUPS[2], tests=tests)
    browser.set_window_size(1280, 1000)
    browser.get(path.as_uri())
    show_everything(browser)
    assert too_faint(browser) == []
