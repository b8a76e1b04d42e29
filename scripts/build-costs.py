#!/usr/bin/env python3
"""Sums a build's .ninja_log per target: where a cold build spends its time.

    scripts/build-costs.py build/.ninja_log [top]
    scripts/build-costs.py --timed steps.log [top]

Each step's time is its wall time in the log, which on a build with as many jobs as cores is close to its CPU
time. A step with several outputs (an automoc step writes its timestamp and mocs_compilation.cpp, each also
listed by its absolute path) is one line per output in the log and is counted once. With --timed the input is
the log of scripts/timed-step.sh: each compile's and link's own CPU time (no moc or generator steps, which
that launcher does not see). Compiles are counted to the target whose CMakeFiles folder they are in, links to
the file they make; the compile of a target's moc output (mocs_compilation.cpp) counts as 'moc compile'."""
import collections
import re
import sys


def main():
    args = sys.argv[1:]
    timed = args[0] == '--timed'
    if timed:
        args = args[1:]
    path = args[0]
    top = int(args[1]) if len(args) > 1 else 25
    steps = {}
    with open(path) as log:
        if timed:
            for line in log:
                parts = line.rstrip('\n').split('\t')
                if len(parts) == 2:
                    steps[parts[1]] = steps.get(parts[1], 0.0) + float(parts[0])
        else:
            last = {}  # output -> its last step (start, end, command hash): the one that counts
            for line in log:
                if line.startswith('#'):
                    continue
                parts = line.rstrip('\n').split('\t')
                if len(parts) < 5:
                    continue
                last[parts[3]] = (int(parts[0]), int(parts[1]), parts[4])
            outputs_of = collections.defaultdict(list)
            for output, step in last.items():
                outputs_of[step].append(output)
            for (start, end, _), outputs in outputs_of.items():
                relative = sorted(outputs, key=lambda o: (o.startswith('/'), 'timestamp' in o, o))
                steps[relative[0]] = (end - start) / 1000.0
    targets = collections.Counter()
    kinds = collections.Counter()
    for output, seconds in steps.items():
        m = re.search(r'CMakeFiles/([^/]+)\.dir/', output)
        autogen = re.search(r'([^/]+)_autogen/', output)
        if autogen and not m:
            name, kind = autogen.group(1), 'moc/uic/rcc'
        elif m:
            name = m.group(1)
            if 'mocs_compilation' in output and output.endswith('.o'):
                kind = 'moc compile'
            elif '_autogen' in output or '/qrc_' in output:
                kind = 'moc/uic/rcc'
            else:
                kind = 'pch' if 'cmake_pch' in output else 'compile'
        else:
            name = output.rsplit('/', 1)[-1]
            kind = 'link' if not output.endswith(('.h', '.cpp', '.stamp')) else 'other'
        targets[name] += seconds
        kinds[kind] += seconds
    total = sum(steps.values())
    print(f'{len(steps)} steps, {total:.0f} s in all')
    for kind, seconds in kinds.most_common():
        print(f'  {kind:12} {seconds:8.0f} s  {100 * seconds / total:5.1f} %')
    print(f'\nheaviest targets:')
    for name, seconds in targets.most_common(top):
        print(f'  {seconds:8.0f} s  {100 * seconds / total:5.1f} %  {name}')
    print(f'\nheaviest steps:')
    for output, seconds in sorted(steps.items(), key=lambda s: -s[1])[:top]:
        print(f'  {seconds:8.1f} s  {output}')


if __name__ == '__main__':
    main()
