#!/usr/bin/env python3
"""Checks what the unity (batched) build and the one compiler hide, from a configured build tree's
compile_commands.json:

1. every source file of ours that the build compiles in a batch also compiles on its own: each is compiled
   with its batch's command, -fsyntax-only;
2. the tree compiles with clang too (`make fuzz` builds it with clang): every batch, and every file of ours
   compiled outside a batch, with its command under clang++ -fsyntax-only, warnings off;
3. no function a source file keeps to itself (in an anonymous namespace, or static) shares its name with one of
   another file of the same library or program: in one batch the two would silently become overloads.

    scripts/check-files-alone.py BUILD [jobs]
    scripts/check-files-alone.py BUILD --changed   (only lists the checks that would be compiled)

Prints each fault and exits 1 when there is any; run by `make test`. Needs the build's generated files (moc
output, generated sources), so it runs after the build.

What a compile checks changes only with what it reads: a check is known by a key, the hash of its command (with
the checkout's and the build's folders taken out), the compilers' and the outside libraries' versions, and the
text of the file with every file of the tree it includes, directly or not. The keys of the checks that passed
are recorded in scripts/files-alone.verified, committed with the tree: a check whose key is there is not
compiled again, so a fresh clone of a tree whose record is up to date compiles nothing here, and a change pays
for the files it touches (with every file that includes them). The record is written by this script only, after
the compiles passed; merging two branches keeps both sides' lines (.gitattributes), which is sound, since a
key stands for exactly the text it was made from.
"""
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
OURS = tuple(os.path.join(ROOT, d) + os.sep for d in ("src", "tests", "bench"))
# The clang pass also takes the build's helper programs of ours (the sound makers), as the fuzz build does.
OURS_FOR_CLANG = OURS + (os.path.join(ROOT, "cmake") + os.sep,)
RECORD = os.path.join(ROOT, "scripts", "files-alone.verified")
RECORD_HEADER = """\
# The checks of scripts/check-files-alone.py that passed: the key (a hash of the compile's command, the
# compilers' and libraries' versions, the file's text and the text of each file of the tree it includes), the
# kind of check, the file. Written by that script after its compiles passed; a check found here is not compiled
# again. Commit it with the change that `make test` wrote it for. On a merge both sides' lines are kept.
"""


def batches(build):
    """(target, directory, batch command, batch, [source files of ours]) for every batch of the build."""
    for entry in compile_entries(build):
        batch = entry["file"]
        m = re.search(r"CMakeFiles/([^/]+)\.dir/Unity/", batch)
        if not m or not os.path.exists(batch):
            continue
        with open(batch) as f:
            files = [os.path.realpath(p) for p in re.findall(r'^#include "([^"]+)"', f.read(), re.M)]
        files = [p for p in files if p.startswith(OURS) and p.endswith(".cpp")]
        yield m.group(1), entry["directory"], entry["args"], batch, files


def compile_entries(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    for entry in entries:
        entry["args"] = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    return entries


def syntax_command(args, batch, source):
    """The batch's compiler command for one of its files (or a file's own command), checking syntax only."""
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


# GCC's options that clang does not know (with -w it would only warn about them, but they are noise).
GCC_ONLY = re.compile(r"^-Wno-subobject-linkage$")


def clang_command(command, clang):
    """The same check under clang: warnings are GCC's business here, clang's only errors count."""
    return [clang] + [a for a in command[1:] if not GCC_ONLY.match(a) and a != "-Werror"] + ["-w"]


# ---- what a check reads: its key

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)


class Keys:
    """Keys of checks: a hash of everything a compile of ours reads that can change with the tree."""

    def __init__(self, build, tags):
        self.build = build
        self.tags = tags  # per compiler: its version and the outside libraries' versions
        self.texts = {}  # path -> normalised bytes
        self.includes = {}  # path -> [(kind, name)]
        self.resolved = {}  # (path dir, kind, name, include dirs) -> path or None

    def normalise(self, text):
        # The build folder first: it may lie inside the checkout.
        return text.replace(self.build.encode(), b"@BUILD@").replace(ROOT.encode(), b"@SOURCE@")

    def text(self, path):
        if path not in self.texts:
            with open(path, "rb") as f:
                data = f.read()
            self.texts[path] = self.normalise(data)
            self.includes[path] = [(k, n.strip()) for k, n in INCLUDE.findall(data.decode("utf-8", "replace"))]
        return self.texts[path]

    def ours(self, path):
        return path.startswith(ROOT + os.sep) or path.startswith(self.build + os.sep)

    def resolve(self, including, kind, name, quote_dirs, dirs):
        key = (os.path.dirname(including), kind, name, quote_dirs, dirs)
        if key in self.resolved:
            return self.resolved[key]
        found = None
        candidates = ([os.path.dirname(including)] + list(quote_dirs) if kind == '"' else []) + list(dirs)
        for d in candidates:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                found = os.path.realpath(p)
                break
        # Found in a folder of the system's (or not at all): not the tree's, and its version is in the tag.
        if found is not None and not self.ours(found):
            found = None
        self.resolved[key] = found
        return found

    def key(self, kind, compiler, directory, command, sources):
        """The key of a check: its kind, the compiler's tag, the command, and every file of the tree read."""
        quote_dirs, dirs, forced = include_dirs(directory, command)
        h = hashlib.sha256()
        h.update(kind.encode() + b"\0" + self.tags[compiler].encode() + b"\0")
        # The build number (the checkout's commit count, digits only) changes with every commit and cannot
        # change whether a file compiles.
        words = [re.sub(r'^(-DTARNEL_BUILD_NUMBER=).*', r'\1@N@', a) for a in command if a not in sources]
        h.update(self.normalise("\0".join(words).encode()) + b"\0")
        seen = set()
        stack = [os.path.realpath(s) for s in sources] + forced
        while stack:
            path = stack.pop()
            if path in seen:
                continue
            seen.add(path)
            self.text(path)
            for k, name in self.includes[path]:
                found = self.resolve(path, k, name, quote_dirs, dirs)
                if found and found not in seen:
                    stack.append(found)
        for path in sorted(seen):
            h.update(self.normalise(path.encode()) + b"\0" + hashlib.sha256(self.text(path)).digest())
        return h.hexdigest()[:40]


def include_dirs(directory, command):
    """The command's quote folders, include folders (in the compiler's order) and files it includes first."""
    quote, normal, system, forced = [], [], [], []
    it = iter(range(len(command)))
    for i in it:
        a = command[i]
        for flag, into in (("-iquote", quote), ("-I", normal), ("-isystem", system), ("-include", forced)):
            if a == flag and i + 1 < len(command):
                into.append(command[i + 1])
                next(it, None)
                break
            if a.startswith(flag) and len(a) > len(flag) and flag in ("-I", "-iquote"):
                into.append(a[len(flag):])
                break
    absolute = lambda d: os.path.normpath(os.path.join(directory, d))
    dirs = tuple(absolute(d) for d in normal + system)
    found = []
    for name in forced:
        for d in [directory] + list(dirs):
            p = os.path.join(d, name) if not os.path.isabs(name) else name
            if os.path.isfile(p):
                found.append(os.path.realpath(p))
                break
    return tuple(absolute(d) for d in quote), dirs, found


def compiler_tag(compiler):
    """The compiler's version and the versions of the outside libraries whose headers the tree includes."""
    try:
        version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        version = "?"
    return version + "\n" + outside_libraries()


_outside = None


def outside_libraries():
    """The installed versions of the packages scripts/install-deps.sh installs to build and test the tree."""
    global _outside
    if _outside is None:
        with open(os.path.join(ROOT, "scripts", "install-deps.sh")) as f:
            text = f.read()
        names = []
        for group in ("BUILD_PACKAGES", "TEST_PACKAGES"):
            m = re.search(group + r"=\((.*?)\n\)", text, re.S)
            if m:
                body = re.sub(r"#[^\n]*", "", m.group(1))
                names += body.split()
        try:
            out = subprocess.run(["dpkg-query", "-W", "-f", "${Package}=${Version}\n"] + sorted(set(names)),
                                 capture_output=True, text=True).stdout
        except OSError:
            out = ""
        _outside = "".join(sorted(out.splitlines(True)))
    return _outside


# ---- the record of passed checks

def read_record():
    keys = set()
    if os.path.exists(RECORD):
        with open(RECORD) as f:
            for line in f:
                if line.strip() and not line.startswith("#"):
                    keys.add(line.split()[0])
    return keys


def write_record(lines):
    text = RECORD_HEADER + "".join(f"{key} {kind} {name}\n" for name, kind, key in sorted(lines))
    old = open(RECORD).read() if os.path.exists(RECORD) else None
    if old != text:
        with open(RECORD, "w") as f:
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


# ---- the run

def checks_of(build, clang):
    """Every check: (kind, compiler, directory, command, file checked, what its sources are)."""
    checks = []
    by_target = collections.defaultdict(set)
    seen = set()
    for target, directory, args, batch, files in batches(build):
        for source in files:
            by_target[target].add(source)
            if source in seen:
                continue
            seen.add(source)
            checks.append(("alone", args[0], directory, syntax_command(args, batch, source), source, [source]))
    clang_seen = set()
    for entry in compile_entries(build):
        path = os.path.realpath(entry["file"])
        in_batch = re.search(r"CMakeFiles/[^/]+\.dir/Unity/", path)
        if not in_batch and not (path.startswith(OURS_FOR_CLANG) and path.endswith((".cpp", ".cc"))):
            continue
        if not os.path.exists(path) or not re.search(r"(^|/)(c\+\+|g\+\+|clang\+\+)[-0-9.]*$", entry["args"][0]):
            continue
        command = clang_command(syntax_command(entry["args"], entry["file"], path), clang)
        if (path, tuple(command)) in clang_seen:
            continue
        clang_seen.add((path, tuple(command)))
        if in_batch:
            with open(path) as f:
                members = [os.path.realpath(p) for p in re.findall(r'^#include "([^"]+)"', f.read(), re.M)]
            sources = [path] + members
        else:
            sources = [path]
        checks.append(("clang", clang, entry["directory"], command, path, sources))
    return checks, by_target


def run_check(check):
    """Whether the check's compile passed, what it printed, and the CPU seconds it took."""
    kind, _, directory, command, source, _ = check
    child = subprocess.Popen(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = child.stdout.read().decode("utf-8", "replace")
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    return child.returncode == 0, output, usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    build = os.path.realpath(sys.argv[1])
    list_only = sys.argv[2:3] == ["--changed"]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 and not list_only else (os.cpu_count() or 2)
    clang = shutil.which("clang++")
    if not clang:
        print("files-alone: clang++ is not installed (scripts/install-deps.sh test installs it)")
        return 1
    checks, by_target = checks_of(build, clang)
    compilers = {c[1] for c in checks}
    keys = Keys(build, {c: compiler_tag(c) for c in compilers})
    verified = read_record()
    keyed = []
    for check in checks:
        kind, compiler, directory, command, source, sources = check
        keyed.append((check, keys.key(kind, compiler, directory, command, sources)))
    todo = [(c, k) for c, k in keyed if k not in verified]
    print(f"files-alone: {sum(c[0] == 'alone' for c in checks)} files of ours in batches, each compiled on its "
          f"own; {sum(c[0] == 'clang' for c in checks)} batches and files under clang; "
          f"{len(todo)} of these checks changed since they last passed", flush=True)
    if list_only:
        for check, _ in todo:
            print(f"{check[0]} {os.path.relpath(check[4], ROOT)}")
        return 0
    faults = 0
    passed = {k for c, k in keyed if k in verified}
    cpu = collections.Counter()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(run_check, c): (c, k) for c, k in todo}
        for future in concurrent.futures.as_completed(futures):
            check, key = futures[future]
            ok, output, seconds = future.result()
            cpu[check[0]] += seconds
            name = os.path.relpath(check[4], ROOT)
            if ok:
                passed.add(key)
                continue
            faults += 1
            what = "does not compile on its own" if check[0] == "alone" else "does not compile under clang"
            print(f"files-alone: {name} {what}:\n{output}", flush=True)
    # A file edited while its check ran may have been compiled in another text than its key says: only the
    # checks whose key is still the same are recorded (the others are compiled again next time).
    if todo:
        again = Keys(build, keys.tags)
        for check, key in todo:
            if key in passed and again.key(check[0], check[1], check[2], check[3], check[5]) != key:
                passed.discard(key)
    lines = []
    for check, key in keyed:
        if key in passed:
            lines.append((os.path.relpath(check[4], ROOT) if check[4].startswith(ROOT) else check[4],
                          check[0], key))
    write_record(lines)
    if todo:
        print(f"files-alone: {len(todo)} compiles in {time.monotonic() - started:.0f} s; CPU (user + system): "
              + ", ".join(f"{kind} {seconds:.0f} s" for kind, seconds in sorted(cpu.items())), flush=True)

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


if __name__ == "__main__":
    sys.exit(main())
