"""End-to-end tests of the program in a real window under Xvfb, against a local
companion service on 127.0.0.1.

    window_test.py --program build/bin/kestrone-companion --port 8443 \
        --certificate <the build's KESTRONE_DEV_CERT> <case>

The program must be built with KESTRONE_COMPANION_ORIGIN=https://127.0.0.1:<port>
and KESTRONE_DEV_CERT=<certificate>; the certificate is made anew for each run."""

import argparse
import datetime
import json
import os
import socket
import subprocess
import sys
import threading
import time

from window_harness import Failure, Session, Window, check, check_equal, make_certificate_for, page

CASES = {}


def case(function):
    CASES[function.__name__] = function
    return function


def not_allowed(name):
    return {"reason": "Command %s not allowed by ACL" % name, "type": "string", "isError": False}


def not_found(name):
    return {"reason": "Command %s not found" % name, "type": "string", "isError": False}


def rejected(text):
    return {"reason": text, "type": "string", "isError": False}


@case
def window_and_start_page(session):
    server = session.serve({"/": (200, "text/html", page("", title="Companion"))})
    program = session.start()
    loaded = server.results.wait("loaded:/")
    print("exec to companion page loaded: %.0f ms" % ((time.time() - program.started) * 1000))
    window = session.window()
    check_equal((window.width, window.height), (1200, 800), "the window's size")
    check_equal(loaded["href"], session.origin + "/", "the page the window shows")
    check_equal(loaded["title"], "Companion", "the companion page's title")
    # The start page replaced itself: there is nothing to go back to.
    check_equal(loaded["history"], 1, "the history length")
    check_equal((loaded["width"], loaded["height"]), (1200, 800), "the page's viewport")
    check_equal(loaded["kestrone"], "object", "window.kestrone")
    check_equal(loaded["webkit"], "undefined", "window.webkit in the page's world")
    check("Icon (32 x 32)" in window.property("_NET_WM_ICON"), "the window has a 32 by 32 icon")
    check_equal(server.requests[0][:3], ("https", "127.0.0.1:%d" % session.port, "/"), "the first request")


@case
def commands(session, extra_env=None):
    script = r"""
    (async () => {
      const cases = [
        ['get_swtor_log_folder', undefined], ['get_swtor_log_folder', [1, 2]],
        ['GET_SWTOR_LOG_FOLDER', {}], ['get_swtor_log_folder ', {}], ['get_swtor_log_folde', {}],
        ['start_swtor_folder_watcher', {}], ['start_swtor_folder_watcher', [1]],
        ['start_swtor_folder_watcher', { folder: null }], ['start_swtor_folder_watcher', { folder: 5 }],
        ['start_swtor_folder_watcher', { folder: 1.5 }], ['start_swtor_folder_watcher', { folder: [1] }],
        ['start_swtor_folder_watcher', { folder: {} }], ['start_swtor_folder_watcher', { folder: true }],
        ['start_swtor_folder_watcher', new Uint8Array([1, 2, 3])],
        ['start_swtor_folder_watcher', new ArrayBuffer(2)],
        ['start_swtor_folder_watcher', { folder: '/nonexistent/kestrone' }],
        ['stop_swtor_log_watcher', {}], ['stop_swtor_log_watcher', {}],
        ['plugin:window|close', {}], ['plugin:window|set_title', { title: 'x' }], ['plugin:nothing|at_all', {}],
        ['plugin:menu|new', {}], ['plugin:window|title', {}], ['plugin:window|inner_size', {}],
        ['plugin:webview|size', {}], ['plugin:window|list_windows', {}],
        ['plugin:app|name', {}], ['plugin:window|internal_toggle_maximize', {}],
      ];
      const results = [];
      const started = performance.now();
      for (const [cmd, args] of cases)
        results.push(await outcome(args === undefined ? kestrone.invoke(cmd) : kestrone.invoke(cmd, args)));
      const rounds = 200;
      const timing = performance.now();
      for (let i = 0; i < rounds; ++i) await kestrone.invoke('stop_swtor_log_watcher');
      const roundTrip = (performance.now() - timing) / rounds;
      report('commands', { results, roundTrip });
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start(extra_env=extra_env)
    reported = server.results.wait("commands")
    results = reported["results"]
    print("invoke round trip: %.2f ms" % reported["roundTrip"])
    invalid = "invalid args `folder` for command `start_swtor_folder_watcher`: "
    folder = results[0].get("value")
    check(folder is None or isinstance(folder, str), "get_swtor_log_folder gives a path or null: %r" % results[0])
    expected = [
        results[0], results[0],
        not_found("GET_SWTOR_LOG_FOLDER"), not_found("get_swtor_log_folder "), not_found("get_swtor_log_folde"),
        rejected(invalid + "command start_swtor_folder_watcher missing required key folder"),
        rejected(invalid + "command start_swtor_folder_watcher missing required key folder"),
        rejected(invalid + "invalid type: null, expected a string"),
        rejected(invalid + "invalid type: integer `5`, expected a string"),
        rejected(invalid + "invalid type: floating point `1.5`, expected a string"),
        rejected(invalid + "invalid type: sequence, expected a string"),
        rejected(invalid + "invalid type: map, expected a string"),
        rejected(invalid + "invalid type: boolean `true`, expected a string"),
        rejected(invalid + "command start_swtor_folder_watcher expected a value for key folder but the IPC call "
                 "used a bytes payload"),
        rejected(invalid + "command start_swtor_folder_watcher expected a value for key folder but the IPC call "
                 "used a bytes payload"),
        rejected("Folder not found: /nonexistent/kestrone"),
        {"value": None}, {"value": None},
        not_allowed("plugin:window|close"), not_allowed("plugin:window|set_title"),
        not_allowed("plugin:nothing|at_all"), not_found("plugin:menu|new"),
        {"value": "Kestrone Companion"}, {"value": {"width": 1200, "height": 800}},
        {"value": {"width": 1200, "height": 800}}, {"value": ["main"]},
        {"value": "Kestrone Companion"}, not_found("plugin:window|internal_toggle_maximize"),
    ]
    for index, (actual, wanted) in enumerate(zip(results, expected)):
        check_equal(actual, wanted, "reply %d" % index)
    check_equal(len(results), len(expected), "the number of replies")
    # The window is still there after a page asked to close it.
    session.window()


@case
def commands_in_a_german_locale(session):
    """GTK takes the locale from the environment; the bridge's texts and
    numbers must not change with it."""
    locales = os.path.join(session.folder, "locales")
    os.makedirs(locales)
    made = os.system("localedef -i de_DE -f UTF-8 %s/de_DE.UTF-8 >/dev/null 2>&1" % locales)
    check(made == 0 or os.path.exists(os.path.join(locales, "de_DE.UTF-8")), "cannot make a German locale")
    commands(session, {"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"})


@case
def events(session):
    """A watch on a temporary folder: lines that the test appends arrive in
    order, a new log is a new session, and the page's own events reach its
    listeners (and only those still listening)."""
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    first_log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
    with open(first_log, "wb") as log:
        log.write(b"[05:00:00.000] already there\r\n")
    script = r"""
    (async () => {
      let sequence = 0;
      // Numbered, as reports can overtake one another on their way.
      const received = (name) => (message) => {
        report('event', [message.event, message.payload, Date.now(), name, sequence++]);
      };
      await kestrone.listen('swtor-log-lines', received('lines'));
      await kestrone.listen('swtor-new-session', received('session'));
      let bothArrived;
      const arrived = new Promise((resolve) => { bothArrived = resolve; });
      const unlisten = await kestrone.listen('page-event', (message) => {
        received('page')(message);
        if (message.payload.n === 2) bothArrived();
      });
      await kestrone.listen('page-event-2', received('page2'));
      await kestrone.emitTo('elsewhere', 'page-event', { n: 0 });
      await kestrone.emit('page-event', { n: 1 });
      await kestrone.emitTo('main', 'page-event', { n: 2 });
      await arrived;
      await unlisten();
      await kestrone.emit('page-event', { n: 4 });
      await kestrone.emit('page-event-2', { n: 5 });
      const started = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER, app: 'ignored' }));
      report('started', started);
    })();
    """.replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    check_equal(server.results.wait("started"), {"value": os.path.basename(first_log)}, "the watch's reply")
    # Reports can overtake one another: wait until every event that the page
    # heard up to n: 5 has been reported, by their numbers in the page's order.
    page_events = wait_for_events(server, lambda events: any(e[1] == {"n": 5} for e in events) and [
        e[4] for e in events] == list(range(len(events))))
    check_equal([(e[0], e[1], e[3]) for e in page_events],
                [("page-event", {"n": 1}, "page"), ("page-event", {"n": 2}, "page"),
                 ("page-event-2", {"n": 5}, "page2")], "the page's own events")
    written = []
    with open(first_log, "ab") as log:
        for batch in range(20):
            lines = ["[05:00:%02d.%03d] line %d" % (batch, n, batch * 5 + n) for n in range(5)]
            log.write(("".join(line + "\r\n" for line in lines)).encode())
            log.flush()
            written.append((time.time(), lines))
            time.sleep(0.03)
    expected_lines = [line for _, lines in written for line in lines]
    events = wait_for_events(server, lambda events: sum(len(e[1]) for e in events if e[0] == "swtor-log-lines")
                             >= len(expected_lines))
    arrived = [line for e in events if e[0] == "swtor-log-lines" for line in e[1]]
    check_equal(arrived, expected_lines, "the lines, in order")
    second_log = os.path.join(logs, "combat_2026-12-16_06_00_00_000000.txt")
    with open(second_log, "wb") as log:
        log.write(b"[06:00:00.000] a new fight\r\n")
    events = wait_for_events(server, lambda events: any(e[1] == ["[06:00:00.000] a new fight"] for e in events))
    tail = [e[:2] for e in events if e[0] == "swtor-new-session" or e[1] == ["[06:00:00.000] a new fight"]]
    check_equal(tail, [["swtor-new-session", os.path.basename(second_log)],
                       ["swtor-log-lines", ["[06:00:00.000] a new fight"]]], "the new session, then its line")
    # The delay from a written line to the page's listener, as both clocks see it.
    firsts = {}
    for e in events:
        if e[0] == "swtor-log-lines":
            for line in e[1]:
                firsts.setdefault(line, e[2] / 1000.0)
    delays = sorted(firsts[lines[0]] - at for at, lines in written if lines[0] in firsts)
    print("line to listener: median %.0f ms, worst %.0f ms" % (delays[len(delays) // 2] * 1000, delays[-1] * 1000))


def wait_for_events(server, done, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        events = sorted((value for _, value in server.results.all("event")), key=lambda event: event[4])
        if done(events):
            return events
        time.sleep(0.05)
    raise Failure("events did not arrive: %r" % [value for _, value in server.results.all("event")][-5:])


@case
def refusals(session):
    """Only the companion origin's top document gets the bridge: not the same
    host over plain http, not another host, not a frame of any origin (though a
    frame of the same origin can use its parent's, as any script of that
    origin can)."""
    port = session.port
    calls = r"""
    const calls = async () => [
      await settleWithin(kestrone.invoke('get_swtor_log_folder'), 3000),
      await settleWithin(kestrone.invoke('plugin:event|listen', { event: 'swtor-log-lines' }), 3000),
      await settleWithin(kestrone.invoke('plugin:window|title'), 3000),
      await settleWithin(kestrone.open('https://example.com/'), 3000),
    ];
    """
    frame = calls + r"""
    (async () => {
      // A frame's own attempt to pass the relay: its source is not the top window.
      parent.postMessage({ kestrone: 'request', id: 777, cmd: 'get_swtor_log_folder', args: '{}' }, '*');
      // Through the parent, as any script of the parent's origin can.
      let throughParent;
      try {
        throughParent = 'value' in await settleWithin(parent.kestrone.invoke('get_swtor_log_folder'), 3000);
      } catch (error) {
        throughParent = error.name;
      }
      report('frame:' + location.origin, { results: await calls(), webkit: typeof window.webkit, throughParent });
    })();
    """
    top = calls + r"""
    (async () => {
      const stolen = [];
      addEventListener('message', (message) => {
        if (message.data && message.data.kestrone === 'reply' && message.data.id === 777) stolen.push(message.data);
      });
      report('top', await calls());
      const frames = ['https://127.0.0.1:PORT/frame', 'https://127.0.0.1:OTHER/frame'];
      for (const source of frames) {
        const element = document.createElement('iframe');
        element.src = source;
        document.body.appendChild(element);
      }
      setTimeout(async () => {
        await report('stolen', stolen);
        location.href = 'http://127.0.0.1:PORT/plain';
      }, 4000);
    })();
    """.replace("PORT", str(port)).replace("OTHER", str(port + 1))
    uncovered = calls + r"""
    (async () => {
      await report('uncovered:' + location.origin, await calls());
      if (location.origin === 'http://127.0.0.1:PORT') location.href = 'http://localhost:PORT/other-host';
    })();
    """.replace("PORT", str(port))
    server = session.serve({
        "/": (200, "text/html", page(top)),
        "/frame": (200, "text/html", page(frame)),
        "/plain": (200, "text/html", page(uncovered)),
        "/other-host": (200, "text/html", page(uncovered)),
    })
    session.serve_also(port + 1)
    session.start()
    granted_folder = server.results.wait("top")
    check("value" in granted_folder[0] and "value" in granted_folder[1] and "value" in granted_folder[2],
          "the companion page may call: %r" % granted_folder)
    names = ["get_swtor_log_folder", "plugin:event|listen", "plugin:window|title", "plugin:opener|open"]
    refused = [not_allowed(name) for name in names]
    for origin in ["https://127.0.0.1:%d" % port, "https://127.0.0.1:%d" % (port + 1)]:
        framed = server.results.wait("frame:" + origin)
        check_equal(framed["results"], refused, "a frame of " + origin)
        check_equal(framed["webkit"], "undefined", "window.webkit in a frame of " + origin)
    # What the page API tells page developers: a frame of the page's own
    # origin reaches the bridge through its parent; another origin's cannot.
    check_equal([server.results.wait("frame:https://127.0.0.1:%d" % p)["throughParent"] for p in (port, port + 1)],
                [True, "SecurityError"], "calls through the parent from a frame of the same and another origin")
    check_equal(server.results.wait("stolen"), [], "replies to a frame's request")
    for origin in ["http://127.0.0.1:%d" % port, "http://localhost:%d" % port]:
        check_equal(server.results.wait("uncovered:" + origin), refused, "the page " + origin)


@case
def page_being_left(session):
    """Pages keep calling while they are being left by way of a slow server
    redirect: the companion page leaving for a page of another host is served
    until it is gone, and that page, leaving for the companion page in turn,
    is refused to its last call. The companion page that arrives may call."""
    port = session.port
    # Beacons, because a page that is navigating gets no new fetch out.
    leaving = r"""
    (async () => {
      let granted = 0, refused = 0, navigating = false;
      const tell = () => navigator.sendBeacon('/result', JSON.stringify({
        name: 'leaving:' + location.origin, value: { granted, refused, navigating } }));
      const hammer = async () => {
        for (;;) {
          const result = await outcome(kestrone.invoke('get_swtor_log_folder'));
          if ('value' in result) granted++;
          else refused++;
          if ((granted + refused) % 50 == 0) tell();
        }
      };
      hammer(); hammer(); hammer();
      setTimeout(() => { navigating = true; location.href = 'https://127.0.0.1:PORT/slow-redirect?to=' + NEXT; }, 300);
    })();
    """.replace("PORT", str(port))
    arrived = r"""
    (async () => { report('arrived', await outcome(kestrone.invoke('get_swtor_log_folder'))); })();
    """

    def slow_redirect(handler):
        time.sleep(1.5)
        return (302, "text/plain", b"", {"Location": handler.path.split("?to=", 1)[1]})

    other_host = "http://localhost:%d/leaving" % port
    server = session.serve({
        "/": (200, "text/html", page(leaving.replace("NEXT", json.dumps(other_host)))),
        "/leaving": (200, "text/html", page(leaving.replace("NEXT", json.dumps(session.origin + "/arrived")))),
        "/slow-redirect": slow_redirect,
        "/arrived": (200, "text/html", page(arrived)),
    })
    session.start()
    check("value" in server.results.wait("arrived", 40), "the companion page after the redirects may call")
    for origin, granted in [(session.origin, True), ("http://localhost:%d" % port, False)]:
        counts = [value for _, value in server.results.all("leaving:" + origin)]
        while_leaving = [count for count in counts if count["navigating"]]
        check(len(while_leaving) > 2, "%s kept calling while it was left: %r" % (origin, counts[-1:]))
        last = while_leaving[-1]
        check_equal((last["granted"] > 0, last["refused"] > 0), (granted, not granted), "what " + origin + " got")


@case
def opening_links(session):
    """Targets that fail the pattern are refused with the exact text, and so
    is one that holds a NUL (the desktop would get only its part before it),
    a control character, a space or a quote, or that is no address of its
    scheme; one that passes reaches the desktop's default handler as one
    argument, in the opener's own form (an http(s) address as the address
    parser writes it, a mail address without the fields that attach a file),
    and so does a target="_blank" link that the page clicks."""
    opened = os.path.join(session.folder, "opened.txt")
    recorder = os.path.join(session.folder, "record-target")
    with open(recorder, "w") as script:
        script.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % opened)
    os.chmod(recorder, 0o755)
    applications = os.path.join(session.home, "data", "applications")
    os.makedirs(applications)
    with open(os.path.join(applications, "kestrone-test-browser.desktop"), "w") as entry:
        entry.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n" % recorder)
    os.makedirs(os.path.join(session.home, "config"))
    with open(os.path.join(session.home, "config", "mimeapps.list"), "w") as defaults:
        defaults.write("[Default Applications]\nx-scheme-handler/https=kestrone-test-browser.desktop\n"
                       "x-scheme-handler/mailto=kestrone-test-browser.desktop\n")
    accepted = "https://example.com/a?b=c;d`echo${IFS}hi`$(touch${IFS}/tmp/kestrone-pwned)"
    script = r"""
    (async () => {
      const targets = ['https://a', 'https:///x', 'mailto:+x', 'HTTPS://ab', 'ftp://files.example', 'tel:',
                       'javascript:alert(1)', 'file:///etc/passwd', 5, 'https://ab\u0000cd',
                       "https://example.com/a?b=c'\" x", 'https://a b c', 'https://ab\r\nx', 'https://ab\tcd',
                       'mailto:ab', 'https://\u00e9t\u00e9.example/',
                       ACCEPTED, 'mailto:ab@example.com?subject=hi&attach=/etc/passwd',
                       'https://ab\\..\\..\\x.desktop'];
      const results = [];
      for (const target of targets) results.push(await outcome(kestrone.open(target)));
      const link = document.createElement('a');
      link.href = 'https://example.org/from-a-link';
      link.target = '_blank';
      link.textContent = 'a link';
      document.body.appendChild(link);
      link.click();
      setTimeout(() => report('opened', { results, href: location.href }), 500);
    })();
    """.replace("ACCEPTED", json.dumps(accepted))
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    reported = server.results.wait("opened")
    refusal = rejected("Scoped command argument at position 0 was found, but failed regex validation "
                       r"^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+")
    check_equal(reported["results"], [refusal] * 16 + [{"value": None}] * 3, "the open results")
    check_equal(reported["href"], session.origin + "/", "the window stays on the page")
    deadline = time.time() + 10
    want = sorted([accepted, "mailto:ab@example.com?subject=hi", "https://ab/x.desktop",
                   "https://example.org/from-a-link"])
    lines = []
    while time.time() < deadline:
        if os.path.exists(opened):
            with open(opened) as record:
                lines = sorted(record.read().splitlines())
            if lines == want:
                break
        time.sleep(0.1)
    check_equal(lines, want, "what the default handler was given")
    check(not os.path.exists("/tmp/kestrone-pwned"), "nothing in a target ran as a command")


@case
def developer_tools(session):
    """A development build opens the web inspector when the page asks, inside
    the window below the page, and closes it on the next call; the page goes
    on using the bridge."""
    script = r"""
    (async () => {
      const toggle = () => outcome(kestrone.invoke('plugin:webview|internal_toggle_devtools'));
      // The inspector takes its place below the page, so the page's viewport
      // is what shows it open.
      const heightOnceSettled = async (settled) => {
        for (let tries = 0; tries < 200 && !settled(innerHeight); ++tries)
          await new Promise((resolve) => setTimeout(resolve, 100));
        return innerHeight;
      };
      const before = innerHeight;
      const opened = await toggle();
      const open = await heightOnceSettled((height) => height < before);
      const closed = await toggle();
      const after = await heightOnceSettled((height) => height === before);
      report('toggled', { before, opened, open, closed, after, name: await outcome(kestrone.invoke('plugin:app|name')) });
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    toggled = server.results.wait("toggled", 60)
    check_equal((toggled["opened"], toggled["closed"]), ({"value": None}, {"value": None}), "the toggles' replies")
    check(0 < toggled["open"] < toggled["before"], "the inspector did not open below the page: %r" % toggled)
    check_equal(toggled["after"], toggled["before"], "the page's height once the inspector closed")
    check_equal(toggled["name"], {"value": "Kestrone Companion"}, "a call after the inspector closed")
    session.window()


@case
def exit_after_close_with_a_watch(session):
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    with open(os.path.join(logs, "combat.txt"), "w") as log:
        log.write("x\n")
    script = r"""
    (async () => {
      await kestrone.listen('swtor-log-lines', () => {});
      report('started', await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })));
    })();
    """.replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    check_equal(server.results.wait("started"), {"value": "combat.txt"}, "the watch's reply")
    with open(os.path.join(logs, "combat.txt"), "a") as log:
        log.write("a line while the window closes\n")
    session.window().close()
    check_equal(program.wait(30), 0, "the exit code after the window closed")


@case
def exit_without_display(session):
    program = session.start(display=False)
    check_equal(program.wait(30), 101, "the exit code without a display")
    check("error while running the application" in program.stderr() and "display" in program.stderr(),
          "the message on standard error: %r" % program.stderr())


@case
def storage_between_runs(session):
    """Cookies and local storage of the companion page outlive the program."""
    script = r"""
    (() => {
      const before = { cookie: document.cookie, stored: localStorage.getItem('kept') };
      localStorage.setItem('kept', 'from the first run');
      document.cookie = 'kept=yes; Max-Age=86400; Secure; SameSite=Strict';
      report('storage', before);
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    check_equal(server.results.wait("storage"), {"cookie": "", "stored": None}, "the first run's storage")
    time.sleep(1)
    session.window().close()
    check_equal(program.wait(30), 0, "the first run's exit code")
    server.results = type(server.results)()
    session.start()
    check_equal(server.results.wait("storage"), {"cookie": "kept=yes", "stored": "from the first run"},
                "the second run's storage")


@case
def service_unreachable_then_back(session):
    """With the service away the window shows our page and tries again by
    itself; once the service is back, the companion page loads."""
    program = session.start()
    session.window()
    time.sleep(3)
    check(program.process.poll() is None, "the program keeps running without the service")
    server = session.serve({"/": (200, "text/html", page(""))})
    loaded = server.results.wait("loaded:/", 30)
    check_equal(loaded["href"], session.origin + "/", "the page after the service came back")
    check_equal(loaded["kestrone"], "object", "window.kestrone")


@case
def untrusted_certificate_is_refused(session):
    """The build trusts exactly one certificate: a service on the companion
    host with any other gets no request from the window."""
    other = os.path.join(session.folder, "other-certificate.pem")
    from window_harness import CompanionServer, make_certificate
    make_certificate(other, other + ".key")
    server = CompanionServer(session.port, other, other + ".key")
    server.routes["/"] = (200, "text/html", page(""))
    session.server = server.start()
    program = session.start()
    session.window()
    time.sleep(8)
    check_equal(server.requests, [], "requests that reached the service")
    check(program.process.poll() is None, "the program keeps running")


@case
def downloads_are_refused(session):
    """The program writes no files: downloads that the page or a frame of
    another origin starts (links with a download attribute, data: and blob:
    links, responses that are attachments) are refused, and nothing lands in
    the download folder or the home folder."""
    port = session.port
    downloads = os.path.join(session.home, "Downloads")
    os.makedirs(downloads)
    os.makedirs(os.path.join(session.home, "config"))
    with open(os.path.join(session.home, "config", "user-dirs.dirs"), "w") as folders:
        folders.write('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    before = set(os.listdir(session.home))
    links = r"""
    const download = (href, name) => {
      const link = document.createElement('a');
      link.href = href;
      link.download = name;
      document.body.appendChild(link);
      link.click();
    };
    """
    top = links + r"""
    (async () => {
      // One at a time: the engine may pass over a download that follows
      // another at once.
      const pause = () => new Promise((resolve) => setTimeout(resolve, 500));
      download('data:text/plain,from%20a%20data%20link', '.bashrc');
      await pause();
      download(URL.createObjectURL(new Blob(['from a blob'])), 'kestrone-blob.txt');
      await pause();
      download('/attachment?from=link', 'kestrone-link.txt');
      await pause();
      const frame = document.createElement('iframe');
      frame.src = 'https://127.0.0.1:OTHER/frame';
      document.body.appendChild(frame);
      await pause();
      await pause();
      location.href = '/attachment?from=top';
      await pause();
      await pause();
      report('still here', location.href);
    })();
    """.replace("OTHER", str(port + 1))
    frame = links + r"""
    download('data:text/plain,from%20a%20frame', 'kestrone-frame.txt');
    setTimeout(() => { location.href = '/attachment?from=frame'; }, 300);
    """
    attachment = (200, "application/octet-stream", b"attached\n",
                  {"Content-Disposition": 'attachment; filename="kestrone-attachment.txt"'})
    server = session.serve({"/": (200, "text/html", page(top)), "/frame": (200, "text/html", page(frame)),
                            "/attachment": attachment})
    other = session.serve_also(port + 1)
    session.start()
    check_equal(server.results.wait("still here"), session.origin + "/", "the page after the downloads")
    requested = [path for _, _, path in server.requests + other.requests]
    for path in ["/attachment?from=link", "/attachment?from=top", "/attachment?from=frame"]:
        check(path in requested, "the page asked for %s: %r" % (path, requested))
    time.sleep(2)
    check_equal(os.listdir(downloads), [], "the download folder")
    # The web engine's own folders, and the program's standard error.
    new = set(os.listdir(session.home)) - before - {"data", "cache", "runtime", "stderr.txt"}
    check_equal(sorted(new), [], "new entries in the home folder")
    written = [os.path.join(folder, name) for folder, _, names in os.walk(session.home) for name in names
               if "kestrone-" in name or "bashrc" in name]
    check_equal(written, [], "downloaded files anywhere in the home folder")


@case
def addresses_with_a_bare_percent(session):
    """A companion address with a "%" that begins no escape, or an escape
    that is not UTF-8, in its path, query or fragment, is a companion page
    all the same: after a load, a new hash, replaceState and pushState."""
    script = r"""
    (async () => {
      const granted = async () => 'value' in await outcome(kestrone.invoke('get_swtor_log_folder'));
      if (location.pathname === '/') {
        location.href = '/100%/p?q=100%#at=50%';
        return;
      }
      const results = { href: location.href, loaded: await granted() };
      location.hash = 'progress=50%';
      results.hash = await granted();
      history.replaceState(null, '', '/?utm=50%off');
      results.replaced = await granted();
      history.pushState(null, '', '/%E0%A4?%zz');
      results.pushed = await granted();
      report('percent', results);
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script)), "/100%/p": (200, "text/html", page(script))})
    session.start()
    check_equal(server.results.wait("percent"),
                {"href": session.origin + "/100%/p?q=100%#at=50%", "loaded": True, "hash": True,
                 "replaced": True, "pushed": True}, "calls from the page at each address")


@case
def page_restored_by_back(session):
    """A page that Back brings back gets the events it listens for."""
    script = r"""
    const received = [];
    const listening = kestrone.listen('page-event', (message) => received.push(message.payload));
    addEventListener('pageshow', async (shown) => {
      const visit = Number(sessionStorage.getItem('visit') || 0) + 1;
      sessionStorage.setItem('visit', visit);
      await listening;
      if (visit === 1) {
        location.href = '/next';
        return;
      }
      await kestrone.emit('page-event', visit);
      setTimeout(() => report('back', { persisted: shown.persisted, received }), 1500);
    });
    """
    # Cacheable, so that the web engine would keep the page for Back.
    server = session.serve({"/": (200, "text/html", page(script), {"Cache-Control": "private, max-age=600"}),
                            "/next": (200, "text/html", page("setTimeout(() => history.back(), 300);"))})
    session.start()
    back = server.results.wait("back")
    print("restored from the page cache: %s" % back["persisted"])
    check_equal(back["received"], [2], "the events that the page got after Back")


@case
def error_pages(session):
    """Our page that tries again by itself is for the companion service alone.
    Any other address that fails (a built-in page that does not exist, a
    server that hangs up) gets a short page that names it and the reason and
    leads back to the companion page, and is not tried again."""
    hang_ups = []
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", session.port + 2))
    listener.listen(8)

    def hang_up():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            hang_ups.append(time.time())
            connection.close()
    threading.Thread(target=hang_up, daemon=True).start()
    hanging_up = "http://127.0.0.1:%d/gone" % (session.port + 2)
    script = r"""
    (async () => {
      const visit = Number(sessionStorage.getItem('visit') || 0) + 1;
      sessionStorage.setItem('visit', visit);
      await report('visit', visit);
      const next = NEXT[visit - 1];
      if (next) location.href = next;
    })();
    """.replace("NEXT", json.dumps(["kestrone://localhost/secret.html", hanging_up]))
    server = session.serve({"/": (200, "text/html", page(script))})
    try:
        session.start()
        server.results.wait("visit")
        window = session.window()
        for visit, address, reason in [(1, "kestrone://localhost/secret.html", "no built-in page"),
                                       (2, hanging_up, "")]:
            deadline = time.time() + 15
            text = ""
            while address not in text and time.time() < deadline:
                time.sleep(0.5)
                text = window.page_text()
            check(address in text and reason in text, "the page for %s names it and why: %r" % (address, text))
            check("cannot be reached" not in text and "tries again" not in text,
                  "the page for %s is not the companion's: %r" % (address, text))
            if visit == 2:
                time.sleep(12)
                check_equal(len(hang_ups), 1, "connections to %s within 12 s" % address)
            # Its way back: the link has the focus.
            window.press("Return")
            deadline = time.time() + 15
            while len(server.results.all("visit")) <= visit:
                check(time.time() < deadline, "no way back to the companion page from the page for " + address)
                time.sleep(0.2)
    finally:
        listener.close()


# Counts its loads and keeps the keys that it sees across them: each load
# reports the keys that the document before it saw, so the key that reloaded
# it is the last of them. After "h" it prevents the default of every key,
# until "u"; "g" goes to another origin.
KEYS_PAGE = r"""
const load = Number(sessionStorage.getItem('load') || 0) + 1;
const seen = JSON.parse(sessionStorage.getItem('keys') || '[]');
sessionStorage.setItem('load', load);
sessionStorage.setItem('keys', '[]');
let held = false;
addEventListener('keydown', (event) => {
  if (['Control', 'Alt', 'Meta', 'Super', 'Shift'].includes(event.key)) return;
  if (event.key === 'h' || event.key === 'u') held = event.key === 'h';
  let name = ['ctrl', 'alt', 'meta', 'shift'].filter((m) => event[m + 'Key']).concat(event.key).join('+');
  if (held && event.key !== 'h') {
    event.preventDefault();
    name += ' (prevented)';
  }
  const keys = JSON.parse(sessionStorage.getItem('keys'));
  sessionStorage.setItem('keys', JSON.stringify(keys.concat(name)));
  if (event.key === 'g') location.href = ELSEWHERE;
});
report('load ' + location.origin + ' ' + load, seen);
"""


@case
def reload_keys(session):
    """F5 and Ctrl+R reload the page, and with Shift (or Ctrl+F5) from the
    service rather than the cache, as in a browser: the page sees the key
    first and may keep it with preventDefault; other modifiers reload
    nothing. On our page for an address that failed, F5 tries it again."""
    # Another origin, on the same server: it hangs up until told otherwise.
    elsewhere = "http://127.0.0.1:%d/elsewhere" % session.port
    body = page(KEYS_PAGE.replace("ELSEWHERE", json.dumps(elsewhere)))
    asked = []
    hanging_up = threading.Event()
    hanging_up.set()

    def companion(handler):
        asked.append((handler.headers.get("Cache-Control"), handler.headers.get("Pragma")))
        return (200, "text/html", body)

    def elsewhere_page(handler):
        if hanging_up.is_set():
            raise ConnectionAbortedError("the server closes the connection unanswered")
        return (200, "text/html", body)
    server = session.serve({"/": companion, "/elsewhere": elsewhere_page})
    session.start()
    check_equal(server.results.wait("load %s 1" % session.origin), [], "the keys before the first load")
    window = session.window()
    # A plain reload sends no caching header (the service lets nothing be
    # stored, so there is nothing to check again); one past the cache asks
    # for no-cache.
    from_cache, from_service = (None, None), ("no-cache", "no-cache")
    presses = [(["F5"], ["F5"], from_cache),
               (["ctrl+r"], ["ctrl+r"], from_cache),
               # The letter alone, and the keys with another modifier: the
               # page has them all (Super is no modifier it is told of), and
               # only the last F5 reloads.
               (["r", "alt+F5", "ctrl+alt+r", "super+F5", "super+ctrl+r", "F5"],
                ["r", "alt+F5", "ctrl+alt+r", "F5", "ctrl+r", "F5"], from_cache),
               # A page that takes the keys for itself keeps its document.
               (["h", "F5", "ctrl+r", "shift+F5", "u", "ctrl+r"],
                ["h", "F5 (prevented)", "ctrl+r (prevented)", "shift+F5 (prevented)", "u", "ctrl+r"], from_cache),
               # Last: the engine's plain reload of a page that came past the
               # cache asks as that request did.
               (["shift+F5"], ["shift+F5"], from_service),
               (["ctrl+shift+r"], ["ctrl+shift+R"], from_service),
               (["ctrl+F5"], ["ctrl+F5"], from_service)]
    for load, (keys, seen, headers) in enumerate(presses, start=2):
        window.press(*keys)
        check_equal(server.results.wait("load %s %d" % (session.origin, load)), seen,
                    "the keys that load %d followed" % load)
        check_equal(asked[load - 1], headers, "the caching headers of load %d" % load)
    check_equal(len(asked), len(presses) + 1, "the companion page's loads")
    # An address of another origin that fails: our page names it, and F5 on
    # it asks for the address again.
    window.press("g")
    deadline = time.time() + 15
    text = ""
    while elsewhere not in text and time.time() < deadline:
        time.sleep(0.5)
        text = window.page_text()
    check("cannot be shown" in text and elsewhere in text, "our page for %s: %r" % (elsewhere, text))
    hanging_up.clear()
    window.press("F5")
    check_equal(server.results.wait("load http://127.0.0.1:%d 1" % session.port), [], "the page once it answers")


@case
def page_numbers_out_of_range(session):
    """A page's number that no screen coordinate can hold is an argument
    error, not some monitor."""
    script = r"""
    (async () => {
      const points = [[1e300, -1e300], [2147483648, 0], [0, -2147483649], [-1e300, 5], [1e10, 1e10], [10.5, 10]];
      const results = [];
      for (const [x, y] of points)
        results.push(await outcome(kestrone.invoke('plugin:window|monitor_from_point', { x, y })));
      report('points', results);
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    results = server.results.wait("points")
    refused = rejected("monitor_from_point needs the point's x and y as numbers within the range of screen "
                       "coordinates")
    check_equal(results[:5], [refused] * 5, "points out of range")
    check(isinstance(results[5].get("value"), dict), "the monitor at (10.5, 10): %r" % results[5])


@case
def uncovered_page_with_huge_arguments(session):
    """A page that the grant does not cover is refused before its arguments
    are read: its call with 12 MB of arguments costs the program a fraction of
    the CPU time that the same call costs it from the companion page, whose
    arguments it parses."""
    script = r"""
    (async () => {
      const args = { folder: 'x', padding: new Array(6 * 1000 * 1000).fill(0) };
      const pause = () => new Promise((resolve) => setTimeout(resolve, 500));
      await pause();
      await report('calling:' + location.protocol, null);
      const result = await outcome(kestrone.invoke('get_swtor_log_folder', args));
      await report('called:' + location.protocol, result);
      await pause();
      if (location.protocol === 'https:') location.href = 'http://127.0.0.1:PORT/';
    })();
    """.replace("PORT", str(session.port))
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    costs = {}
    for protocol in ["https:", "http:"]:
        server.results.wait("calling:" + protocol, 60)
        before = program.cpu_seconds()
        costs[protocol] = server.results.wait("called:" + protocol, 60), program.cpu_seconds() - before
    print("12 MB of arguments: %.2f s of the program's CPU from the companion page, %.2f s from an uncovered page"
          % (costs["https:"][1], costs["http:"][1]))
    check("value" in costs["https:"][0], "the companion page's call: %r" % (costs["https:"][0],))
    check_equal(costs["http:"][0], not_allowed("get_swtor_log_folder"), "the uncovered page's call")
    check(costs["http:"][1] < costs["https:"][1] / 4, "the uncovered page was refused without its arguments parsed")


@case
def development_certificate_is_checked(session):
    """The development certificate must be valid now and name the companion
    host; any other is a failure to start, with the reason."""
    now = datetime.datetime.now(datetime.timezone.utc)
    day = datetime.timedelta(days=1)
    for what, host, valid_from, valid_until, reason in [
            ("expired", "127.0.0.1", now - 3 * day, now - day, "expired on"),
            ("not yet valid", "127.0.0.1", now + day, now + 3 * day, "is not valid before"),
            ("for another host", "other.example", now - day, now + day, "does not name the companion host 127.0.0.1")]:
        make_certificate_for(session.certificate, session.key, host, valid_from, valid_until)
        program = session.start()
        check_equal(program.wait(30), 101, "the exit code with a certificate " + what)
        check(reason in program.stderr() and session.certificate in program.stderr(),
              "the reason for a certificate %s: %r" % (what, program.stderr()))


@case
def burst_with_a_stop_and_a_close(session):
    """A log that grows by 60 MB at once, to a page that takes its lines
    slowly: every line arrives once and in order, through a stop and a
    restart in the middle of it, and the stop answers at once; closing the
    window during the burst ends the program at once."""
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
    open(log, "wb").close()
    script = r"""
    (async () => {
      let next = 0, ordered = true, events = 0;
      await kestrone.listen('swtor-log-lines', async ({ payload }) => {
        for (const line of payload) {
          if (line !== '[05:00:00.000] line ' + next + ' of the burst') ordered = false;
          next++;
        }
        // A page that is slower than the log is read.
        const busy = performance.now() + 80;
        while (performance.now() < busy);
        if (++events === 5) {
          const started = performance.now();
          const stop = await settleWithin(kestrone.invoke('stop_swtor_log_watcher'), 20000);
          await report('stopped', { stop, ms: performance.now() - started, at: next });
          report('restarted', await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })));
        }
        if (events % 5 === 0) report('progress', { next, ordered });
      });
      report('started', await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })));
    })();
    """.replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    check_equal(server.results.wait("started"), {"value": os.path.basename(log)}, "the watch's reply")
    with open(log, "ab") as out:
        out.write(b"".join(b"[05:00:00.000] line %d of the burst\r\n" % n for n in range(1500 * 1000)))
    stopped = server.results.wait("stopped", 60)
    check_equal(server.results.wait("restarted", 60), {"value": os.path.basename(log)}, "the restart's reply")
    print("stop during the burst answered in %.0f ms, after %d lines" % (stopped["ms"], stopped["at"]))
    check_equal(stopped["stop"], {"value": None}, "the stop's reply")
    # Lines of the restarted watch, then the close.
    deadline = time.time() + 60
    while not any(value["next"] > stopped["at"] for _, value in server.results.all("progress")):
        check(time.time() < deadline, "no lines after the restart")
        time.sleep(0.05)
    session.window().close()
    check_equal(program.wait(30), 0, "the exit code after the window closed during the burst")
    last = max((value for _, value in server.results.all("progress")), key=lambda value: value["next"])
    print("lines before the window closed: %d" % last["next"])
    check(last["ordered"] and last["next"] > stopped["at"], "the lines arrived once and in order: %r" % last)


# A page that reports every watch event it hears, with the load it belongs
# to, and follows a plan for each visit: listen, start the watch, stop it on
# pagehide, and after a while reload, go to another page of the service, or
# go back. Reports go out with keepalive, so that a page being left still
# sends what it heard.
WATCHING_PAGE = r"""
(async () => {
  const plans = PLANS;
  const visit = Number(sessionStorage.getItem('visit') || 0) + 1;
  sessionStorage.setItem('visit', visit);
  const plan = plans[Math.min(visit, plans.length) - 1];
  const load = visit + '@' + performance.timeOrigin + location.pathname;
  let seq = 0;
  const send = (name, value) => fetch('/result', {
    method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, value }) });
  send('hello', { load, at: Date.now() });
  const heard = (kind) => ({ payload }) => {
    const numbers = kind === 'lines' ? payload.map((line) => Number(line.split(' ').pop())) : payload;
    send('event', { load, seq: seq++, kind, numbers });
  };
  // Keeps the page busy for `ms`, in tasks that run before any message
  // posted after them.
  addEventListener('message', ({ data }) => {
    if (data && data.busy) for (const end = performance.now() + 10; performance.now() < end;);
  });
  const keepBusy = (ms) => {
    for (let task = 0; task < ms / 10; task++) postMessage({ busy: true }, location.origin);
  };
  if (plan.stopOnPagehide) addEventListener('pagehide', () => kestrone.invoke('stop_swtor_log_watcher'));
  // Sessions first, or (plan.linesFirst) as the next await after the lines.
  const listenForSessions = () => kestrone.listen('swtor-new-session', heard('session'));
  if (!plan.linesFirst) await listenForSessions();
  const listening = kestrone.listen('swtor-log-lines', heard('lines'));
  // Busy at load for plan.busy ms, in tasks queued behind the listen's
  // request: its reply reaches the page only after them.
  if (plan.busy) keepBusy(plan.busy);
  const unlisten = await listening;
  if (plan.linesFirst) await listenForSessions();
  if (plan.relisten) setTimeout(async () => {
    // Busy while it ends its listener and takes another: no line falls
    // between the two.
    keepBusy(1000);
    await unlisten();
    await kestrone.listen('swtor-log-lines', heard('lines'));
    send('relistened', { load });
  }, plan.relisten);
  if (plan.start) send('started', { load, reply: await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })) });
  if (plan.then === 'reload') setTimeout(() => location.reload(), plan.after);
  if (plan.then === 'navigate') setTimeout(() => { location.href = '/other'; }, plan.after);
  if (plan.then === 'back') setTimeout(() => history.back(), plan.after);
  if (plan.then === 'quiet') setTimeout(() => { location.href = '/quiet'; }, plan.after);
})();
"""


class Writer(threading.Thread):
    """The game: numbered lines at about `rate` a second, in writes that
    often end in the middle of a line, and a new log after `new_log_after`
    seconds (set it again for another)."""

    def __init__(self, logs, rate=200, new_log_after=None):
        super().__init__(daemon=True)
        self.logs, self.rate, self.new_log_after = logs, rate, new_log_after
        self.log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
        with open(self.log, "wb") as out:
            out.write(b"[05:00:00.000] already there 0\r\n")
        self.written = 0
        self.sessions = []
        # The number of the first line of each new log.
        self.session_starts = []
        self.finished = threading.Event()
        self._stop = threading.Event()
        self.paused = threading.Event()

    def run(self):
        started = time.time()
        pending = b""
        while not self._stop.is_set():
            if self.new_log_after is not None and time.time() - started >= self.new_log_after:
                self.new_log_after = None
                with open(self.log, "ab") as out:
                    out.write(pending)
                pending = b""
                name = "combat_2026-12-16_%02d_00_00_000000.txt" % (6 + len(self.sessions))
                self.log = os.path.join(self.logs, name)
                open(self.log, "wb").close()
                self.sessions.append(os.path.basename(self.log))
                self.session_starts.append(self.written)
            if self.paused.is_set():
                time.sleep(0.01)
                continue
            count = max(1, self.rate // 20)
            text = pending + b"".join(b"[05:00:00.000] line %d\r\n" % (self.written + n) for n in range(count))
            self.written += count
            cut = len(text) - 7  # the game's buffer ends mid-line
            with open(self.log, "ab") as out:
                out.write(text[:cut])
            pending = text[cut:]
            time.sleep(0.05)
        with open(self.log, "ab") as out:
            out.write(pending)
        self.finished.set()

    def stop(self):
        self._stop.set()
        self.finished.wait(10)


def heard_by_load(server):
    """Each page load's events, in the order it heard them."""
    loads = {}
    for _, event in server.results.all("event"):
        loads.setdefault(event["load"], []).append(event)
    return {load: sorted(events, key=lambda e: e["seq"]) for load, events in loads.items()}


def check_every_line_once(server, writer, what, timeout=20):
    """Waits until the pages together have heard every written line, then
    checks that each arrived exactly once, in order within each load, and
    every new log was announced once, after the rest of the old one."""
    deadline = time.time() + timeout
    while True:
        loads = heard_by_load(server)
        numbers = [n for events in loads.values() for e in events if e["kind"] == "lines" for n in e["numbers"]]
        if set(range(writer.written)) <= set(numbers) or time.time() > deadline:
            break
        time.sleep(0.1)
    duplicated = len(numbers) - len(set(numbers))
    missing = sorted(set(range(writer.written)) - set(numbers))
    print("%s: %d lines written, %d received, %d duplicated, %d missing, over %d page loads"
          % (what, writer.written, len(numbers), duplicated, len(missing), len(loads)))
    if missing:
        for load, events in sorted(loads.items(), key=lambda item: item[0]):
            got = [n for e in events if e["kind"] == "lines" for n in e["numbers"]]
            print("  load %s: %d lines, %s to %s" % (load, len(got), got[:1], got[-1:]))
    check(not missing, "%s: lines never received: %d, the first %r" % (what, len(missing), missing[:10]))
    check_equal(duplicated, 0, "%s: lines received twice" % what)
    sessions = []
    for load, events in loads.items():
        ordered = [n for e in events if e["kind"] == "lines" for n in e["numbers"]]
        wrong = [i for i in range(1, len(ordered)) if ordered[i] < ordered[i - 1]]
        check(not wrong, "%s: the lines of load %s are out of order: %r" % (
            what, load, [ordered[max(0, i - 3):i + 3] for i in wrong[:3]]))
        for index, event in enumerate(events):
            if event["kind"] == "session":
                sessions.append(event["numbers"])
                before = [n for e in events[:index] if e["kind"] == "lines" for n in e["numbers"]]
                after = [n for e in events[index:] if e["kind"] == "lines" for n in e["numbers"]]
                check(not before or not after or max(before) < min(after),
                      "%s: the new log came before the rest of the old one" % what)
    check_equal(sessions, writer.sessions, "%s: the new logs announced" % what)


def watching_session(session, plans, rate=200, new_log_after=None, more_routes=None):
    """The program showing the watching page with `plans`, and the game
    writing from the moment the first load has started the watch."""
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    writer = Writer(logs, rate, new_log_after)
    script = WATCHING_PAGE.replace("PLANS", json.dumps(plans)).replace("FOLDER", json.dumps(logs))
    server = session.serve(dict({"/": (200, "text/html", page(script)), "/other": (200, "text/html", page(script))},
                                **(more_routes or {})))
    program = session.start()
    server.results.wait("started")
    writer.start()
    return server, writer, program


def wait_for_reports(server, name, count, timeout=30):
    """Waits until the pages have reported `name` `count` times; returns how
    often they have."""
    deadline = time.time() + timeout
    while len(server.results.all(name)) < count and time.time() < deadline:
        time.sleep(0.1)
    return len(server.results.all(name))


@case
def lines_across_reloads_navigation_and_back(session):
    """While the game writes, the page reloads at 2 s and 4 s, goes to another
    page of the service, and comes back with Back; each load listens and
    starts the watch. A new log begins in the middle."""
    plans = [{"start": True, "then": "reload", "after": 2000},
             {"start": True, "then": "reload", "after": 2000},
             {"start": True, "then": "navigate", "after": 1500},
             {"start": True, "then": "back", "after": 1500},
             {"start": True}]
    server, writer, _ = watching_session(session, plans, new_log_after=3.0)
    check_equal(wait_for_reports(server, "started", len(plans)), len(plans), "the page loads that started the watch")
    time.sleep(1)
    writer.stop()
    check_every_line_once(server, writer, "reloads, navigation and Back")


@case
def lines_across_reload_keys(session):
    """While the game writes, F5 and then Ctrl+R reload the page; the load
    after F5 only listens, as if the watch still ran, and a new log begins
    meanwhile: every line arrives once, the new log is announced once."""
    plans = [{"start": True}, {"start": False}, {"start": True}]
    server, writer, _ = watching_session(session, plans, new_log_after=2.0)
    window = session.window()
    time.sleep(1)
    window.press("F5")
    check_equal(wait_for_reports(server, "hello", 2), 2, "the page loads after F5")
    time.sleep(2)
    window.press("ctrl+r")
    check_equal(wait_for_reports(server, "started", 2), 2, "the page loads that started the watch")
    time.sleep(1)
    writer.stop()
    check_every_line_once(server, writer, "reloads by F5 and Ctrl+R")


@case
def page_that_only_listens_or_stops_on_pagehide(session):
    """After a reload the page only listens, as if the watch still ran; later
    loads stop the watch on pagehide and start it on load."""
    plans = [{"start": True, "then": "reload", "after": 1500},
             {"start": False, "then": "reload", "after": 1500},
             {"start": True, "stopOnPagehide": True, "then": "reload", "after": 1500},
             {"start": True, "stopOnPagehide": True}]
    server, writer, _ = watching_session(session, plans)
    wait_for_reports(server, "hello", len(plans))
    time.sleep(1.5)
    writer.stop()
    check_every_line_once(server, writer, "listen only, stop on pagehide")


@case
def page_busy_while_it_listens(session):
    """After a reload the page is busy for a second while its listen is
    answered; what the watch read meanwhile reaches it once it can hear.
    Later it is busy while it ends its listener and takes another."""
    plans = [{"start": True, "then": "reload", "after": 1500}, {"start": True, "busy": 1000, "relisten": 1000}]
    server, writer, _ = watching_session(session, plans)
    check_equal(wait_for_reports(server, "started", len(plans)), len(plans), "the page loads that started the watch")
    server.results.wait("relistened")
    time.sleep(1)
    writer.stop()
    check_every_line_once(server, writer, "busy while it listens")


@case
def new_log_while_on_a_page_that_does_not_listen(session):
    """The page listens for lines first and then, in the next await, for
    sessions (as the typical page of the docs does). It goes to a page of the
    service that does not listen; the game begins a new log meanwhile; the
    page comes back: it hears the new session, and every line once."""
    come_back = threading.Event()

    def wait_to_come_back(handler):
        come_back.wait(30)
        return (200, "text/plain", b"")

    quiet = r"""
    (async () => {
      report('quiet', location.pathname);
      await fetch('/come-back');
      location.href = '/';
    })();
    """
    plans = [{"linesFirst": True, "start": True, "then": "quiet", "after": 1000},
             {"linesFirst": True, "start": True}]
    server, writer, _ = watching_session(session, plans, more_routes={
        "/quiet": (200, "text/html", page(quiet)), "/come-back": wait_to_come_back})
    server.results.wait("quiet")
    # The new log begins while the window shows the page that does not
    # listen; the program reads it within 100 ms and holds its notice.
    writer.new_log_after = 0
    deadline = time.time() + 10
    while not writer.sessions and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(1)
    come_back.set()
    check_equal(wait_for_reports(server, "started", len(plans)), len(plans), "the page loads that started the watch")
    time.sleep(1)
    writer.stop()
    check_every_line_once(server, writer, "a new log while on a page that does not listen")


def web_processes(pid):
    """The web-content processes among the descendants of `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            queue.append(child)
            try:
                with open("/proc/%d/cmdline" % child, "rb") as cmdline:
                    if b"WebKitWebProcess" in cmdline.read().split(b"\0")[0]:
                        found.append(child)
            except OSError:
                pass
    return found


@case
def killed_web_process(session):
    """The window's web-content process is killed four times, 3 s apart: the
    page comes back each time and gets every line. A fifth kill within two
    minutes shows our page; its Reload brings the page back with the rest."""
    import signal
    server, writer, program = watching_session(session, [{"start": True}])
    window = session.window()
    recoveries = []
    for kill in range(5):
        time.sleep(3 if kill < 4 else 1)
        processes = web_processes(program.process.pid)
        check(len(processes) == 1, "one web process to kill, found %r" % processes)
        loads_before = len(server.results.all("started"))
        # Killed between two of the game's writes: a page killed while its
        # listener runs has taken lines that the program cannot know of.
        writer.paused.set()
        time.sleep(0.4)
        killed_at = time.time()
        os.kill(processes[0], signal.SIGKILL)
        writer.paused.clear()
        if kill == 4:
            break
        deadline = killed_at + 15
        while len(server.results.all("started")) == loads_before and time.time() < deadline:
            time.sleep(0.02)
        check(len(server.results.all("started")) > loads_before, "no page came back after kill %d" % (kill + 1))
        recoveries.append(server.results.all("started")[-1][0] - killed_at)
    print("from a kill to the page's watch started again: %s ms"
          % ", ".join("%.0f" % (seconds * 1000) for seconds in recoveries))
    deadline = time.time() + 15
    while "The companion page stopped" not in window.page_text():
        check(time.time() < deadline, "our page after the fifth kill")
        time.sleep(0.5)
    check_equal(len(server.results.all("started")), 5, "page loads once the bound was reached")
    check_equal(program.process.poll(), None, "the program still runs")
    window.press("Return")
    deadline = time.time() + 15
    while len(server.results.all("started")) == 5 and time.time() < deadline:
        time.sleep(0.05)
    check_equal(len(server.results.all("started")), 6, "page loads after Reload on our page")
    for _, started in server.results.all("started"):
        check("value" in started["reply"], "a start refused: %r" % started)
    time.sleep(1)
    writer.stop()
    check_every_line_once(server, writer, "killed web process")


# A page that is held busy when the test asks, in a request that the service
# answers only once the test has killed the page's web process. It reports
# each event before its listener returns, so a line that the program counts
# as taken is already on the service when the process dies.
BUSY_WHEN_KILLED_PAGE = r"""
(async () => {
  const load = String(performance.timeOrigin);
  let seq = 0;
  const reportAtOnce = (name, value) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/result', false);
    request.setRequestHeader('Content-Type', 'application/json');
    request.send(JSON.stringify({ name, value }));
  };
  const heard = (kind) => ({ payload }) => {
    const numbers = kind === 'lines' ? payload.map((line) => Number(line.split(' ').pop())) : payload;
    reportAtOnce('event', { load, seq: seq++, kind, numbers });
  };
  await kestrone.listen('swtor-new-session', heard('session'));
  await kestrone.listen('swtor-log-lines', heard('lines'));
  if (LOAD === 0)
    reportAtOnce('started', { load, reply: await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER })) });
  else
    reportAtOnce('listening', { load });
  if (!BUSY) return;
  await fetch('/when-busy?LOAD');
  const busy = new XMLHttpRequest();
  busy.open('GET', '/busy?LOAD', false);
  busy.send();
})();
"""


@case
def killed_while_busy_with_pieces_on_their_way(session):
    """The game writes 1,000 lines a second; the page is held busy while the
    program hands it its next pieces, and its web process is killed then,
    three times. The pieces on their way come back, each answered on its own
    in whatever order the web view fails them; the reloaded page hears them
    in the order they were read, and every line once. The last page only
    listens."""
    import signal
    kills = 3
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    writer = Writer(logs, rate=1000)
    go_busy = [threading.Event() for _ in range(kills)]
    released = [threading.Event() for _ in range(kills)]
    loads = []

    def companion_page(handler):
        load = len(loads)
        loads.append(time.time())
        script = BUSY_WHEN_KILLED_PAGE.replace("LOAD", str(load)).replace("BUSY", json.dumps(load < kills))
        return (200, "text/html", page(script.replace("FOLDER", json.dumps(logs))))

    def when_busy(handler):
        go_busy[int(handler.path.split("?")[1])].wait(60)
        return (204, "text/plain", b"")

    def busy(handler):
        load = int(handler.path.split("?")[1])
        handler.server.results.add("busy", load)
        released[load].wait(60)
        return (204, "text/plain", b"")

    server = session.serve({"/": companion_page, "/when-busy": when_busy, "/busy": busy})
    program = session.start()
    check("value" in server.results.wait("started")["reply"], "the watch's start")
    writer.start()
    for kill in range(kills):
        time.sleep(1)
        go_busy[kill].set()
        check_equal(wait_for_reports(server, "busy", kill + 1), kill + 1, "pages held busy")
        # Long enough for the program to hand the held page the two pieces
        # it may have on their way. Nothing depends on it but whether there
        # is something to come back: the page is held until the kill.
        time.sleep(1.5)
        processes = web_processes(program.process.pid)
        check(len(processes) == 1, "one web process to kill, found %r" % processes)
        os.kill(processes[0], signal.SIGKILL)
        released[kill].set()
        check_equal(wait_for_reports(server, "listening", kill + 1), kill + 1, "pages back after a kill")
    time.sleep(1)
    writer.stop()
    # Under load the page, which reports every event before it returns, ends
    # well behind the game: wait while it catches up, and take a line as lost
    # only once nothing more has come for a while.
    stopped, heard, last_heard = time.time(), -1, time.time()
    while True:
        now = sum(len(e["numbers"]) for events in heard_by_load(server).values() for e in events
                  if e["kind"] == "lines")
        if now >= writer.written or time.time() - last_heard > 15:
            break
        if now > heard:
            heard, last_heard = now, time.time()
        time.sleep(0.2)
    print("waited %.1f s for the page once the game stopped" % (time.time() - stopped))
    check_every_line_once(server, writer, "killed while busy", timeout=0)
    check_equal(len(loads), kills + 1, "page loads")


# A page that carries on where it left off: it keeps the position of the last
# event it has processed in its local storage, written in the listener once
# the event's lines are reported, and starts the watch from it on load. It
# reports each event before its listener returns, so a line that the program
# counts as taken is already on the service when the program dies.
RESUMING_PAGE = r"""
(async () => {
  const load = String(performance.timeOrigin);
  let seq = 0;
  const reportAtOnce = (name, value) => {
    const request = new XMLHttpRequest();
    request.open('POST', '/result', false);
    request.setRequestHeader('Content-Type', 'application/json');
    request.send(JSON.stringify({ name, value }));
  };
  const heard = (kind) => ({ payload, position, log }) => {
    reportAtOnce('event', { load, seq: seq++, kind, payload, log, position: typeof position });
    if (RESUME) localStorage.setItem('position', position);
  };
  await kestrone.listen('swtor-log-lines', heard('lines'));
  await kestrone.listen('swtor-new-session', heard('session'));
  const stored = localStorage.getItem('position');
  const from = stored ?? undefined;
  const reply = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER, from }));
  reportAtOnce('started', { load, stored, reply });
})();
"""


def descendants(pid):
    """Every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                children.setdefault(int(stat.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def written_in_order(writer, first_log):
    """What a page that hears it all hears: ('line', number) for each line
    and ('session', name) for each new log, before its first line; and the
    log of each line."""
    items, log_of = [], {}
    starts = dict(zip(writer.session_starts, writer.sessions))
    log = first_log
    for number in range(writer.written + 1):
        if number in starts:
            log = starts[number]
            items.append(("session", log))
        if number < writer.written:
            items.append(("line", number))
            log_of[number] = log
    return items, log_of


@case
def lines_across_a_restart_of_the_program(session, resume=True):
    """The page keeps the last event's position in its local storage and
    starts from it on load, while the game writes all the time. The program
    is killed twice and started again with the same home: first its own
    process alone (the web engine's processes end by themselves), with a new
    log begun while it is down; then together with the engine's processes, as
    a crash of the whole session would, after a new log began while it ran.
    The runs' pages together hear every line once and in order, each new log
    announced in its place; only lines that a page took after the position
    it last stored may come twice."""
    import re
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    writer = Writer(logs)
    first_log = os.path.basename(writer.log)
    script = RESUMING_PAGE.replace("RESUME", json.dumps(resume)).replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    starts = []

    def start_program():
        program = session.start()
        check_equal(wait_for_reports(server, "started", len(starts) + 1), len(starts) + 1,
                    "pages that started the watch")
        at, started = server.results.all("started")[-1]
        starts.append((at - program.started, started))
        return program

    program = start_program()
    writer.start()
    time.sleep(3)
    kill_the_program(program, with_the_engine=False, limit=10)
    writer.new_log_after = 0
    time.sleep(1.5)
    check_equal(len(writer.sessions), 1, "new logs begun while the program was down")
    program = start_program()
    time.sleep(2)
    writer.new_log_after = 0
    time.sleep(2)
    kill_the_program(program, with_the_engine=True, limit=10)
    time.sleep(1.5)
    start_program()
    time.sleep(3)
    writer.stop()
    check_equal(len(writer.sessions), 2, "new logs begun")

    for run, (_, started) in enumerate(starts):
        check_equal(started["reply"], {"value": ([first_log] + writer.sessions)[run]}, "run %d's reply" % (run + 1))
        check(run == 0 or not resume or isinstance(started["stored"], str),
              "run %d found no position stored: %r" % (run + 1, started["stored"]))
    check_equal(starts[0][1]["stored"], None, "the first run's stored position")
    loads = [started["load"] for _, started in starts]
    expected, log_of = written_in_order(writer, first_log)
    where = {item: index for index, item in enumerate(expected)}

    def heard():
        """What each run's page heard, in the order it heard it."""
        runs = [[] for _ in loads]
        for load, events in heard_by_load(server).items():
            check(load in loads, "events of a page load that started no watch: %s" % load)
            for event in events:
                check_equal(event["position"], "string", "the type of an event's position")
                items = runs[loads.index(load)]
                if event["kind"] == "session":
                    items.append(("session", event["payload"]))
                    continue
                for line in event["payload"]:
                    match = re.fullmatch(r"\[05:00:00\.000\] line (\d+)", line)
                    items.append(("line", int(match.group(1))) if match else ("not written", line))
                    check(not match or event["log"] == log_of.get(int(match.group(1))),
                          "line %r in an event of %r" % (line, event["log"]))
        return runs

    # The last page, which reports every event before it returns, may end
    # behind the game: wait while it catches up.
    deadline = time.time() + 20
    while expected[-1] not in heard()[-1] and time.time() < deadline:
        time.sleep(0.1)
    runs = heard()
    # Each run's page hears a stretch of what was written: from where the
    # stretch before it ended or earlier (lines it heard again), never later.
    firsts = [where.get(items[0]) if items else None for items in runs]
    reached, came_twice, lost = 0, [], []
    for run, (items, first) in enumerate(zip(runs, firsts)):
        check(first is not None, "run %d began with %r, which was never written" % (run + 1, items[:1]))
        if run:
            came_twice.append(sum(1 for kind, _ in expected[first:reached] if kind == "line"))
            lost.append(sum(1 for kind, _ in expected[reached:first] if kind == "line"))
        reached = max(reached, first + len(items))
    print("lines written: %d, in %d logs; heard per run: %s; from the program's start to its watch's: %s ms"
          % (writer.written, 1 + len(writer.sessions),
             ", ".join(str(sum(1 for kind, _ in items if kind == "line")) for items in runs),
             ", ".join("%.0f" % (seconds * 1000) for seconds, _ in starts)))
    print("came twice after the program alone was killed: %d, after it and the engine were: %d; lost: %s; "
          "the last stored position: %d characters"
          % (came_twice[0], came_twice[1], " and ".join(map(str, lost)), len(starts[-1][1]["stored"] or "")))
    reached = 0
    for run, (items, first) in enumerate(zip(runs, firsts)):
        if first > reached:
            raise Failure("run %d: lost before it: %r to %r" % (run + 1, expected[reached], expected[first - 1]))
        stretch = expected[first:first + len(items)]
        wrong = next((index for index, item in enumerate(items) if index >= len(stretch) or item != stretch[index]),
                     None)
        if wrong is not None:
            raise Failure("run %d heard %r after %r, where %r was written" % (
                run + 1, items[wrong:wrong + 3], items[max(0, wrong - 3):wrong], stretch[wrong:wrong + 3]))
        reached = max(reached, first + len(items))
    if reached < len(expected):
        raise Failure("never heard: %d lines from %r on" % (len(expected) - reached, expected[reached]))


@case
def no_event_after_a_resolved_stop(session):
    """Twenty start, 150 ms, stop cycles with a fast writer: nothing of a
    watch reaches the page once its stop has resolved, and the lines of all
    the watches together are every line once."""
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    writer = Writer(logs, rate=2000)
    script = r"""
    (async () => {
      let seq = 0;
      const load = 'cycles';
      const heard = (kind) => ({ payload }) => {
        const numbers = kind === 'lines' ? payload.map((line) => Number(line.split(' ').pop())) : payload;
        report('event', { load, seq: seq++, kind, numbers, stopped: window.stopped === true });
      };
      await kestrone.listen('swtor-new-session', heard('session'));
      await kestrone.listen('swtor-log-lines', heard('lines'));
      // The first start begins at the end of the log: before the game writes.
      await kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER });
      await report('ready', true);
      await new Promise((resolve) => setTimeout(resolve, 300));
      for (let cycle = 0; cycle < 20; cycle++) {
        window.stopped = false;
        await kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER });
        await new Promise((resolve) => setTimeout(resolve, 150));
        await kestrone.invoke('stop_swtor_log_watcher');
        window.stopped = true;
        await new Promise((resolve) => setTimeout(resolve, 30));
      }
      window.stopped = false;
      await kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER });
      report('cycled', true);
    })();
    """.replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    server.results.wait("ready")
    writer.start()
    server.results.wait("cycled", 30)
    writer.stop()
    check_every_line_once(server, writer, "start and stop cycles")
    late = [e for _, e in server.results.all("event") if e["stopped"]]
    check_equal(len(late), 0, "events after a resolved stop")


@case
def page_that_takes_nothing_for_a_while(session):
    """The page starts the watch but listens for nothing for 30 s while the
    game writes 30 MB: the program's memory stays within its bound, and then
    every line arrives, once and in order."""
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
    open(log, "wb").close()
    script = r"""
    (async () => {
      const started = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER }));
      report('started', started);
      await new Promise((resolve) => setTimeout(resolve, 30000));
      let next = 0, ordered = true;
      await kestrone.listen('swtor-log-lines', ({ payload }) => {
        for (const line of payload) {
          if (Number(line.split(' ').pop()) !== next) ordered = false;
          next++;
        }
        if (next === TOTAL) report('all', { next, ordered });
      });
    })();
    """.replace("FOLDER", json.dumps(logs))
    total = 300 * 1000
    server = session.serve({"/": (200, "text/html", page(script.replace("TOTAL", str(total))))})
    program = session.start()
    server.results.wait("started")
    idle = rss_bytes(program.process.pid)
    most = idle
    began = time.time()
    with open(log, "ab") as out:
        for chunk in range(30):
            out.write(b"".join(b"[05:00:00.000] a line of some length, as the game writes them %d\r\n" % n
                               for n in range(chunk * total // 30, (chunk + 1) * total // 30)))
            out.flush()
            most = max(most, rss_bytes(program.process.pid))
            time.sleep(max(0, began + chunk + 1 - time.time()))
    all_lines = server.results.wait("all", 60)
    print("held for the page for 30 s: %.1f MB written, the program's memory at most %.1f MiB above idle"
          % (os.path.getsize(log) / 1e6, (most - idle) / 2**20))
    check(all_lines["ordered"], "the lines arrived once and in order")
    check((most - idle) < 64 * 2**20, "the program's memory while nothing was taken")


@case
def page_that_takes_nothing_while_lines_come_one_by_one(session):
    """The page starts the watch in a folder as deep as a Proton prefix puts
    it, and listens for nothing for 20 s while the game writes 2,000 lines a
    second, one at a time, so that each becomes an event of its own: the
    program's memory stays within a little of its bound of held events, and
    then every line arrives, once and in order."""
    logs = os.path.join(session.folder, "home/player/.local/share/Steam/steamapps/compatdata/1286830/pfx",
                        "drive_c/users/steamuser/Documents/Star Wars - The Old Republic/CombatLogs")
    os.makedirs(logs)
    log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
    open(log, "wb").close()
    script = r"""
    (async () => {
      const started = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER }));
      report('started', started);
      await new Promise((resolve) => setTimeout(resolve, 22000));
      let next = 0, ordered = true;
      await kestrone.listen('swtor-log-lines', ({ payload }) => {
        for (const line of payload) {
          if (Number(line.split(' ').pop()) !== next) ordered = false;
          next++;
        }
        if (next === TOTAL) report('all', { next, ordered });
      });
    })();
    """.replace("FOLDER", json.dumps(logs))
    rate, seconds = 2000, 20
    total = rate * seconds
    server = session.serve({"/": (200, "text/html", page(script.replace("TOTAL", str(total))))})
    program = session.start()
    server.results.wait("started")
    time.sleep(1)
    idle = rss_bytes(program.process.pid)
    most = idle
    began = time.time()
    with open(log, "ab", buffering=0) as out:
        for n in range(total):
            out.write(b"[05:00:00.000] [@Kestrone#689203382607478|(4613.98,4703.27,710.03,-178.04)|(412371/412371)] "
                      b"[=] [Saber Ward {812736661422080}] %d\r\n" % n)
            if n % 100 == 0:
                most = max(most, rss_bytes(program.process.pid))
            ahead = began + (n + 1) / rate - time.time()
            if ahead > 0:
                time.sleep(ahead)
    most = max(most, rss_bytes(program.process.pid))
    all_lines = server.results.wait("all", 60)
    print("held for the page while %d lines came one by one in %.1f s: the program's memory at most "
          "%.1f MiB above idle" % (total, time.time() - began, (most - idle) / 2**20))
    check(all_lines["ordered"], "the lines arrived once and in order")
    check((most - idle) < 16 * 2**20, "the program's memory while nothing was taken")


@case
def page_that_fills_memory(session):
    """A page emits 1,000 events of 1 MiB to a listener slower than that,
    sends 64 MiB of bytes and a request of 17 MB: its own events stop at their
    bound (the rest are refused with a text), neither request is read, and the
    program's memory stays within a few tens of MiB while the window goes on
    answering."""
    script = r"""
    (async () => {
      const big = 'x'.repeat(1 << 20);
      let heard = 0;
      await kestrone.listen('companion-big', () => {
        heard++;
        const until = performance.now() + 20;
        while (performance.now() < until) {}
      });
      await new Promise((resolve) => setTimeout(resolve, 500));
      report('flooding', null);
      let sent = 0, refused = 0, answered = 0;
      const other = [];
      // In bursts of 50 that the listener cannot keep up with.
      for (let burst = 0; burst < 20; ++burst) {
        const results = await Promise.all(Array.from({ length: 50 }, () => outcome(kestrone.emit('companion-big', big))));
        for (const result of results) {
          if ('value' in result) sent++;
          else if (result.reason === FULL) refused++;
          else other.push(result);
        }
        if (burst % 2 === 1 && 'value' in await outcome(kestrone.invoke('plugin:app|name'))) answered++;
      }
      const bytes = await outcome(kestrone.invoke('start_swtor_folder_watcher', new Uint8Array(64 << 20)));
      const oversized = await outcome(kestrone.invoke('get_swtor_log_folder', { padding: 'x'.repeat(17 << 20) }));
      const small = await outcome(kestrone.invoke('start_swtor_folder_watcher', new Uint8Array(1 << 20)));
      report('flooded', { sent, refused, other, answered, bytes, oversized, small, heard });
    })();
    """.replace("FULL", json.dumps(PAGE_EVENTS_FULL))
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    server.results.wait("flooding", 30)
    idle = rss_bytes(program.process.pid)
    most = idle
    done = {}
    watcher = threading.Thread(target=lambda: done.update(server.results.wait("flooded", 80)))
    watcher.start()
    while watcher.is_alive():
        most = max(most, rss_bytes(program.process.pid))
        watcher.join(0.05)
    print("1,000 emits of 1 MiB, 64 MiB of bytes and 17 MB of arguments: the program's memory at most %.1f MiB "
          "above idle; %d emits sent, %d refused, %d heard" % ((most - idle) / 2**20, done["sent"], done["refused"],
                                                             done["heard"]))
    check_equal(done["other"], [], "emits that failed otherwise")
    check(done["sent"] > 0 and done["refused"] > 0, "some emits were sent and some refused: %r" % done)
    check_equal(done["answered"], 10, "the window answered during the flood")
    check_equal(done["bytes"], rejected(TOO_LARGE), "64 MiB of bytes")
    check_equal(done["oversized"], rejected(TOO_LARGE), "17 MB of arguments")
    check_equal(done["small"], rejected("invalid args `folder` for command `start_swtor_folder_watcher`: command "
                                        "start_swtor_folder_watcher expected a value for key folder but the IPC "
                                        "call used a bytes payload"), "1 MiB of bytes")
    check((most - idle) < 192 * 2**20, "the program's memory while the page filled it")
    # Still answering once it is over.
    session.window()


PAGE_EVENTS_FULL = "the page's own events waiting for its listeners would pass 4 MiB; this one was not sent"
TOO_LARGE = "request is larger than 16 MiB; it was not read"


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


CHOOSER_TITLE = "Choose the folder of your SWTOR combat logs"


def game_log_folder(session):
    """The game's log folder where the program looks first, with a log in it."""
    logs = os.path.join(session.home, "Documents", "Star Wars - The Old Republic", "CombatLogs")
    os.makedirs(logs)
    log = os.path.join(logs, "combat_2026-12-16_05_00_00_000000.txt")
    with open(log, "wb") as out:
        out.write(b"[05:00:00.000] already there\r\n")
    return logs, log


@case
def folder_chooser(session):
    """The chooser starts in the game's log folder and gives the folder that
    the player accepts, types, or nothing for Escape; while it is open a second
    one is refused, and other commands and the watch's lines go on."""
    logs, log = game_log_folder(session)
    other = os.path.join(session.folder, "Other logs")
    os.makedirs(other)
    script = r"""
    (async () => {
      await kestrone.listen('swtor-log-lines', ({ payload }) => report('lines', payload));
      await kestrone.invoke('start_swtor_folder_watcher', { folder: FOLDER });
      for (const step of ['accepted', 'typed', 'cancelled']) {
        const chosen = outcome(kestrone.invoke('pick_swtor_log_folder'));
        report('open:' + step, {
          again: await outcome(kestrone.invoke('pick_swtor_log_folder', { folder: 'x' })),
          folder: await outcome(kestrone.invoke('get_swtor_log_folder')),
        });
        report(step, await chosen);
      }
    })();
    """.replace("FOLDER", json.dumps(logs))
    server = session.serve({"/": (200, "text/html", page(script))})
    session.start()
    while_open = server.results.wait("open:accepted")
    chooser = Window.find(session.display.name, CHOOSER_TITLE)
    check_equal(while_open, {"again": rejected("the folder chooser is already open"), "folder": {"value": logs}},
                "a second chooser and another command while one is open")
    with open(log, "ab") as out:
        out.write(b"[05:00:01.000] while the chooser is open\r\n")
    check_equal(server.results.wait("lines"), ["[05:00:01.000] while the chooser is open"],
                "the watch's lines while the chooser is open")
    # Nothing chosen in it: the folder that the chooser shows, where it started.
    chooser.press("Return")
    check_equal(server.results.wait("accepted"), {"value": logs}, "the folder accepted as it opened")

    server.results.wait("open:typed")
    chooser = Window.find(session.display.name, CHOOSER_TITLE)
    chooser.press("ctrl+l")
    chooser.type(other)
    chooser.press("Return")
    check_equal(server.results.wait("typed"), {"value": other}, "the folder typed in the chooser")

    server.results.wait("open:cancelled")
    Window.find(session.display.name, CHOOSER_TITLE).press("Escape")
    check_equal(server.results.wait("cancelled"), {"value": None}, "the chooser cancelled")



@case
def close_while_choosing(session):
    """The window closed while its chooser is open: the program ends as
    always."""
    script = r"""
    (async () => {
      const chosen = kestrone.invoke('pick_swtor_log_folder');
      report('open', await outcome(kestrone.invoke('get_swtor_log_folder')));
      await chosen;
    })();
    """
    server = session.serve({"/": (200, "text/html", page(script))})
    program = session.start()
    server.results.wait("open")
    Window.find(session.display.name, CHOOSER_TITLE)
    session.window().close()
    check_equal(program.wait(30), 0, "the exit code after the window closed with its chooser open")


def visible_window_names(display):
    """The names of the display's visible windows that have one."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], env={"DISPLAY": display},
                           capture_output=True, text=True, timeout=10).stdout.split()
    names = []
    for window_id in found:
        name = subprocess.run(["xdotool", "getwindowname", window_id], env={"DISPLAY": display},
                              capture_output=True, text=True, timeout=10).stdout.strip()
        if name:
            names.append(name)
    return names


@case
def dialogs_from_pages(session):
    """print() and a file input, on the companion page and in a frame of
    another origin, open no dialog and hold nothing up; a frame that prints
    whenever it can does not keep a close from ending the program with 0,
    nor does a dialog that a page still opens (a colour chooser)."""
    port = session.port
    printing = r"""
    const printMany = async () => {
      let printed = 0;
      for (let i = 0; i < 5; i++) {
        print();
        printed += 1;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      return printed;
    };
    """
    top = printing + r"""
    (async () => {
      const frame = document.createElement('iframe');
      frame.src = 'https://127.0.0.1:OTHER/frame';
      frame.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0';
      document.body.appendChild(frame);
      await report('top printed', await printMany());
      setInterval(print, 300);
    })();
    """.replace("OTHER", str(port + 1))
    frame = printing + r"""
    (async () => {
      const half = 'position:fixed;top:0;width:50vw;height:100vh;';
      const file = document.createElement('input');
      file.type = 'file';
      file.style = half + 'left:0';
      file.addEventListener('change', () => report('file chosen', file.files.length));
      const colour = document.createElement('input');
      colour.type = 'color';
      colour.style = half + 'left:50vw';
      document.body.append(file, colour);
      await report('frame printed', await printMany());
      setInterval(print, 300);
    })();
    """
    server = session.serve({"/": (200, "text/html", page(top)), "/frame": (200, "text/html", page(frame))})
    session.serve_also(port + 1)
    program = session.start()
    check_equal(server.results.wait("top printed"), 5, "print() calls that came back on the companion page")
    check_equal(server.results.wait("frame printed"), 5, "print() calls that came back in the frame")
    window = session.window()
    window._xdotool("mousemove", "--window", str(window.id), str(window.width // 4), str(window.height // 2),
                    "click", "1")
    time.sleep(2)
    # GDK's own leader window carries the program's name and is no dialog.
    check_equal(sorted(set(visible_window_names(session.display.name)) - {"kestrone-companion"}),
                ["Kestrone Companion"], "the visible windows after print() and a click on a file input")
    check_equal(server.results.all("file chosen"), [], "files chosen in the frame")
    window._xdotool("mousemove", "--window", str(window.id), str(3 * window.width // 4), str(window.height // 2),
                    "click", "1")
    deadline = time.time() + 10
    while len(set(visible_window_names(session.display.name)) - {"kestrone-companion", "Kestrone Companion"}) == 0:
        check(time.time() < deadline, "the colour chooser did not open")
        time.sleep(0.2)
    window.close()
    check_equal(program.wait(30), 0, "the exit code after the window closed")


@case
def sandboxed_companion_page(session):
    """A page that the service sends with a sandbox CSP has a companion
    address but an opaque origin: it gets no command, no folder chooser, no
    watch and no event, through window.kestrone or straight at the relay,
    while the companion's own pages before and after it keep the bridge and
    the watch's lines wait for the next of them."""
    logs, log = game_log_folder(session)
    elsewhere = os.path.join(session.folder, "Elsewhere")
    os.makedirs(elsewhere)
    elsewhere_log = os.path.join(elsewhere, "combat_2026-12-16_07_00_00_000000.txt")
    with open(elsewhere_log, "wb") as out:
        out.write(b"[07:00:00.000] not watched\r\n")
    companion = r"""
    (async () => {
      const folder = await outcome(kestrone.invoke('get_swtor_log_folder'));
      const started = await outcome(kestrone.invoke('start_swtor_folder_watcher', { folder: folder.value }));
      await report('companion', { origin: self.origin, folder, started });
      location.href = '/sandboxed';
    })();
    """
    # Its own reports: the harness's JSON fetch needs a CORS preflight from an
    # opaque origin, which the test service does not answer.
    sandboxed = r"""
    const report = (name, value) => fetch('/result', {
      method: 'POST', mode: 'no-cors', keepalive: true, body: JSON.stringify({ name, value }) });
    const settle = (promise) => Promise.race([
      promise.then((value) => ({ value }), (reason) => ({ reason })),
      new Promise((resolve) => setTimeout(() => resolve({ hung: true }), 3000))]);
    addEventListener('kestrone-events', (message) => report('sandboxed events', String(message.detail)));
    const replies = [];
    addEventListener('message', (message) => {
      if (message.data && message.data.kestrone === 'reply') replies.push(message.data);
    });
    (async () => {
      // Straight at the relay, as a page of any origin can post to its own window.
      const direct = [['pick_swtor_log_folder', {}], ['start_swtor_folder_watcher', { folder: ELSEWHERE }],
                      ['plugin:event|listen', { event: 'swtor-log-lines' }]];
      direct.forEach(([cmd, args], n) =>
        postMessage({ kestrone: 'request', id: 9000 + n, cmd, args: JSON.stringify(args) }, '*'));
      const api = typeof kestrone === 'object' ? [
        await settle(kestrone.invoke('get_swtor_log_folder')),
        await settle(kestrone.invoke('pick_swtor_log_folder')),
        await settle(kestrone.invoke('start_swtor_folder_watcher', { folder: ELSEWHERE })),
        await settle(kestrone.listen('swtor-log-lines', ({ payload }) => report('sandboxed lines', payload))),
      ] : typeof kestrone;
      // Listener ids guessed, in case one was given.
      for (let id = 1; id <= 64; id++) postMessage({ kestrone: 'listening', id }, '*');
      await new Promise((resolve) => setTimeout(resolve, 500));
      await report('sandboxed', { origin: self.origin, href: location.href, api, replies });
      setTimeout(() => { location.href = '/after'; }, 3000);
    })();
    """.replace("ELSEWHERE", json.dumps(elsewhere))
    after = r"""
    (async () => {
      await kestrone.listen('swtor-log-lines', ({ payload }) => report('after lines', payload));
      report('after', { origin: self.origin, folder: await outcome(kestrone.invoke('get_swtor_log_folder')) });
    })();
    """
    sandboxed_html = ("<!doctype html><html><head><meta charset='utf-8'><title>Sandboxed</title></head>"
                      "<body><script>%s</script></body></html>" % sandboxed).encode()
    server = session.serve({
        "/": (200, "text/html", page(companion)),
        "/sandboxed": (200, "text/html", sandboxed_html, {"Content-Security-Policy": "sandbox allow-scripts"}),
        "/after": (200, "text/html", page(after)),
    })
    session.start()
    check_equal(server.results.wait("companion"),
                {"origin": session.origin, "folder": {"value": logs}, "started": {"value": os.path.basename(log)}},
                "the companion page, reached from the start page")
    seen = server.results.wait("sandboxed")
    check_equal((seen["origin"], seen["href"]), ("null", session.origin + "/sandboxed"),
                "the sandboxed page's origin and address")
    # While it is shown: a line in the watched log, and one where it asked for a watch.
    with open(log, "ab") as out:
        out.write(b"[05:00:01.000] while sandboxed\r\n")
    with open(elsewhere_log, "ab") as out:
        out.write(b"[07:00:01.000] in the folder it named\r\n")
    time.sleep(1)
    check_equal(sorted(set(visible_window_names(session.display.name)) - {"kestrone-companion"}),
                ["Kestrone Companion"], "the visible windows: no folder chooser")
    names = ["get_swtor_log_folder", "pick_swtor_log_folder", "start_swtor_folder_watcher", "plugin:event|listen"]
    refused = [{"reason": "Command %s not allowed by ACL" % name} for name in names]
    check_equal(seen["api"], refused, "window.kestrone on the sandboxed page")
    check_equal(sorted((reply["id"], json.loads(reply["reply"])) for reply in seen["replies"] if reply["id"] >= 9000),
                [(9000 + n, {"ok": False, "value": "Command %s not allowed by ACL" % name})
                 for n, name in enumerate(names[1:])], "the relay's replies to requests posted at it")
    check_equal(server.results.wait("after"), {"origin": session.origin, "folder": {"value": logs}},
                "the companion page after the sandboxed one")
    check_equal(server.results.wait("after lines"), ["[05:00:01.000] while sandboxed"],
                "the watched log's line, kept for the next companion page")
    with open(log, "ab") as out:
        out.write(b"[05:00:02.000] after\r\n")
    wait_for_reports(server, "after lines", 2)
    check_equal([value for _, value in server.results.all("after lines")],
                [["[05:00:01.000] while sandboxed"], ["[05:00:02.000] after"]],
                "every line of the watched folder, none of the one it named")
    check_equal(server.results.all("sandboxed events") + server.results.all("sandboxed lines"), [],
                "events that reached the sandboxed page")


SOURCE_TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def demo_routes(logs):
    """The demo page as scripts/demo-server serves it, watching `logs`."""
    files = {"/": ("demo/index.html", "text/html; charset=utf-8"),
             "/demo.js": ("demo/demo.js", "text/javascript; charset=utf-8"),
             "/demo.css": ("demo/demo.css", "text/css; charset=utf-8"),
             "/icon.png": ("icons/128x128.png", "image/png")}
    routes = {}
    for path, (relative, kind) in files.items():
        with open(os.path.join(SOURCE_TREE, relative), "rb") as source:
            routes[path] = (200, kind, source.read())
    routes["/demo-config.json"] = (200, "application/json", json.dumps({"logFolder": logs}).encode())
    return routes


def demo_totals(window, until=None, timeout=20):
    """The page's text and the lines and new sessions it shows, as a user
    reads them, once `until` (a text) is on the page."""
    import re
    deadline = time.time() + timeout
    while True:
        text = window.page_text()
        lines = re.search(r"^([\d,]+) lines$", text, re.M)
        sessions = re.search(r"^(\d+) new sessions$", text, re.M)
        if lines and sessions and (until is None or until in text):
            return text, int(lines.group(1).replace(",", "")), int(sessions.group(1))
        check(time.time() < deadline, "the demo page shows no %r: %r" % (until or "totals", text))
        time.sleep(0.3)


def lines_in_logs(logs):
    """The logs in the folder, and the lines a page is sent of them: every
    line but the empty ones."""
    names = sorted(name for name in os.listdir(logs) if name.endswith(".txt"))
    count = 0
    for name in names:
        with open(os.path.join(logs, name), "rb") as log:
            count += sum(1 for line in log.read().split(b"\n") if line not in (b"", b"\r"))
    return names, count


def kill_the_program(program, with_the_engine, limit=15):
    """SIGKILL to the program, and to the web engine's processes too when
    asked (as a crash of the whole session would: the engine then has no
    time to save the page's last storage writes). Waits until the engine's
    processes have ended, so that none still holds the page's storage when
    the next run opens it."""
    import signal
    engine = descendants(program.process.pid)
    check(engine, "the web engine's processes")
    for pid in [program.process.pid] + (engine if with_the_engine else []):
        os.kill(pid, signal.SIGKILL)
    program.process.wait()
    deadline = time.time() + limit
    while any(running(pid) for pid in engine):
        check(time.time() < deadline, "the web engine's processes outlived the program by %d s" % limit)
        time.sleep(0.05)


@case
def demo_page_across_a_killed_program(session):
    """The demo page in the window while the simulated game writes, with new
    logs every few seconds. The program is killed (SIGKILL) twice and started
    again while the game goes on, the second time with the web engine's
    processes (so the storage kept may be older than what the page showed):
    the page's counts of lines and of new sessions carry on, with no line
    missed or counted twice. Then a kept
    position whose log is gone: the page says why and goes on from the end.
    Then "From the start of the log" counts the newest log's lines afresh."""
    import signal
    game_program = os.path.join(os.path.dirname(session.program_path), "kestrone-simulated-game")
    check(os.path.exists(game_program), "no %s: build the kestrone-simulated-game target" % game_program)
    logs = os.path.join(session.folder, "CombatLogs")
    os.makedirs(logs)
    session.serve(demo_routes(logs))
    program = session.start()
    window = session.window()
    connected = "connected to Kestrone Companion"
    text, shown, _ = demo_totals(window, connected)
    check("following the newest log" in text, "the first run's status: %r" % text)
    check_equal(shown, 0, "the lines shown on an empty folder")
    game = subprocess.Popen([game_program, "--folder", logs, "--rate", "150", "--session-seconds", "5"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    statuses = []
    try:
        for run in (1, 2):
            time.sleep(3)
            _, shown, _ = demo_totals(window)
            deadline = time.time() + 15
            while shown == 0:  # killed with nothing kept, it would prove little
                check(time.time() < deadline, "run %d's page shows no line" % run)
                _, shown, _ = demo_totals(window)
            _, written = lines_in_logs(logs)
            kill_the_program(program, with_the_engine=run == 2)
            time.sleep(2)  # the game writes while the program is away
            program = session.start()
            window = session.window()
            text, after, _ = demo_totals(window, connected)
            _, written_by_then = lines_in_logs(logs)
            print("run %d: the page showed %d lines of %d written when it was killed; the next run's page "
                  "showed %d of %d once it had started" % (run, shown, written, after, written_by_then))
            statuses.append("carried on where the page stopped last time" in text)
        time.sleep(2)
    finally:
        game.send_signal(signal.SIGTERM)
        _, complaint = game.communicate(timeout=10)
    check_equal((game.returncode, complaint), (0, b""), "the simulated game's exit and complaints")
    names, written = lines_in_logs(logs)
    deadline = time.time() + 15
    while True:
        text, shown, sessions = demo_totals(window)
        if (shown, sessions) == (written, len(names)) or time.time() > deadline:
            break
        time.sleep(0.5)
    print("in all: %d lines written in %d logs; the page counted %d lines and %d new sessions"
          % (written, len(names), shown, sessions))
    check_equal(shown, written, "the lines the page counted over three runs")
    check_equal(sessions, len(names), "the new sessions the page counted")
    check_equal(statuses, [True, True], "the later runs' pages carried on where the one before stopped")

    # The kept position's log gone while the program was away, and a log of
    # three lines in its place.
    time.sleep(1)
    kill_the_program(program, with_the_engine=False)
    for name in names:
        os.remove(os.path.join(logs, name))
    log = os.path.join(logs, "combat_2026-12-16_07_00_00_000000.txt")
    with open(log, "wb") as out:
        out.write(b"[07:00:00.000] one\r\n[07:00:01.000] two\r\n[07:00:02.000] three\r\n")
    session.start()
    window = session.window()
    text, shown, _ = demo_totals(window, connected)
    check("Position: its log is gone: %s; from the end of the newest log instead" % names[-1] in text,
          "the status after the kept position's log went: %r" % text)
    check_equal(shown, written, "the lines shown, carried on past the refusal")
    with open(log, "ab") as out:
        out.write(b"[07:00:03.000] four\r\n[07:00:04.000] five\r\n")
    deadline = time.time() + 10
    while shown != written + 2 and time.time() < deadline:
        _, shown, _ = demo_totals(window)
    check_equal(shown, written + 2, "the lines shown once two more were written")

    window.press("Tab", "Return")
    deadline = time.time() + 10
    while True:
        text, shown, sessions = demo_totals(window, "from the start of the newest log")
        if shown == 5 or time.time() > deadline:
            break
        time.sleep(0.3)
    check_equal((shown, sessions), (5, len(names)), "the lines and sessions shown from the start of the log")
    shown_lines = [line for line in text.splitlines() if line.startswith("[07:00:0")]
    check_equal(shown_lines, ["[07:00:04.000] five", "[07:00:03.000] four", "[07:00:02.000] three",
                              "[07:00:01.000] two", "[07:00:00.000] one"], "the rows shown, the newest first")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--certificate", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    with Session(os.path.abspath(args.program), args.port, args.certificate) as session:
        try:
            CASES[args.case](session)
        except Failure as failure:
            for program in session.programs:
                sys.stderr.write("program's standard error:\n" + program.stderr())
            sys.stderr.write("FAILED: %s\n" % failure)
            return 1
    print("passed: " + args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
