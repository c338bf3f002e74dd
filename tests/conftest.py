"""Shared fixtures: a small coded table with two conditions, and models fitted from it."""

import os
import shutil

import numpy as np
import pandas as pd
import pytest

import zu_tav
from zu_tav import datasets

TABLE_CODES = ["plan", "test", "data", "claim"]


def make_table(seed=0, n_conversations=6, lines=24):
    """Coded lines of 4 speakers per conversation; treatment teams pair 'plan' with 'test' more."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conversations):
        condition = "treatment" if c % 2 else "control"
        for i in range(lines):
            speaker = f"s{c // 2}{i % 4}"
            p = np.array([0.3, 0.3, 0.3, 0.3])
            if condition == "treatment":
                p[:2] = 0.55
            coded = (rng.random(4) < p).astype(int)
            rows.append({"talk": f"t{c}", "speaker": speaker if condition == "control" else speaker + "x",
                         "condition": condition, "experience": int(c // 2),
                         "said": f"line {i} of t{c}", **dict(zip(TABLE_CODES, coded))})
    return pd.DataFrame(rows, index=pd.RangeIndex(1000, 1000 + len(rows)))


@pytest.fixture(scope="session")
def table():
    return make_table()


@pytest.fixture(scope="session")
def model(table):
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=TABLE_CODES,
                            window_back=3, text="said")
    return zu_tav.fit(acc)


@pytest.fixture(scope="session")
def ordered_model(table):
    acc = zu_tav.accumulate(table, units="speaker", conversation="talk", codes=TABLE_CODES,
                            window_back=3, ordered=True, text="said")
    return zu_tav.fit(acc)


@pytest.fixture(scope="session")
def many_units():
    """50,000 units of two groups (one a tenth of them), 3 codes: a model past the pictures'
    limit of units drawn, cheap to fit (two units in each conversation of four lines)."""
    import warnings

    rng = np.random.default_rng(0)
    n_lines = 100_000
    table = pd.DataFrame((rng.random((n_lines, 3)) < 0.5).astype(int), columns=["a", "b", "c"])
    table["talk"] = np.arange(n_lines) // 4
    table["who"] = table["talk"] * 2 + np.arange(n_lines) % 2
    table["side"] = np.where(table["talk"] % 10 == 0, "few", "many")
    acc = zu_tav.accumulate(table, units="who", conversation="talk", codes=["a", "b", "c"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # units of few lines, some of them with no connection
        return zu_tav.fit(acc)


@pytest.fixture(scope="module")
def corpus():
    """The synthetic corpus as it comes (a module may give its own ``corpus`` instead)."""
    return datasets.synthetic_corpus()


@pytest.fixture(scope="module")
def corpus_csv(tmp_path_factory, corpus):
    """The module's ``corpus`` as a CSV file."""
    path = tmp_path_factory.mktemp("data") / "corpus.csv"
    corpus.to_csv(path, index=False)
    return path


def crossfitted(model, axes, blocks=None):
    """Units' scores on ``axes`` as fitted without their block, one fit per block: the SVD of
    the other units' centred line weights, its axis most like the model's (turned the same
    way), the block's units placed on it. ``blocks``: one key per unit (default: each unit)."""
    values = model.line_weights.to_numpy()
    keys = np.arange(len(values)) if blocks is None else np.asarray(blocks, dtype=object)
    scores = pd.DataFrame(index=model.points.index, columns=list(axes), dtype=float)
    for key in pd.unique(keys):
        out = keys == key
        mean = values[~out].mean(axis=0)
        fold_axes = np.linalg.svd(values[~out] - mean, full_matrices=False)[2]
        for axis in axes:
            full = model.rotation[axis].to_numpy()
            u = fold_axes[int(np.argmax(np.abs(fold_axes @ full)))]
            scores.loc[out, axis] = (values[out] - mean) @ (u if u @ full >= 0 else -u)
    return scores


CHROMIUM, CHROMEDRIVER = "/usr/bin/chromium", "/usr/bin/chromedriver"
WAIT = 10  # seconds, for every wait on the browser


def columns_cut_off(browser, page, width: int) -> list:
    """The headers of the open tables of ``page`` (a path) that run past the right edge of a
    window ``width`` pixels wide: a folded table's columns may, an open table's may not."""
    browser.set_window_size(width, 1000)
    browser.get(page.as_uri())
    return browser.execute_script("""
        const view = document.documentElement.clientWidth, out = [];
        for (const table of document.querySelectorAll('table')) {
            if (table.closest('details') && !table.closest('details').open) continue;
            for (const th of table.querySelectorAll('thead th'))
                if (th.getBoundingClientRect().right > view + 0.5) out.push(th.textContent.trim());
        }
        return out;""")


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver", reason="selenium is not installed")
    if not (shutil.which(CHROMIUM) and shutil.which(CHROMEDRIVER)):
        pytest.skip(f"the browser tests need {CHROMIUM} and {CHROMEDRIVER} (Debian: chromium, chromium-driver)")
    from selenium.webdriver.chrome.service import Service

    # The driver and the browser are named, so Selenium Manager has nothing to look up or fetch.
    previous = os.environ.get("SE_OFFLINE")
    os.environ["SE_OFFLINE"] = "true"
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,1100", "--disable-background-networking",
                     "--disable-component-update", "--no-first-run"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    try:
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        yield driver
    finally:
        driver.quit()
        if previous is None:
            os.environ.pop("SE_OFFLINE", None)
        else:
            os.environ["SE_OFFLINE"] = previous
