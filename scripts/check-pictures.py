#!/usr/bin/env python3
"""Finds the pictures in docs/ that are older than their screens: docs/pictures.txt lists, per picture, the
folders and files of the tree its screen is built from and a hash of their text, with what every picture shows
(EVERY_PICTURE: the shared views and theme, the texts, the demo site's data and the program that takes the
pictures), when the picture was taken. A picture whose sources have changed since (or that has no line, or a line without a picture) is
printed with the command that takes it again, and the check exits 1; run by `make test` (the pictures_current
test).

    scripts/check-pictures.py                     checks every picture
    scripts/check-pictures.py --current NAME...   records NAME's sources as they are now: after taking its
                                                  picture again, or when the change does not show in it
    scripts/check-pictures.py --taken-since FILE  records every picture in docs/ newer than FILE (make pictures)
"""
import hashlib
import os
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
DOCS = os.path.join(ROOT, "docs")
RECORD = os.path.join(DOCS, "pictures.txt")
# What every picture shows besides its screen's own folders: the shared views, theme and icons (ui/common), the
# texts (the strings tables), and the demo site's data and the programs that take the pictures there.
EVERY_PICTURE = ["src/ui/common", "src/foundation/resources/strings", "tests/support/site",
                 "tests/support/PhonebookFixtures.cpp", "tests/support/PhonebookFixtures.h"]
HEADER = """\
# The pictures in docs/ and what each shows: the name (docs/<name>.png), a hash of its sources when the picture
# was taken (scripts/check-pictures.py writes it), the folders and files of the tree its screen is built from.
# Each hash also covers what every picture shows (EVERY_PICTURE in the script: ui/common, the strings tables,
# the demo site). `make test` fails when those sources have changed since: take the picture again (make
# pictures ONLY=<name>, or the way its line's comment says), or, when the change does not show in it, record it
# as current (scripts/check-pictures.py --current <name>).
"""


def blob_id(data):
    """Git's name for a file's content, so a hash can be made from a commit's tree too."""
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def sources_hash(paths):
    """The hash of every file below the given folders (or the files themselves), and below those every picture
    shows, by path and content."""
    files = []
    for rel in list(paths) + EVERY_PICTURE:
        full = os.path.join(ROOT, rel)
        if os.path.isfile(full):
            files.append(rel)
        for folder, dirs, names in os.walk(full):
            dirs.sort()
            for name in names:
                files.append(os.path.relpath(os.path.join(folder, name), ROOT))
    h = hashlib.sha256()
    for rel in sorted(set(files)):
        with open(os.path.join(ROOT, rel), "rb") as f:
            h.update(rel.encode() + b"\0" + blob_id(f.read()).encode() + b"\n")
    return h.hexdigest()[:16]


def read_record():
    """[(name, hash, [sources], comment)] in the file's order."""
    lines = []
    with open(RECORD) as f:
        for line in f:
            text, _, comment = line.partition("  # ")
            words = text.split()
            if not words or line.startswith("#"):
                continue
            lines.append((words[0], words[1], words[2:], comment.strip()))
    return lines


def write_record(lines):
    width = max(len(name) for name, _, _, _ in lines)
    out = [HEADER]
    for name, digest, sources, comment in lines:
        row = f"{name:<{width}} {digest} {' '.join(sources)}"
        out.append(row + (f"  # {comment}" if comment else "") + "\n")
    with open(RECORD, "w") as f:
        f.write("".join(out))


def main():
    lines = read_record()
    args = sys.argv[1:]
    if args[:1] == ["--current"] or args[:1] == ["--taken-since"]:
        if args[0] == "--current":
            names = set(args[1:])
        else:
            since = os.path.getmtime(args[1])
            names = {n for n, _, _, _ in lines
                     if os.path.exists(os.path.join(DOCS, n + ".png"))
                     and os.path.getmtime(os.path.join(DOCS, n + ".png")) >= since}
        unknown = names - {n for n, _, _, _ in lines}
        if unknown:
            print(f"check-pictures: no line for {', '.join(sorted(unknown))} in docs/pictures.txt", file=sys.stderr)
            return 2
        lines = [(n, sources_hash(s) if n in names else d, s, c) for n, d, s, c in lines]
        write_record(lines)
        for n in sorted(names):
            print(f"check-pictures: docs/{n}.png recorded as showing its screen's sources as they are now")
        return 0
    if args:
        print(__doc__)
        return 2

    faults = []
    listed = set()
    for name, digest, sources, comment in lines:
        listed.add(name)
        how = comment or f"make pictures ONLY={name}"
        if not os.path.exists(os.path.join(DOCS, name + ".png")):
            faults.append(f"docs/{name}.png is listed in docs/pictures.txt but missing")
        elif sources_hash(sources) != digest:
            faults.append(f"docs/{name}.png is older than its sources ({' '.join(sources)} and what every "
                          f"picture shows): take it "
                          f"again ({how}), or, when the change does not show, "
                          f"scripts/check-pictures.py --current {name}")
    for png in sorted(os.listdir(DOCS)):
        if png.endswith(".png") and png[:-4] not in listed:
            faults.append(f"docs/{png} has no line in docs/pictures.txt (its screen's sources)")
    for fault in faults:
        print("check-pictures: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
