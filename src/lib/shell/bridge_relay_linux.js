// The bridge relay: runs in a script world of its own, in the top frame only,
// so neither the page's scripts nor any frame can reach the message handler.
// It takes requests only from this very window and tells the program the
// address of the document it runs in, and its origin: a document that its
// service sends sandboxed has a companion address but an opaque origin, and
// the program refuses it.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kestrone;
  // The document's own origin, not its address's: "null" for a sandboxed
  // document. Read before the page runs, from this world, which the page
  // cannot reach.
  const documentOrigin = window.origin;
  const opaque = documentOrigin === 'null';
  // An opaque document is only ever sent its refusals, which '*' lets reach it.
  const targetOrigin = opaque ? '*' : documentOrigin;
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
  const maxRequest = 16 * 1024 * 1024;
  const maxBase64 = Math.ceil(maxRequest / 3) * 4;
  const tooLarge = 'request is larger than 16 MiB; it was not read';
  const answer = (id, reply) => window.postMessage({ kestrone: 'reply', id, reply }, targetOrigin);
  const confirm = (id) => {
    if (ownListeners.has(id)) handler.postMessage({ listening: String(id) }).catch(() => {});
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
  const okValue = (reply) => {
    try {
      const parsed = JSON.parse(reply);
      return parsed.ok ? { value: parsed.value } : null;
    } catch (error) {
      return null;
    }
  };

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
    const request = { cmd: data.cmd, url: location.href, origin: documentOrigin };
    // Bytes come as base64. A larger request the program would not read, and
    // must not be sent the copy of: a character is at least a byte of UTF-8.
    if (typeof data.bytes === 'string') {
      if (data.bytes.length > maxBase64) return fail(tooLarge);
      request.bytes = data.bytes;
    } else if (typeof data.args === 'string') {
      if (data.args.length > maxRequest) return fail(tooLarge);
      request.args = data.args;
    } else {
      return fail('the arguments must be JSON or bytes');
    }
    handler.postMessage(request).then((reply) => {
      const done = okValue(reply);
      // The program sends this listener nothing until the page says it has
      // its handler (above): a piece may overtake the reply.
      if (done && data.cmd === 'plugin:event|listen' && typeof done.value === 'number') {
        ownListeners.add(done.value);
        if (watchEvents.includes(listenedEvent(data.args))) watchListeners.add(done.value);
      }
      // The program forgot the listener before it answered, and its pieces
      // come the way the answer does: none for it can follow.
      if (done && data.cmd === 'plugin:event|unlisten') {
        ownListeners.delete(endedListener(data.args));
        watchListeners.delete(endedListener(data.args));
      }
      answer(data.id, reply);
    }, (error) => fail(String((error && error.message) || error)));
  });

  // Called by the program with [[listener ids], event, payload, place?] items.
  // Returns whether this document took them: every item is for a listener
  // of its own. Otherwise it hands on none of them, and the program offers
  // them to the next document that listens.
  globalThis.__kestroneDeliver = (items) => {
    // A sandboxed document never gets the bridge, nor its events.
    if (opaque) return false;
    const mine = [];
    for (const [ids, ...event] of items) {
      const own = ids.filter((id) => ownListeners.has(id));
      if (!own.length) return false;
      mine.push([own, ...event]);
    }
    // Text, since an object of this world is not the page's to read; the
    // page's listeners have run by the time this returns.
    window.dispatchEvent(new CustomEvent('kestrone-events', { detail: JSON.stringify(mine) }));
    return true;
  };
})();
