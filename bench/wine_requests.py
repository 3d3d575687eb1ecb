#!/usr/bin/env python3
"""Wineserver requests per Windows process, from the trace of a tracing wineserver.

    WINEPREFIX=$PWD/build-win/wine wineserver -f -p -d1 2>trace.txt &
    WINEDEBUG=-all,+server build-bench/bench/load_bench ... --wine build-win/wine
    WINEPREFIX=$PWD/build-win/wine wineserver -k
    bench/wine_requests.py trace.txt

Each thread is given to its process as the trace creates it: a process's first thread reports the
process's id (init_first_thread), a thread made by new_thread belongs to the process of the thread
that asked for it. Wine gives an ended process's id to a later one (the least work's often has the
exe's): the later is told apart as ID#2, ID#3... Prints one line per process with 200 requests or more, the most first: its id,
its count of requests, and the count of each kind.
"""
import collections
import re
import sys

request = re.compile(r"^([0-9a-f]{4}): ([a-z_]+)\( ")
first_thread = re.compile(r"^([0-9a-f]{4}): init_first_thread\(\) = 0 \{ pid=([0-9a-f]+), tid=([0-9a-f]+)")
new_thread = re.compile(r"^([0-9a-f]{4}): new_thread\(\) = 0 \{ tid=([0-9a-f]+)")

process_of = {}
generations = collections.Counter()
counts = collections.defaultdict(collections.Counter)
with open(sys.argv[1], errors="replace") as trace:
    for line in trace:
        if m := first_thread.match(line):
            pid = m.group(2)
            generations[pid] += 1
            process_of[m.group(3)] = pid if generations[pid] == 1 else f"{pid}#{generations[pid]}"
        elif m := new_thread.match(line):
            process_of[m.group(2)] = process_of.get(m.group(1), "?")
        elif m := request.match(line):
            counts[process_of.get(m.group(1), "?")][m.group(2)] += 1

for pid, kinds in sorted(counts.items(), key=lambda item: -sum(item[1].values())):
    total = sum(kinds.values())
    if total >= 200:
        print(pid, total, " ".join(f"{k}={n}" for k, n in kinds.most_common()))
