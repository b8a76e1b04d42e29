#!/usr/bin/env python3
"""Names where the main thread was while its loop was held: reads a samples file the stall probe wrote
(TARNEL_STALL_SAMPLES; stall.sh with SAMPLE=1 KEEP=1) and prints each hold with, per sample, the thread's state,
its system call and its stack, the addresses named with addr2line through the program's map.

    bench/stall/samples.py samples1.txt [frames=18]

With the run's figures beside it (run1.txt for samples1.txt), each hold is named by the step it fell in.
"""
import bisect
import collections
import os
import re
import subprocess
import sys

SYSCALLS = {"0": "read", "1": "write", "7": "poll", "202": "futex", "232": "epoll_wait", "270": "pselect6",
            "271": "ppoll", "281": "epoll_pwait", "35": "nanosleep", "230": "clock_nanosleep", "-1": "running",
            "running": "running"}


def main():
    path = sys.argv[1]
    depth = int(sys.argv[2]) if len(sys.argv) > 2 else 18
    samples, maps = [], []
    in_maps = False
    for line in open(path, errors="replace"):
        line = line.rstrip("\n")
        if line == "maps":
            in_maps = True
            continue
        if in_maps:
            parts = line.split()
            if len(parts) >= 6 and "x" in parts[1]:
                lo, hi = (int(x, 16) for x in parts[0].split("-"))
                maps.append((lo, hi, int(parts[2], 16), parts[5]))
            continue
        head, _, stack = line.partition(" stack=")
        fields = dict(f.split("=", 1) for f in head.split(" ")[1:])
        fields["at"] = head.split(" ")[0]
        fields["frames"] = [int(a, 16) for a in stack.split()]
        samples.append(fields)
    maps.sort()
    starts = [m[0] for m in maps]

    def place(addr):
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and maps[i][0] <= addr < maps[i][1]:
            lo, _, off, file = maps[i]
            return file, to_vaddr(file, addr - lo + off)
        return None, addr

    segments = {}

    def to_vaddr(file, off):
        # A file offset to the address addr2line reads by, through the file's loaded segments (lld lays code out
        # at addresses a page past its offsets).
        if file not in segments:
            segments[file] = []
            try:
                out = subprocess.run(["readelf", "-lW", file], capture_output=True, text=True).stdout
            except OSError:
                out = ""
            for line in out.splitlines():
                parts = line.split()
                if parts and parts[0] == "LOAD":
                    segments[file].append((int(parts[1], 16), int(parts[2], 16), int(parts[4], 16)))
        for offset, vaddr, size in segments[file]:
            if offset <= off < offset + size:
                return off - offset + vaddr
        return off

    wanted = collections.defaultdict(set)
    for s in samples:
        for a in s["frames"]:
            file, off = place(a)
            if file:
                wanted[file].add(off - 1 if off else off)
    names = {}
    for file, offs in wanted.items():
        offs = sorted(offs)
        try:
            out = subprocess.run(["addr2line", "-f", "-C", "-e", file] + [hex(o) for o in offs],
                                 capture_output=True, text=True, check=False).stdout.splitlines()
        except OSError:
            out = []
        for i, o in enumerate(offs):
            fn = out[2 * i] if 2 * i < len(out) else "??"
            names[(file, o)] = fn if fn != "??" else f"{file.rsplit('/', 1)[-1]}+{o:#x}"

    def name(addr):
        file, off = place(addr)
        return names.get((file, off - 1 if off else off), f"{addr:#x}")

    steps = []
    figures = re.sub(r"samples(\d+)\.txt$", r"run\1.txt", path)
    if figures != path and os.path.exists(figures):
        for line in open(figures):
            label, *fields = line.rstrip("\n").split("\t")
            kv = dict(f.split("=", 1) for f in fields)
            steps.append((float(kv["from"]), float(kv["to"]), label))

    def step_at(t):
        return next((label for lo, hi, label in steps if lo <= t <= hi), "between steps")

    held_before = None
    for s in samples:
        held = int(s["held"])
        if held_before is None or held < held_before:
            print(f"\n== a hold seen at {s['at']} in {step_at(float(s['at'])) if steps else 'the run'}")
        held_before = held
        call = SYSCALLS.get(s.get("syscall", "?"), s.get("syscall", "?"))
        frames = [name(a) for a in s["frames"]]
        # The signal handler and its trampoline are the sampler's own.
        while frames and ("takeStack" in frames[0] or "sigaction" in frames[0] or "backtrace" in frames[0] or "restore_rt" in frames[0]
                          or frames[0].startswith("libtarnel_stall_probe") or "libc.so" in frames[0]):
            frames.pop(0)
        print(f"  held {held:4d} ms  state {s.get('state')}  {call:12s} sched {s.get('sched')}")
        for f in frames[:depth]:
            print(f"      {f[:150]}")


if __name__ == "__main__":
    main()
