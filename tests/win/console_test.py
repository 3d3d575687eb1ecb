"""multistream.exe on a real console under Wine: wine started on a pseudo-terminal gives it one
through Wine's conhost. Colour on and off, non-ASCII text as written, the fatal line and the
wait for a key when the program is alone on its console, no wait where nobody sees the console,
and Ctrl-C typed at the console.

Usage: console_test.py MULTISTREAM_EXE FAKE_FFMPEG_EXE LAUNCH_EXE (with WINEPREFIX set)
"""

import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

from pty_console import Console, screen_text

MULTISTREAM, FAKE_FFMPEG, LAUNCH = (os.path.abspath(p) for p in sys.argv[1:4])

PROMPT = "Press any key to close this window."
COLOURED = (b"fps: \x1b[32m25.00\x1b[0m, bitrate: \x1b[33m8000.0kbits/s\x1b[0m, "
            b"speed: \x1b[36m1x\x1b[0m")
FATAL = re.compile(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n")


def windows_path(unix_path):
    """A Linux path as Wine shows it: the root is drive Z:."""
    return "Z:" + unix_path.replace("/", "\\")


class Run:
    """One run of multistream.exe on a console, in a fresh folder whose bin\\ holds the fake
    encoder, which leads the program's PATH."""

    def __init__(self, keys, env=None, yaml=None, shell=False, launch=None):
        self.dir = tempfile.mkdtemp(prefix="multistream-console-")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        shutil.copy(FAKE_FFMPEG, os.path.join(bin_dir, "ffmpeg.exe"))
        if yaml is None:
            yaml = ("server: rtmp://127.0.0.1:1935/live\nvideo_file_path: in.mp4\n"
                    "progress_port: 0\nstreamkeys:\n")
            yaml += "".join("  - '%s'\n" % k for k in keys)
        with open(os.path.join(self.dir, "config.yaml"), "w", encoding="utf-8") as f:
            f.write(yaml)
        # Only what Wine needs: the colour rules read NO_COLOR and TERM, so those are the test's.
        run_env = {k: os.environ[k] for k in ("HOME", "PATH", "USER", "WINEPREFIX",
                                              "WINEDLLOVERRIDES") if k in os.environ}
        # Wine converts the Linux environment, and the program's text, with the Linux locale.
        run_env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm", WINEDEBUG="-all",
                       WINEPATH=windows_path(bin_dir))
        run_env.update(env or {})
        # Alone on its console, as when Explorer starts it; or started by cmd.exe, which shares it.
        # Or started by tests/win/launch.cpp in one of its other modes, as launchers and tasks
        # start it. launch.exe, alone mode or not, reports the exit code that wineserver's kill
        # of an ended process's Linux side may hide from the status of `wine`.
        argv = [windows_path(MULTISTREAM)]
        if shell:
            argv = ["C:\\windows\\system32\\cmd.exe", "/c"] + argv
        argv = ["wine", LAUNCH, launch or "alone"] + argv
        if not launch:
            run_env.setdefault("LAUNCH_SECONDS", "300")
        # Wide enough that conhost wraps no line of these tests.
        self.console = Console(argv, run_env, self.dir, cols=250,
                               status_file=os.path.join(self.dir, "status"))

    def calls(self, suffix):
        """The fake encoders' records ending in `suffix`, as texts without the line end of
        their last line."""
        calls = os.path.join(self.dir, "calls")
        if not os.path.isdir(calls):
            return []
        out = []
        for name in sorted(os.listdir(calls)):
            if name.endswith(suffix):
                with open(os.path.join(calls, name), "rb") as f:
                    text = f.read().decode("utf-8")
                out.append(text[:-1] if text.endswith("\n") else text)
        return out

    def progress_port(self):
        """The port of the progress endpoint, from the address the first encoder was given."""
        args = self.calls(".argv")[0].split("\0")
        url = args[args.index("-progress") + 1]
        return int(re.match(r"http://localhost:(\d+)/", url).group(1))

    def eventually(self, done, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if done():
                return True
            self.console.read_for(0.05)
        return done()

    def close(self):
        self.console.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def listening(port):
    """Whether a socket listens on `port`, seen in the kernel's table (Wine's sockets are Linux
    ones) rather than by connecting: a connection just as the listener closes is a case of its
    own."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            local, state = row.split()[1], row.split()[3]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                return True
    return False


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class ConsoleTest(unittest.TestCase):
    def run_to_end(self, run):
        self.addCleanup(run.close)
        status = run.console.wait(60)
        return status, run.console.output

    def test_colour_rules(self):
        cases = [("plain console", {}, True), ("NO_COLOR=1", {"NO_COLOR": "1"}, False),
                 ("TERM=dumb", {"TERM": "dumb"}, False)]
        for name, env, colour in cases:
            with self.subTest(name):
                status, out = self.run_to_end(Run(["post-abcdefgh"], env=env))
                self.assertEqual(status, 0, out)
                self.assertEqual(COLOURED in out, colour, out)
                self.assertEqual(b"\x1b[32m" in out, colour, out)
                # The frame itself whatever the colour: clear, home, one line per stream.
                self.assertIn("*********efgh: fps: 25.00, bitrate: 8000.0kbits/s, speed: 1x\n",
                              screen_text(out))
                self.assertIn(b"\x1b[H\x1b[2J", out)

    # A key's label and a report's values as written, whatever the console's code page.
    def test_non_ascii_as_written(self):
        key = "post-utf8-\u00e9\u8996\u983b\u20ac"
        status, out = self.run_to_end(Run([key]))
        self.assertEqual(status, 0, out)
        text = screen_text(out)
        self.assertIn("**********\u00e9\u8996\u983b\u20ac: fps: 25.00, bitrate: 8000.0kbits/s, "
                      "speed: 1x-\u00e9t\u00e9-\u8996\u983b\n", text)
        self.assertNotIn("\ufffd", text)

    def await_prompt(self, run):
        """Reads until the prompt; checks that the program then waits, with nothing more written,
        until a key is typed, and ends with status 1. Returns the text shown."""
        c = run.console
        self.assertIsNotNone(c.read_until(PROMPT.encode(), timeout=60), c.output[-500:])
        shown = len(c.output)
        c.read_for(1.5)
        self.assertFalse(c._reap(), "ended without waiting for a key")
        self.assertEqual(screen_text(c.output[shown:]).strip(), "", c.output[shown:])
        c.type(b"x")
        self.assertEqual(c.wait(30), 1, c.output[-500:])
        return screen_text(c.output)

    # The fatal line on a console of its own (double-clicked in Explorer): one line, the
    # non-ASCII text of the file as written, then the prompt, which a key ends.
    def test_fatal_line_as_written(self):
        yaml = "progress_port: \"Vid\u00e9o-\u8996\u983b\"\nstreamkeys: [abcdefgh]\n"
        run = Run([], yaml=yaml)
        self.addCleanup(run.close)
        text = self.await_prompt(run)
        m = FATAL.search(text)
        self.assertIsNotNone(m, text)
        self.assertEqual(m.group(1), "Error reading config file: line 1, column 16: cannot "
                         "decode quoted text \"Vid\u00e9o-\u8996\u983b\" into progress_port "
                         "(integer)")
        self.assertEqual(len(FATAL.findall(text)), 1, text)
        self.assertEqual(text[m.end():].strip(), PROMPT)

    # Where nobody sees the console, the fatal line is never followed by a wait: the run ends at
    # once (launch.exe gives up on it after 20 s, with status 99).
    def test_no_wait_where_nobody_sees(self):
        cases = [("no console window (CREATE_NO_WINDOW)", "no-window", False),
                 ("a hidden window (SW_HIDE)", "hidden", True),
                 ("standard input not the console", "null-input", True)]
        for name, mode, shown in cases:
            with self.subTest(name):
                run = Run(["exit=3-wxyz"], launch=mode)
                status, out = self.run_to_end(run)
                self.assertEqual(status, 1, out)
                # The program's end as launch.exe read it from the system.
                with open(os.path.join(run.dir, "ended")) as f:
                    ended = float(f.read())
                # The encoder's last file, written just before its end and the fatal line.
                done = [os.path.join(run.dir, "calls", n)
                        for n in os.listdir(os.path.join(run.dir, "calls")) if n.endswith(".done")]
                self.assertEqual(len(done), 1)
                took = ended - os.path.getmtime(done[0])
                self.assertLess(took, 3, "%s: ended %.1f s after the fatal line" % (name, took))
                text = screen_text(out)
                self.assertNotIn(PROMPT, text)
                if shown:
                    self.assertEqual([m.group(1) for m in FATAL.finditer(text)],
                                     ["FFmpeg error for stream key *******wxyz: exit status 3"])
                print("%s: ended %.2f s after the encoder's end" % (name, took), file=sys.stderr)

    # Started from cmd.exe, whose window stays: the line, no prompt, the end at once.
    def test_fatal_from_a_shell_ends_at_once(self):
        run = Run([], yaml="streamkeys: [a\n", shell=True)
        status, out = self.run_to_end(run)
        self.assertEqual(status, 1, out)
        text = screen_text(out)
        self.assertEqual(len(FATAL.findall(text)), 1, text)
        self.assertNotIn(PROMPT, text)

    # A fatal end while another stream's frames pour in: from the line on, the screen writes
    # nothing, so the line stays readable above the prompt.
    def test_screen_stops_at_the_fatal_line(self):
        run = Run(["post-many-abcdefgh", "exit=3-wxyz"])
        self.addCleanup(run.close)
        self.addCleanup(lambda: open(os.path.join(run.dir, "release"), "w").close())
        text = self.await_prompt(run)
        matches = list(FATAL.finditer(text))
        self.assertEqual(len(matches), 1, text[-500:])
        self.assertEqual(matches[0].group(1),
                         "FFmpeg error for stream key *******wxyz: exit status 3")
        self.assertEqual(text[matches[0].end():].strip(), PROMPT, text[-500:])

    # Ctrl-C typed while one encoder's report is open: the endpoint stops listening, the open
    # report goes on to its 200, the screen shows its last block, and the run ends with 0 when
    # the encoder does.
    def test_ctrl_c(self):
        run = Run(["post-hold-abcdefgh"])
        self.addCleanup(run.close)
        c = run.console
        self.assertTrue(run.eventually(lambda: run.calls(".holding")), c.output)
        self.assertTrue(run.eventually(lambda: b"25.00" in c.output), c.output)
        port = run.progress_port()
        self.assertTrue(listening(port))
        before = len(c.output)
        c.type(b"\x03")
        typed = time.monotonic()
        self.assertTrue(run.eventually(lambda: not listening(port), timeout=10),
                        "the endpoint still listens after Ctrl-C")
        took = time.monotonic() - typed
        self.assertFalse(accepts(port))
        # The encoder, in a console of its own, did not see the key: it goes on when released.
        self.assertEqual(run.calls(".done"), [])
        open(os.path.join(run.dir, "release"), "w").close()
        status = c.wait(60)
        self.assertEqual(status, 0, c.output)
        self.assertEqual(run.calls(".response"), ["HTTP/1.1 200 OK"])
        self.assertEqual(len(run.calls(".done")), 1)
        after = screen_text(c.output[before:])
        # Nothing but the next frame after the key: no message, the screen not cleared away.
        self.assertIsNone(FATAL.search(after), after)
        self.assertEqual(after.replace("^C", "").strip(),
                         "**************efgh: fps: 24.50, bitrate: 8000.0kbits/s, speed: 0.98x")
        print("Ctrl-C: the endpoint stopped listening %.2f s after the key" % took,
              file=sys.stderr)

    # A console that nobody reads (a selection held in its window, the Pause key) holds no
    # report: the encoder's 2000 blocks are read and answered while the terminal takes no
    # output, and once it is read again the screen's last frame is the report's last block.
    def test_unread_console_holds_no_report(self):
        run = Run(["post-many-abcdefgh"])
        self.addCleanup(run.close)
        deadline = time.monotonic() + 60
        while not run.calls(".response") and time.monotonic() < deadline:
            run.console.unread_for(0.1)
        self.assertEqual(run.calls(".response"), ["HTTP/1.1 200 OK"],
                         "the report was not answered while the console took no output")
        c = run.console
        last = ("**************efgh: fps: 24.50, bitrate: " + "9" * 150 +
                "kbits/s, speed: 0.98x")
        self.assertIsNotNone(c.read_until(b"0.98x", timeout=60), c.output[-300:])
        open(os.path.join(run.dir, "release"), "w").close()
        status = c.wait(60)
        self.assertEqual(status, 0, c.output[-300:])
        self.assertEqual(screen_text(c.output).rstrip().rsplit("\n", 1)[-1], last)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
