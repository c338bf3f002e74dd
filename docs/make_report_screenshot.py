"""Run the demo into a temporary folder and save a picture of the top of its report.

The documentation's build runs it (it needs Debian's ``chromium`` and ``chromium-driver``
and the ``selenium`` package); by hand, from the clone:

    .venv/bin/python docs/make_report_screenshot.py FOLDER

It runs ``zu-tav demo`` (the whole analysis of the synthetic corpus), opens the
report page in headless Chromium and saves ``FOLDER/report_top.png``: the page's
first screen: the findings in words, then the first picture (the window suggestion).
The picture is made for each build and never kept in the repository.
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

WAIT = 20  # seconds, for every wait on the browser
DEMO_TIMEOUT = 600  # seconds, for the demo's analysis


def main(folder):
    target = Path(folder) / "report_top.png"
    target.parent.mkdir(parents=True, exist_ok=True)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    os.environ["SE_OFFLINE"] = "true"  # Selenium Manager must not fetch anything
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1000,1650",
                     "--hide-scrollbars", "--force-device-scale-factor=1"):
        options.add_argument(argument)
    with tempfile.TemporaryDirectory() as temporary:
        out = Path(temporary) / "demo"
        subprocess.run([sys.executable, "-m", "zu_tav", "demo", "--out", str(out)], check=True,
                       timeout=DEMO_TIMEOUT)
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            driver.set_page_load_timeout(WAIT)
            driver.get((out / "report.html").as_uri())
            WebDriverWait(driver, WAIT).until(
                lambda d: d.execute_script("return document.readyState") == "complete")
            driver.save_screenshot(str(target))
        finally:
            driver.quit()
    print("wrote", target)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_report_screenshot.py FOLDER")
    main(sys.argv[1])
