"""The composer walk in the demo (scripts/demo-walk-calls.sh --composer): undo and redo in the chat composer after
a long paragraph pasted whole, where the user is. The user opens Nora Quill's conversation, types "start ", pastes
200,000 characters copied in another program (one paragraph, no line break), and types "x". Then Ctrl+Z undoes the
"x", the next Ctrl+Z the paste, and each press changes what is on screen; Ctrl+Shift+Z twice brings both back. The
main loop's worst lateness while the paste is laid out is printed (the witness's timer)."""
import os
import subprocess
import sys
import time

PASTED = 200000
WORD = "lorem "


class Composer:
    def __init__(self, walk):
        self.w = walk

    def field(self, state=None):
        return next((c for c in self.w.controls(state, accessible="Message", window="Tarnel")
                     if c["class"].startswith("tarnel::")), None)

    def settled(self, what, predicate, wait=60):
        """The composer once `predicate` holds of it."""
        return self.w.wait_for(what, lambda: (lambda f: f if f and predicate(f) else None)(self.field()), wait)

    def press_and_see(self, combo, what, expected_length, expected_end):
        before = self.field()
        self.w.x.press(combo)
        try:
            after = self.settled(what, lambda f: f["letters"] == expected_length and f["lettersEnd"] == expected_end, 30)
        except RuntimeError:
            after = self.field()
        ok = after["letters"] == expected_length and after["lettersEnd"] == expected_end
        self.w.check(ok, what, "length %d, ending %r (before: length %d)" % (
            after["letters"], after["lettersEnd"][-12:], before["letters"]))
        return ok


def run(walk, options):
    c = Composer(walk)
    walk.signed_in_and_first_call_let_go()

    print("- Chat > Nora Quill; \"start \" typed, 200,000 characters pasted, \"x\" typed", flush=True)
    walk.click_control(walk.wait_control("the side menu's Chat", **{"class": "row", "text": "Chat"}))
    walk.click_control(walk.wait_control("Nora Quill's conversation", **{"class": "row", "text": "Nora Quill"}))
    walk.click_control(walk.wait_for("the composer", c.field))
    walk.x.type("start ")
    c.settled("\"start \" in the composer", lambda f: f["text"] == "start ")
    pasted = os.path.join(options.scratch, "pasted.txt")
    text = (WORD * (PASTED // len(WORD) + 1))[:PASTED]
    with open(pasted, "w") as f:
        f.write(text)
    owner = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "walk.py"),
                              "--display", options.display, "--witness", "-", "--control", "-", "--scratch",
                              options.scratch, "--clipboard-owner", pasted])
    try:
        time.sleep(1)  # the other program owns the clipboard
        walk.witness.ask("loop")
        walk.x.press("ctrl+v")
        typed = "start " + text
        try:
            c.settled("the paste in the composer", lambda f: f["letters"] == len(typed), 120)
        except RuntimeError:
            f = c.field()
            walk.check(False, "the paste reached the composer", "length %d, ending %r" % (f["letters"], f["lettersEnd"]))
            raise
        # The reflow after a paste runs once the user pauses; the key comes after it.
        time.sleep(2)
        walk.x.type("x")
        c.settled("\"x\" after the paste", lambda f: f["letters"] == len(typed) + 1, 60)
        print("    the main loop's worst lateness while the paste was laid out: %s ms" % walk.witness.ask("loop"),
              flush=True)
        time.sleep(2)
        c.press_and_see("ctrl+z", "Ctrl+Z undoes the \"x\"", len(typed), typed[-40:])
        c.press_and_see("ctrl+z", "the next Ctrl+Z undoes the paste", len("start "), "start ")
        c.press_and_see("ctrl+shift+z", "Ctrl+Shift+Z brings the paste back", len(typed), typed[-40:])
        c.press_and_see("ctrl+shift+z", "and again the \"x\"", len(typed) + 1, (typed + "x")[-40:])
    finally:
        owner.kill()
        owner.wait()
    print("walk: %d checks, %d failed" % (walk.checks, walk.failures), flush=True)
    return 1 if walk.failures else 0
