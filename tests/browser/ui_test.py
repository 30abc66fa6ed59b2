#!/usr/bin/python3
"""The players' page of `zeptool ui` in headless Chromium, driven by Selenium.

Usage: ui_test.py ZEPTOOL OUTDIR

Checks that the page's key stays in the page: no cookie, nothing sent to a second local
server on another port, a reload keeps working and a new tab without the address's key
says where to find it. Installs a package through the page's file input (after its
preview), sees it listed with its icon and texts, disables, enables and removes it, restores the game, and checks
each step in the page and on disk. Screenshots of the preview and the list go to OUTDIR.
Then it installs 500 generated packages and prints how long the page takes to show the
list and the API to answer `installed` (printed, never asserted).

Exit status 77 (skipped) when Chromium, its driver or Selenium is not installed.
"""

import http.server
import json
import os
import threading
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

SKIP = 77


def skip(why):
    print(f"SKIPPED: {why}; scripts/install-deps.sh installs it")
    sys.exit(SKIP)


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver") or (
    "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
if not CHROMIUM or not DRIVER:
    skip("chromium or chromedriver is not installed")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    skip("python3-selenium is not installed (run this with /usr/bin/python3)")

ZEPTOOL, OUTDIR = sys.argv[1], sys.argv[2]
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def png(width, height, rgb):
    """A small PNG of one colour, made with zlib."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def make_package(work, name, icon=True):
    """A package made by `zeptool create`: a script, a readme and an icon."""
    folder = os.path.join(work, "src-" + name)
    write(os.path.join(folder, "Scripts", name + ".xml"), f"<script>{name}</script>\n")
    write(os.path.join(folder, "readme.txt"), f"{name}: read me first.\n")
    manifest = {"name": name, "author": "Ann Author", "version": "2.1",
                "description": f"{name} makes the game better.",
                "names": [{"language": 49, "name": name + " (de)"}],
                "files": [{"type": "Script", "file": f"Scripts/{name}.xml"},
                          {"type": "Readme", "file": "readme.txt"}]}
    if icon:
        write(os.path.join(folder, "icon.png"), png(32, 32, (40, 110, 200)))
        manifest["icon"] = {"file": "icon.png", "extension": "png"}
    write(os.path.join(folder, "package.json"), json.dumps(manifest))
    out = os.path.join(work, name + ".zep")
    subprocess.run([ZEPTOOL, "create", folder, out], check=True, capture_output=True)
    return out


class Ui:
    """`zeptool ui GAME --port 0` as a child process."""

    def __init__(self, game):
        self.proc = subprocess.Popen([ZEPTOOL, "ui", game, "--port", "0"],
                                     stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        self.base, self.token = self.url.split("/?token=")

    def api(self, path, body=None):
        req = urllib.request.Request(self.base + path, headers={"X-Zep-Token": self.token})
        if body is not None:
            req.data = json.dumps(body).encode()
            req.add_header("Content-Type", "application/json")
            req.add_header("Origin", self.base)
        with urllib.request.urlopen(req) as res:
            return json.load(res)

    def stop(self):
        self.proc.send_signal(2)  # Ctrl-C
        self.proc.wait(timeout=20)


class OtherServer:
    """A second local server on another port, as another user's could be: it serves a page
    with an image and logs every request line and header it receives."""

    def __init__(self):
        log = self.log = []
        image = png(8, 8, (200, 40, 40))

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                log.append(self.requestline + "\n" + str(self.headers))
                if self.path.startswith("/probe.png"):
                    body, kind = image, "image/png"
                else:
                    body, kind = b'<!doctype html><img id="probe" src="/probe.png">', "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1200,900"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def installed(game):
    out = subprocess.run([ZEPTOOL, "installed", game, "--json"], capture_output=True, text=True)
    return json.loads(out.stdout)


def walk_through(driver, work):
    game = os.path.join(work, "game")
    write(os.path.join(game, "game.dat"), "the game's own file\n")
    package = make_package(work, "Comet Tweaks")
    ui = Ui(game)
    # The page redraws what it shows: an element found a moment ago may be gone.
    wait = WebDriverWait(driver, 20,
                         ignored_exceptions=(NoSuchElementException, StaleElementReferenceException))
    try:
        driver.get(ui.url)
        wait.until(lambda d: d.find_element(By.ID, "installed").get_attribute("aria-busy") == "false")
        check("token" not in driver.current_url, "the address no longer shows the token")
        check(driver.get_cookies() == [], "the page has no cookie")

        # A reload finds the key in the tab's storage.
        driver.refresh()
        wait.until(lambda d: d.find_element(By.ID, "installed").get_attribute("aria-busy") == "false")
        check(not driver.find_elements(By.ID, "no-key"), "a reload keeps working")

        # Another local server on another port never sees the key: not in a page of its
        # own, nor in the image that page loads.
        other = OtherServer()
        try:
            main = driver.current_window_handle
            driver.get(other.base + "/page.html")
            wait.until(lambda d: d.execute_script(
                "return document.getElementById('probe').naturalWidth") == 8)
            check(len(other.log) >= 2 and all(ui.token not in entry for entry in other.log),
                  "a second local server's log does not hold the key")
            check(not any("cookie" in entry.lower() for entry in other.log),
                  "no cookie goes to the second local server")
        finally:
            other.stop()

        # A new tab without the key in its address says where the key is.
        driver.switch_to.new_window("tab")
        driver.get(ui.base + "/")
        note = wait.until(lambda d: d.find_element(By.ID, "no-key"))
        check("Open the address zeptool printed" in note.text, "a new tab says to open the printed address")
        driver.close()
        driver.switch_to.window(main)
        driver.get(ui.url)
        wait.until(lambda d: d.find_element(By.ID, "installed").get_attribute("aria-busy") == "false")

        # Choose the file: the preview comes first, with its texts, readme and icon.
        driver.find_element(By.ID, "file").send_keys(package)
        preview = wait.until(lambda d: d.find_element(By.ID, "preview")
                             if d.find_element(By.ID, "preview").is_displayed() else None)
        text = preview.text
        check("Comet Tweaks" in text and "Ann Author" in text and "2.1" in text,
              "the preview shows name, author and version")
        check("read me first" in text, "the preview shows the readme")
        check("Scripts/Comet Tweaks.xml" in text, "the preview lists the files")
        icon = preview.find_element(By.CSS_SELECTOR, "img.icon")
        wait.until(lambda d: d.execute_script("return arguments[0].naturalWidth", icon) == 32)
        check(not os.path.exists(os.path.join(game, "Scripts")), "nothing is installed by the preview")
        driver.save_screenshot(os.path.join(OUTDIR, "ui-preview.png"))

        driver.find_element(By.ID, "install").click()
        row = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, 'li.package[data-name="Comet Tweaks"]'))[0]
        check("Ann Author" in row.text and "version 2.1" in row.text, "the list shows author and version")
        img = row.find_element(By.CSS_SELECTOR, "img.icon")
        wait.until(lambda d: d.execute_script("return arguments[0].naturalWidth", img) == 32)
        check(True, "the list shows the package's icon")
        script = os.path.join(game, "Scripts", "Comet Tweaks.xml")
        check(os.path.exists(script), "the script is on disk")
        check("installed into" in driver.find_element(By.ID, "message").text, "the page says it installed")
        driver.save_screenshot(os.path.join(OUTDIR, "ui-list.png"))

        def row_text():
            return driver.find_element(By.CSS_SELECTOR, 'li.package[data-name="Comet Tweaks"]').text

        # At a phone's width the page fits without scrolling sideways.
        driver.set_window_size(390, 844)
        check(driver.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"),
            "the list fits a phone's width")
        driver.save_screenshot(os.path.join(OUTDIR, "ui-list-phone.png"))
        driver.set_window_size(1200, 900)

        # Keyboard only: the switch takes Space, the remove button Enter.
        switch = row.find_element(By.CSS_SELECTOR, "input[role=switch]")
        check(switch.accessible_name == "Comet Tweaks enabled", "the switch is labelled for a screen reader")
        switch.send_keys(Keys.SPACE)
        wait.until(lambda d: "(disabled)" in row_text())
        check(not os.path.exists(script) and installed(game)["packages"][0]["enabled"] is False,
              "disabled: the script left its place, the record says disabled")
        driver.find_element(By.CSS_SELECTOR, 'li.package[data-name="Comet Tweaks"] input[role=switch]').click()
        wait.until(lambda d: "(disabled)" not in row_text())
        check(os.path.exists(script) and installed(game)["packages"][0]["enabled"] is True,
              "enabled: the script is back")

        driver.find_element(By.CSS_SELECTOR, 'li.package[data-name="Comet Tweaks"] button.danger').send_keys(Keys.ENTER)
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "li.package"))
        check(not os.path.exists(script) and installed(game)["packages"] == [], "removed from the page and the disk")

        # Install again, then restore with the confirmation that lists the changes.
        driver.find_element(By.ID, "file").send_keys(package)
        wait.until(lambda d: d.find_element(By.ID, "install").is_displayed())
        driver.find_element(By.ID, "install").click()
        wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "li.package"))
        driver.find_element(By.ID, "restore").click()
        dialog = wait.until(lambda d: d.find_element(By.ID, "confirm") if d.find_element(By.ID, "confirm").is_displayed() else None)
        check("Scripts/Comet Tweaks.xml" in dialog.text, "the confirmation lists what will change")
        driver.find_element(By.ID, "confirm-ok").click()
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, "li.package"))
        check(not os.path.exists(script), "restored: the package's files are gone")
        check(open(os.path.join(game, "game.dat")).read() == "the game's own file\n", "the game's file stays")

        # A failure shows the library's message.
        ui.api("/api/install", {"path": package})
        subprocess.run([ZEPTOOL, "uninstall", game, "Comet Tweaks"], check=True, capture_output=True)
        driver.find_element(By.ID, "file").send_keys(os.path.join(game, "game.dat"))
        msg = wait.until(lambda d: d.find_element(By.ID, "message") if d.find_element(By.ID, "message").text else None)
        check("not a package file" in msg.text, "a failure shows the library's message")
    finally:
        ui.stop()


def timings(driver, work, count=500):
    game = os.path.join(work, "big")
    os.makedirs(game)
    ui = Ui(game)
    try:
        started = time.time()
        for i in range(count):
            ui.api("/api/install", {"path": make_package(work, f"pkg{i:03}", icon=(i % 10 == 0))})
        print(f"made and installed {count} packages in {time.time() - started:.1f} s")
        api_ms = []
        for _ in range(5):
            t = time.perf_counter()
            answer = ui.api("/api/installed")
            api_ms.append((time.perf_counter() - t) * 1000)
        check(len(answer["packages"]) == count, f"{count} packages are installed")
        cli_ms = []
        for _ in range(3):
            t = time.perf_counter()
            installed(game)
            cli_ms.append((time.perf_counter() - t) * 1000)
        shown = []
        for _ in range(3):
            driver.get(ui.url)
            WebDriverWait(driver, 30).until(
                lambda d: d.execute_script("return window.zep && window.zep.timings.allRowsMs"))
            t = driver.execute_script("return window.zep.timings")
            shown.append(t)
        check(len(driver.find_elements(By.CSS_SELECTOR, "li.package")) == count, "the page lists them all")
        print(f"TIMING api installed ({count} packages): " + ", ".join(f"{m:.1f}" for m in api_ms) + " ms")
        print(f"TIMING the command installed --json, for comparison: " +
              ", ".join(f"{m:.1f}" for m in cli_ms) + " ms")
        print(f"TIMING page load to list shown ({count} packages): " +
              ", ".join(f"{t['listShownMs']:.0f}" for t in shown) + " ms")
        print(f"TIMING page load to every row in the page ({count} packages): " +
              ", ".join(f"{t['allRowsMs']:.0f}" for t in shown) + " ms")
        print("TIMING installed fetch inside the page: " +
              ", ".join(f"{t['installedFetchMs']:.0f}" for t in shown) + " ms")
        print("TIMING fetch and rows built inside the page: " +
              ", ".join(f"{t['rowsBuiltMs']:.0f}" for t in shown) + " ms")
    finally:
        ui.stop()


def main():
    os.makedirs(OUTDIR, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zeptool_ui_browser.")
    driver = browser()
    try:
        walk_through(driver, work)
        timings(driver, work)
    finally:
        driver.quit()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
