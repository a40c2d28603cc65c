// The bridge relay on WebView2, in the top frame only: it carries the page
// interface's requests to the program by chrome.webview and the answers and
// events back. WebView2 has no world of our own for it, so the program judges
// every request by the address of the document that sent it, never by what
// this script says.
(() => {
  'use strict';
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const targetOrigin = location.origin === 'null' ? '*' : location.origin;
  // Answers go to whatever document the window shows when they arrive: this
  // document's mark keeps another document's answers from resolving its calls.
  const documentMark = Array.from(crypto.getRandomValues(new Uint32Array(4))).join('-');
  // Listener ids that this document was given; events for any other id are
  // not this document's to see.
  const ownListeners = new Set();
  // Those of them that listen for one of the watch's events.
  const watchListeners = new Set();
  const watchEvents = ['swtor-log-lines', 'swtor-new-session'];
  const listenedEvent = (args) => {
    try {
      const parsed = JSON.parse(args);
      return parsed && typeof parsed === 'object' ? parsed.event : undefined;
    } catch (error) {
      return undefined;
    }
  };
  // Listen requests on their way, with the event each one is for.
  const listenRequests = new Map();
  // Unlisten requests on their way, with the listener each one ends.
  const unlistenRequests = new Map();
  const maxRequest = 16 * 1024 * 1024;
  const maxBase64 = Math.ceil(maxRequest / 3) * 4;
  const tooLarge = 'request is larger than 16 MiB; it was not read';
  const answer = (id, reply) => window.postMessage({ kestrone: 'reply', id, reply }, targetOrigin);
  // Its mark says which document it is: the program takes answers for this
  // document's pieces from this document only.
  const confirm = (id) => {
    if (ownListeners.has(id)) {
      webview.postMessage(JSON.stringify({ kestrone: 'listening', listener: id, document: documentMark }));
    }
  };
  // A listener of a watch event is confirmed in a task of its own, after the
  // page's own continuation of that listen has run: a listen that the page
  // makes as soon as the first one resolved is on its way to the program by
  // then, and the program hands no watch event to a document while one is.
  // Any other listener is confirmed at once: the page's own events are not
  // held for a listener, and a page may emit one as soon as its listen
  // resolved.
  const afterThisTask = new MessageChannel();
  afterThisTask.port1.onmessage = ({ data: id }) => confirm(id);
  const endedListener = (args) => {
    try {
      const parsed = JSON.parse(args);
      return parsed && typeof parsed === 'object' ? parsed.eventId : undefined;
    } catch (error) {
      return undefined;
    }
  };

  // A document that Back or Forward brings back from the page cache holds
  // listener ids that the program forgot when it was left, and would hear
  // nothing without knowing it: it is loaded anew instead.
  window.addEventListener('pageshow', (shown) => {
    if (shown.persisted) location.reload();
  });

  window.addEventListener('message', (message) => {
    if (message.source !== window) return;
    const data = message.data;
    if (!data || typeof data !== 'object' || typeof data.id !== 'number') return;
    if (data.kestrone === 'listening') {
      // The page has its handler for the listener: the program may send it
      // events from now on. Only this document's own ids count.
      if (watchListeners.has(data.id)) afterThisTask.port2.postMessage(data.id);
      else confirm(data.id);
      return;
    }
    if (data.kestrone !== 'request') return;
    const fail = (text) => answer(data.id, JSON.stringify({ ok: false, value: text }));
    if (typeof data.cmd !== 'string') return fail('the command name must be a string');
    // The id, mark and name first: the program reads a message's start to
    // judge it before it reads the arguments.
    const request = { id: data.id, document: documentMark, cmd: data.cmd };
    // Bytes come as base64. A larger request the program would not read: a
    // character is at least a byte of UTF-8.
    if (typeof data.bytes === 'string') {
      if (data.bytes.length > maxBase64) return fail(tooLarge);
      request.bytes = data.bytes;
    } else if (typeof data.args === 'string') {
      if (data.args.length > maxRequest) return fail(tooLarge);
      request.args = data.args;
    } else {
      return fail('the arguments must be JSON or bytes');
    }
    if (data.cmd === 'plugin:event|listen') listenRequests.set(data.id, listenedEvent(request.args));
    if (data.cmd === 'plugin:event|unlisten') unlistenRequests.set(data.id, endedListener(request.args));
    webview.postMessage(JSON.stringify(request));
  });

  webview.addEventListener('message', (message) => {
    const data = message.data;
    if (!data || typeof data !== 'object') return;
    if (data.kestrone === 'reply' && data.document === documentMark && typeof data.reply === 'string') {
      const listen = listenRequests.has(data.id);
      const event = listenRequests.get(data.id);
      listenRequests.delete(data.id);
      const ended = unlistenRequests.get(data.id);
      unlistenRequests.delete(data.id);
      let ok = false;
      let value;
      try {
        ({ ok, value } = JSON.parse(data.reply));
      } catch (error) {}
      if (ok && listen && typeof value === 'number') {
        ownListeners.add(value);
        if (watchEvents.includes(event)) watchListeners.add(value);
      }
      // The program forgot the listener before it answered, and its pieces
      // come the way the answer does: none for it can follow.
      if (ok && ended !== undefined) {
        ownListeners.delete(ended);
        watchListeners.delete(ended);
      }
      answer(data.id, data.reply);
    } else if (data.kestrone === 'events' && Array.isArray(data.items)) {
      // Taken only when every item is for a listener of this document's own;
      // otherwise none is handed on, and the program offers the piece to the
      // next document that listens.
      const mine = [];
      for (const [ids, ...event] of data.items) {
        const own = ids.filter((id) => ownListeners.has(id));
        if (own.length) mine.push([own, ...event]);
      }
      const taken = mine.length === data.items.length;
      // The page's listeners have run by the time dispatchEvent returns.
      if (taken && mine.length) {
        window.dispatchEvent(new CustomEvent('kestrone-events', { detail: JSON.stringify(mine) }));
      }
      // The program holds back further pieces until this answer.
      if (typeof data.piece === 'number') {
        webview.postMessage(JSON.stringify({ kestrone: 'taken', piece: data.piece, taken, document: documentMark }));
      }
    }
  });
})();
