#!/usr/bin/env python3
"""Checks what the unity (batched) build hides, from a configured build tree's compile_commands.json:

1. every source file of ours that the build compiles in a batch also compiles on its own: each is compiled
   with its batch's command, -fsyntax-only, through a small ninja file of its own (BUILD/files-alone/), so a
   second run only checks the files whose text or included headers changed;
2. no function a source file keeps to itself (in an anonymous namespace, or static) shares its name with one of
   another file of the same library or program: in one batch the two would silently become overloads.

    scripts/check-files-alone.py BUILD [jobs]

Prints each fault and exits 1 when there is any; run by `make test`. Needs the build's generated files (moc
output, generated sources), so it runs after the build.
"""
import collections
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
OURS = tuple(os.path.join(ROOT, d) + os.sep for d in ("src", "tests", "bench"))


def batches(build):
    """(target, batch command, [source files of ours]) for every batch of the build."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    include = re.compile(r'^#include "([^"]+)"', re.M)
    for entry in entries:
        batch = entry["file"]
        m = re.search(r"CMakeFiles/([^/]+)\.dir/Unity/", batch)
        if not m or not os.path.exists(batch):
            continue
        with open(batch) as f:
            files = [os.path.realpath(p) for p in include.findall(f.read())]
        files = [p for p in files if p.startswith(OURS) and p.endswith(".cpp")]
        args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
        yield m.group(1), entry["directory"], args, batch, files


def alone_command(args, batch, source):
    """The batch's compiler command for one of its files, checking its syntax only."""
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == batch:
            continue
        out.append(a)
    return out + ["-fsyntax-only", "-c", source]


def write_ninja(build, jobs_dir, checks):
    lines = [
        "# Written by scripts/check-files-alone.py: each file of ours compiled on its own.",
        "rule alone",
        "  command = cd $dir && $cmd -MMD -MT $out -MF $out.d && touch $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "  description = alone $src",
        "",
    ]
    esc = lambda s: s.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")
    for stamp, directory, cmd, source in checks:
        lines.append(f"build {esc(stamp)}: alone {esc(source)}")
        lines.append(f"  dir = {shlex.quote(directory)}".replace("$", "$$"))
        lines.append("  cmd = " + " ".join(shlex.quote(c) for c in cmd).replace("$", "$$"))
        lines.append(f"  src = {os.path.relpath(source, ROOT)}")
    text = "\n".join(lines) + "\n"
    path = os.path.join(jobs_dir, "build.ninja")
    old = open(path).read() if os.path.exists(path) else None
    if old != text:
        with open(path, "w") as f:
            f.write(text)


# ---- file-local functions

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^(\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<comment>//[^\n]*|/\*(?:.|\n)*?\*/)
  | (?P<string>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<word>[A-Za-z_]\w*)
  | (?P<punct>::|[{}();=<>,\[\]~&*:])
""", re.X | re.M)


def local_functions(path):
    """Names of the functions `path` defines or declares with internal linkage at namespace scope."""
    with open(path, errors="replace") as f:
        text = f.read()
    names = set()
    # A stack of the open braces' kinds: "ns" (a named namespace), "anon" (an anonymous one), "other".
    stack = []
    statement = []  # the tokens since the last statement end at namespace scope
    pending_ns = None  # "ns"/"anon" when the last tokens opened a namespace
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("raw", "comment", "pp"):
            continue
        tok = m.group(0)
        at_namespace_scope = all(k in ("ns", "anon") for k in stack)
        if tok == "{":
            if at_namespace_scope:
                words = [t for t in statement if re.match(r"[A-Za-z_]", t)]
                if words and words[0] == "namespace":
                    stack.append("anon" if len(words) == 1 else "ns")
                    statement = []
                    continue
                if words and words[0] == "extern" and len(statement) >= 2 and statement[1].startswith('"'):
                    stack.append("ns")  # extern "C" { … }
                    statement = []
                    continue
                record(statement, "anon" in stack, names)
            stack.append("other")
            statement = []
            continue
        if tok == "}":
            if stack:
                stack.pop()
            statement = []
            continue
        if not at_namespace_scope:
            continue
        if tok == ";":
            record(statement, "anon" in stack, names)
            statement = []
            continue
        statement.append(tok)
    return names


def record(statement, in_anonymous, names):
    """Adds the function a namespace-scope statement declares, when it has internal linkage."""
    if not statement or "(" not in statement:
        return
    words = [t for t in statement if re.match(r"[A-Za-z_]", t)]
    if not words or words[0] in ("using", "namespace", "typedef", "struct", "class", "enum", "union",
                                 "friend", "template", "extern", "static_assert"):
        if not (words and words[0] == "template"):
            return
    if not in_anonymous and "static" not in words[:3]:
        return
    first = statement.index("(")
    head = statement[:first]
    if "=" in head or not head or not re.match(r"[A-Za-z_]\w*$", head[-1]):
        return
    name = head[-1]
    if len(head) >= 2 and head[-2] in ("::", "operator", "~"):
        return
    if name.isupper() or name in ("operator", "decltype", "alignas", "__attribute__"):
        return  # a macro, or no name of a function
    # A variable initialised with parentheses has no type words before its name other than its type: the
    # function's parameter list starts with a type or is empty, which cannot be told apart here; a variable
    # of ours is written with braces or "=", so "(" after a name is a function.
    names.add(name)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.realpath(sys.argv[1])
    jobs = sys.argv[2] if len(sys.argv) > 2 else str(os.cpu_count() or 2)
    jobs_dir = os.path.join(build, "files-alone")
    os.makedirs(jobs_dir, exist_ok=True)
    checks = []
    by_target = collections.defaultdict(set)
    seen = set()
    for target, directory, args, batch, files in batches(build):
        for source in files:
            by_target[target].add(source)
            if source in seen:
                continue
            seen.add(source)
            rel = os.path.relpath(source, ROOT)
            stamp = os.path.join(jobs_dir, rel.replace(os.sep, "_") + ".ok")
            checks.append((stamp, directory, alone_command(args, batch, source), source))
    faults = 0
    write_ninja(build, jobs_dir, checks)
    print(f"files-alone: {len(checks)} files of ours in batches, each compiled on its own", flush=True)
    run = subprocess.run(["ninja", "-C", jobs_dir, "-k", "0", "-j", jobs, "--quiet"]
                         if ninja_has_quiet() else ["ninja", "-C", jobs_dir, "-k", "0", "-j", jobs])
    if run.returncode != 0:
        print("files-alone: a file of ours does not compile on its own (its includes are above)")
        faults += 1
    functions = {}
    for target, sources in sorted(by_target.items()):
        owners = collections.defaultdict(list)
        for source in sorted(sources):
            if source not in functions:
                functions[source] = local_functions(source)
            for name in functions[source]:
                owners[name].append(os.path.relpath(source, ROOT))
        for name, files in sorted(owners.items()):
            if len(files) > 1:
                print(f"files-alone: {target}: the file-local function {name} is defined in {len(files)} files "
                      f"({', '.join(files)}); in one batch they would be overloads: give each its own name")
                faults += 1
    return 1 if faults else 0


def ninja_has_quiet():
    try:
        out = subprocess.run(["ninja", "--help"], capture_output=True, text=True).stderr
    except OSError:
        return False
    return "--quiet" in out


if __name__ == "__main__":
    sys.exit(main())
