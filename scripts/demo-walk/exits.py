"""The exits walk in the demo (scripts/demo-walk-calls.sh --exits), where the user is, by mouse and keyboard:
- Phonebook > Add Contact, "Typed" in First Name, Return with no number: the save is refused and the form stays;
  Sign Out asks about it; Keep Editing leaves the keyboard in the form; Cancel;
- Chat > New Conversation > Group Chat, a group name typed; Sign Out asks, naming the sheet; Keep Editing, then
  the sheet's Cancel;
- Preferences > Call Forwarding, On and a number typed, then the page's Done, Escape, or the window's close (as its
  title bar's button asks): the page asks about the number; Save saves it (the page opened again reads it from the
  site) and the page goes, or the window with it;
- Add Contact, "Lost" typed, Ctrl+Q: the question; Sign Out over it: a new question; Keep Editing; the form's
  Cancel; Ctrl+Q quits the program."""
import walk as w_

MAIN = w_.MAIN
QUESTION = w_.QUESTION
FORM = "New Contact"
PREFERENCES = "Preferences"
FORWARDING_ROW = "Call Forwarding"
FORWARDING_NUMBER = "Number to forward all calls to"


class Exits:
    def __init__(self, walk):
        self.w = walk
        self.x = walk.x

    def click(self, what, **match):
        self.w.click_control(self.w.wait_control(what, **match))

    def keyboard_to(self, title):
        return self.w.wait_for("the keyboard in " + title, lambda: self.x.keyboard_window()[1] == title)

    def question_names(self):
        box = [c for c in self.w.state()["controls"] if c["window"] == "Unsaved Text"]
        return " ".join(c["text"] for c in box)

    def asked(self, what):
        try:
            self.w.wait_for("the unsaved-text question", lambda: w_.window_of(self.w.state(), QUESTION))
            ok = True
        except RuntimeError:
            ok = False
        self.w.check(ok, what)
        return ok

    def keep_editing(self, field_accessible, window):
        self.click("Keep Editing", window="Unsaved Text", text="Keep Editing")
        self.w.wait_for("the question to go", lambda: not w_.window_of(self.w.state(), QUESTION))
        try:
            self.w.wait_for("the keyboard in " + field_accessible,
                            lambda: (self.w.state()["focus"] or {}).get("accessible") == field_accessible
                            and self.x.keyboard_window()[1] == window)
            ok = True
        except RuntimeError:
            ok = False
        self.w.check(ok, "Keep Editing: the keyboard is in %s of %s" % (field_accessible, window),
                     repr((self.w.state()["focus"] or {}).get("accessible")) + " in " + repr(self.x.keyboard_window()[1]))

    def open_add_contact(self, name):
        self.click("the Phonebook row", window=MAIN, **{"class": "row", "text": "Phonebook"})
        self.click("Add Contact", window=MAIN, text="Add Contact")
        self.keyboard_to(FORM)
        self.click("the form's First Name", window=FORM, accessible="First Name")
        self.w.wait_for("First Name to have the keyboard",
                        lambda: (self.w.state()["focus"] or {}).get("accessible") == "First Name")
        self.x.type(name)
        first = lambda: (self.w.controls(window=FORM, accessible="First Name") or [{}])[0].get("text")  # noqa: E731
        self.w.wait_for("the name typed", lambda: first() == name)

    def cancel_form(self):
        self.click("the form's Cancel", window=FORM, text="Cancel")
        self.w.wait_for("the form to go", lambda: not w_.window_of(self.w.state(), FORM))

    def sign_out(self):
        self.click("Sign Out", window=MAIN, text="Sign Out")

    def quit_key(self):
        self.click("the main window's side menu", window=MAIN, text="Demo User")
        self.keyboard_to(MAIN)
        self.x.press("ctrl+q")

    def refused_save_then_sign_out(self):
        print("- Add Contact, \"Typed\", Return with no number; Sign Out", flush=True)
        self.open_add_contact("Typed")
        self.x.press("Return")
        self.w.check(w_.window_of(self.w.state(), FORM) is not None, "the refused save keeps the form")
        self.sign_out()
        if self.asked("Sign Out after the refused save asks"):
            self.w.check("New Contact" in self.question_names(), "the question names New Contact",
                         self.question_names())
            self.keep_editing("First Name", FORM)
        self.cancel_form()

    def group_name_then_sign_out(self):
        print("- Chat > New Conversation > Group Chat, a name typed; Sign Out", flush=True)
        self.click("the Chat row", window=MAIN, **{"class": "row", "text": "Chat"})
        self.click("New Conversation", window=MAIN, accessible="New conversation")
        # The menu's second item, by its keys (a pop-up menu's items are no controls the witness lists).
        self.x.press("Down")
        self.x.press("Down")
        self.x.press("Return")
        self.click("the group's name", window=MAIN, accessible="Group name")
        self.x.type("Walk Group Planning")
        self.w.wait_for("the group name typed",
                        lambda: (self.w.controls(window=MAIN, accessible="Group name") or [{}])[0].get("text")
                        == "Walk Group Planning")
        self.click("the Phonebook row", window=MAIN, **{"class": "row", "text": "Phonebook"})
        self.sign_out()
        if self.asked("Sign Out with a group name typed asks"):
            self.w.check("New Group Chat" in self.question_names(), "the question names New Group Chat",
                         self.question_names())
            self.keep_editing("Group name", MAIN)
        self.click("the sheet's Cancel", window=MAIN, text="Cancel")

    def forwarding_number(self):
        return (self.w.controls(window=PREFERENCES, accessible=FORWARDING_NUMBER) or [None])[0]

    def open_forwarding(self):
        self.click("the Call Forwarding row", window=PREFERENCES, **{"class": "row", "accessible": FORWARDING_ROW})
        # Loaded: On or Off chosen (neither shows while the site has not said).
        self.w.wait_for("the forwarding page loaded",
                        lambda: [c for c in self.w.controls(window=PREFERENCES, name="callForwardOn")
                                 + self.w.controls(window=PREFERENCES, name="callForwardOff")
                                 if c.get("checked") and c.get("enabled")])

    def open_preferences(self):
        self.click("the main window's side menu", window=MAIN, text="Demo User")
        self.keyboard_to(MAIN)
        self.x.press("ctrl+comma")
        self.keyboard_to(PREFERENCES)

    def preferences_shown(self):
        return w_.window_of(self.w.state(), PREFERENCES)

    def forwarding_saved_from_its_question(self):
        print("- Preferences > Call Forwarding, a number typed; Done, Escape, the window's close; Save in the question",
              flush=True)
        self.open_preferences()
        for number, leave in (("5432", "Done"), ("6543", "Escape"), ("7654", "the window's close")):
            self.open_forwarding()
            if not self.forwarding_number():
                self.click("On", window=PREFERENCES, name="callForwardOn")
            self.w.wait_control("the forwarding number", window=PREFERENCES, accessible=FORWARDING_NUMBER)
            self.click("the forwarding number", window=PREFERENCES, accessible=FORWARDING_NUMBER)
            self.w.wait_for("the number to have the keyboard",
                            lambda: (self.w.state()["focus"] or {}).get("accessible") == FORWARDING_NUMBER)
            self.x.press("ctrl+a")
            self.x.type(number)
            self.w.wait_for("the number typed", lambda: (self.forwarding_number() or {}).get("text") == number)
            window_close = leave == "the window's close"
            if leave == "Done":
                self.click("the page's Done", window=PREFERENCES, name="dismissButton")
            elif leave == "Escape":
                self.x.press("Escape")
            else:
                self.keyboard_to(PREFERENCES)
                self.x.close(self.x.keyboard_window()[0])
            try:
                self.w.wait_control("the forwarding question", window=FORWARDING_ROW, text="Save")
                asked = True
            except RuntimeError:
                asked = False
            if not self.w.check(asked, "%s over a typed forwarding number asks" % leave):
                return
            self.click("the question's Save", window=FORWARDING_ROW, text="Save")
            try:
                if window_close:
                    self.w.wait_for("the window to go", lambda: not self.preferences_shown())
                else:
                    self.w.wait_for("the page to go", lambda: not self.forwarding_number() and self.w.controls(
                        window=PREFERENCES, **{"class": "row", "accessible": FORWARDING_ROW}))
                gone = True
            except RuntimeError:
                gone = False
            self.w.check(gone, "Save from the question after %s closes the %s" % (leave, "window" if window_close
                                                                                   else "page"))
            if not gone:
                return
            if window_close:
                self.open_preferences()
            self.open_forwarding()
            read = (self.forwarding_number() or {}).get("text")
            self.w.check(read == number, "the page opened again reads %s from the site" % number, repr(read))
            self.click("the page's Done", window=PREFERENCES, name="dismissButton")
            self.w.wait_for("the page to go", lambda: not self.forwarding_number())
        self.click("the Preferences' Close", window=PREFERENCES, name="closeButton")
        self.w.wait_for("Preferences to go", lambda: not self.preferences_shown())

    def quit_over_sign_out(self):
        print("- Add Contact, \"Lost\", Ctrl+Q; Sign Out over the question; Keep Editing; Cancel; Ctrl+Q", flush=True)
        self.open_add_contact("Lost")
        self.quit_key()
        self.asked("Ctrl+Q asks about the typed name")
        self.sign_out()
        self.asked("Sign Out over the question asks")
        self.keep_editing("First Name", FORM)
        self.cancel_form()
        self.quit_key()


def run(walk):
    e = Exits(walk)
    walk.signed_in_and_first_call_let_go()
    e.refused_save_then_sign_out()
    e.group_name_then_sign_out()
    e.forwarding_saved_from_its_question()
    e.quit_over_sign_out()
    try:
        walk.wait_for("the program to end", lambda: w_.ended_process(walk.o.demo_pid), 120)
        ended = True
    except RuntimeError:
        ended = False
    walk.check(ended, "Ctrl+Q quit the program")
    print("walk: %d checks, %d failed" % (walk.checks, walk.failures), flush=True)
    return 1 if walk.failures else 0
