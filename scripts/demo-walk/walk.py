"""The calls walk in the demo (scripts/demo-walk-calls.sh starts the display, openbox and the demo, and runs this;
its header says what is walked). Every key and click goes through the X server (x11.py); the site's control socket
moves the played extensions and reports their calls' SIP states; the witness preloaded into the program reports what
is on screen.
  --explore: instead of the walk, a console on standard input for writing steps (dump, click X Y, type TEXT,
  press COMBO, site COMMAND, grab NAME PATH): scripts/demo-walk-calls.sh --explore --keep
  --typing-window TITLE FILE: the other program (run by the walk itself)."""
import argparse
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x11  # noqa: E402

# Long bounds on what must come: a busy machine is slow, a wait ends as soon as its state is there.
SIP_WAIT = 60
SCREEN_WAIT = 30


class Line:
    """One local socket, one command a line, one answer line."""

    def __init__(self, path, wait=120, alive=lambda: True):
        deadline = time.monotonic() + wait
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline or not alive():
                    raise RuntimeError("nothing listens at " + path)
                time.sleep(0.2)
        self.sock.settimeout(60)
        self.file = self.sock.makefile("rb")

    def ask(self, command):
        self.sock.sendall(command.encode() + b"\n")
        return self.file.readline().decode("utf-8").rstrip("\n")


class Walk:
    def __init__(self, options):
        self.o = options
        self.x = x11.Display(options.display)
        self.failures = 0
        self.checks = 0
        alive = lambda: not options.demo_pid or not ended_process(options.demo_pid)  # noqa: E731
        self.witness = Line(options.witness, 240, alive)
        self.site = Line(options.control, 240, alive)

    # ---- what is there ----
    def state(self):
        return json.loads(self.witness.ask("state"))

    def controls(self, state=None, **match):
        state = state or self.state()
        out = []
        for c in state["controls"]:
            if all(self._matches(c, k, v) for k, v in match.items()):
                out.append(c)
        return out

    @staticmethod
    def _matches(control, key, value):
        have = control.get(key)
        if key == "text" and isinstance(have, str):
            return have.replace("&", "").replace("…", "").strip() == value
        return have == value

    def wait_for(self, what, predicate, wait=SCREEN_WAIT):
        deadline = time.monotonic() + wait
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise RuntimeError("gave up waiting for " + what)
            time.sleep(0.2)

    def wait_control(self, what, wait=SCREEN_WAIT, **match):
        return self.wait_for(what, lambda: (self.controls(**match) or [None])[0], wait)

    def click_control(self, control):
        """Clicks the control where it is once its window stays put: a window just shown may still be placed by
        the window manager, and a click at its first place would land in the window under it."""
        match = {k: control[k] for k in ("window", "class", "name", "accessible", "text")}
        previous = None

        def settled():
            nonlocal previous
            now = next((c["rect"] for c in self.state()["controls"]
                        if all(c.get(k) == v for k, v in match.items())), None)
            same = now is not None and now == previous
            previous = now
            if not same:
                time.sleep(0.2)
            return now if same else None
        r = self.wait_for("%r to stay put" % (control["text"] or control["accessible"] or control["name"]), settled)
        self.x.click(r["x"] + r["w"] // 2, r["y"] + r["h"] // 2)

    def signed_in_and_first_call_let_go(self):
        """The main window up, and the call 1102 makes once the demo user is registered let go."""
        print("walk: waiting for the program's main window", flush=True)
        self.wait_for("the main window", lambda: self.controls(**{"class": "row", "text": "Phonebook"}), 240)
        try:
            self.wait_control("1102's first call", SIP_WAIT, window=RING, text="1102")
        except RuntimeError:
            pass
        self.site.ask("hangup 1102")
        self.wait_for("1102's calls to end",
                      lambda: [c for c in self.calls("1102") if c != "none"] == [], SIP_WAIT)
        self.wait_for("the ring window to go", lambda: not window_of(self.state(), RING))

    def calls(self, extension):
        return self.site.ask("state " + extension).split()

    def check(self, ok, what, detail=""):
        self.checks += 1
        if not ok:
            self.failures += 1
        print(("  ok    " if ok else "  FAIL  ") + what + ("" if ok or not detail else "  (" + detail + ")"),
              flush=True)
        return ok


def explore(walk):
    s = walk.state()
    print(json.dumps({k: v for k, v in s.items() if k != "controls"}, indent=1))
    for c in s["controls"]:
        r = c["rect"]
        print("%-12s %-28s %-24s %-30r %s %d,%d %dx%d" % (c["class"][:12], c["name"][:28], c["accessible"][:24],
                                                      c["text"][:30], c["window"][:20], r["x"], r["y"], r["w"], r["h"]))
    for client in walk.x.clients():
        print(client)
    print("keyboard:", walk.x.keyboard_window())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--display", required=True)
    parser.add_argument("--witness", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--demo-pid", type=int)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--pictures")
    parser.add_argument("--explore", action="store_true")
    parser.add_argument("--door", action="store_true")
    parser.add_argument("--composer", action="store_true")
    parser.add_argument("--exits", action="store_true")
    parser.add_argument("--clipboard-owner", metavar="FILE")
    parser.add_argument("--typing-window", nargs=2, metavar=("TITLE", "FILE"))
    options = parser.parse_args()
    if options.clipboard_owner:
        x11.run_clipboard_owner(options.display, options.clipboard_owner)
        return 0
    if options.typing_window:
        x11.run_typing_window(options.display, options.typing_window[0], options.typing_window[1], 60, 60)
        return 0
    try:
        walk = Walk(options)
    except RuntimeError as e:
        print("walk: the demo did not come up: %s" % e, flush=True)
        return 1
    try:
        if options.composer:
            import composer  # noqa: E402 - the composer walk alone needs it
            return composer.run(walk, options)
        if options.exits:
            import exits  # noqa: E402 - the exits walk alone needs it
            return exits.run(walk)
        if options.door:
            import door  # noqa: E402 - the door walk alone needs it
            return door.run(walk, options.scratch)
        if not options.explore:
            return run(walk)
    except RuntimeError as e:
        walk.check(False, str(e))
        print("walk: %d checks, %d failed" % (walk.checks, walk.failures), flush=True)
        return 1
    if options.explore:
        # A console for writing steps: dump | click X Y | type TEXT | press COMBO | site COMMAND
        for line in sys.stdin:
            word, _, rest = line.strip().partition(" ")
            try:
                if word == "dump":
                    explore(walk)
                elif word == "click":
                    walk.x.click(*map(int, rest.split()))
                elif word == "type":
                    walk.x.type(rest)
                elif word == "press":
                    walk.x.press(rest)
                elif word == "site":
                    print(walk.site.ask(rest))
                elif word == "grab":
                    print(walk.witness.ask("grab " + rest))
            except Exception as e:  # noqa: BLE001 - a console reports and goes on
                print("error:", e)
            sys.stdout.flush()
        return 0


MAIN = "Tarnel"
RING = "Incoming call"
MINI = "QVKMiniInCallWindowControllerId"
QUESTION = "unsavedTextQuestion"
OTHER = "Another program"


def window_of(state, name):
    return next((w for w in state["windows"] if name in (w["title"], w["name"])), None)


def centre(control):
    r = control["rect"]
    return r["x"] + r["w"] // 2, r["y"] + r["h"] // 2


def mute_texts(state):
    """The text of every Mute control of the calls (the call screen's and the mini window's), shown or not."""
    return sorted((c["name"], c["text"]) for c in state["controls"] if c["name"] in ("muteButton", "micButton"))


class Steps:
    def __init__(self, walk):
        self.w = walk
        self.x = walk.x

    # ---- the site's people ----
    def wait_calls(self, extension, states, wait=SIP_WAIT):
        want = sorted(states)
        return self.w.wait_for("%s's calls to be %s" % (extension, " ".join(want) or "none"),
                               lambda: sorted(c for c in self.w.calls(extension) if c != "none") == want, wait)

    def rings_and_is_answered(self, extension, choice):
        """EXT calls; the ring window's choice (its text without the underline) is clicked."""
        self.w.site.ask("call " + extension)
        button = self.w.wait_control("%s's ring window offering %s" % (extension, choice), SIP_WAIT,
                                     window=RING, text=choice)
        self.ring_took_no_keyboard()
        self.w.click_control(button)
        self.underlines_once_after_the_ring(extension)

    def ring_took_no_keyboard(self):
        """Before any click on it: the ring window has not taken the keyboard from where the user has it."""
        keyboard = self.x.keyboard_window()[1]
        self.w.check(keyboard != RING, "the ring window did not take the keyboard", "it is in %r" % keyboard)

    def underlines_once_after_the_ring(self, extension):
        """Once the ring window goes, no window of the program underlines one key on two shown controls (the Help
        menu's H and the call screen's Hang Up after an answer from the mini window)."""
        w = self.w
        w.wait_for("%s's ring window to go" % extension, lambda: not w.controls(window=RING))
        time.sleep(0.5)  # the underlines come back a turn of events after the window goes
        w.check(not self.underline_clashes(), "each key underlined once in every window after %s's ring" % extension,
                "; ".join(self.underline_clashes()))

    def underline_clashes(self):
        seen = {}
        clashes = []
        for c in self.w.state()["controls"]:
            text = c.get("text") or ""
            if c.get("hidden") or "&" not in text.replace("&&", ""):
                continue
            at = text.replace("&&", "").index("&")
            key = text.replace("&&", "")[at + 1:at + 2].lower()
            where = (c["window"], key)
            if where in seen and seen[where] != text:
                clashes.append("%s: %r and %r both underline %s" % (c["window"], seen[where], text, key.upper()))
            seen.setdefault(where, text)
        return clashes

    def end_calls(self, *extensions):
        for extension in extensions:
            self.w.site.ask("hangup " + extension)
            self.wait_calls(extension, [])
        self.w.wait_for("the ring and mini windows to go",
                        lambda: not any(window_of(self.w.state(), n) for n in (RING, MINI)))

    # ---- the screen ----
    def click(self, what, **match):
        self.w.click_control(self.w.wait_control(what, **match))

    def keyboard_to(self, title):
        return self.w.wait_for("the keyboard in " + title, lambda: self.x.keyboard_window()[1] == title)

    def snapshot(self):
        state = self.w.state()
        focus = state["focus"] or {}
        return {
            "keyboard": self.x.keyboard_window(),
            "workspace": self.x.current_workspace(),
            "clients": [(c["id"], c["title"], c["workspace"], c["rect"], c["hidden"]) for c in self.x.clients()],
            "focus": (focus.get("window"), focus.get("class"), focus.get("accessible")),
            "mute": mute_texts(state),
            "mini": window_of(state, MINI) is not None,
        }

    def compare(self, before, after):
        w = self.w
        w.check(after["keyboard"] == before["keyboard"], "the keyboard stayed in " + before["keyboard"][1],
                "now in %r" % (after["keyboard"][1],))
        w.check(after["focus"] == before["focus"], "the program's own keyboard place stayed",
                "%s -> %s" % (before["focus"], after["focus"]))
        w.check(after["mute"] == before["mute"], "Mute unchanged", "%s -> %s" % (before["mute"], after["mute"]))
        w.check(after["workspace"] == before["workspace"], "the user stayed on workspace %s" % before["workspace"],
                "now on %s" % after["workspace"])
        w.check(after["mini"], "the mini window stayed")
        gone = [c[1] for c in before["clients"] if c[0] not in {a[0] for a in after["clients"]}]
        came = [c[1] for c in after["clients"] if c[0] not in {b[0] for b in before["clients"]}]
        w.check(not gone and not came, "no window came up or went", "went %s, came %s" % (gone, came))
        moved = [a[1] for a in after["clients"] for b in before["clients"] if a[0] == b[0] and a[2:] != b[2:]]
        w.check(not moved, "no window moved, changed workspace or was minimised or restored", "%s" % moved)
        kept = {b[0] for b in before["clients"]}
        order_before = [c[0] for c in before["clients"] if c[0] in {a[0] for a in after["clients"]}]
        order_after = [c[0] for c in after["clients"] if c[0] in kept]
        w.check(order_after == order_before, "no window was raised or lowered")

    def other_program_with_the_keyboard(self, typed_file):
        """Another program's window (run by the walk itself), what is typed there written to typed_file; the user
        clicks into it (again, while the window manager is still placing it) until it has the keyboard."""
        w = self.w
        other = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--display", w.o.display,
                                  "--witness", "-", "--control", "-", "--scratch", w.o.scratch,
                                  "--typing-window", OTHER, typed_file])

        def clicked_into():
            client = next((c for c in self.x.clients() if c["title"] == OTHER), None)
            if client:
                x, y, width, height = client["rect"]
                self.x.click(x + width // 2, y + height // 2)
                time.sleep(0.5)
            return self.x.keyboard_window()[1] == OTHER
        w.wait_for("the keyboard in the other program", clicked_into)
        return other

    # ---- the walks ----
    def mini_window_call_ends(self, round_no, in_other_program, pictures):
        w = self.w
        where = "another program" if in_other_program else "the chat composer"
        print("- 1101 held, 1103 talking, Minimize; typing in %s; 1103 hangs up" % where, flush=True)
        self.rings_and_is_answered("1101", "Answer")
        self.wait_calls("1101", ["StreamsRunning"])
        self.rings_and_is_answered("1103", "Hold and Answer")
        self.wait_calls("1101", ["PausedByRemote"])
        self.wait_calls("1103", ["StreamsRunning"])
        self.click("Minimize on the call screen", window=MAIN, name="minimizeButton")
        w.wait_for("the mini window", lambda: window_of(w.state(), MINI))
        other = None
        typed_file = os.path.join(w.o.scratch, "typed-%d.txt" % round_no)
        if in_other_program:
            # The user goes to the second workspace and types in another program there.
            self.x.switch_to(1)
            w.wait_for("workspace 2", lambda: self.x.current_workspace() == 1)
            other = self.other_program_with_the_keyboard(typed_file)
            text = lambda: open(typed_file).read()  # noqa: E731
        else:
            self.click("the Chat row", window=MAIN, **{"class": "row", "text": "Chat"})
            self.click("Nora's conversation", window=MAIN, **{"class": "row", "text": "Nora Quill"})
            self.click("the composer", window=MAIN, accessible="Message")
            w.wait_for("the composer to have the keyboard",
                       lambda: (w.state()["focus"] or {}).get("accessible") == "Message")
            text = lambda: (w.state()["focus"] or {}).get("text")  # noqa: E731
        self.x.type("hello")
        w.wait_for("the first keys typed", lambda: text() == "hello")
        before = self.snapshot()
        w.site.ask("hangup 1103")
        self.wait_calls("1103", [])
        # The held call becomes the one drawn (the call screen behind the mini window names it): what the program
        # does once the call ended.
        w.wait_for("the held call to be the one drawn",
                   lambda: w.controls(window=MAIN, name="remoteNameLabel", text="Nora Quill"))
        # Whatever the program asked of the window manager on the way (a raise, a move, the keyboard) is done a
        # moment after its own state settles: the walk gives it that moment before it types and looks.
        time.sleep(1)
        # A space first: on a button that took the keyboard it would press it (Mute, once).
        self.x.type(" world")
        try:
            w.wait_for("the keys typed after", lambda: text() == "hello world", 10)
        except RuntimeError:
            pass  # checked below, with what arrived
        after = self.snapshot()
        self.compare(before, after)
        w.check(text() == "hello world", "every key typed before and after is in %s" % where,
                "it holds %r" % text())
        w.check(w.calls("1101") == ["PausedByRemote"], "1101 is still held (on the wire)",
                " ".join(w.calls("1101")))
        if pictures:
            mini = window_of(w.state(), MINI)
            if mini:
                r = mini["rect"]
                self.x.move(r["x"] + r["w"] // 2, r["y"] + r["h"] // 2)
                w.wait_for("the mini window's controls", lambda: any(
                    c["name"] == "micButton" and not c.get("hidden") for c in w.state()["controls"]))
                w.check(w.witness.ask("grab %s %s/mini-window.png" % (MINI, pictures)) == "ok",
                        "picture: mini-window.png")
        if other:
            other.terminate()
            other.wait()
            self.x.switch_to(0)
            w.wait_for("workspace 1", lambda: self.x.current_workspace() == 0)
        else:
            self.x.press("ctrl+a")
            self.x.press("BackSpace")
        self.end_calls("1101")

    def hold_and_answer_key(self, where):
        """1101 talking, 1103 ringing: the key the ring window underlines for Hold and Answer, pressed where the user
        has the keyboard: the main window, the mini window (after Minimize), another program (where it is that
        program's key, and the call rings on)."""
        w = self.w
        print("- 1101 talking, 1103 ringing: the key underlined for Hold and Answer, in %s" % where, flush=True)
        self.rings_and_is_answered("1101", "Answer")
        self.wait_calls("1101", ["StreamsRunning"])
        other = None
        if where == "the mini window":
            self.click("Minimize on the call screen", window=MAIN, name="minimizeButton")
            mini = w.wait_for("the mini window", lambda: window_of(w.state(), MINI))
            # The window manager gives it the keyboard; the user clicks into it (its picture) when it does not.
            if self.x.keyboard_window()[1] != mini["title"]:
                self.x.click(*centre(w.wait_control("the mini window's picture", window=MINI, name="avatarImageView")))
            self.keyboard_to(mini["title"])
            keyboard = mini["title"]
        elif where == "another program":
            other = self.other_program_with_the_keyboard(os.path.join(w.o.scratch, "typed-ring-key.txt"))
            keyboard = OTHER
        else:
            keyboard = MAIN
        w.site.ask("call 1103")
        button = w.wait_control("the ring window's Hold and Answer", SIP_WAIT, window=RING, text="Hold and Answer")
        label = button["text"]
        key = label[label.index("&") + 1].lower() if "&" in label else None
        if not w.check(key is not None, "Hold and Answer underlines a key", label):
            self.end_calls("1103", "1101")
            return
        if where == "the main window":
            # The user clicks into the main window (on the caller's name) and presses the key there.
            self.click("the main window's caller name", window=MAIN, name="remoteNameLabel")
            self.keyboard_to(MAIN)
        self.ring_took_no_keyboard()
        w.check(self.x.keyboard_window()[1] == keyboard, "the keyboard is in %s" % where,
                "it is in %r" % self.x.keyboard_window()[1])
        self.x.press("alt+" + key)
        if other:
            # Another program's key: nothing of the calls changes. A moment for a wrong answer to show.
            time.sleep(2)
            w.check("StreamsRunning" not in w.calls("1103"), "Alt+%s in another program answered nothing"
                    % key.upper(), " ".join(w.calls("1103")))
            w.check(w.calls("1101") == ["StreamsRunning"], "1101 talks on", " ".join(w.calls("1101")))
            other.terminate()
            other.wait()
            self.click("the ring window's Hold and Answer", window=RING, text="Hold and Answer")
        try:
            self.wait_calls("1103", ["StreamsRunning"])
            answered = True
        except RuntimeError:
            answered = False
        how = "a click" if other else "Alt+%s in %s" % (key.upper(), where)
        w.check(answered, "%s answered 1103" % how, " ".join(w.calls("1103")))
        w.check(w.calls("1101") == ["PausedByRemote"], "%s held 1101 (not ended)" % how,
                " ".join(w.calls("1101")))
        self.underlines_once_after_the_ring("1103")
        self.end_calls("1103", "1101")

    def merge_and_hang_up(self):
        """1101 held, 1103 talking: Merge from the call list; the PBX bridges the two; Hang Up leaves at once (a
        hang-up after a merge was held back 4 s when the PBX's answer and its bridging re-INVITE came together)."""
        w = self.w
        print("- 1101 held, 1103 talking, Merge, then Hang Up", flush=True)
        self.rings_and_is_answered("1101", "Answer")
        self.wait_calls("1101", ["StreamsRunning"])
        self.rings_and_is_answered("1103", "Hold and Answer")
        self.wait_calls("1101", ["PausedByRemote"])
        self.wait_calls("1103", ["StreamsRunning"])
        shown = lambda **match: [c for c in w.controls(**match) if not c.get("hidden")]  # noqa: E731
        if not shown(window=MAIN, name="mergeButton"):
            if not shown(window=MAIN, name="callListButton"):
                self.click("More on the call screen", window=MAIN, name="moreButton")
                w.wait_for("the more actions", lambda: shown(window=MAIN, name="callListButton"))
            self.w.click_control(shown(window=MAIN, name="callListButton")[0])
        self.click("1101's row in the call list", window=MAIN, **{"class": "row", "text": "Nora Quill"})
        self.w.click_control(w.wait_for("Merge", lambda: (shown(window=MAIN, name="mergeButton") or [None])[0]))
        # The site's PBX takes the other leg's party into the conference and ends that leg; the host call carries
        # the conference on.
        live = lambda: sorted(c for c in w.calls("1101") + w.calls("1103") if c != "none")  # noqa: E731
        w.wait_for("the PBX to bridge the merge", lambda: live() == ["StreamsRunning"], SIP_WAIT)
        w.wait_for("the conference on screen", lambda: shown(window=MAIN, name="participantCountLabel"))
        time.sleep(1)  # the PBX's bridging re-INVITE comes right after its answer
        hang_up = w.wait_control("Hang Up on the call screen", window=MAIN, name="hangUpButton")
        started = time.monotonic()
        self.w.click_control(hang_up)
        self.w.wait_for("the merged calls to end", lambda: [c for c in w.calls("1101") + w.calls("1103")
                                                             if c != "none"] == [], SIP_WAIT)
        took = time.monotonic() - started
        w.check(took < 1.0, "Hang Up after the merge ended both calls within a second (%.2f s)" % took,
                "it took %.1f s" % took)
        w.wait_for("the ring and mini windows to go",
                   lambda: not any(window_of(w.state(), n) for n in (RING, MINI)))

    def exits_ask(self, pictures):
        w = self.w
        print("- Phonebook > Add Contact, a name typed; Sign Out, then Ctrl+Q", flush=True)
        self.click("the Phonebook row", window=MAIN, **{"class": "row", "text": "Phonebook"})
        self.click("Add Contact", window=MAIN, text="Add Contact")
        # The form the user opened comes with the keyboard; then the user clicks into its first field.
        self.keyboard_to("New Contact")
        self.click("the form's First Name", window="New Contact", accessible="First Name")
        w.wait_for("First Name to have the keyboard",
                   lambda: (w.state()["focus"] or {}).get("accessible") == "First Name")
        self.x.type("Walker")
        first_name = lambda: (w.controls(window="New Contact", accessible="First Name") or [{}])[0].get("text")  # noqa
        w.wait_for("the name typed", lambda: first_name() == "Walker")
        for exit_name, act in (("Sign Out", lambda: self.click("Sign Out", window=MAIN, text="Sign Out")),
                               ("Ctrl+Q", lambda: self.quit_key())):
            act()
            try:
                w.wait_for("the unsaved-text question", lambda: window_of(w.state(), QUESTION))
                asked = True
            except RuntimeError:
                asked = False
            state = w.state()
            w.check(asked, "%s asks about the typed name" % exit_name)
            w.check(window_of(state, MAIN) is not None and window_of(state, "New Contact") is not None,
                    "%s: still signed in, the form still open" % exit_name)
            if not asked:
                continue
            if pictures and exit_name == "Sign Out":
                w.check(w.witness.ask("grab %s %s/unsaved-text-question.png" % (QUESTION, pictures)) == "ok",
                        "picture: unsaved-text-question.png")
            self.click("Keep Editing", window="Unsaved Text", text="Keep Editing")
            w.wait_for("the question to go", lambda: not window_of(w.state(), QUESTION))
            w.check(first_name() == "Walker", "Keep Editing: the form keeps \"Walker\"", repr(first_name()))
        self.click("the form's Cancel", window="New Contact", text="Cancel")
        w.wait_for("the form to go", lambda: not window_of(w.state(), "New Contact"))

    def quit_key(self):
        # Ctrl+Q where the user presses it: in the main window, clicked first (on the user's name, an inert label).
        self.click("the main window's side menu", window=MAIN, text="Demo User")
        self.keyboard_to(MAIN)
        self.x.press("ctrl+q")


def ended_process(pid):
    """The demo's script has ended (its parent, the walk's script, reaps it after this walk)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def run(walk):
    steps = Steps(walk)
    walk.signed_in_and_first_call_let_go()
    for round_no in range(1, walk.o.rounds + 1):
        print("round %d" % round_no, flush=True)
        pictures = walk.o.pictures if round_no == 1 else None
        steps.mini_window_call_ends(round_no, round_no % 2 == 0, pictures)
        for where in ("the main window", "the mini window", "another program"):
            steps.hold_and_answer_key(where)
        steps.merge_and_hang_up()
        steps.exits_ask(pictures)
    print("- Ctrl+Q with nothing typed quits", flush=True)
    steps.quit_key()
    try:
        walk.wait_for("the program to end", lambda: ended_process(walk.o.demo_pid), 120)
        ended = True
    except RuntimeError:
        ended = False
    walk.check(ended, "the program quit")
    print("walk: %d checks, %d failed" % (walk.checks, walk.failures), flush=True)
    return 1 if walk.failures else 0


if __name__ == "__main__":
    sys.exit(main())
