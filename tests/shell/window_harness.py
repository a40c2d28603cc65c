"""The pieces that the window tests share: a virtual display, a local companion
service over https and plain http on one port, the program under test in a
clean environment, and a way to close its window as a user would.

Standard library only. The page under test reports what it sees by POSTing
JSON to /result on the server that served it."""

import ctypes
import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time

HARNESS_JS = r"""
window.report = (name, value) => fetch('/result', {
  method: 'POST', headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify({ name, value }),
});
window.outcome = (promise) => promise.then(
  (value) => ({ value }),
  (reason) => ({ reason, type: typeof reason, isError: reason instanceof Error }));
window.settleWithin = (promise, ms) => Promise.race([
  outcome(promise), new Promise((resolve) => setTimeout(() => resolve({ hung: true }), ms))]);
report('loaded:' + location.pathname, {
  href: location.href, title: document.title, history: history.length,
  kestrone: typeof window.kestrone, webkit: typeof window.webkit,
  width: innerWidth, height: innerHeight, top: window === window.top,
});
"""


def page(body_script, title="Companion test page", extra_html=""):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>%s</title>"
            "<script src='/harness.js'></script></head><body>%s<script>%s</script></body></html>"
            % (title, extra_html, body_script)).encode()


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure("%s: expected %r, got %r" % (what, expected, actual))


class Results:
    def __init__(self):
        self._items = []
        self._changed = threading.Condition()

    def add(self, name, value):
        with self._changed:
            self._items.append((time.time(), name, value))
            self._changed.notify_all()

    def wait(self, name, timeout=20):
        """The first value reported under `name`, waiting up to `timeout` s."""
        deadline = time.time() + timeout
        with self._changed:
            while True:
                for _, item_name, value in self._items:
                    if item_name == name:
                        return value
                left = deadline - time.time()
                if left <= 0:
                    seen = [item_name for _, item_name, _ in self._items]
                    raise Failure("no %r reported within %d s (reported: %s)" % (name, timeout, seen))
                self._changed.wait(left)

    def all(self, name):
        with self._changed:
            return [(at, value) for at, item_name, value in self._items if item_name == name]


class CompanionServer(http.server.ThreadingHTTPServer):
    """Serves https and plain http on the same port: a TLS handshake starts
    with the byte 0x16, anything else is taken as plain http."""

    daemon_threads = True

    def __init__(self, port, certificate, key):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(certificate, key)
        self.routes = {"/harness.js": (200, "text/javascript", HARNESS_JS.encode())}
        self.results = Results()
        self.requests = []
        super().__init__(("127.0.0.1", port), Handler)

    def handle_error(self, request, client_address):
        # A page that navigates away drops its connections half-way; that is
        # no failure of the test.
        pass

    def get_request(self):
        connection, address = self.socket.accept()
        connection.settimeout(10)
        try:
            first = connection.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                connection = self.tls.wrap_socket(connection, server_side=True)
        except OSError:
            connection.close()
            raise
        connection.settimeout(None)
        return connection, address

    def start(self):
        threading.Thread(target=self.serve_forever, daemon=True).start()
        return self


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(length)
        if self.path == "/result":
            try:
                message = json.loads(body)
                self.server.results.add(message["name"], message.get("value"))
            except (ValueError, KeyError):
                pass
        self.answer(204, "text/plain", b"")

    def do_GET(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        self.server.requests.append((scheme, self.headers.get("Host"), self.path))
        route = self.server.routes.get(self.path.split("?")[0])
        if callable(route):
            route = route(self)
        if route is None:
            self.answer(404, "text/plain", b"not here")
            return
        status, kind, body = route[:3]
        self.answer(status, kind, body, route[3] if len(route) > 3 else {})

    def answer(self, status, kind, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        headers = headers or {}
        # Nothing is cached unless a route asks for it.
        if "Cache-Control" not in headers:
            self.send_header("Cache-Control", "no-store")
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)


def make_certificate(certificate, key):
    """A throwaway certificate for 127.0.0.1, made for this run."""
    os.makedirs(os.path.dirname(os.path.abspath(certificate)), exist_ok=True)
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", key, "-out", certificate, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate_for(certificate, key, host, valid_from, valid_until):
    """A self-signed certificate naming `host`, valid between two datetimes:
    for the certificates that openssl's req cannot make (expired, not yet
    valid)."""
    import datetime
    import ipaddress
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    private = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)])
    try:
        alternative = x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        alternative = x509.DNSName(host)
    made = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(private.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(valid_from)
            .not_valid_after(valid_until)
            .add_extension(x509.SubjectAlternativeName([alternative]), critical=False)
            .sign(private, hashes.SHA256()))
    with open(certificate, "wb") as out:
        out.write(made.public_bytes(serialization.Encoding.PEM))
    with open(key, "wb") as out:
        out.write(private.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                        serialization.NoEncryption()))


class VirtualDisplay:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            self.name = ":" + numbers.readline().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Window:
    """What the X server knows of the program's window."""

    def __init__(self, display, window_id, width, height, name):
        self.display, self.id, self.width, self.height, self.name = display, window_id, width, height, name

    @staticmethod
    def find(display, title, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env={"DISPLAY": display},
                                  capture_output=True, text=True).stdout
            for line in tree.splitlines():
                match = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .*\s(\d+)x(\d+)\+', line)
                if match and match.group(2) == title:
                    return Window(display, int(match.group(1), 16), int(match.group(3)), int(match.group(4)),
                                  match.group(2))
            time.sleep(0.2)
        raise Failure("no window titled %r appeared" % title)

    def property(self, name):
        return subprocess.run(["xprop", "-id", hex(self.id), name], env={"DISPLAY": self.display},
                              capture_output=True, text=True).stdout

    def _xdotool(self, *arguments):
        subprocess.run(["xdotool"] + list(arguments), env={"DISPLAY": self.display}, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)

    def press(self, *keys):
        """Keys pressed on the keyboard, with the window focused."""
        self._xdotool("windowfocus", "--sync", str(self.id))
        self._xdotool("key", "--clearmodifiers", *keys)

    def type(self, text):
        """Text typed on the keyboard, with the window focused."""
        self._xdotool("windowfocus", "--sync", str(self.id))
        self._xdotool("type", "--clearmodifiers", "--delay", "20", text)

    def page_text(self):
        """The text of the page that the window shows, as a user who selects
        it all and copies it gets it."""
        # Emptied first, then read until the copy has arrived: under load it
        # can take longer than any fixed wait, and the clipboard would then
        # still hold an earlier page's text.
        subprocess.run(["xclip", "-selection", "clipboard"], input=b"", env={"DISPLAY": self.display},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=10)
        self.press("ctrl+a", "ctrl+c")
        deadline = time.time() + 5
        while True:
            text = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env={"DISPLAY": self.display},
                                  capture_output=True, text=True, timeout=10).stdout
            if text or time.time() > deadline:
                return text
            time.sleep(0.1)

    def close(self):
        """Asks the window to close, as a window manager's close button does."""
        x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                        ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                        ("data", ctypes.c_long * 5), ("padding", ctypes.c_long * 16)]

        connection = x11.XOpenDisplay(self.display.encode())
        check(connection, "cannot open the display " + self.display)
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = self.id
        event.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(connection, self.id, 0, 0, ctypes.byref(event))
        x11.XFlush(connection)
        x11.XCloseDisplay(connection)


class Program:
    """The program under test, with a home of its own and no session bus."""

    def __init__(self, path, display, home, extra_env=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "LANG": "C.UTF-8",
        }
        if display:
            env["DISPLAY"] = display
        for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if sanitizer in os.environ:
                env[sanitizer] = os.environ[sanitizer]
        env.update(extra_env or {})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.started = time.time()
        self.stderr_path = os.path.join(home, "stderr.txt")
        self.process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=open(self.stderr_path, "wb"))

    def wait(self, timeout=30):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within %d s" % timeout)

    def stderr(self):
        with open(self.stderr_path, errors="replace") as text:
            return text.read()

    def cpu_seconds(self):
        """The CPU time that the program's own process (not the web engine's
        processes) has used so far."""
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Session:
    """One test: a display, a server, a temporary home, and the program."""

    def __init__(self, program, port, certificate):
        self.program_path = program
        self.port = port
        self.origin = "https://127.0.0.1:%d" % port
        self.folder = tempfile.mkdtemp(prefix="kestrone-window-test-")
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        self.certificate = certificate
        self.key = certificate + ".key"
        make_certificate(self.certificate, self.key)
        self.display = None
        self.server = None
        self.programs = []
        self.other_servers = []

    def __enter__(self):
        self.display = VirtualDisplay()
        return self

    def __exit__(self, *exc):
        for program in self.programs:
            program.stop()
        for server in self.other_servers:
            server.shutdown()
            server.server_close()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
        if self.display:
            self.display.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def serve(self, routes):
        self.server = CompanionServer(self.port, self.certificate, self.key)
        self.server.routes.update(routes)
        return self.server.start()

    def serve_also(self, port):
        """The same pages and results on a second port: another origin."""
        other = CompanionServer(port, self.certificate, self.key)
        other.routes = self.server.routes
        other.results = self.server.results
        self.other_servers.append(other.start())
        return other

    def start(self, display=True, extra_env=None):
        program = Program(self.program_path, self.display.name if display else None, self.home, extra_env)
        self.programs.append(program)
        return program

    def window(self):
        return Window.find(self.display.name, "Kestrone Companion")
