"""multistream-supervisor.exe under Wine, with the multistream.exe beside it and the fake encoder
on PATH: the restart of a failed run with its encoders ended first, an unrelated encoder left
alone, the end of the run's processes when the supervisor is killed or Ctrl-C is typed, a start
without a console window, a run that ends with success, and one supervisor per folder.

The fake encoders with "alive" in their key hold calls\\PID.alive open, a file the system deletes
when the process ends however it ends: the files there are the encoders alive. Each records the
process that started it (PID.parent: the run's multistream.exe) and whether it runs in a job.

Usage: supervisor_test.py SUPERVISOR_EXE MULTISTREAM_EXE FAKE_FFMPEG_EXE LAUNCH_EXE
(with WINEPREFIX set; multistream.exe must be beside the supervisor)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from pty_console import Console, screen_text

SUPERVISOR, MULTISTREAM, FAKE_FFMPEG, LAUNCH = (os.path.abspath(p) for p in sys.argv[1:5])
STARTED = re.compile(r"started multistream\.exe \(process (\d+)\)")
SELF = re.compile(r"multistream-supervisor \(process (\d+)\)")


def windows_path(unix_path):
    """A Linux path as Wine shows it: the root is drive Z:."""
    return "Z:" + unix_path.replace("/", "\\")


class Folder:
    """A working folder with config.yaml for `keys`, its bin\\ leading PATH with the fake
    encoder; `tag` marks the environment of every process started in it."""

    def __init__(self, keys, extra=""):
        self.dir = tempfile.mkdtemp(prefix="multistream-supervisor-")
        bin_dir = os.path.join(self.dir, "bin")
        os.mkdir(bin_dir)
        shutil.copy(FAKE_FFMPEG, os.path.join(bin_dir, "ffmpeg.exe"))
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write("server: rtmp://127.0.0.1:1935/live\nvideo_file_path: in.mp4\n"
                    "progress_port: 0\n" + extra + "streamkeys:\n" +
                    "".join("  - '%s'\n" % k for k in keys))
        self.env = {k: os.environ[k] for k in ("HOME", "PATH", "USER", "WINEPREFIX",
                                               "WINEDLLOVERRIDES") if k in os.environ}
        self.env.update(LANG="C.UTF-8", LC_ALL="C.UTF-8", TERM="xterm", WINEDEBUG="-all",
                        WINEPATH=windows_path(bin_dir), SUPERVISOR_TEST_TAG=self.dir)
        self.supervisors = 0

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def supervisor(self):
        """The supervisor started in the folder on a console of its own, through launch.exe,
        which reports the exit code that wineserver's kill of an ended process's Linux side may
        hide from the status of `wine`."""
        self.supervisors += 1
        status = "status-%d" % self.supervisors
        env = dict(self.env, LAUNCH_SECONDS="300", LAUNCH_STATUS=status)
        return Console(["wine", LAUNCH, "alone", windows_path(SUPERVISOR)], env, self.dir,
                       cols=200, status_file=self.path(status))

    def alive(self):
        """The ids of the encoders alive now."""
        try:
            return {int(n.split(".")[0]) for n in os.listdir(self.path("calls"))
                    if n.endswith(".alive")}
        except FileNotFoundError:
            return set()

    def record(self, pid, suffix):
        try:
            with open(self.path("calls", "%d%s" % (pid, suffix))) as f:
                text = f.read()
            return text[:-1] if text.endswith("\n") else text
        except FileNotFoundError:
            return None

    def started(self):
        """The ids of every encoder started so far."""
        try:
            return {int(n.split(".")[0]) for n in os.listdir(self.path("calls"))
                    if n.endswith(".args")}
        except FileNotFoundError:
            return set()

    def log(self):
        try:
            with open(self.path("multistream-supervisor.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def release(self):
        open(self.path("release"), "w").close()

    def unix_pids(self, name):
        """The Linux processes of the Windows program `name` started in this folder."""
        pids = []
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % p, "rb") as f:
                    env = f.read()
                with open("/proc/%s/cmdline" % p, "rb") as f:
                    cmd = f.read()
            except OSError:
                continue
            # Wine shows the program's own command line: its path first.
            if (b"SUPERVISOR_TEST_TAG=" + self.dir.encode() + b"\0") in env and \
                    cmd.split(b"\0")[0].endswith(name.encode()):
                pids.append(int(p))
        return pids

    def close(self):
        self.release()
        shutil.rmtree(self.dir, ignore_errors=True)


class Watch:
    """The encoders of a folder seen every 50 ms: when each was first and last seen alive, and
    the run (its multistream.exe) it belongs to."""

    def __init__(self, folder):
        self.folder = folder
        self.first, self.last, self.run = {}, {}, {}
        self.most = 0  # the most encoders alive at once
        self.overlaps = []  # moments at which encoders of two runs were alive at once

    def poll(self):
        now = time.monotonic()
        alive = self.folder.alive()
        for pid in alive:
            self.first.setdefault(pid, now)
            self.last[pid] = now
            if pid not in self.run:
                parent = self.folder.record(pid, ".parent")
                if parent:
                    self.run[pid] = int(parent)
        self.most = max(self.most, len(alive))
        runs = {self.run.get(pid) for pid in alive}
        if len(runs) > 1:
            self.overlaps.append(sorted(alive))
        return alive

    def until(self, done, timeout, console=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.poll()
            if done():
                return True
            if console:
                console.read_for(0.05)
            else:
                time.sleep(0.05)
        return done()

    def runs(self):
        """The runs' encoders, in start order: [(multistream id, {encoder ids})]."""
        by_run = {}
        for pid, run in self.run.items():
            by_run.setdefault(run, set()).add(pid)
        return sorted(by_run.items(), key=lambda r: min(self.first[p] for p in r[1]))


def start_apart(folder):
    """An encoder of nobody's run, as another program's ffmpeg would be."""
    return subprocess.Popen(["wine", FAKE_FFMPEG, "-f", "flv", "rtmp://elsewhere/live/alive-hold"],
                            cwd=folder.dir, env=folder.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


class SupervisorTest(unittest.TestCase):
    def folder(self, keys, extra=""):
        f = Folder(keys, extra)
        self.addCleanup(f.close)
        return f

    # Three runs of a failing key beside one that never ends: each run's encoders ended before
    # the next starts, about 10 s apart; an encoder of nobody's run untouched throughout; a
    # second supervisor in the folder refused; then taskkill /f of the supervisor ends the run.
    def test_restart_loop_and_taskkill(self):
        f = self.folder(["alive-sleep=1.5-exit=3-aaaa", "alive-hold-bbbb"])
        apart = self.folder([])
        other = start_apart(apart)
        self.addCleanup(other.wait)
        self.addCleanup(apart.release)
        self.assertTrue(Watch(apart).until(lambda: apart.alive(), 30), "no encoder apart")
        outside = apart.alive()

        sup = f.supervisor()
        self.addCleanup(sup.close)
        w = Watch(f)
        self.assertTrue(w.until(lambda: len(STARTED.findall(f.log())) >= 1, 30, sup), f.log())

        with self.subTest("a second supervisor in the folder"):
            second = f.supervisor()
            self.addCleanup(second.close)
            w.until(lambda: second._reap(), 30, sup)
            self.assertEqual(second.wait(5), 1, second.output)
            self.assertIn("another multistream-supervisor already runs in",
                          screen_text(second.output))

        self.assertTrue(w.until(lambda: len(w.runs()) >= 3 and len(w.runs()[2][1]) == 2, 60,
                                sup), f.log())
        runs = w.runs()
        log = f.log()
        self.assertEqual(len(re.findall(r"FFmpeg error for stream key \*+aaaa: exit status 3",
                                        log)), 2, log)
        self.assertEqual(w.overlaps, [], "encoders of two runs alive at once")
        self.assertLessEqual(w.most, 2, "more encoders alive at once than keys")
        for (_, before), (_, after) in zip(runs, runs[1:]):
            failed = max(w.last[p] for p in before)
            started = min(w.first[p] for p in after)
            # 10 s, and a second or two for Wine to start multistream.exe and its encoders.
            self.assertGreater(started - failed, 9.5, log)
            self.assertLess(started - failed, 14, log)
            print("restart: %.1f s from the end of a run's last encoder to the next run's first"
                  % (started - failed), file=sys.stderr)
        for pid in w.run:
            self.assertEqual(f.record(pid, ".job"), "1", "encoder %d not in a job" % pid)
        self.assertEqual(apart.alive(), outside, "the encoder apart was ended")

        supervisor = int(SELF.search(log).group(1))
        subprocess.run(["wine", "taskkill", "/f", "/pid", str(supervisor)], env=f.env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        killed = time.monotonic()
        self.assertTrue(w.until(lambda: not f.alive(), 5), "encoders alive after taskkill /f")
        print("taskkill /f: the run's encoders ended %.1f s after" % (time.monotonic() - killed),
              file=sys.stderr)
        self.assertIsNotNone(sup.wait(10), "the supervisor still runs after taskkill /f")
        self.assertEqual(apart.alive(), outside, "the encoder apart was ended")

    # Started without a console window, as a scheduled task or launcher may: it still restarts;
    # SIGKILL of its Linux process (a crash, as far as the job can tell) ends the run. The kill
    # comes while the second run streams, well before its failing key fails: the key that never
    # ends is left only if the kill does not end it.
    def test_no_window_restarts_and_sigkill(self):
        f = self.folder(["alive-sleep=3-exit=3-aaaa", "alive-hold-bbbb"])
        launch = Console(["wine", LAUNCH, "no-window", windows_path(SUPERVISOR)],
                         dict(f.env, LAUNCH_SECONDS="120"), f.dir)
        self.addCleanup(launch.close)
        w = Watch(f)
        self.assertTrue(w.until(lambda: len(w.runs()) >= 2 and len(w.runs()[1][1]) == 2, 60,
                                launch), f.log())
        self.assertEqual(w.overlaps, [], "encoders of two runs alive at once")
        pids = f.unix_pids("multistream-supervisor.exe")
        self.assertEqual(len(pids), 1, pids)
        os.kill(pids[0], signal.SIGKILL)
        killed = time.monotonic()
        self.assertTrue(w.until(lambda: not f.alive(), 5), "encoders alive after SIGKILL")
        print("SIGKILL: the run's encoders ended %.1f s after" % (time.monotonic() - killed),
              file=sys.stderr)

    # Ctrl-C typed at the supervisor's console ends it, the run and the run's encoders.
    def test_ctrl_c_ends_the_run(self):
        f = self.folder(["alive-hold-aaaa", "alive-hold-bbbb"])
        sup = f.supervisor()
        self.addCleanup(sup.close)
        w = Watch(f)
        self.assertTrue(w.until(lambda: len(f.alive()) == 2, 30, sup), f.log())
        sup.type(b"\x03")
        self.assertTrue(w.until(lambda: not f.alive(), 5, sup), "encoders alive after Ctrl-C")
        self.assertEqual(sup.wait(10), 1, sup.output)
        self.assertIn("stopped by Ctrl-C", f.log())

    # An encoder that hangs after a second of reports, with stall_seconds: its run ends with the
    # stall line, and the next starts about 10 s later with the stuck encoder gone.
    def test_stall_restarts(self):
        f = self.folder(["alive-pace=1-hang=1-aaaa", "alive-pace=1-bbbb"], "stall_seconds: 2\n")
        sup = f.supervisor()
        self.addCleanup(sup.close)
        w = Watch(f)
        self.assertTrue(w.until(lambda: len(w.runs()) >= 2 and len(w.runs()[1][1]) == 2, 60,
                                sup), f.log())
        log = f.log()
        self.assertRegex(log, r"FFmpeg stalled for stream key \*+aaaa: no progress for 2 s "
                              r"\(out_time 00:00:0[0-9.]+, last report [0-9]+ s ago\)", log)
        self.assertEqual(w.overlaps, [], "encoders of two runs alive at once")
        (_, before), (_, after) = w.runs()[:2]
        gap = min(w.first[p] for p in after) - max(w.last[p] for p in before)
        self.assertGreater(gap, 9.5, log)
        print("stall: %.1f s from the end of the stuck run's last encoder to the next run's first"
              % gap, file=sys.stderr)

    # With restart_streams, a key whose encoder fails is started again by the run itself, after 1,
    # 2 and 4 s: one multistream.exe throughout and none of the supervisor's restarts, the other
    # key's encoder the same process all along, every new encoder the run's and in its job, and
    # each restart's line in the supervisor's log.
    def test_restart_streams_keeps_the_run(self):
        f = self.folder(["alive-sleep=1-exit=1-aaaa", "alive-hold-bbbb"],
                        "restart_streams: true\n")
        sup = f.supervisor()
        self.addCleanup(sup.close)
        w = Watch(f)
        # The program's own line, timed, after the supervisor's time.
        line = re.compile(r"^[0-9-]+ [0-9:]+ \d{4}/\d\d/\d\d \d\d:\d\d:\d\d FFmpeg error "
                          r"for stream key \*+aaaa: exit status 1; starting it again in (\d+) s$",
                          re.M)
        self.assertTrue(w.until(lambda: len(f.alive()) == 2, 30, sup), f.log())
        steady = f.alive()
        self.assertTrue(w.until(lambda: len(line.findall(f.log())) >= 3, 60, sup), f.log())
        # The third restart's encoder seen, beside the other key's: five in all.
        self.assertTrue(w.until(lambda: len(w.run) >= 5, 15, sup), f.log())
        log = f.log()
        self.assertEqual(line.findall(log)[:3], ["1", "2", "4"], log)
        runs = STARTED.findall(log)
        self.assertEqual(len(runs), 1, log)
        self.assertNotIn("multistream-supervisor: multistream.exe ended", log)
        self.assertNotIn("multistream-supervisor: starting again", log)
        self.assertEqual(set(w.run.values()), {int(runs[0])}, "encoders of another run")
        self.assertEqual(w.most, 2, "more encoders alive at once than keys")
        held = [p for p in steady if "hold-bbbb" in (f.record(p, ".args") or "")]
        self.assertEqual(len(held), 1, steady)
        self.assertIn(held[0], f.alive(), "the other key's encoder was ended")
        for pid in w.run:
            self.assertEqual(f.record(pid, ".job"), "1", "encoder %d not in a job" % pid)
        self.assertFalse(sup._reap(), "the supervisor ended")
        print("restart_streams: %d encoders of the failing key, one run (process %s)"
              % (len(w.run) - 1, runs[0]), file=sys.stderr)

    # Every key ends with success: one run, its status screen on the supervisor's console, and
    # the supervisor's own end with 0.
    def test_success_ends_with_zero(self):
        f = self.folder(["post-aaaa", "exit=0-bbbb"])
        sup = f.supervisor()
        self.addCleanup(sup.close)
        self.assertEqual(sup.wait(60), 0, sup.output)
        log = f.log()
        self.assertEqual(len(STARTED.findall(log)), 1, log)
        self.assertIn("multistream.exe ended with success", log)
        self.assertIn("****aaaa: fps: 24.50", screen_text(sup.output))
        for pid in f.started():
            self.assertEqual(f.record(pid, ".job"), "1", "encoder %d not in a job" % pid)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
