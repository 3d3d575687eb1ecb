#!/usr/bin/env python3
"""Captures what a real ffmpeg sends to its -progress target, for the fixtures in tests/data.

Run by hand to re-capture (see doc/testing.md):
  tests/capture_progress.py FFMPEG OUT [--seconds S] [--tries N] [--until-na]
It starts a local RTMP server (scripts/rtmp-server) and a listener of its own on loopback, then
runs FFMPEG behind tests/e2e/cpu-ffmpeg/ffmpeg (NVENC options mapped to libx264) with the
program's argument list for one stream, limited to S seconds. The listener answers as the
program does (200 once the body has ended) and writes OUT: the version, the arguments, every
piece of the request as recv() gave it, with its time and length, how the connection ended, and
the whole body decoded. With --until-na it tries up to N times until the block before the last
holds "speed=N/A" (some versions send one there) and keeps the first capture that has one.
"""

import argparse
import os
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
STAND_IN = os.path.join(ROOT, "tests", "e2e", "cpu-ffmpeg", "ffmpeg")
RTMP_SERVER = os.path.join(ROOT, "scripts", "rtmp-server")
KEY = "progress-capture"


def cmd_args(progress_url, video, server, key):
    """The program's argument list for one stream with reports off, as buildCmdArgs makes it
    (the unit test compares each fixture's list with buildCmdArgs')."""
    return ["-re", "-progress", progress_url + "?stream_key=" + key, "-loglevel", "info",
            "-stats", "-stream_loop", "-1", "-i", video, "-c:v", "h264_nvenc", "-preset", "p4",
            "-tune", "ull", "-b_ref_mode", "0", "-b:v", "8000k", "-maxrate", "8000k",
            "-minrate", "8000k", "-bufsize", "8000k", "-bf", "0", "-pix_fmt", "yuv420p", "-g",
            "1", "-s", "1280x800", "-c:a", "aac", "-b:a", "160k", "-ar", "48000", "-threads",
            "0", "-f", "flv", server + "/" + key]


def listeners():
    """Listening sockets on 127.0.0.1 and ::1 with one port: "localhost" may resolve to
    either first."""
    v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    v4.bind(("127.0.0.1", 0))
    v4.listen(4)
    port = v4.getsockname()[1]
    socks = [v4]
    try:
        v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        v6.bind(("::1", port))
        v6.listen(4)
        socks.append(v6)
    except OSError:
        pass
    return socks, port


def chunked_end(data):
    """The length of a complete chunked body at the start of `data`, or None."""
    at = 0
    while True:
        eol = data.find(b"\r\n", at)
        if eol < 0:
            return None
        size = int(data[at:eol].split(b";")[0], 16)
        at = eol + 2
        if size == 0:
            trailer_end = data.find(b"\r\n\r\n", at - 2)
            return None if trailer_end < 0 else trailer_end + 4
        if len(data) < at + size + 2:
            return None
        at += size + 2


def dechunk(data):
    out, at = b"", 0
    while True:
        eol = data.find(b"\r\n", at)
        if eol < 0:
            return out
        size = int(data[at:eol].split(b";")[0], 16)
        if size == 0:
            return out
        out += data[eol + 2:eol + 2 + size]
        at = eol + 2 + size + 2


class Capture:
    def __init__(self):
        self.pieces = []  # (seconds since accept, bytes)
        self.end = "none"
        self.end_at = 0.0
        self.head = b""
        self.body = b""
        self.answered = False


def serve(socks, cap, done):
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    events = sel.select(timeout=60)
    if not events:
        done.set()
        return
    conn, _ = events[0][0].fileobj.accept()
    start = time.monotonic()
    data = b""
    answered = False
    while True:
        try:
            piece = conn.recv(65536)
        except ConnectionResetError:
            cap.end = "reset"
            break
        if not piece:
            cap.end = "close"
            break
        cap.pieces.append((time.monotonic() - start, piece))
        data += piece
        head_end = data.find(b"\r\n\r\n")
        if not answered and head_end >= 0:
            end = chunked_end(data[head_end + 4:])
            if end is not None:
                # As the program answers once the handler has read the body to its end.
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
                answered = cap.answered = True
    cap.end_at = time.monotonic() - start
    conn.close()
    head_end = data.find(b"\r\n\r\n")
    cap.head = data[:head_end + 4]
    cap.body = dechunk(data[head_end + 4:])
    done.set()


def blocks(body):
    out, block = [], []
    for line in body.decode("latin-1").split("\n"):
        if line:
            block.append(line)
        if line.startswith("progress="):
            out.append(block)
            block = []
    return out


def capture_once(ffmpeg, video, server, seconds):
    socks, port = listeners()
    cap, done = Capture(), threading.Event()
    thread = threading.Thread(target=serve, args=(socks, cap, done))
    thread.start()
    args = cmd_args("http://localhost:%d/progress" % port, os.path.basename(video), server, KEY)
    env = dict(os.environ, MULTISTREAM_REAL_FFMPEG=ffmpeg, MULTISTREAM_WRAPPER_MAP="1",
               MULTISTREAM_WRAPPER_SECONDS=str(seconds))
    env.pop("FFREPORT", None)
    rc = subprocess.run([STAND_IN] + args, env=env, cwd=os.path.dirname(video),
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode
    thread.join(timeout=30)
    for s in socks:
        s.close()
    if rc != 0:
        sys.exit("capture: ffmpeg ended with status %d" % rc)
    return cap, args, port


def write(out, version, args, port, server, cap):
    # The ports of this run, which the replays do not need.
    placeholder = "localhost:PORT"
    rtmp = server.rsplit(":", 1)[0] + ":PORT/live"
    with open(out, "wb") as f:
        f.write(b"# What ffmpeg sent to its -progress target, as tests/capture_progress.py "
                b"captured it; the\n# tests replay it piece by piece. Each piece, the end and "
                b"the body: a line, then that\n# many bytes and a line feed.\n")
        f.write(b"version " + version.encode() + b"\n")
        for a in args:
            a = a.replace("localhost:%d" % port, placeholder).replace(server, rtmp)
            f.write(b"arg " + a.encode() + b"\n")
        for t, piece in cap.pieces:
            piece = piece.replace(b"localhost:%d" % port, placeholder.encode())
            f.write(b"piece %.3f %d\n" % (t, len(piece)) + piece + b"\n")
        f.write(b"end %.3f %s%s\n" % (cap.end_at, cap.end.encode(),
                                        b" after the answer" if cap.answered else b""))
        f.write(b"body %d\n" % len(cap.body) + cap.body + b"\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("ffmpeg")
    p.add_argument("out")
    p.add_argument("--seconds", type=int, default=4)
    p.add_argument("--tries", type=int, default=1)
    p.add_argument("--until-na", action="store_true")
    opts = p.parse_args()
    ffmpeg = os.path.abspath(opts.ffmpeg)
    version = subprocess.run([ffmpeg, "-version"], capture_output=True,
                             text=True).stdout.split("\n")[0]
    work = tempfile.mkdtemp(prefix="multistream-capture.")
    video = os.path.join(work, "sample.mp4")
    # The end-to-end tests' sample: a moving picture and a tone, 5 s of H.264/AAC.
    subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f",
                    "lavfi", "-i", "testsrc2=size=1280x800:rate=30", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "5", "-c:v", "libx264",
                    "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-c:a", "aac",
                    "-b:a", "128k", "-shortest", "-f", "mp4", video], check=True)
    server_dir = os.path.join(work, "server")
    subprocess.run([RTMP_SERVER, "start", server_dir], check=True, stdout=subprocess.DEVNULL)
    try:
        with open(os.path.join(server_dir, "rtmp_url")) as f:
            server = f.read().strip()
        for attempt in range(1, opts.tries + 1):
            cap, args, port = capture_once(ffmpeg, video, server, opts.seconds)
            b = blocks(cap.body)
            na = len(b) >= 2 and "speed=N/A" in b[-2]
            print("capture %d: %d pieces, %d blocks, end %s%s" %
                  (attempt, len(cap.pieces), len(b), cap.end,
                   ", N/A before the last" if na else ""))
            if na or not opts.until_na or attempt == opts.tries:
                break
    finally:
        subprocess.run([RTMP_SERVER, "stop", server_dir], stdout=subprocess.DEVNULL)
    write(opts.out, version, args, port, server, cap)
    shutil.rmtree(work, ignore_errors=True)
    print("capture: %s written after %d tries (%s)" % (opts.out, attempt, version))


if __name__ == "__main__":
    main()
