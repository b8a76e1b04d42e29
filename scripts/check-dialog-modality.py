#!/usr/bin/env python3
"""Lists every place in the screens' code (src/ui) that opens a window modally, and exits 1 when one of them is
not in the list of those allowed below.

Signed in, the main window also holds the in-call screen, and the ring window and the mini window are its
neighbours: a box, form or file chooser opened window-modal or application-modal there leaves a live call's
Hang Up, Mute and Hold, and Quit, the File menu and Sign Out, dead until it is closed. The screens open theirs
through openBesideCalls() (src/ui/common/DialogBesideCalls.h), which blocks no window. What counts as a modal
opening:

1. `open()` on a dialog (QDialog::open always opens it window-modal);
2. `exec(…)` (a dialog's or a menu's own event loop, the caller waiting in it);
3. `setWindowModality(Qt::WindowModal / Qt::ApplicationModal)`, `setModal(true)`, `Qt::WA_ShowModal`;
4. the static helpers that run a dialog's loop: QMessageBox::warning/information/critical/question/about,
   QFileDialog::get…, QInputDialog::get…, QColorDialog::getColor, QFontDialog::getFont;
5. `show()` of a QMessageBox the file never made non-modal (a message box is modal from its construction).

Each allowed site is named by its file and the function it is in, with the reason it may stay modal. An allowed
entry that matches nothing fails too, so that the list stays the list of what is there.

    scripts/check-dialog-modality.py
"""
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))

SIGNED_OUT = ("signed out: the login screen shows before any session exists, so no call, ring window or "
              "mini window can be there to block")
POPUP_MENU = ("a context menu: a pop-up that any click elsewhere (the ring window's Answer included) closes; it "
              "blocks no window")
ALLOWED = {
    ("src/ui/shell/QVKLoginViewController.cpp", "QVKLoginViewController::askQuestion"): SIGNED_OUT,
    ("src/ui/shell/QVKLoginViewController.cpp", "QVKLoginViewController::showLoginFailedAlert"): SIGNED_OUT,
    ("src/ui/shell/QVKLoginViewController.cpp", "QVKLoginViewController::profileButtonDidClick"): SIGNED_OUT,
    ("src/ui/shell/QVKLoginProfileViewController.cpp",
     "QVKLoginProfileViewController::openEditorFor"): SIGNED_OUT,
    ("src/ui/shell/QVKLoginProfileViewController.cpp",
     "QVKLoginProfileViewController::editAndDeleteTableCellViewDidTapDelete"): SIGNED_OUT,
    ("src/ui/calls/CallHistoryWidgets.cpp", "QVKCallHistoryViewController::openRowMenuAt"): POPUP_MENU,
    ("src/ui/chat/details/ChatDetailsWidgets.cpp", "QVKChatDetailsViewController::openMemberMenu"): POPUP_MENU,
}

PATTERNS = [
    (re.compile(r"(?:->|\.)\s*open\s*\(\s*\)"), "open()"),
    (re.compile(r"(?:->|\.)\s*exec\s*\("), "exec()"),
    (re.compile(r"\bsetWindowModality\s*\(\s*Qt::(?:WindowModal|ApplicationModal)\b"), "window modality"),
    (re.compile(r"\bsetModal\s*\(\s*true\s*\)"), "setModal(true)"),
    (re.compile(r"\bWA_ShowModal\b"), "WA_ShowModal"),
    (re.compile(r"\bQMessageBox\s*::\s*(?:warning|information|critical|question|about|aboutQt)\s*\("),
     "static QMessageBox helper"),
    (re.compile(r"\bQ(?:FileDialog|InputDialog)\s*::\s*get\w+\s*\("), "static dialog helper"),
    (re.compile(r"\bQ(?:ColorDialog::getColor|FontDialog::getFont)\s*\("), "static dialog helper"),
]
BOX_NAMES = re.compile(r"(?:\bQMessageBox\s*\*\s*(?:const\s+)?|\bQPointer<\s*QMessageBox\s*>\s*)(\w+)"
                       r"|\bauto\s*\*\s*(\w+)\s*=\s*new\s+QMessageBox\b")
# Comments, literals and preprocessor lines are left out, so a call named in a comment or a text is no call.
NOISE = re.compile(r'^[ \t]*#(?:[^\n]*\\\n)*[^\n]*|//[^\n]*|/\*.*?\*/|R"(?P<d>[^(\s]{0,16})\(.*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                   re.S | re.M)
NAME = re.compile(r"(~?[A-Za-z_][\w:~]*(?:operator\s*\S+)?)\s*\(")


def blank(m):
    return re.sub(r"[^\n]", " ", m.group(0))


def scopes(code):
    """For each offset's outermost scope that is not a namespace: (start, end, header) of every such scope."""
    found = []
    stack = []  # (offset of '{', header or None for a namespace)
    last = 0
    for i, c in enumerate(code):
        if c in ";}":
            if c == "}" and stack:
                start, header = stack.pop()
                if header is not None and not any(h is not None for _, h in stack):
                    found.append((start, i, header))
            last = i + 1
        elif c == "{":
            header = " ".join(code[last:i].split())
            kind = None if re.match(r"^(?:inline\s+)?namespace\b|^extern\s+\"", header) else header
            stack.append((i, kind))
            last = i + 1
    return found


def function_of(header):
    # The first name called like a function: the function's own (a class's name for its inline members).
    m = re.match(r"^(?:template\s*<[^>]*>\s*)?(?:class|struct)\s+(?:\w+\s+)*?(\w+)", header)
    if m:
        return m.group(1)
    m = NAME.search(header)
    return m.group(1) if m else header[:60]


def sites(path):
    with open(path, errors="replace") as f:
        text = f.read()
    code = NOISE.sub(blank, text)
    spans = scopes(code)

    def where(offset):
        for start, end, header in spans:
            if start <= offset <= end:
                return function_of(header)
        return "(file scope)"

    found = []
    for pattern, kind in PATTERNS:
        for m in pattern.finditer(code):
            found.append((m.start(), kind))
    boxes = {a or b for a, b in BOX_NAMES.findall(code)}
    for name in sorted(boxes):
        if re.search(r"\b%s\s*(?:->|\.)\s*setWindowModality\s*\(\s*Qt::NonModal\b" % re.escape(name), code):
            continue
        for m in re.finditer(r"\b%s\s*(?:->|\.)\s*(?:show\s*\(\s*\)|setVisible\s*\(\s*true\s*\))" % re.escape(name),
                             code):
            found.append((m.start(), "show() of a message box"))
    out = []
    for offset, kind in sorted(found):
        line = text.count("\n", 0, offset) + 1
        out.append((line, where(offset), kind, text.splitlines()[line - 1].strip()))
    return out


def main():
    unlisted = 0
    used = set()
    for folder, _, names in os.walk(os.path.join(ROOT, "src", "ui")):
        for name in sorted(names):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, ROOT)
            for line, function, kind, source in sites(path):
                reason = ALLOWED.get((rel, function))
                if reason:
                    used.add((rel, function))
                    print(f"{rel}:{line}: {function}: {kind}: allowed ({reason})")
                else:
                    unlisted += 1
                    print(f"{rel}:{line}: {function}: {kind}: MODAL, blocks the call windows: {source}")
    stale = sorted(set(ALLOWED) - used)
    for rel, function in stale:
        print(f"{rel}: {function}: allowed, but opens nothing modally any more (drop it from the list)")
    if unlisted or stale:
        print(f"{unlisted} modal opening(s) not allowed, {len(stale)} stale allowance(s): open the dialog through "
              "openBesideCalls() (src/ui/common/DialogBesideCalls.h), or list the site with its reason in "
              "scripts/check-dialog-modality.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
