#!/usr/bin/env python3
"""Lists every place in the screens' code (src/ui) that opens a window modally, and exits 1 when one of them is
not in the list of those allowed below.

Signed in, the main window also holds the in-call screen, and the ring window and the mini window are its
neighbours: a box, form or file chooser opened window-modal or application-modal there leaves a live call's
Hang Up, Mute and Hold, and Quit, the File menu and Sign Out, dead until it is closed. The screens open theirs
through openBesideCalls() (src/ui/common/DialogBesideCalls.h), which blocks no window. What counts as a modal
opening:

1. `open()` on a dialog (QDialog::open always opens it window-modal), and a bare `open()` or `QDialog::open()` in
   a class of a dialog (QDialog's, QMessageBox's and the other dialogs' subclasses, ours included);
2. `exec(…)` (a dialog's or a menu's own event loop, the caller waiting in it), bare in a dialog's class too;
3. either named as a member function to be called later: `&QDialog::exec`, `&QDialog::open`, `&Box::exec` (a
   connect, a QTimer::singleShot or a QMetaObject::invokeMethod), or by its name in a text ("exec", "open")
   for QMetaObject::invokeMethod;
4. any modality but Qt::NonModal: `setWindowModality(…)` with anything else (Qt::WindowModal,
   Qt::WindowModality::ApplicationModal, a variable, a helper's answer), `setModal(…)` with anything but
   `false`, `Qt::WA_ShowModal`, and Qt::WindowModal or Qt::ApplicationModal written anywhere (a modality kept in
   a variable or a helper for later);
5. the static helpers that run a dialog's loop: QMessageBox::warning/information/critical/question/about,
   QFileDialog::get…, QInputDialog::get…, QColorDialog::getColor, QFontDialog::getFont;
6. `show()` of a QMessageBox the code never made non-modal (a message box is modal from its construction):
   one the file makes, or a member its header declares (a pointer, a QPointer, a smart pointer or the box
   itself).

Each allowed site is named by its file and the function it is in, with the reason it may stay modal. An allowed
entry that matches nothing fails too, so that the list stays the list of what is there.

    scripts/check-dialog-modality.py              checks src/ui
    scripts/check-dialog-modality.py --self-test  checks that each spelling in SELF_TEST is caught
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

NON_MODAL = r"(?:Qt\s*::\s*)?(?:WindowModality\s*::\s*)?NonModal"
PATTERNS = [
    (re.compile(r"(?:->|\.)\s*open\s*\(\s*\)"), "open()"),
    (re.compile(r"(?:->|\.)\s*exec\s*\("), "exec()"),
    (re.compile(r"&\s*(?:\w+\s*::\s*)+(?:exec|open)\b(?!\s*\()"), "exec or open named for a later call"),
    (re.compile(r"\bsetWindowModality\s*\((?!\s*%s\s*\))" % NON_MODAL), "window modality"),
    (re.compile(r"\bsetModal\s*\((?!\s*false\s*\))"), "setModal(…) not false"),
    (re.compile(r"\b(?:WindowModal|ApplicationModal)\b"), "a modality kept for later"),
    (re.compile(r"\bWA_ShowModal\b"), "WA_ShowModal"),
    (re.compile(r"\bQMessageBox\s*::\s*(?:warning|information|critical|question|about|aboutQt)\s*\("),
     "static QMessageBox helper"),
    (re.compile(r"\bQ(?:FileDialog|InputDialog)\s*::\s*get\w+\s*\("), "static dialog helper"),
    (re.compile(r"\bQ(?:ColorDialog::getColor|FontDialog::getFont)\s*\("), "static dialog helper"),
]
BOX_NAMES = re.compile(r"(?:\bQMessageBox\s*\*\s*(?:const\s+)?|\b(?:QPointer|QScopedPointer|std::unique_ptr|"
                       r"std::shared_ptr)\s*<\s*QMessageBox\s*>\s*|\bQMessageBox\s+)(\w+)"
                       r"|\b(\w+)\s*=\s*new\s+QMessageBox\b|\b(\w+)\s*\.\s*reset\s*\(\s*new\s+QMessageBox\b")
# The dialogs of Qt; a class deriving from one (or from one of ours) is a dialog too.
QT_DIALOGS = {"QDialog", "QMessageBox", "QFileDialog", "QInputDialog", "QColorDialog", "QFontDialog",
              "QProgressDialog", "QErrorMessage", "QWizard", "QPrintDialog", "QPageSetupDialog"}
DERIVES = re.compile(r"\b(?:class|struct)\s+(?:\w+\s+)*?(\w+)\s*(?:final\s*)?:\s*([^{;]*)\{")
BARE_CALL = re.compile(r"(?<![\w.>:])(?:(?:Q\w*Dialog|QMessageBox|QWizard)\s*::\s*)?(exec|open)\s*\(\s*\)")
# invokeMethod(d, "exec") and the like: the name is a text, which the noise left out.
INVOKED_BY_NAME = re.compile(r'\binvokeMethod\s*\([^;]*?"(?:exec|open)"')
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


def derived_classes(texts, roots):
    """The roots, and every class of these texts deriving from one (however deep); with each class's bases."""
    bases = {}
    for text in texts:
        for m in DERIVES.finditer(NOISE.sub(blank, text)):
            bases[m.group(1)] = set(re.findall(r"\b(\w+)\b", re.sub(r"\b(?:public|protected|private|virtual)\b",
                                                                    " ", m.group(2))))
    found = set(roots)
    while True:
        more = {name for name, of in bases.items() if name not in found and of & found}
        if not more:
            return found, bases
        found |= more


def dialog_classes(texts):
    """The names of the classes of dialogs: Qt's, and every class of these texts deriving from one."""
    return derived_classes(texts, QT_DIALOGS)[0]


def sites(path, dialogs=frozenset(), header_text=""):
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
    for m in INVOKED_BY_NAME.finditer(text):
        found.append((m.start(), "invokeMethod of exec or open by name"))
    # A bare exec() or open() in a dialog's own code: its member function, or one of its class's inline bodies.
    for m in BARE_CALL.finditer(code):
        before = code[code.rfind("\n", 0, m.start()) + 1:m.start()]
        if re.search(r"(?:\b(?:void|int|bool|auto|virtual)|[\w>*&])\s+(?:\w+\s*::\s*)*$", before):
            continue  # a declaration or a definition
        function = where(m.start())
        owner = function.split("::")[0] if "::" in function else function
        if owner in dialogs:
            found.append((m.start(), f"a bare {m.group(1)}() in a dialog's class"))
    # The message boxes: made in this file, or members its header declares.
    boxes = set()
    for source in (code, NOISE.sub(blank, header_text)):
        boxes |= {a or b or c for a, b, c in BOX_NAMES.findall(source)}
    for name in sorted(boxes):
        if re.search(r"\b%s\s*(?:->|\.)\s*setWindowModality\s*\(\s*%s\s*\)" % (re.escape(name), NON_MODAL), code):
            continue
        for m in re.finditer(r"\b%s\s*(?:->|\.)\s*(?:show\s*\(\s*\)|setVisible\s*\(\s*true\s*\))" % re.escape(name),
                             code):
            found.append((m.start(), "show() of a message box"))
    out = []
    for offset, kind in sorted(found):
        line = text.count("\n", 0, offset) + 1
        out.append((line, where(offset), kind, text.splitlines()[line - 1].strip()))
    return out


def scan(root):
    """Each modal opening under root's src/ui: (path, line, function, kind, source line)."""
    files = {}
    for folder, _, names in os.walk(os.path.join(root, "src", "ui")):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    files[path] = f.read()
    dialogs = dialog_classes(files.values())
    out = []
    for path in sorted(files):
        header = ""
        if path.endswith(".cpp"):
            header = files.get(path[:-4] + ".h", "")
        for line, function, kind, source in sites(path, dialogs, header):
            out.append((os.path.relpath(path, root), line, function, kind, source))
    return out


# Each spelling the check must catch, as a screen's files: {file name: text}.
SELF_TEST = [
    ("open()", {"A.cpp": "void A::f() { box->open(); }"}),
    ("exec()", {"A.cpp": "void A::f() { dialog.exec(); }"}),
    ("setWindowModality(Qt::WindowModal)", {"A.cpp": "void A::f() { d->setWindowModality(Qt::WindowModal); }"}),
    ("Qt::WindowModality::WindowModal",
     {"A.cpp": "void A::f() { d->setWindowModality(Qt::WindowModality::WindowModal); }"}),
    ("Qt::WindowModality::ApplicationModal",
     {"A.cpp": "void A::f() { d->setWindowModality(Qt::WindowModality::ApplicationModal); }"}),
    ("a modality from a variable", {"A.cpp": "void A::f(Qt::WindowModality m) { d->setWindowModality(m); }"}),
    ("a modality from a helper", {"A.cpp": "static Qt::WindowModality modality() { return Qt::WindowModal; }\n"
                                             "void A::f() { d->setWindowModality(modality()); }"}),
    ("setModal(true)", {"A.cpp": "void A::f() { d->setModal(true); }"}),
    ("setModal(b)", {"A.cpp": "void A::f(bool b) { d->setModal(b); }"}),
    ("setModal from a helper", {"A.cpp": "void A::f() { d->setModal(blocking()); }"}),
    ("WA_ShowModal", {"A.cpp": "void A::f() { d->setAttribute(Qt::WA_ShowModal); }"}),
    ("connect to &QDialog::exec", {"A.cpp": "void A::f() { connect(b, &QPushButton::clicked, d, &QDialog::exec); }"}),
    ("QTimer::singleShot(0, d, &QDialog::open)", {"A.cpp": "void A::f() { QTimer::singleShot(0, d, &QDialog::open); }"}),
    ("invokeMethod(d, &QDialog::exec)",
     {"A.cpp": "void A::f() { QMetaObject::invokeMethod(d, &QDialog::exec, Qt::QueuedConnection); }"}),
    ("invokeMethod(d, \"exec\")", {"A.cpp": 'void A::f() { QMetaObject::invokeMethod(d, "exec", Qt::QueuedConnection); }'}),
    ("connect to our dialog's &Form::open", {"A.cpp": "void A::f() { connect(b, &QPushButton::clicked, form, &Form::open); }"}),
    ("a bare exec() in a QDialog subclass", {"Form.h": "class Form : public QDialog\n{\n    void ask();\n};\n",
                                             "Form.cpp": "void Form::ask()\n{\n    exec();\n}\n"}),
    ("a bare open() in a subclass of our dialog",
     {"Form.h": "class Base : public QDialog\n{\n};\nclass Form : public Base\n{\n    void ask() { open(); }\n};\n"}),
    ("QDialog::exec() in a QDialog subclass", {"Form.h": "class Form : public QDialog\n{\n};\n",
                                                "Form.cpp": "void Form::ask()\n{\n    QDialog::exec();\n}\n"}),
    ("a QMessageBox member of the header shown in the .cpp",
     {"Pane.h": "class Pane : public QWidget\n{\n    QMessageBox *m_box = nullptr;\n};\n",
      "Pane.cpp": "void Pane::ask()\n{\n    m_box = new QMessageBox(this);\n    m_box->show();\n}\n"}),
    ("a QPointer<QMessageBox> member shown", {"Pane.h": "class Pane\n{\n    QPointer<QMessageBox> m_question;\n};\n",
                                              "Pane.cpp": "void Pane::ask()\n{\n    m_question->show();\n}\n"}),
    ("a QMessageBox held by value shown", {"Pane.h": "class Pane\n{\n    QMessageBox m_box;\n};\n",
                                           "Pane.cpp": "void Pane::ask()\n{\n    m_box.show();\n}\n"}),
    ("the static helpers", {"A.cpp": "void A::f() { QMessageBox::warning(this, t, u); }"}),
]
# What must pass: the forms the screens use.
SELF_TEST_PASSES = [
    ("non-modal", {"A.cpp": "void A::f() { d->setWindowModality(Qt::NonModal); d->setModal(false); d->show(); }"}),
    ("a box made non-modal", {"A.cpp": "void A::f() {\n    auto *box = new QMessageBox(this);\n"
                                       "    box->setWindowModality(Qt::NonModal);\n    box->show();\n}\n"}),
    ("a function named open of no dialog", {"A.cpp": "void A::f() { return open ? open() : other(); }"}),
    ("a declaration", {"Form.h": "class Form : public QDialog\n{\n    void open() override;\n    int exec() override;\n};\n"}),
]


def self_test():
    import tempfile
    failed = 0
    for name, files in SELF_TEST + SELF_TEST_PASSES:
        expected = (name, files) in SELF_TEST
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "src", "ui", "x"))
            for file_name, body in files.items():
                with open(os.path.join(root, "src", "ui", "x", file_name), "w") as f:
                    f.write(body)
            found = scan(root)
        if bool(found) != expected:
            failed += 1
            print(f"self-test: {name}: {'missed' if expected else 'flagged'}: {found or files}")
    total = len(SELF_TEST) + len(SELF_TEST_PASSES)
    print(f"check-dialog-modality self-test: {total - failed} of {total} spellings as expected")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    unlisted = 0
    used = set()
    for rel, line, function, kind, source in scan(ROOT):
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
