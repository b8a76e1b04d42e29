#!/usr/bin/env python3
"""Prints the include cycles among the units of src/: a unit is a header and its .cpp taken together
(Context.h + Context.cpp), an edge a quoted #include, a cycle a strongly connected set of more than one unit.

    scripts/include-cycles.py [folder prefix, e.g. chatstore/]
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def unit_graph():
    units = {}
    for folder, _, files in os.walk(ROOT):
        for name in files:
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            unit = os.path.splitext(os.path.relpath(path, ROOT))[0]
            edges = units.setdefault(unit, set())
            with open(path, errors='replace') as f:
                for target in INCLUDE.findall(f.read()):
                    for base in (ROOT, folder):
                        if os.path.exists(os.path.join(base, target)):
                            edges.add(os.path.splitext(os.path.relpath(os.path.join(base, target), ROOT))[0])
                            break
    return units


def cycles(units):
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        # Iterative Tarjan: the graph is deep enough to exhaust Python's recursion.
        work = [(v, iter(sorted(units[v])))]
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            pushed = False
            for w in it:
                if w not in units:
                    continue
                if w not in index:
                    index[w] = low[w] = len(index)
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(units[w]))))
                    pushed = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if pushed:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    component.append(w)
                    if w == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))

    for v in sorted(units):
        if v not in index:
            visit(v)
    return sorted(found, key=lambda c: (-len(c), c))


def main():
    prefix = sys.argv[1] if len(sys.argv) > 1 else ''
    for component in cycles(unit_graph()):
        if any(u.startswith(prefix) for u in component):
            print(len(component), ' '.join(component))


if __name__ == '__main__':
    main()
