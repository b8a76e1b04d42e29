"""The X server as the user meets it, over libX11 and libXtst (ctypes): the keyboard and mouse (XTest, so the
window manager and the X server decide where each key goes), and what a pager sees (EWMH): the windows, their
workspaces, frames and stacking, and which window has the keyboard."""
import ctypes
import ctypes.util
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")

Window = ctypes.c_ulong
Atom = ctypes.c_ulong
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = Window
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XInternAtom.restype = Atom
_x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x.XGetWindowProperty.argtypes = [ctypes.c_void_p, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                  ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                  ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(Window), ctypes.POINTER(ctypes.c_int)]
_x.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                          ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, Window, Window, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(Window)]
_x.XGetGeometry.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window)] + [ctypes.POINTER(ctypes.c_int)] * 2 \
    + [ctypes.POINTER(ctypes.c_uint)] * 4
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XFlush.argtypes = [ctypes.c_void_p]
_x.XKeysymToKeycode.restype = ctypes.c_ubyte
_x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
_x.XStringToKeysym.restype = ctypes.c_ulong
_x.XStringToKeysym.argtypes = [ctypes.c_char_p]
_x.XkbKeycodeToKeysym.restype = ctypes.c_ulong
_x.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
_x.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
_xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
_xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]

XA_CARDINAL, XA_WINDOW, XA_STRING = 6, 33, 31
_KEY_NAMES = {" ": "space", ".": "period", ",": "comma", "-": "minus", "!": "exclam", "?": "question",
              "'": "apostrophe", ":": "colon", "\n": "Return"}


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


class Display:
    def __init__(self, name):
        self.dpy = _x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError("cannot open display " + name)
        self.root = _x.XDefaultRootWindow(self.dpy)

    def atom(self, name):
        return _x.XInternAtom(self.dpy, name.encode(), 0)

    def _property(self, window, name, kind):
        actual, fmt = Atom(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if _x.XGetWindowProperty(self.dpy, window, self.atom(name), 0, 1 << 16, 0, kind, ctypes.byref(actual),
                                 ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                                 ctypes.byref(data)) != 0 or not data.value:
            return None
        try:
            if fmt.value == 32:
                return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value])
            return ctypes.string_at(data, count.value * fmt.value // 8)
        finally:
            _x.XFree(data)

    def cardinals(self, window, name):
        return self._property(window, name, 0) or []

    def name_of(self, window):
        raw = self._property(window, "_NET_WM_NAME", self.atom("UTF8_STRING")) \
            or self._property(window, "WM_NAME", XA_STRING) or b""
        return raw.decode("utf-8", "replace")

    def _parent(self, window):
        root, parent, children, count = Window(), Window(), ctypes.POINTER(Window)(), ctypes.c_uint()
        if not _x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                             ctypes.byref(count)):
            return 0
        if children:
            _x.XFree(children)
        return parent.value

    def clients(self):
        """The managed windows bottom to top: id, title, workspace, frame on the root (x, y, w, h)."""
        out = []
        for window in self.cardinals(self.root, "_NET_CLIENT_LIST_STACKING"):
            desk = self.cardinals(window, "_NET_WM_DESKTOP")
            x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
            _x.XTranslateCoordinates(self.dpy, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                     ctypes.byref(child))
            r, gx, gy = Window(), ctypes.c_int(), ctypes.c_int()
            w, h, b, d = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
            _x.XGetGeometry(self.dpy, window, ctypes.byref(r), ctypes.byref(gx), ctypes.byref(gy), ctypes.byref(w),
                            ctypes.byref(h), ctypes.byref(b), ctypes.byref(d))
            state = [self._atom_name(a) for a in self.cardinals(window, "_NET_WM_STATE")]
            out.append({"id": window, "title": self.name_of(window), "workspace": desk[0] if desk else None,
                        "rect": (x.value, y.value, w.value, h.value), "hidden": "_NET_WM_STATE_HIDDEN" in state})
        return out

    def _atom_name(self, atom):
        _x.XGetAtomName.restype = ctypes.c_void_p
        _x.XGetAtomName.argtypes = [ctypes.c_void_p, Atom]
        p = _x.XGetAtomName(self.dpy, atom)
        name = ctypes.string_at(p).decode()
        _x.XFree(p)
        return name

    def active_window(self):
        active = self.cardinals(self.root, "_NET_ACTIVE_WINDOW")
        return active[0] if active else 0

    def keyboard_window(self):
        """The managed window holding the X input focus (the focus may sit on a child of it), its title."""
        focus, revert = Window(), ctypes.c_int()
        _x.XGetInputFocus(self.dpy, ctypes.byref(focus), ctypes.byref(revert))
        managed = set(self.cardinals(self.root, "_NET_CLIENT_LIST"))
        window = focus.value
        while window and window != self.root:
            if window in managed:
                return window, self.name_of(window)
            window = self._parent(window)
        return 0, ""

    def current_workspace(self):
        current = self.cardinals(self.root, "_NET_CURRENT_DESKTOP")
        return current[0] if current else None

    def _to_root(self, window, message, *data):
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.send_event = 1
        event.window = window
        event.message_type = self.atom(message)
        event.format = 32
        for i, value in enumerate(data):
            event.data[i] = value
        # SubstructureRedirectMask | SubstructureNotifyMask
        _x.XSendEvent(self.dpy, self.root, 0, (1 << 20) | (1 << 19), ctypes.byref(event))
        _x.XFlush(self.dpy)

    def close(self, window):
        """The window's close as its title bar's button asks it (the window manager's request to the program)."""
        self._to_root(window, "_NET_CLOSE_WINDOW", 0, 2)

    def switch_to(self, workspace):
        self._to_root(self.root, "_NET_CURRENT_DESKTOP", workspace, 0)

    # ---- the user's keyboard and mouse ----
    def _keycode(self, keysym):
        code = _x.XKeysymToKeycode(self.dpy, keysym)
        if not code:
            raise RuntimeError("no key for keysym %#x" % keysym)
        return code, _x.XkbKeycodeToKeysym(self.dpy, code, 0, 0) != keysym

    def _key(self, code, down):
        _xtst.XTestFakeKeyEvent(self.dpy, code, 1 if down else 0, 0)
        _x.XSync(self.dpy, 0)

    def press(self, combo):
        """A key with modifiers held, as "alt+h", "ctrl+q", "Return", "Escape"."""
        *mods, key = combo.split("+")
        mod_codes = [self._keycode(_x.XStringToKeysym({"alt": "Alt_L", "ctrl": "Control_L",
                                                        "shift": "Shift_L"}[m].encode()))[0] for m in mods]
        keysym = _x.XStringToKeysym(key.encode())
        code, shifted = self._keycode(keysym)
        shift = self._keycode(_x.XStringToKeysym(b"Shift_L"))[0]
        for m in mod_codes + ([shift] if shifted else []):
            self._key(m, True)
        self._key(code, True)
        self._key(code, False)
        for m in reversed(mod_codes + ([shift] if shifted else [])):
            self._key(m, False)
        time.sleep(0.03)

    def type(self, text):
        for c in text:
            self.press(_KEY_NAMES.get(c, c))

    def move(self, x, y):
        _xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        _x.XSync(self.dpy, 0)

    def click(self, x, y):
        _xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        _x.XSync(self.dpy, 0)
        time.sleep(0.05)
        _xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        _x.XSync(self.dpy, 0)
        time.sleep(0.05)
        _xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        _x.XSync(self.dpy, 0)
        time.sleep(0.05)


class _KeyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("root", Window), ("subwindow", Window),
                ("time", ctypes.c_ulong), ("x", ctypes.c_int), ("y", ctypes.c_int), ("x_root", ctypes.c_int),
                ("y_root", ctypes.c_int), ("state", ctypes.c_uint), ("keycode", ctypes.c_uint),
                ("same_screen", ctypes.c_int), ("pad", ctypes.c_long * 16)]


class _WMHints(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_long), ("input", ctypes.c_int), ("initial_state", ctypes.c_int),
                ("icon_pixmap", ctypes.c_ulong), ("icon_window", Window), ("icon_x", ctypes.c_int),
                ("icon_y", ctypes.c_int), ("icon_mask", ctypes.c_ulong), ("window_group", ctypes.c_ulong)]


def run_typing_window(display_name, title, out_path, x, y):
    """Another program: a window of its own whose every typed character is appended to out_path (a text field
    as far as the walk is concerned). Runs until killed."""
    dpy = _x.XOpenDisplay(display_name.encode())
    root = _x.XDefaultRootWindow(dpy)
    _x.XCreateSimpleWindow.restype = Window
    _x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    window = _x.XCreateSimpleWindow(dpy, root, x, y, 360, 90, 1, 0, 0xffffff)
    _x.XStoreName.argtypes = [ctypes.c_void_p, Window, ctypes.c_char_p]
    _x.XStoreName(dpy, window, title.encode())
    hints = _WMHints()
    hints.flags = 1  # InputHint
    hints.input = 1
    _x.XSetWMHints.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(_WMHints)]
    _x.XSetWMHints(dpy, window, ctypes.byref(hints))
    _x.XSelectInput.argtypes = [ctypes.c_void_p, Window, ctypes.c_long]
    _x.XSelectInput(dpy, window, 1 | (1 << 15))  # KeyPressMask | ExposureMask
    _x.XMapWindow.argtypes = [ctypes.c_void_p, Window]
    _x.XMapWindow(dpy, window)
    _x.XFlush(dpy)
    _x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    _x.XLookupString.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    open(out_path, "w").close()
    event = _KeyEvent()
    buf = ctypes.create_string_buffer(16)
    while True:
        _x.XNextEvent(dpy, ctypes.byref(event))
        if event.type == 2:  # KeyPress
            n = _x.XLookupString(ctypes.byref(event), buf, 16, None, None)
            if n > 0:
                with open(out_path, "a") as f:
                    f.write(buf.raw[:n].decode("latin-1"))


class _SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", Window), ("requestor", Window), ("selection", Atom),
                ("target", Atom), ("property", Atom), ("time", ctypes.c_ulong), ("pad", ctypes.c_long * 16)]


class _SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", Window), ("selection", Atom), ("target", Atom),
                ("property", Atom), ("time", ctypes.c_ulong), ("pad", ctypes.c_long * 16)]


def run_clipboard_owner(display_name, path):
    """Another program that copied the text of `path` (UTF-8): it owns the CLIPBOARD selection and hands the text
    to whoever pastes, as a text editor does. Runs until killed."""
    dpy = _x.XOpenDisplay(display_name.encode())
    root = _x.XDefaultRootWindow(dpy)
    _x.XCreateSimpleWindow.restype = Window
    _x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    window = _x.XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0)
    with open(path, "rb") as f:
        data = f.read()

    def atom(name):
        return _x.XInternAtom(dpy, name.encode(), 0)
    clipboard, targets, utf8 = atom("CLIPBOARD"), atom("TARGETS"), atom("UTF8_STRING")
    text_plain = atom("text/plain;charset=utf-8")
    _x.XSetSelectionOwner.argtypes = [ctypes.c_void_p, Atom, Window, ctypes.c_ulong]
    _x.XSetSelectionOwner(dpy, clipboard, window, 0)
    _x.XChangeProperty.argtypes = [ctypes.c_void_p, Window, Atom, Atom, ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                   ctypes.c_int]
    _x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    _x.XFlush(dpy)
    event = _SelectionRequest()
    while True:
        _x.XNextEvent(dpy, ctypes.byref(event))
        if event.type != 30:  # SelectionRequest
            continue
        reply = _SelectionNotify(type=31, send_event=1, display=dpy, requestor=event.requestor,
                                 selection=event.selection, target=event.target, property=0, time=event.time)
        prop = event.property or event.target
        if event.target == targets:
            offered = (Atom * 4)(targets, utf8, text_plain, XA_STRING)
            _x.XChangeProperty(dpy, event.requestor, prop, 4, 32, 0, offered, 4)  # XA_ATOM
            reply.property = prop
        elif event.target in (utf8, text_plain, XA_STRING):
            _x.XChangeProperty(dpy, event.requestor, prop, event.target, 8, 0, data, len(data))
            reply.property = prop
        _x.XSendEvent(dpy, event.requestor, 0, 0, ctypes.byref(reply))
        _x.XFlush(dpy)
