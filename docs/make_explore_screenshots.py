"""Render the interactive view of the synthetic corpus in headless Chromium and save two pictures.

The documentation's build runs it (it needs Debian's ``chromium`` and ``chromium-driver``
and the ``selenium`` package); by hand, from the clone:

    .venv/bin/python docs/make_explore_screenshots.py FOLDER

It writes ``explore.html`` into a temporary folder, opens it, and saves
``FOLDER/explore_unit.png`` (a unit hovered, another clicked: its network over the
treatment group's) and ``FOLDER/explore_connection.png`` (the difference of the two
conditions, with a connection clicked: its tested difference and lines of talk).
The pictures are made for each build and never kept in the repository.
"""

import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

import zu_tav
from zu_tav.datasets import CODES, synthetic_corpus
from zu_tav.reporting.explore import write_explore

WAIT = 10  # seconds, for every wait on the browser


def tested_differences(model, by, a, b):
    """Welch's t test of every connection's line weights between the two groups, with
    Benjamini-Hochberg q values: a stand-in with the columns the page reads."""
    from scipy import stats

    group = model.metadata[by]
    weights = model.line_weights
    x, y = weights[(group == a).to_numpy()], weights[(group == b).to_numpy()]
    t = stats.ttest_ind(x, y, equal_var=False)
    p = np.nan_to_num(t.pvalue, nan=1.0)
    order = np.argsort(p)
    ranked = p[order] * len(p) / np.arange(1, len(p) + 1)
    q = np.empty_like(p)
    q[order] = np.minimum.accumulate(ranked[::-1])[::-1].clip(max=1)
    difference = x.mean() - y.mean()
    half = (t.confidence_interval().high - t.confidence_interval().low) / 2
    pooled = np.sqrt(((len(x) - 1) * x.var() + (len(y) - 1) * y.var()) / (len(x) + len(y) - 2))
    return pd.DataFrame({"n_a": len(x), "n_b": len(y), "mean_a": x.mean(), "mean_b": y.mean(),
                         "difference": difference, "ci_lower": difference - half,
                         "ci_upper": difference + half, "cohens_d": difference / pooled,
                         "p_value": p, "q_value": q}, index=weights.columns)


def main(folder):
    out = Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.support.ui import Select, WebDriverWait

    by, a, b = "condition", "treatment", "control"
    acc = zu_tav.accumulate(synthetic_corpus(), units="speaker", conversation="conversation", codes=CODES, text="text")
    model = zu_tav.fit(acc, rotation=zu_tav.MeansRotation(by, a, b))
    tests = tested_differences(model, by, a, b)
    os.environ["SE_OFFLINE"] = "true"  # Selenium Manager must not fetch anything
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1180,1400",
                     "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    with tempfile.TemporaryDirectory() as temporary:
        page = write_explore(model, Path(temporary) / "explore.html", by=by, a=a, b=b, tests=tests,
                             n_excerpts=2)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(WAIT)
            driver.get(page.as_uri())
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return !document.querySelector('.zx-app').hidden"))
            Select(driver.find_element("css selector", "select.zx-view")).select_by_index(1)
            dots = driver.find_elements("css selector", ".zx-dot")
            dots[-1].click()
            ActionChains(driver).move_to_element(driver.find_elements("css selector", ".zx-dot")[-2]).perform()
            driver.find_element("css selector", ".zu-explore").screenshot(str(out / "explore_unit.png"))

            driver.find_element("css selector", "button.zx-clear").click()
            ActionChains(driver).move_to_element(driver.find_element("css selector", ".zu-explore h2")).perform()
            Select(driver.find_element("css selector", "select.zx-view")).select_by_index(3)
            driver.find_elements("css selector", ".zx-edge .zx-hit")[-1].click()
            driver.find_element("css selector", ".zu-explore").screenshot(str(out / "explore_connection.png"))
        finally:
            driver.quit()
    print("wrote", out / "explore_unit.png", "and", out / "explore_connection.png")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_explore_screenshots.py FOLDER")
    main(sys.argv[1])
