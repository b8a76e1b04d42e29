#!/usr/bin/env python3
"""Lists every place in the screens' code (src/ui) that makes a text input, and exits 1 when one of them is not
in the list below, saying what an exit of the session (Quit, Sign Out, an account switch) does with what the
user typed there.

An exit throws away every screen of the session. Text the user typed there is either kept (as the chat
composer keeps a draft) or asked about before the exit goes on, by the name of the form or pane that holds it
(DesktopRootWindowController::askAboutTypedText asks every widget that implements UnsavedTextForm, windows and
panes of the main window alike). A few inputs hold nothing an exit could lose: a search's query, a read-only
view, the sign-in screens (no session there to end). What counts as a text input:

1. `new` of a text input: QLineEdit, QTextEdit, QPlainTextEdit, the spin boxes, the date and time edits,
   QKeySequenceEdit, and any class of src/ui deriving from one of them;
2. one held by value (a member or a local of such a class);
3. a combo box made editable (`setEditable(true)`, or with anything but `false`).

Each listed site is named by its file and the function it is in, with what happens to its text:
- ("asked", Class): Class, the form or pane holding the input, answers an exit's question: it must implement
  UnsavedTextForm (hasUnsavedText, named in the question), or ask on its own (`askToEnd`, as the forwarding
  page does);
- ("kept", why): the text outlives the exit (a draft kept in the store);
- ("nothing", why): nothing the user typed is lost.
A listed site that matches nothing fails too, so that the list stays the list of what is there.

    scripts/check-typed-text.py              checks src/ui
    scripts/check-typed-text.py --self-test  checks that each spelling in SELF_TEST is caught
"""
import importlib.util
import os
import re
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))

# The modality check's reading of C++: comments and literals blanked, a site's function, classes and their bases.
_spec = importlib.util.spec_from_file_location("check_dialog_modality",
                                               os.path.join(os.path.dirname(__file__), "check-dialog-modality.py"))
_modality = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_modality)
NOISE, blank, scopes, function_of = _modality.NOISE, _modality.blank, _modality.scopes, _modality.function_of

SEARCH = "a search's query: the user's question to a list, not work of theirs; typed again in a moment"
SIGNED_OUT = ("the sign-in screens: no session is there for an exit to end (an exit of the session leads to "
              "them)")
READ_ONLY = "read only: shows text, takes none"
SITES = {
    ("src/ui/phonebook/PhonebookWidgets.cpp", "QVKEditContactViewController::QVKEditContactViewController"):
        ("asked", "QVKEditContactViewController"),
    ("src/ui/meetme/MeetMeScreens.cpp",
     "QVKConferenceChangePasswordViewController::QVKConferenceChangePasswordViewController"):
        ("asked", "QVKConferenceChangePasswordViewController"),
    ("src/ui/meetme/MeetMeScreens.cpp", "QVKInviteParticipantViewController::QVKInviteParticipantViewController"):
        ("asked", "QVKInviteParticipantViewController"),
    ("src/ui/chat/details/ChatDetailsWidgets.cpp", "QVKChatDetailsViewController::QVKChatDetailsViewController"):
        ("asked", "QVKChatDetailsViewController"),
    ("src/ui/chat/details/ChatDetailsWidgets.cpp",
     "QVKGroupCreationViewController::QVKGroupCreationViewController"):
        ("asked", "QVKGroupCreationViewController"),
    ("src/ui/settings/CallForwardingSheet.cpp",
     "QVKCallForwardingSettingsViewController::QVKCallForwardingSettingsViewController"):
        ("asked", "QVKCallForwardingSettingsViewController"),
    ("src/ui/chat/room/ChatRoomWidgets.cpp", "QVKChatRoomViewController::setUpComposer"):
        ("kept", "the composer's draft: stored with its conversation as it is typed, and put back when the "
                 "conversation opens again"),
    ("src/ui/calls/NumberEntryWidget.cpp", "NumberEntryWidget::NumberEntryWidget"):
        ("nothing", "a number being dialled: the dial pad and the call panes empty it at every showing"),
    ("src/ui/calls/CallScreens.cpp", "QVKInCallKeyPadViewController::QVKInCallKeyPadViewController"):
        ("nothing", READ_ONLY + " (the tones sent in the call)"),
    ("src/ui/chat/bubbles/BubbleText.cpp", "WholeTextViewer::WholeTextViewer"):
        ("nothing", READ_ONLY + " (a long message)"),
    ("src/ui/search/MainSearchWidgets.cpp", "QVKMainScreenViewController::build"): ("nothing", SEARCH),
    ("src/ui/chat/pickers/ChatPickerWidgets.cpp",
     "QVKIMContactSelectionViewController::QVKIMContactSelectionViewController"): ("nothing", SEARCH),
    ("src/ui/chat/pickers/ChatPickerWidgets.cpp", "QVKForwardMessageChatListViewController::QVKForwardMessageChatListViewController"):
        ("nothing", SEARCH),
    ("src/ui/chat/list/ChatListWidgets.cpp", "QVKChatListViewController::QVKChatListViewController"):
        ("nothing", SEARCH),
    ("src/ui/maps/MapWidgets.cpp", "QVKSendLocationViewController::QVKSendLocationViewController"):
        ("nothing", SEARCH + " (a place on the map)"),
    ("src/ui/phonebook/PhonebookWidgets.cpp", "QVKPhonebookViewController::QVKPhonebookViewController"):
        ("nothing", SEARCH),
    ("src/ui/phonebook/PhonebookWidgets.cpp", "QVKSelectContactViewController::QVKSelectContactViewController"):
        ("nothing", SEARCH),
    ("src/ui/shell/QVKLoginViewController.cpp", "QVKLoginViewController::QVKLoginViewController"):
        ("nothing", SIGNED_OUT),
    ("src/ui/shell/QVKLoginProfileViewController.cpp", "QVKEditProfileViewController::QVKEditProfileViewController"):
        ("nothing", SIGNED_OUT),
    ("src/ui/shell/ProfileCells.cpp", "QVSecureTableCellView::QVSecureTableCellView"): ("nothing", SIGNED_OUT),
}

QT_TEXT_INPUTS = {"QLineEdit", "QTextEdit", "QPlainTextEdit", "QTextBrowser", "QSpinBox", "QDoubleSpinBox",
                  "QAbstractSpinBox", "QDateTimeEdit", "QDateEdit", "QTimeEdit", "QKeySequenceEdit"}
# A read-only QTextBrowser is a text input too here: it is one flag away from taking text, and a screen's own
# class names what it does with it.


def text_input_classes(texts):
    """Qt's text inputs, and every class of these texts deriving from one (however deep)."""
    return _modality.derived_classes(texts, QT_TEXT_INPUTS)


def sites(path, inputs):
    with open(path, errors="replace") as f:
        text = f.read()
    code = NOISE.sub(blank, text)
    spans = scopes(code)

    def where(offset):
        for start, end, header in spans:
            if start <= offset <= end:
                return function_of(header)
        # A constructor's initializer list is its header's: the function whose body follows with nothing ended
        # in between.
        following = [(start, header) for start, _, header in spans if start > offset]
        if following:
            start, header = min(following)
            if not re.search(r"[;}]", code[offset:start]):
                return function_of(header)
        return "(file scope)"

    names = "|".join(sorted(re.escape(n) for n in inputs))
    patterns = [
        (re.compile(r"\bnew\s+(?:\w+\s*::\s*)*(%s)\b" % names), "made"),
        # Held by value: `QLineEdit m_name;`, `QLineEdit field(this);`, `QLineEdit field{…}`.
        (re.compile(r"(?<![\w:<*&])(?:\w+\s*::\s*)*(%s)\s+(?!\*|&)(\w+)\s*[;({=]" % names), "held by value"),
        (re.compile(r"\bsetEditable\s*\((?!\s*false\s*\))"), "a combo box made editable"),
    ]
    found = []
    for pattern, kind in patterns:
        for m in pattern.finditer(code):
            if kind == "held by value":
                before = code[code.rfind("\n", 0, m.start()) + 1:m.start()]
                # A class's own name in its declaration or definition (`class X : public QLineEdit`, `X::X(`)
                # is none.
                if re.search(r"\b(?:class|struct|public|protected|private|return|new)\s*$", before):
                    continue
                if m.group(2) in {"const", "override", "final"}:
                    continue
            line = text.count("\n", 0, m.start()) + 1
            found.append((line, where(m.start()), kind, text.splitlines()[line - 1].strip()))
    return sorted(found)


def scan(root):
    """Each text input under root's src/ui: (path, line, function, kind, source line); and the classes' bases."""
    files = {}
    for folder, _, names in os.walk(os.path.join(root, "src", "ui")):
        for name in sorted(names):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                with open(path, errors="replace") as f:
                    files[path] = f.read()
    inputs, bases = text_input_classes(files.values())
    out = []
    for path in sorted(files):
        for line, function, kind, source in sites(path, inputs):
            out.append((os.path.relpath(path, root), line, function, kind, source))
    asks = set()
    for text in files.values():
        for m in re.finditer(r"\b(\w+)::askToEnd\s*\(", NOISE.sub(blank, text)):
            asks.add(m.group(1))
    return out, bases, asks


def answers_exits(name, bases, asks):
    """Whether the class implements UnsavedTextForm (itself or through a base of ours), or asks on its own."""
    seen = set()
    todo = [name]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        if current in asks:
            return True
        of = bases.get(current, set())
        if "UnsavedTextForm" in of:
            return True
        todo.extend(of)
    return False


def check(root, listed):
    """The report's lines and the count of faults."""
    found, bases, asks = scan(root)
    lines = []
    faults = 0
    used = set()
    for rel, line, function, kind, source in found:
        entry = listed.get((rel, function))
        if not entry:
            faults += 1
            lines.append(f"{rel}:{line}: {function}: {kind}: TEXT INPUT NEITHER KEPT NOR ASKED ABOUT: {source}")
            continue
        used.add((rel, function))
        how, what = entry
        if how == "asked" and not answers_exits(what, bases, asks):
            faults += 1
            lines.append(f"{rel}:{line}: {function}: {kind}: listed as asked about by {what}, which implements "
                         "neither UnsavedTextForm nor an askToEnd of its own")
            continue
        lines.append(f"{rel}:{line}: {function}: {kind}: {how} ({what})")
    for rel, function in sorted(set(listed) - used):
        faults += 1
        lines.append(f"{rel}: {function}: listed, but makes no text input any more (drop it from the list)")
    return lines, faults


# Each spelling the check must catch, as a screen's files: {file name: text}.
SELF_TEST = [
    ("new QLineEdit", {"A.cpp": "A::A() { m_name = new QLineEdit(this); }"}),
    ("new QPlainTextEdit", {"A.cpp": "A::A() { m_note = new QPlainTextEdit; }"}),
    ("new QTextEdit in an initializer", {"A.cpp": "A::A(QWidget *p) : QWidget(p), m_note(new QTextEdit(this)) {}"}),
    ("new QSpinBox", {"A.cpp": "void A::build() { auto *count = new QSpinBox(this); }"}),
    ("a subclass of ours", {"Field.h": "class Field : public QLineEdit\n{\n};\n",
                            "A.cpp": "void A::build() { m_field = new Field(this); }"}),
    ("a subclass of a subclass", {"Field.h": "class Field : public QLineEdit\n{\n};\nclass Digits : public Field\n{\n};\n",
                                  "A.cpp": "void A::build() { m_field = new Digits; }"}),
    ("a member held by value", {"A.h": "class A : public QWidget\n{\n    QLineEdit m_name;\n};\n"}),
    ("a local held by value", {"A.cpp": "void A::build() { QLineEdit field(this); }"}),
    ("an editable combo box", {"A.cpp": "void A::build() { m_combo->setEditable(true); }"}),
    ("an editable combo box from a flag", {"A.cpp": "void A::build(bool b) { m_combo->setEditable(b); }"}),
    ("a form listed as asked that asks nothing", {"Form.h": "class Form : public QDialog\n{\n};\n",
                                                   "Form.cpp": "Form::Form() { m_name = new QLineEdit(this); }"}),
]
# What must pass: inputs listed (for the self-test, Form::Form and Pane::Pane), and no input at all.
SELF_TEST_PASSES = [
    ("a form that implements UnsavedTextForm",
     {"Form.h": "class Form : public QDialog, public UnsavedTextForm\n{\n};\n",
      "Form.cpp": "Form::Form() { m_name = new QLineEdit(this); }"}),
    ("a pane that asks on its own", {"Pane.h": "class Pane : public QWidget\n{\n};\n",
                                     "Pane.cpp": "Pane::Pane() { m_n = new QLineEdit(this); }\n"
                                                 "void Pane::askToEnd(std::function<void(bool)> a) { a(true); }"}),
    ("a pointer member, a comment and a text", {"A.h": "class A\n{\n    QLineEdit *m_name = nullptr;\n};\n",
                                                "A.cpp": "// new QLineEdit\nvoid A::f() { say(\"new QLineEdit\"); "
                                                         "m_combo->setEditable(false); }"}),
    ("a subclass's declaration", {"Field.h": "class Field : public QLineEdit\n{\n    Field();\n};\n"}),
]
SELF_TEST_LISTED = {("src/ui/x/Form.cpp", "Form::Form"): ("asked", "Form"),
                    ("src/ui/x/Pane.cpp", "Pane::Pane"): ("asked", "Pane")}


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
            present = {key: value for key, value in SELF_TEST_LISTED.items()
                       if os.path.exists(os.path.join(root, key[0]))}
            lines, faults = check(root, present)
            # A listed entry that is not there is the real list's business, not the spelling's.
            faults -= sum(1 for line in lines if "makes no text input any more" in line)
        if bool(faults) != expected:
            failed += 1
            print(f"self-test: {name}: {'missed' if expected else 'flagged'}: {lines or files}")
    total = len(SELF_TEST) + len(SELF_TEST_PASSES)
    print(f"check-typed-text self-test: {total - failed} of {total} spellings as expected")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    lines, faults = check(ROOT, SITES)
    for line in lines:
        print(line)
    if faults:
        print(f"{faults} text input(s) an exit would throw away unasked, or stale entries: make the form or pane "
              "that holds it an UnsavedTextForm (or keep its text), and list the site with what happens to its "
              "text in scripts/check-typed-text.py")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
