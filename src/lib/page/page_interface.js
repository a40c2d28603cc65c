// window.kestrone: the program's interface for the page, in every frame of
// every page before the page's own scripts. Requests travel by postMessage to
// the bridge relay, which only the top frame has; a frame refuses every call
// at once, so no call waits for an answer that cannot come.
(() => {
  'use strict';
  if (window.kestrone) return;
  const post = window.postMessage.bind(window);
  const inTopFrame = window === window.top;
  // The document's origin, not its address's: a sandboxed document's is
  // opaque, and a message aimed at its address's origin would never reach it
  // (the relay refuses its calls, and they should not hang).
  const targetOrigin = window.origin === 'null' ? '*' : window.origin;
  const pending = new Map();
  const handlers = new Map();
  let nextRequest = 1;
  // The program reads no request larger than this (in UTF-8, or bytes); one
  // is refused here before it costs a copy.
  const maxRequest = 16 * 1024 * 1024;
  const tooLarge = 'request is larger than 16 MiB; it was not read';
  // Bytes travel as base64: as an array of numbers in JSON they grew about
  // 41 times on their way.
  const base64 = (bytes) => {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 0x8000)
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 0x8000));
    return btoa(binary);
  };

  window.addEventListener('message', (message) => {
    if (message.source !== window) return;
    const data = message.data;
    if (!data || typeof data !== 'object') return;
    if (data.kestrone === 'reply') {
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      let reply;
      try {
        reply = JSON.parse(data.reply);
      } catch (error) {
        call.reject('the program sent a reply that is not JSON');
        return;
      }
      if (reply.ok) call.resolve(reply.value);
      else call.reject(reply.value);
    }
  });

  // The relay hands events over as a DOM event, which runs the listeners
  // before the relay tells the program that the page took them: a page that
  // goes away first has not.
  window.addEventListener('kestrone-events', (message) => {
    if (!inTopFrame || typeof message.detail !== 'string') return;
    let items;
    try {
      items = JSON.parse(message.detail);
    } catch (error) {
      return;
    }
    // A watch event comes with its place in the log: its position, and the
    // log its lines come from.
    for (const [ids, event, payload, place] of items) {
      for (const id of ids) {
        const handler = handlers.get(id);
        if (!handler) continue;
        const heard = { event, id, payload };
        if (place && typeof place === 'object') {
          if (typeof place.log === 'string') heard.log = place.log;
          if (typeof place.position === 'string') heard.position = place.position;
        }
        try {
          handler(heard);
        } catch (error) {
          // One failing listener must not keep the event from the others.
          setTimeout(() => { throw error; });
        }
      }
    }
  });

  const invoke = (cmd, args = {}) => {
    cmd = String(cmd);
    if (!inTopFrame) return Promise.reject('Command ' + cmd + ' not allowed by ACL');
    return new Promise((resolve, reject) => {
      const request = { kestrone: 'request', id: nextRequest++, cmd };
      if (args instanceof ArrayBuffer || (ArrayBuffer.isView(args) && args instanceof Uint8Array)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args) : args;
        if (bytes.byteLength > maxRequest) {
          reject(tooLarge);
          return;
        }
        request.bytes = base64(bytes);
      } else {
        try {
          request.args = JSON.stringify(args);
        } catch (error) {
          reject('the arguments cannot be sent as JSON: ' + error);
          return;
        }
        if (request.args === undefined) request.args = 'null';
        // Each character is at least one byte of UTF-8.
        if (request.args.length > maxRequest) {
          reject(tooLarge);
          return;
        }
      }
      pending.set(request.id, { resolve, reject });
      post(request, targetOrigin);
    });
  };

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw 'listen needs a function to call with each event';
    const id = await invoke('plugin:event|listen', { event });
    handlers.set(id, handler);
    // Only now may the program send this listener events: one that came
    // before the handler was here would count as taken and reach nobody. A
    // page whose loop is busy at load hears of its id late.
    post({ kestrone: 'listening', id }, targetOrigin);
    // The handler stays until the program has heard of the end: an event
    // that was on its way meanwhile counts as taken, and must reach it.
    return () => invoke('plugin:event|unlisten', { event, eventId: id }).finally(() => handlers.delete(id));
  };

  const kestrone = Object.freeze({
    invoke,
    listen,
    emit: (event, payload = null) => invoke('plugin:event|emit', { event, payload }),
    emitTo: (target, event, payload = null) => invoke('plugin:event|emit_to', { target, event, payload }),
    open: (target) => invoke('plugin:opener|open', { url: target }),
  });
  Object.defineProperty(window, 'kestrone', { value: kestrone, enumerable: true });
})();
