#!/usr/bin/env python3
"""Checks what the unity (batched) build and the one compiler hide, from a configured build tree's
compile_commands.json:

1. every source file of ours that the build compiles in a batch also compiles on its own: each is compiled
   with its batch's command, -fsyntax-only, with the build's compiler and with clang (some of clang's warnings
   judge a file by what else its compile holds: an unused private field or file-local function that another
   file of the batch seems to use passes in the batch and fails alone);
2. the tree compiles with clang too (`make fuzz` builds it with clang): every batch, and every file of ours
   compiled outside a batch, with its command under clang++ -fsyntax-only, its warnings as the build has them
   (errors with -Werror);
3. no function a source file keeps to itself (in an anonymous namespace, or static) shares its name with one of
   another file of the same library or program: in one batch the two would silently become overloads.

    scripts/check-files-alone.py BUILD [jobs]
    scripts/check-files-alone.py BUILD --changed   (only lists the checks that would be compiled)

Prints each fault and exits 1 when there is any; run by `make test`. Needs the build's generated files (moc
output, generated sources), so it runs after the build.

What a compile checks changes only with what it reads: a check is known by a key, the hash of its command (with
the checkout's and the build's folders taken out), the compiler's version and the versions of the packages its
programs come from, and the text of every file the compile reads: each file of the tree it includes, directly or
not (found by following the includes), and each file outside the tree (the system's and the libraries' headers,
the compiler's own) that the build's compile of its batch read, as the build's dependency list has it (ninja's
log of the compilers' -MD files; the preprocessor's -M where the log has none). A file compiled alone reads no
outside header its batch did not read (the batch holds it and the files beside it), and clang reads its own
headers besides (its resource folder, all of it in the key): each check's compile writes the list of what it
read. Outside files it read beyond those (clang reads a few standard headers GCC does not, such as <any>) join
its key, and its line in the record lists them, so the next run computes the same key from the same files; a
check that read a file of the tree its key does not cover is said and not recorded. So the key changes when any
file the compile read changes, a point update of any package's headers included.

The keys of the checks that passed are recorded in scripts/files-alone.verified, committed with the tree: a
check is looked up by its kind and file, and its line holds only when the check computes the line's key again
from the files it reads now (with the extra files the line lists): a line it cannot reproduce (written by hand,
or for another text) is dropped and the file compiled. A check that holds is not compiled again, so a fresh clone of a tree whose record is up to date compiles
nothing here (its keys need only the build's dependency list and the files' texts), and a change pays for the
files it touches (with every file that includes them, and every batch that read a changed outside header). The
record is written by this script only, after the compiles passed; merging two branches keeps both sides' lines
(.gitattributes), which is sound, since a key stands for exactly the text it was made from.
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
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
OURS = tuple(os.path.join(ROOT, d) + os.sep for d in ("src", "tests", "bench"))
# The clang pass also takes the build's helper programs of ours (the sound makers), as the fuzz build does.
OURS_FOR_CLANG = OURS + (os.path.join(ROOT, "cmake") + os.sep,)
RECORD = os.path.join(ROOT, "scripts", "files-alone.verified")
RECORD_HEADER = """\
# The checks of scripts/check-files-alone.py that passed: the key (a hash of the compile's command, the
# compiler's version and packages, and the text of every file the compile reads: the tree's and the system's),
# the kind of check, the file (build/: in the build folder), and after "+" the outside files the compile read
# beyond its batch's, which its key covers too. Written by that script after its compiles passed; a check whose
# line gives the key the check computes again from what it reads is not compiled again, any other line is
# dropped. Commit it with the change that `make test` wrote it for. On a merge both sides' lines are kept.
"""


def batches(build):
    """(target, compile entry, batch, [source files of ours]) for every batch of the build."""
    for entry in compile_entries(build):
        batch = entry["file"]
        m = re.search(r"CMakeFiles/([^/]+)\.dir/Unity/", batch)
        if not m or not os.path.exists(batch):
            continue
        with open(batch) as f:
            files = [os.path.realpath(p) for p in re.findall(r'^#include "([^"]+)"', f.read(), re.M)]
        files = [p for p in files if p.startswith(OURS) and p.endswith(".cpp")]
        yield m.group(1), entry, batch, files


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


# GCC's options that clang does not know (it would warn about them).
GCC_ONLY = re.compile(r"^-Wno-subobject-linkage$")


def clang_command(command, clang):
    """The same check under clang, with the build's warnings: where the build treats a warning in our code as an
    error (-Werror, as `make test` configures it), so does this."""
    return [clang] + [a for a in command[1:] if not GCC_ONLY.match(a)]


# ---- what a check reads: its key

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)


def make_rule_paths(text):
    """The prerequisites of a make rule as compilers write them (-M, -MD): every path after the first colon."""
    text = text.replace("\\\n", " ")
    _, _, prerequisites = text.partition(": ")
    return [p.replace("\\ ", " ") for p in re.findall(r"(?:\\ |[^\s])+", prerequisites)]


class BuildDeps:
    """What each compile of the build read, by the file it compiled: ninja's log of the compilers' -MD lists
    (`ninja -t deps`), else the preprocessor's -M of the compile's own command."""

    def __init__(self, build):
        self.build = build
        self.by_output = {}
        self.by_source = {}
        ninja = "ninja"
        try:
            with open(os.path.join(build, "CMakeCache.txt")) as f:
                m = re.search(r"^CMAKE_MAKE_PROGRAM:\w+=(.*)$", f.read(), re.M)
                if m and os.path.basename(m.group(1)).startswith("ninja"):
                    ninja = m.group(1)
        except OSError:
            pass
        try:
            out = subprocess.run([ninja, "-C", build, "-t", "deps"], capture_output=True, text=True).stdout
        except OSError:
            out = ""
        output, deps = None, []
        real = {}
        for line in out.splitlines() + [""]:
            m = re.match(r"^(\S.*): #deps \d+, deps mtime \d+ \((\w+)\)$", line)
            if m:
                output = os.path.realpath(os.path.join(build, m.group(1))) if m.group(2) == "VALID" else None
                deps = []
            elif line.startswith("    ") and output:
                name = line.strip()
                if name not in real:
                    real[name] = os.path.realpath(os.path.join(build, name))
                deps.append(real[name])
            elif not line.strip() and output:
                self.by_output[output] = deps
                output = None

    def of(self, entry):
        """The files the build's compile of a compile_commands entry read (its source first)."""
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if source in self.by_source:
            return self.by_source[source]
        deps = None
        args = entry["args"]
        output = entry.get("output") or next((args[i + 1] for i in range(len(args) - 1) if args[i] == "-o"), None)
        if output:
            deps = self.by_output.get(os.path.realpath(os.path.join(entry["directory"], output)))
        if deps is None:
            command = [a for a in syntax_command(entry["args"], entry["file"], source) if a != "-fsyntax-only"]
            command = [a for a in command if a != "-c"] + ["-M", "-MF", "/dev/stdout"]
            run = subprocess.run(command, cwd=entry["directory"], capture_output=True, text=True)
            deps = [os.path.realpath(os.path.join(entry["directory"], p)) for p in make_rule_paths(run.stdout)]
        self.by_source[source] = deps
        return deps


class Keys:
    """Keys of checks: a hash of everything a compile of ours reads."""

    def __init__(self, build, tags, outside_extra):
        self.build = build
        self.tags = tags  # per compiler: its version and the packages its programs come from
        self.outside_extra = outside_extra  # per compiler: outside files it reads that GCC's batch did not (clang's)
        self.texts = {}  # path -> normalised bytes
        self.digests = {}  # path -> content hash
        self.includes = {}  # path -> [(kind, name)]
        self.search = {}  # (quote folders, folders) -> a number for the search order
        self.orders = []  # the search orders by number
        self.resolved = {}  # (folder or None, kind, name, search order) -> path or None
        self.direct = {}  # (path, search order) -> the tree's files it includes
        self.outside_parts = {}  # (id of an outside list, compiler) -> (the list, the files, their hash)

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

    def digest(self, path):
        """The hash of a file's text (of the tree's with its folders taken out); a missing file has its own."""
        if path not in self.digests:
            if self.ours(path):
                self.digests[path] = hashlib.sha256(self.text(path)).digest()
            else:
                try:
                    with open(path, "rb") as f:
                        self.digests[path] = hashlib.sha256(f.read()).digest()
                except OSError:
                    self.digests[path] = b"missing"
        return self.digests[path]

    def ours(self, path):
        return path.startswith(ROOT + os.sep) or path.startswith(self.build + os.sep)

    def resolve(self, including, kind, name, order):
        # An include in quotes is looked for beside its file first; one in brackets the same from anywhere.
        here = os.path.dirname(including) if kind == '"' else None
        key = (here, kind, name, order)
        if key in self.resolved:
            return self.resolved[key]
        quote_dirs, dirs = self.orders[order]
        found = None
        candidates = ([here] + list(quote_dirs) if kind == '"' else []) + list(dirs)
        for d in candidates:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                found = os.path.realpath(p)
                break
        # Found in a folder of the system's (or not at all): not the tree's; the build's list of what the
        # batch read has it.
        if found is not None and not self.ours(found):
            found = None
        self.resolved[key] = found
        return found

    def ours_read(self, directory, command, sources):
        """The tree's files a compile reads: its sources and what they include, directly or not."""
        quote_dirs, dirs, forced = include_dirs(directory, command)
        if (quote_dirs, dirs) not in self.search:
            self.search[(quote_dirs, dirs)] = len(self.orders)
            self.orders.append((quote_dirs, dirs))
        order = self.search[(quote_dirs, dirs)]
        seen = set()
        stack = [os.path.realpath(s) for s in sources] + forced
        while stack:
            path = stack.pop()
            if path in seen:
                continue
            seen.add(path)
            if not self.ours(path):
                continue
            if (path, order) not in self.direct:
                self.text(path)
                found = (self.resolve(path, k, name, order) for k, name in self.includes[path])
                self.direct[(path, order)] = [f for f in found if f]
            stack.extend(f for f in self.direct[(path, order)] if f not in seen)
        return {p for p in seen if self.ours(p)}

    def outside_part(self, compiler, outside):
        """The outside files a check reads (its batch's, and the compiler's own), and their hash."""
        key = (id(outside), compiler)
        if key not in self.outside_parts:
            files = {p for p in outside if not self.ours(p)} | set(self.outside_extra.get(compiler, ()))
            h = hashlib.sha256()
            for path in sorted(files):
                h.update(path.encode() + b"\0" + self.digest(path))
            self.outside_parts[key] = (outside, files, h.digest())
        return self.outside_parts[key]

    def covered(self, compiler, directory, command, sources, outside, extra=()):
        """Every file a check's key stands for."""
        return self.ours_read(directory, command, sources) | self.outside_part(compiler, outside)[1] | set(extra)

    def key(self, kind, compiler, directory, command, sources, outside, extra=()):
        """The key of a check: its kind, the compiler's tag, the command, and the text of every file it reads.
        extra: outside files the check's own compile read beyond its batch's and the compiler's (clang reads
        some of the standard library's headers that GCC does not), as its line in the record lists them."""
        h = hashlib.sha256()
        h.update(kind.encode() + b"\0" + self.tags[compiler].encode() + b"\0")
        # The build number (the checkout's commit count, digits only) changes with every commit and cannot
        # change whether a file compiles.
        words = [re.sub(r'^(-DTARNEL_BUILD_NUMBER=).*', r'\1@N@', a) for a in command if a not in sources]
        h.update(self.normalise("\0".join(words).encode()) + b"\0")
        for path in sorted(self.ours_read(directory, command, sources)):
            h.update(self.normalise(path.encode()) + b"\0" + self.digest(path))
        h.update(b"outside\0" + self.outside_part(compiler, outside)[2])
        for path in sorted(set(extra)):
            h.update(b"extra\0" + path.encode() + b"\0" + self.digest(path))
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
    """The compiler's version, and the size and time of each of its programs and their libraries: a package
    keeps the times its files were made with, so a point update of the compiler (whose version line may stay
    the same) changes them, and two machines with the same packages agree."""
    try:
        version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    except (OSError, IndexError):
        version = "?"
    programs = [os.path.realpath(shutil.which(compiler) or compiler)]
    try:
        cc1plus = subprocess.run([compiler, "-print-prog-name=cc1plus"], capture_output=True, text=True).stdout.strip()
        if os.path.isabs(cc1plus) and os.path.exists(cc1plus):
            programs.append(os.path.realpath(cc1plus))
    except OSError:
        pass
    files = set(programs)
    for program in programs:
        try:
            ldd = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
            files.update(os.path.realpath(p) for p in re.findall(r"=> (/\S+)", ldd))
        except OSError:
            pass
    lines = []
    for f in sorted(files):
        try:
            lines.append(f"{f} {os.path.getsize(f)} {int(os.path.getmtime(f))}\n")
        except OSError:
            lines.append(f"{f} missing\n")
    return version + "\n" + "".join(lines)


def compiler_own_headers(compiler):
    """clang's own headers (its resource folder's include/: stddef.h, its intrinsics), which it reads in place
    of GCC's: every one, since which it reads is known only once it has compiled."""
    try:
        resource = subprocess.run([compiler, "-print-resource-dir"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return ()
    files = []
    for folder, dirs, names in os.walk(os.path.join(resource, "include")):
        dirs.sort()
        files += [os.path.realpath(os.path.join(folder, n)) for n in sorted(names)]
    return tuple(files)


# ---- the record of passed checks

def read_record():
    """The record's lines by the check they name: (kind, file) -> [(key, the extra files the line lists)]."""
    lines = collections.defaultdict(list)
    if os.path.exists(RECORD):
        with open(RECORD) as f:
            for line in f:
                words = line.split()
                if len(words) < 3 or line.startswith("#"):
                    continue
                extra = tuple(words[3][len("+"):].split(",")) if len(words) == 4 and words[3].startswith("+") else ()
                if len(words) > 4 or (len(words) == 4 and not extra):
                    continue  # not a line this script writes
                lines[(words[1], words[2])].append((words[0], extra))
    return lines


def recorded_key(keys, check, name, record):
    """The key and extra files of the record's line for this check whose key the check computes again from
    the files it reads now (with the extra files that line lists); None when no line of the check's holds."""
    for key, extra in record.get((check[0], name), ()):
        if all(os.path.isabs(p) and not keys.ours(p) for p in extra) \
                and keys.key(check[0], *check[1:4], check[5], check[6], extra) == key:
            return key, extra
    return None


def write_record(lines):
    text = RECORD_HEADER + "".join(f"{key} {kind} {name}" + (f" +{','.join(sorted(extra))}" if extra else "") + "\n"
                                   for name, kind, key, extra in sorted(lines))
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

def checks_of(build, clang, deps):
    """Every check: (kind, compiler, directory, command, file checked, what its sources are, the outside files
    the build's compile of it or its batch read)."""
    checks = []
    by_target = collections.defaultdict(set)
    seen = set()
    for target, entry, batch, files in batches(build):
        args = entry["args"]
        for source in files:
            by_target[target].add(source)
            if source in seen:
                continue
            seen.add(source)
            checks.append(("alone", args[0], entry["directory"], syntax_command(args, batch, source), source, [source],
                           deps.of(entry)))
            # Under clang too: some of its warnings judge a file by what else its compile holds (an unused
            # private field, or a file-local function, that another file of the batch seems to use), so the
            # batch can hide what the file alone shows.
            if re.search(r"(^|/)(c\+\+|g\+\+|clang\+\+)[-0-9.]*$", args[0]):
                checks.append(("clang-alone", clang, entry["directory"],
                               clang_command(syntax_command(args, batch, source), clang), source, [source],
                               deps.of(entry)))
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
        checks.append(("clang", clang, entry["directory"], command, path, sources, deps.of(entry)))
    return checks, by_target


def run_check(check):
    """Whether the check's compile passed, what it printed, the CPU seconds it took, and the files it read."""
    kind, _, directory, command, source, _, _ = check
    with tempfile.TemporaryDirectory(prefix="files-alone-") as folder:
        depfile = os.path.join(folder, "read.d")
        child = subprocess.Popen(command + ["-MD", "-MF", depfile], cwd=directory, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        output = child.stdout.read().decode("utf-8", "replace")
        child.stdout.close()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        read = set()
        if os.path.exists(depfile):
            with open(depfile) as f:
                read = {os.path.realpath(os.path.join(directory, p)) for p in make_rule_paths(f.read())}
    return child.returncode == 0, output, usage.ru_utime + usage.ru_stime, read


def record_name(path, build):
    """A checked file as the record names it: relative to the checkout, or build/… in the build folder."""
    if path.startswith(build + os.sep):
        return "build/" + os.path.relpath(path, build)
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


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
    deps = BuildDeps(build)
    checks, by_target = checks_of(build, clang, deps)
    compilers = {c[1] for c in checks}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, len(compilers))) as pool:
        tags = dict(zip(compilers, pool.map(compiler_tag, compilers)))
    extra = {clang: compiler_own_headers(clang)}
    keys = Keys(build, tags, extra)
    record = read_record()
    # Each check is looked up by its kind and file, and its line holds only when the key it gives is the one
    # the check computes from what it reads now: a line written by hand, or for another text, is dropped and
    # the check compiled.
    found = {}
    keyed = []
    for check in checks:
        hit = recorded_key(keys, check, record_name(check[4], build), record)
        if hit:
            found[hit[0]] = hit[1]
            keyed.append((check, hit[0]))
        else:
            keyed.append((check, keys.key(check[0], *check[1:4], check[5], check[6])))
    todo = [(c, k) for c, k in keyed if k not in found]
    print(f"files-alone: {sum(c[0] == 'alone' for c in checks)} files of ours in batches, each compiled on its "
          f"own, {sum(c[0] == 'clang-alone' for c in checks)} of them under clang too; "
          f"{sum(c[0] == 'clang' for c in checks)} batches and files under clang; "
          f"{len(todo)} of these checks changed since they last passed", flush=True)
    if list_only:
        for check, _ in todo:
            print(f"{check[0]} {record_name(check[4], build)}")
        return 0
    faults = 0
    passed = dict(found)  # key -> its extra files
    uncovered = {}
    cpu = collections.Counter()
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {pool.submit(run_check, c): (c, k) for c, k in todo}
        for future in concurrent.futures.as_completed(futures):
            check, key = futures[future]
            ok, output, seconds, read = future.result()
            cpu[check[0]] += seconds
            name = record_name(check[4], build)
            if ok:
                # The key stands for what the compile read only when it covers every file the compile listed.
                # Outside files beyond its batch's (clang reads some standard headers GCC does not) join its
                # key, and its line lists them, so the next run computes the same key again.
                missing = read - keys.covered(check[1], check[2], check[3], check[5], check[6]) if read else {"?"}
                beyond = tuple(sorted(missing))
                if beyond and all(os.path.isabs(p) and not keys.ours(p) and os.path.isfile(p)
                                  and not re.search(r"[\s,]", p) for p in beyond):
                    extended = keys.key(check[0], *check[1:4], check[5], check[6], beyond)
                    keyed[keyed.index((check, key))] = (check, extended)
                    passed[extended] = beyond
                    continue
                if missing:
                    uncovered[key] = (name, check[0], sorted(missing))
                    continue
                passed[key] = ()
                continue
            faults += 1
            what = {"alone": "does not compile on its own", "clang-alone": "does not compile on its own under clang"}.get(
                check[0], "does not compile under clang")
            print(f"files-alone: {name} {what}:\n{output}", flush=True)
    for name, kind, missing in sorted(uncovered.values()):
        print(f"files-alone: {kind} {name} passed, but read {len(missing)} files its key does not cover "
              f"({', '.join(missing[:5])}{', …' if len(missing) > 5 else ''}): not recorded, so it is compiled "
              "again next time", flush=True)
    # A file edited while its check ran may have been compiled in another text than its key says: only the
    # checks whose key is still the same are recorded (the others are compiled again next time).
    if todo:
        again = Keys(build, tags, extra)
        for check, key in keyed:
            if key in passed and key not in found \
                    and again.key(check[0], *check[1:4], check[5], check[6], passed[key]) != key:
                del passed[key]
    lines = []
    for check, key in keyed:
        if key in passed:
            lines.append((record_name(check[4], build), check[0], key, passed[key]))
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
