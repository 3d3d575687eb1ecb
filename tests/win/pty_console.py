"""A program on a pseudo-terminal of its own, for the tests of what a user sees in a terminal.

On Linux the program gets a real terminal; under Wine, `wine` started on it gives the Windows
program a real console through Wine's conhost. The test reads what reaches the terminal, types
keys at it, or leaves it unread for a while, as a user's paused terminal would be.
"""

import errno
import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time


class Console:
    """Starts `argv` in `cwd` with exactly `env`, on a terminal of `cols` x `rows`. With
    `status_file`, the exit status is the number that file holds once the program has ended
    (tests/win/launch.cpp writes it), when it is there."""

    def __init__(self, argv, env, cwd, cols=120, rows=40, status_file=None):
        self.output = b""  # everything the program wrote to the terminal so far
        self.status = None  # the exit status once the program has ended
        self.status_file = status_file
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid, self.fd = pid, fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def _read(self, timeout):
        """Reads what is there within `timeout` seconds; False once the terminal is closed."""
        ready, _, _ = select.select([self.fd], [], [], max(timeout, 0))
        if not ready:
            return True
        try:
            data = os.read(self.fd, 65536)
        except OSError as e:
            if e.errno == errno.EIO:  # every holder of the terminal's other end has closed it
                return False
            raise
        if not data:
            return False
        self.output += data
        return True

    def _reap(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                if self.status_file:
                    try:
                        with open(self.status_file) as f:
                            self.status = int(f.read())
                    except (OSError, ValueError):
                        pass  # no file: the program did not end through launch.exe
        return self.status is not None

    def read_until(self, pattern, timeout=30):
        """Reads until the output after what had been read at the call matches `pattern` (bytes
        or a compiled regex of bytes); returns the match, or None at the deadline or the end."""
        start = len(self.output)
        rx = pattern if hasattr(pattern, "search") else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or not self._read(min(left, 0.2)):
                return rx.search(self.output, start)

    def read_for(self, seconds):
        """Reads whatever comes for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self._read(deadline - time.monotonic()):
            pass

    def unread_for(self, seconds):
        """Leaves the terminal unread for `seconds`: once its buffer is full, the program's
        writes to it block, as on a paused terminal."""
        time.sleep(seconds)

    def type(self, keys):
        """Types `keys` (bytes) at the terminal: b"\\x03" is Ctrl-C."""
        os.write(self.fd, keys)

    def wait(self, timeout=30):
        """Reads to the program's end and returns its exit status; None if it did not end in
        time, after which it is killed."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._read(0.2) or self._reap():
                break
        while self._read(0.05) and time.monotonic() < deadline:
            pass
        if not self._reap():
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and not self._reap():
                time.sleep(0.05)
        if self.status is None:
            self.kill()
        return self.status

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def close(self):
        if self.status is None:
            self.kill()
        try:
            os.close(self.fd)
        except OSError:
            pass


def screen_text(output):
    """The output with escape sequences and carriage returns taken out: the text shown, as one
    string, for checks that do not depend on how a terminal was told to draw it."""
    text = re.sub(rb"\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|"
                  rb"\x1b[=>78]", b"", output)
    return text.replace(b"\r", b"").decode("utf-8", "replace")
