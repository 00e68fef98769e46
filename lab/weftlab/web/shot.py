"""Pictures of the page: headless Chromium, driven through its WebDriver, loads the page, waits
until it has drawn the lab and saves what it shows as a PNG. The end-to-end tests start their
browser here too."""

from __future__ import annotations

import shutil
import tempfile
import time
from pathlib import Path
from typing import Any, Callable

from .backend import LabError, RunError

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
except ImportError:  # said when a picture is asked for
    webdriver = None
    WebDriverException = Exception

CHROMIUM = ("chromium", "chromium-browser")
CHROMEDRIVER = ("chromedriver",)
WIDTH, HEIGHT = 1400, 900
PAGE_TIMEOUT = 30.0
# The page sets these on <body> once it has drawn a snapshot of the running lab and placed the
# links' labels, and once every proxied link shows its packet rates.
DRAWN = "return document.body.dataset.drawn === '1' && document.body.dataset.labUp === '1'"
RATES = "return document.body.dataset.rates === '1'"


def _find(names: tuple[str, ...], extra: tuple[str, ...]) -> str | None:
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    for path in extra:
        if Path(path).is_file():
            return path
    return None


def tools() -> tuple[str, str]:
    """(chromium, chromedriver); RunError naming what is missing."""
    if webdriver is None:
        raise RunError("a picture of the page needs python3-selenium: install it (scripts/deps.sh does)")
    chromium = _find(CHROMIUM, ("/usr/bin/chromium",))
    driver = _find(CHROMEDRIVER, ("/usr/bin/chromedriver",))
    if not chromium or not driver:
        raise RunError("a picture of the page needs chromium and chromium-driver: install them "
                       "(scripts/deps.sh does)")
    return chromium, driver


class Browser:
    """Headless Chromium with a profile of its own, removed with it (a context manager)."""

    def __init__(self, width: int = WIDTH, height: int = HEIGHT) -> None:
        chromium, driver = tools()
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        self.profile = tempfile.mkdtemp(prefix="weftlab-chromium-")
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-extensions",
                    "--hide-scrollbars", f"--window-size={width},{height}", f"--user-data-dir={self.profile}"):
            opts.add_argument(arg)
        try:
            self.driver = webdriver.Chrome(service=Service(driver), options=opts)
        except WebDriverException as e:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise RunError(f"headless chromium did not start: {e.msg or e}") from None
        self.driver.set_page_load_timeout(PAGE_TIMEOUT)
        # The window's size counts the browser's own frame: make the page itself width x height.
        inner_w, inner_h = self.driver.execute_script("return [window.innerWidth, window.innerHeight]")
        if (inner_w, inner_h) != (width, height):
            self.driver.set_window_size(2 * width - inner_w, 2 * height - inner_h)

    def __enter__(self) -> Any:
        return self.driver

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


def wait_for(driver: Any, script: str, timeout: float) -> bool:
    """Whether script came true within timeout (checked every 0.1 s)."""
    deadline = time.monotonic() + timeout
    while True:
        if driver.execute_script(script):
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def check_path(path: str) -> Path:
    out = Path(path)
    if out.suffix.lower() != ".png":
        raise LabError(f"--screenshot writes a PNG picture: name the file NAME.png, not {path!r}")
    if not out.parent.is_dir():
        raise LabError(f"--screenshot: no folder {out.parent} to write {out.name} into")
    return out


def screenshot(url: str, path: str, delay: float = 0.0, timeout: float = PAGE_TIMEOUT,
               out: Callable[[str], None] = print) -> None:
    """Loads url, waits until the page has drawn the running lab (and, for up to timeout, until
    every proxied link shows packet rates), waits delay seconds more, and saves the window."""
    target = check_path(path)
    with Browser() as driver:
        try:
            driver.get(url)
            if not wait_for(driver, DRAWN, timeout):
                banner = driver.execute_script("return document.getElementById('banner')?.textContent || ''")
                raise RunError(f"the page did not draw the lab within {timeout:g} s" +
                               (f": {banner}" if banner else ""))
            if not wait_for(driver, RATES, timeout):
                out("weftlab web: some proxied links show no packet rates yet; taking the picture anyway")
            if delay > 0:
                time.sleep(delay)  # packet rates fill their window meanwhile
            if not driver.save_screenshot(str(target)):
                raise RunError(f"could not write {target}")
        except WebDriverException as e:
            raise RunError(f"headless chromium: {e.msg or e}") from None
