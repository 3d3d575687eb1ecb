"""The status page in a real browser (Debian's chromium through chromium-driver and Selenium),
against the built program with the fake encoder posting: every stream's label and no key, in the
page, its DOM and everything it fetched; the page updating itself; a hung stream shown as not
moving, in words; a picture per stream; no error in the console; the page saying it cannot reach
the program while the program is away, and coming back by itself once it runs again. Writes
screenshots at desktop and phone width, light and dark, into OUT_DIR.

Usage: page_test.py PROGRAM FAKE_FFMPEG OUT_DIR [--wine]
  --wine: PROGRAM is multistream.exe and FAKE_FFMPEG fake_ffmpeg.exe, run under Wine
  (WINEPREFIX set).
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

PROGRAM, FAKE, OUT = (os.path.abspath(p) for p in sys.argv[1:4])
WINE = "--wine" in sys.argv[4:]

# The fake encoder's controls are words in the key: each stream reports at real pace; the
# second stops reporting after 3 s and holds its connection open; the fourth fails at once, and
# is started again and again (restart_streams).
KEYS = ["pace=1-live_9f2c71ab3e", "pace=1-hang=3-live_d41c08e7aa?bandwidth=1",
        "pace=1-backup_77b0c2", "exit=1-relay_5e21"]


def key_label(key):
    part = key.split("?", 1)[0]
    return "*" * max(0, len(part) - 4) + part[-4:] if len(part) > 4 else "*" * len(part)


LABELS = [key_label(k) for k in KEYS]
# What must never show: each key, and the part of it that its label hides.
SECRETS = [k for k in KEYS] + [k.split("?", 1)[0][:-4] for k in KEYS]

failures = []
made = []  # the runs' folders, removed at the end


def check(name, ok, why=""):
    print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + why), flush=True)
    if not ok:
        failures.append(name)


def until(test, seconds):
    end = time.monotonic() + seconds
    while True:
        got = test()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.2)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(p):
    return "Z:" + p.replace("/", "\\")


class Program:
    """The built program in a folder of its own, the fake encoder as its ffmpeg."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="multistream-page-")
        made.append(self.dir)
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        env = dict(os.environ)
        if WINE:
            shutil.copy(FAKE, os.path.join(bin_dir, "ffmpeg.exe"))
            env.update(WINEDEBUG="-all", WINEPATH=windows_path(bin_dir), LANG="C.UTF-8")
        else:
            os.symlink(FAKE, os.path.join(bin_dir, "ffmpeg"))
            env["PATH"] = bin_dir + os.pathsep + env["PATH"]
        self.env = env
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("server: rtmp://127.0.0.1:1935/live\nvideo_file_path: in.mp4\n"
                    "progress_port: 0\nmetrics_address: 127.0.0.1:%d\nrestart_streams: true\n"
                    "streamkeys:\n" % port)
            f.write("".join("  - '%s'\n" % k for k in KEYS))
        self.proc = None

    def start(self):
        argv = ["wine", PROGRAM] if WINE else [PROGRAM]
        self.out = open(os.path.join(self.dir, "screen.txt"), "wb")
        self.proc = subprocess.Popen(argv, cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
        # Its encoders, left running by design, end at ./release.
        open(os.path.join(self.dir, "release"), "w").close()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,800", "--no-first-run", "--disable-extensions",
              "--disable-background-networking", "--disable-component-update"):
        options.add_argument(a)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def rows(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#streams tbody tr')].map(tr => ({
            label: tr.querySelector('td.label').textContent,
            state: tr.querySelector('td.state-cell span').textContent,
            restarts: tr.querySelector('td.restarts').textContent,
            restartsShown: tr.querySelector('td.restarts').offsetParent !== null,
            out: tr.querySelector('td[data-name="Output time"]').textContent,
            picture: tr.querySelector('svg.picture path.bitrate')?.getAttribute('d') || '',
        }));""")


def fetched_bodies(driver):
    """Every answer the page has had so far, by its address, from the browser's own log."""
    bodies = []
    for entry in driver.get_log("performance"):
        msg = json.loads(entry["message"])["message"]
        if msg.get("method") != "Network.responseReceived":
            continue
        url = msg["params"]["response"]["url"]
        try:
            body = driver.execute_cdp_cmd("Network.getResponseBody",
                                          {"requestId": msg["params"]["requestId"]})["body"]
        except Exception:  # an answer the browser no longer holds; the next ones are read
            continue
        bodies.append((url, body))
    return bodies


def main():
    os.makedirs(OUT, exist_ok=True)
    port = free_port()
    program = Program(port)
    program.start()
    driver = browser()
    try:
        url = "http://127.0.0.1:%d/" % port
        # Under Wine the program takes a few seconds to come up.
        until(lambda: subprocess.run(["curl", "-sf", "-o", "/dev/null", url]).returncode == 0,
              60)
        driver.get(url)
        driver.execute_cdp_cmd("Network.enable", {})

        got = until(lambda: [r["label"] for r in rows(driver)] == LABELS and rows(driver), 20)
        check("labels", [r["label"] for r in rows(driver)] == LABELS,
              "rows %r, want %r" % ([r["label"] for r in rows(driver)], LABELS))

        driver.execute_script("window.sameDocument = true")
        first = rows(driver)[0]["out"]
        changed = until(lambda: rows(driver)[0]["out"] != first, 10)
        check("updates without a reload",
              changed and driver.execute_script("return window.sameDocument === true"),
              "output time stayed %r, or the page was loaded again" % first)

        # Stopped after 3 s; not moving for 10 s is shown as stalled.
        stalled = until(lambda: rows(driver)[1]["state"].startswith("stalled: no progress for"),
                        30)
        check("hung stream in words", bool(stalled), "its state: %r" % rows(driver)[1]["state"])
        others = [r["state"] for i, r in enumerate(rows(driver)) if i in (0, 2)]
        check("moving streams in words", others == ["moving on"] * 2, repr(others))
        failing = until(lambda: rows(driver)[3]["state"].startswith("waiting to start again "
                                                                    "(restart ") and rows(driver)[3], 20)
        check("a stream waiting to start again, in words, with its count",
              bool(failing) and failing["restartsShown"] and int(failing["restarts"]) >= 1 and
              failing["state"].endswith("): exit status 1"),
              repr(rows(driver)[3]))

        pictures = until(lambda: all(r["picture"].startswith("M") for r in rows(driver)[:3]), 10)
        check("a picture per stream", bool(pictures),
              repr([r["picture"][:40] for r in rows(driver)]))

        html = driver.page_source + driver.execute_script(
            "return document.documentElement.outerHTML")
        leaked = [s for s in SECRETS if s in html]
        bodies = fetched_bodies(driver)
        for u, b in bodies:
            leaked += ["%s in %s" % (s, u) for s in SECRETS if s in b]
        fetched = sorted({u.split("?")[0] for u, _ in bodies})
        check("no key in the page, its DOM or what it fetched", not leaked and bool(bodies),
              "leaked %r; fetched %r" % (leaked, fetched))
        check("fetched only its own",
              fetched and all(u.startswith("http://127.0.0.1:%d/" % port) for u in fetched),
              repr(fetched))

        errors = [e for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        check("no console error", not errors, repr(errors))

        wide = driver.execute_script("return document.documentElement.scrollWidth")
        driver.save_screenshot(os.path.join(OUT, "desktop.png"))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        time.sleep(0.3)
        dark = driver.execute_script(
            "return getComputedStyle(document.body).backgroundColor")
        check("dark with the system", dark == "rgb(13, 17, 23)", dark)
        driver.save_screenshot(os.path.join(OUT, "desktop-dark.png"))
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
        time.sleep(0.5)
        narrow = driver.execute_script("return document.documentElement.scrollWidth")
        check("fits a phone's width", narrow <= 390, "%d px wide at 390 (%d at 1280)" %
              (narrow, wide))
        driver.save_screenshot(os.path.join(OUT, "phone.png"))
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})

        # The program away: the page says so and keeps its last figures; started again, it
        # comes back by itself, with the new run's streams.
        run_before = driver.find_element(By.ID, "run").text
        program.kill()
        away = until(lambda: driver.execute_script(
            "return !document.getElementById('away').hidden"), 10)
        check("says it cannot reach the program", bool(away),
              driver.find_element(By.ID, "away").get_attribute("outerHTML"))
        driver.save_screenshot(os.path.join(OUT, "away.png"))
        program = Program(port)
        program.start()
        # The new run's own figures: its start time, and its streams moving on.
        back = until(lambda: driver.execute_script(
            "return document.getElementById('away').hidden") and
            driver.find_element(By.ID, "run").text.split(" · ")[1] != run_before.split(" · ")[1]
            and [r["label"] for r in rows(driver)] == LABELS and
            rows(driver)[0]["state"] == "moving on", 60)
        check("comes back after the program restarts",
              bool(back) and driver.execute_script("return window.sameDocument === true"),
              "%r, before %r: %r" % (driver.find_element(By.ID, "run").text, run_before,
                                     rows(driver)))
    finally:
        driver.quit()
        program.kill()
        # The encoders end at ./release within a moment; their folders go after them.
        time.sleep(1)
        for d in made:
            shutil.rmtree(d, ignore_errors=True)
    for f in ("desktop.png", "desktop-dark.png", "phone.png", "away.png"):
        print("screenshot: " + os.path.join(OUT, f))
    if failures:
        print("page_test: %d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
