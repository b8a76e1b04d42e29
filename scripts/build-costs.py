#!/usr/bin/env python3
"""Sums a build's .ninja_log per target: where a cold build spends its time.

    scripts/build-costs.py build/.ninja_log [top]

Each step's time is its wall time in the log, which on a build with as many jobs as cores is close to its CPU
time. Compiles are counted to the target whose CMakeFiles folder they are in, links to the file they make."""
import collections
import re
import sys


def main():
    path = sys.argv[1]
    top = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    steps = {}
    with open(path) as log:
        for line in log:
            if line.startswith('#'):
                continue
            parts = line.rstrip('\n').split('\t')
            if len(parts) < 4:
                continue
            start, end, output = int(parts[0]), int(parts[1]), parts[3]
            steps[output] = (end - start) / 1000.0  # the last entry of an output is the one that counts
    targets = collections.Counter()
    kinds = collections.Counter()
    for output, seconds in steps.items():
        m = re.search(r'CMakeFiles/([^/]+)\.dir/', output)
        autogen = re.search(r'([^/]+)_autogen/', output)
        if autogen and not m:
            name, kind = autogen.group(1), 'moc/uic/rcc'
        elif m:
            name = m.group(1)
            kind = 'moc/uic/rcc' if '_autogen' in output else ('pch' if 'cmake_pch' in output else 'compile')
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
