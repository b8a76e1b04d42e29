"""The SIP door walk in the demo (scripts/demo-walk-calls.sh --door): what a stranger can send through the site's
proxy while the user works, and what the user sees meanwhile.
  - A stream of OPTIONS at the bound on what a message's addresses may cost (29 Record-Routes of the longest DNS
    name, some 8.4 KB, asking no digest at the proxy), 5 a second for a minute, through kamailio to the demo user.
    Every 10 s of it a colleague (1101, the site's) calls: the ring window shows within a second, and the program's
    main loop is never held a second (the witness's own timer says how late it ran). Right after the stream,
    another call rings within a second.
  - A colleague's call written byte for byte with a tab after every header's colon, then one whose length is folded
    onto a line of its own: each rings (the ring window shows it), and the caller gives up (CANCEL) and the ring
    window goes.
  - OPTIONS with 12,000 Accept items (60 KB), 1 a second for 30 s: the main loop's worst lateness stays under
    200 ms, and a colleague's call 5 s and 20 s into it rings within a second.
  - A stranger's OPTIONS just over what the door counts costly, 50 a second for 20 s: a colleague's call with 10
    Record-Routes of a 57-byte proxy name (costly itself) rings.
  - A call whose length's name ends in a byte no name holds, a length of 0 after it: it does not ring, and the
    next call rings.
The demo's SIP goes over UDP, or over TLS with TARNEL_DEMO_SIP_TLS=1: the stranger sends to the proxy over UDP
either way, and the proxy forwards to the program as it registered."""
import hashlib
import json
import os
import socket
import threading
import time

RING = "Incoming call"
# What the user is promised: a colleague's call rings within a second, and nothing holds the window a second.
RING_BOUND_MS = 1000
LOOP_BOUND_MS = 1000

LONGEST_NAME = "a" * 63 + "." + "b" * 63 + "." + "c" * 63 + "." + "d" * 63


def accept_list_options(index, proxy_port, from_port, user):
    """OPTIONS with 12,000 Accept items (60 KB): beyond what a lawful peer sends."""
    text = costly_options(index, proxy_port, from_port, user).decode().replace("walk-costly-", "walk-accept-")
    head, _, _ = text.partition("Record-Route:")
    return (head + "Accept: " + ", ".join(["a/b"] * 12000) + "\r\nContent-Length: 0\r\n\r\n").encode()


def slightly_costly_options(index, proxy_port, from_port, user):
    """OPTIONS with one Record-Route of a 63-letter label: just over what the door counts costly."""
    text = costly_options(index, proxy_port, from_port, user).decode().replace("walk-costly-", "walk-slightly-")
    head, _, _ = text.partition("Record-Route:")
    return (head + "Record-Route: <sip:%s.example;lr>\r\nContent-Length: 0\r\n\r\n" % ("a" * 63)).encode()


def costly_options(index, proxy_port, from_port, user):
    n = str(index)
    text = ("OPTIONS sip:%s@127.0.0.1:%d SIP/2.0\r\n" % (user, proxy_port)
            + "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-walk-costly-%s;rport\r\n" % (from_port, n)
            + "From: <sip:1102@127.0.0.1>;tag=walk-costly-%s\r\nTo: <sip:%s@127.0.0.1>\r\n" % (n, user)
            + "Call-ID: walk-costly-%s-%d@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n" % (n, from_port))
    text += ("Record-Route: <sip:%s;lr>\r\n" % LONGEST_NAME) * 29
    return (text + "Content-Length: 0\r\n\r\n").encode()


def final_answers(sock, tally, seen):
    """Reads what answers are waiting; counts each request's first final answer by its code."""
    while True:
        try:
            data = sock.recv(65536)
        except (BlockingIOError, socket.timeout):
            return
        text = data.decode("latin-1")
        if not text.startswith("SIP/2.0 ") or int(text[8:11]) < 200:
            continue
        call_id = next((line.split(":", 1)[1].strip() for line in text.split("\r\n")
                        if line.lower().startswith(("call-id:", "i:"))), None)
        if call_id and call_id not in seen:
            seen.add(call_id)
            tally[text[8:11]] = tally.get(text[8:11], 0) + 1


class CostlyStream(threading.Thread):
    def __init__(self, proxy_port, user, count, per_second, make=None):
        super().__init__(daemon=True)
        self.proxy_port, self.user, self.count, self.per_second = proxy_port, user, count, per_second
        self.make = make or costly_options
        self.sent = 0
        self.tally = {}
        self.done = threading.Event()
        self.stop = threading.Event()

    def run(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", 0))
        sock.setblocking(False)
        port = sock.getsockname()[1]
        seen = set()
        start = time.monotonic()
        for i in range(self.count):
            time.sleep(max(0.0, start + i / self.per_second - time.monotonic()))
            sock.sendto(self.make(i, self.proxy_port, port, self.user), ("127.0.0.1", self.proxy_port))
            self.sent += 1
            final_answers(sock, self.tally, seen)
        self.done.set()
        # The proxy answers what it gave up on 32 s later; the answers are counted until the walk stops.
        sock.settimeout(0.2)
        while not self.stop.is_set():
            final_answers(sock, self.tally, seen)
        sock.close()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class RawCaller:
    """1101 calling the demo user through the proxy, each INVITE written here byte for byte, header by header as
    `form` makes it; the proxy's challenge is answered with the site's password."""

    def __init__(self, proxy_port, password, user):
        self.proxy_port, self.password, self.user = proxy_port, password, user
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.call_id = "walk-raw-%d@127.0.0.1" % self.port
        self.extra = []

    def headers(self, cseq, method, extra=b""):
        return [
            "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK-walk-raw-%d-%d;rport" % (self.port, self.port, cseq),
            "From: \"Nora Quill\" <sip:1101@127.0.0.1>;tag=walk-raw-%d" % self.port,
            "To: <sip:%s@127.0.0.1>" % self.user,
            "Call-ID: " + self.call_id,
            "CSeq: %d %s" % (cseq, method),
            "Max-Forwards: 70",
        ]

    def invite(self, cseq, form, length_name, authorization=None):
        sdp = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n")
        lines = self.headers(cseq, "INVITE") + ["Contact: <sip:1101@127.0.0.1:%d>" % self.port] + self.extra
        if authorization:
            lines.append(authorization)
        lines.append("Content-Type: application/sdp")
        lines = [form(line) for line in lines]
        text = "INVITE sip:%s@127.0.0.1 SIP/2.0\r\n" % self.user + "".join(line + "\r\n" for line in lines)
        text += length_name + str(len(sdp)) + "\r\n\r\n" + sdp
        return text.encode("latin-1")

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.proxy_port))

    def wait_answer(self, codes, wait=10):
        self.sock.settimeout(0.2)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            try:
                text = self.sock.recv(65536).decode("latin-1")
            except socket.timeout:
                continue
            if text.startswith("SIP/2.0 ") and int(text[8:11]) in codes:
                return text
        return None

    def ack(self, cseq, answer):
        to = next(line for line in answer.split("\r\n") if line.lower().startswith(("to:", "t:")))
        lines = self.headers(cseq, "ACK")
        lines[2] = to
        self.send(("ACK sip:%s@127.0.0.1 SIP/2.0\r\n" % self.user + "".join(line + "\r\n" for line in lines)
                   + "Content-Length: 0\r\n\r\n").encode())

    def call(self, form, length_name):
        """Sends the call; the text of the proxy's challenge's answer, or why it failed."""
        self.send(self.invite(1, form, length_name))
        challenge = self.wait_answer({407})
        if not challenge:
            return "the proxy did not challenge the call"
        self.ack(1, challenge)
        params = {}
        for key in ("realm", "nonce"):
            at = challenge.index(key + '="') + len(key) + 2
            params[key] = challenge[at:challenge.index('"', at)]
        uri = "sip:%s@127.0.0.1" % self.user
        response = md5("%s:%s:%s" % (md5("1101:%s:%s" % (params["realm"], self.password)), params["nonce"],
                                     md5("INVITE:" + uri)))
        self.send(self.invite(2, form, length_name,
                              'Proxy-Authorization: Digest username="1101", realm="%s", nonce="%s", uri="%s", '
                              'response="%s", algorithm=MD5' % (params["realm"], params["nonce"], uri, response)))
        return None

    def give_up(self):
        """CANCEL, and the ACK of the call's final answer."""
        lines = self.headers(2, "CANCEL")
        self.send(("CANCEL sip:%s@127.0.0.1 SIP/2.0\r\n" % self.user + "".join(line + "\r\n" for line in lines)
                   + "Content-Length: 0\r\n\r\n").encode())
        final = self.wait_answer({486, 487, 603, 480})
        if final:
            self.ack(2, final)
        return final

    def close(self):
        self.sock.close()


def tab_after_every_colon(line):
    name, _, value = line.partition(":")
    return name + ":\t" + value.strip()


class Door:
    def __init__(self, walk, site_file):
        self.w = walk
        with open(site_file) as f:
            site = json.load(f)
        self.proxy_port = site["sipPort"]
        self.password = site["sipPassword"]
        self.user = site["extension"]

    def ring_window(self):
        return next((w for w in self.w.state()["windows"] if RING in (w["title"], w["name"])), None)

    def rings_within(self, extension):
        """EXT calls; how long until the ring window shows its call (ms), then it hangs up and the window goes."""
        started = time.monotonic()
        self.w.site.ask("call " + extension)
        self.w.wait_for("%s's call to ring" % extension,
                        lambda: self.w.controls(window=RING, text=extension), 60)
        took = int((time.monotonic() - started) * 1000)
        self.w.site.ask("hangup " + extension)
        self.w.wait_for("the ring window to go", lambda: not self.ring_window(), 60)
        self.w.wait_for("%s's calls to end" % extension,
                        lambda: [c for c in self.w.calls(extension) if c != "none"] == [], 60)
        return took

    def stream_and_calls(self):
        print("- a stream of costly OPTIONS through the proxy, 5 a second for a minute; 1101 calls every 10 s",
              flush=True)
        self.w.witness.ask("loop")
        stream = CostlyStream(self.proxy_port, self.user, 300, 5)
        stream.start()
        rings = []
        worst_loop = 0
        next_call = time.monotonic() + 5
        while not stream.done.is_set():
            time.sleep(0.5)
            worst_loop = max(worst_loop, int(self.w.witness.ask("loop")))
            if time.monotonic() >= next_call and not stream.done.is_set():
                rings.append(self.rings_within("1101"))
                worst_loop = max(worst_loop, int(self.w.witness.ask("loop")))
                next_call = time.monotonic() + 10
        after = self.rings_within("1101")
        worst_loop = max(worst_loop, int(self.w.witness.ask("loop")))
        self.w.check(len(rings) >= 5 and max(rings) <= RING_BOUND_MS,
                     "during the stream every colleague's call rang within a second",
                     "rang after %s ms" % rings)
        print("    rang after %s ms" % ", ".join(str(r) for r in rings), flush=True)
        self.w.check(after <= RING_BOUND_MS, "right after it the call rang within a second", "%d ms" % after)
        print("    right after: %d ms" % after, flush=True)
        self.w.check(worst_loop < LOOP_BOUND_MS, "the main loop was never held a second",
                     "held %d ms" % worst_loop)
        print("    the main loop's worst lateness: %d ms" % worst_loop, flush=True)
        # What the stranger got back: the program's answers, the proxy's 500 for the door's 503, its 408 for what
        # it retransmitted unread (each request's first final answer; the proxy's last come 32 s after).
        time.sleep(2)
        print("    the stream sent %d; final answers so far: %s" % (
            stream.sent, ", ".join("%s x%d" % kv for kv in sorted(stream.tally.items())) or "none"), flush=True)
        stream.stop.set()

    def lawful_forms(self):
        forms = [
            ("a tab after every header's colon", tab_after_every_colon, "Content-Length:\t"),
            ("a length folded onto a line of its own", lambda line: line, "Content-Length:\r\n "),
        ]
        for name, form, length_name in forms:
            print("- a colleague's call with " + name, flush=True)
            caller = RawCaller(self.proxy_port, self.password, self.user)
            try:
                failed = caller.call(form, length_name)
                if failed:
                    self.w.check(False, "the call with %s was sent" % name, failed)
                    continue
                ringing = caller.wait_answer({180, 183}, 30)
                shown = False
                try:
                    self.w.wait_for("the ring window", self.ring_window, 30)
                    shown = True
                except RuntimeError:
                    pass
                self.w.check(bool(ringing) and shown, "the call with %s rang" % name,
                             "ringing answer: %s, ring window: %s" % (bool(ringing), shown))
                final = caller.give_up()
                self.w.check(final is not None, "the caller gave up and the call ended",
                             "no final answer to the CANCEL")
                self.w.wait_for("the ring window to go", lambda: not self.ring_window(), 60)
            finally:
                caller.close()


    def raw_call_rings(self, name, extra=(), length_name="Content-Length: ", may_be_refused=False):
        """A colleague's call written here; whether it rang (its ringing answer and the ring window). One the
        proxy may refuse (may_be_refused) is said refused when it does not challenge it."""
        caller = RawCaller(self.proxy_port, self.password, self.user)
        caller.extra = list(extra)
        try:
            failed = caller.call(lambda line: line, length_name)
            if failed and may_be_refused:
                print("    the proxy refused it: %s" % failed, flush=True)
                return False
            if failed:
                self.w.check(False, "the call with %s was sent" % name, failed)
                return False
            ringing = caller.wait_answer({180, 183}, 10)
            shown = False
            try:
                self.w.wait_for("the ring window", self.ring_window, 10)
                shown = True
            except RuntimeError:
                pass
            caller.give_up()
            if shown:
                self.w.wait_for("the ring window to go", lambda: not self.ring_window(), 60)
            return bool(ringing) and shown
        finally:
            caller.close()

    def lists_and_calls(self):
        print("- OPTIONS with 12,000 Accept items through the proxy, 1 a second for 30 s; 1101 calls 5 s and 20 s in",
              flush=True)
        self.w.witness.ask("loop")
        stream = CostlyStream(self.proxy_port, self.user, 30, 1, accept_list_options)
        stream.start()
        rings = []
        worst_loop = 0
        started = time.monotonic()
        for at in (5, 20):
            while time.monotonic() < started + at:
                time.sleep(0.5)
                worst_loop = max(worst_loop, int(self.w.witness.ask("loop")))
            rings.append(self.rings_within("1101"))
        while not stream.done.is_set():
            time.sleep(0.5)
            worst_loop = max(worst_loop, int(self.w.witness.ask("loop")))
        self.w.check(max(rings) <= RING_BOUND_MS, "every colleague's call rang within a second",
                     "rang after %s ms" % rings)
        self.w.check(worst_loop < 200, "the main loop was never held 200 ms", "held %d ms" % worst_loop)
        print("    rang after %s ms; the main loop's worst lateness: %d ms" % (
            ", ".join(str(r) for r in rings), worst_loop), flush=True)
        time.sleep(2)
        print("    the stream sent %d; final answers so far: %s" % (
            stream.sent, ", ".join("%s x%d" % kv for kv in sorted(stream.tally.items())) or "none"), flush=True)
        stream.stop.set()

    def stranger_and_costly_call(self):
        print("- a stranger's OPTIONS just over costly, 50 a second for 20 s; 1101 calls with 10 Record-Routes 3 s in",
              flush=True)
        stream = CostlyStream(self.proxy_port, self.user, 1000, 50, slightly_costly_options)
        stream.start()
        time.sleep(3)
        name = "proxy-east-01.voice.customer-sites.zelvo-platform.example"
        rang = self.raw_call_rings("10 Record-Routes", ["Record-Route: <sip:%s;lr>" % name] * 10)
        during = not stream.done.is_set()
        self.w.check(rang and during, "the colleague's call with 10 Record-Routes rang during the stranger's stream",
                     "rang: %s, during the stream: %s" % (rang, during))
        stream.done.wait(30)
        time.sleep(2)
        print("    the stream sent %d; final answers so far: %s" % (
            stream.sent, ", ".join("%s x%d" % kv for kv in sorted(stream.tally.items())) or "none"), flush=True)
        stream.stop.set()

    def framed_otherwise(self):
        print("- a call whose length's name ends in a byte no name holds, a length of 0 after it", flush=True)
        rang = self.raw_call_rings("a length the library reads past", length_name="Content-Length\xb7: 1\r\n"
                                   "Content-Length: ", may_be_refused=True)
        self.w.check(not rang, "the call framed otherwise did not ring")
        after = self.rings_within("1101")
        self.w.check(after <= RING_BOUND_MS, "the next call rang within a second", "%d ms" % after)


def run(walk, scratch):
    door = Door(walk, os.path.join(scratch, "home", "site.json"))
    walk.signed_in_and_first_call_let_go()
    door.framed_otherwise()
    door.lawful_forms()
    door.lists_and_calls()
    door.stranger_and_costly_call()
    door.stream_and_calls()
    print("walk: %d checks, %d failed" % (walk.checks, walk.failures), flush=True)
    return 1 if walk.failures else 0
