// The Windows bridge relay under Node, with a stand-in for the page's window
// and chrome.webview: what the window's tests under Wine play as the page is
// what this script really does.
'use strict';
const assert = require('assert');
const fs = require('fs');

const relay = fs.readFileSync(process.argv[2], 'utf8');
const pageListeners = [];
const shownListeners = [];
let reloads = 0;
// The relay's own later tasks, run when the test says the page's turn is over.
const tasks = [];
class MessageChannel {
  constructor() {
    this.port1 = {};
    this.port2 = { postMessage: (data) => tasks.push(() => this.port1.onmessage({ data })) };
  }
}
const runTasks = () => {
  while (tasks.length) tasks.shift()();
};
const programListeners = [];
const toProgram = [];
const toPage = [];
const window = {
  addEventListener: (type, listener) =>
    (type === 'message' ? pageListeners : type === 'pageshow' ? shownListeners : []).push(listener),
  postMessage: (data) => toPage.push(data),
  dispatchEvent: (event) => toPage.push({ [event.type]: JSON.parse(event.detail) }),
  chrome: {
    webview: {
      addEventListener: (type, listener) => type === 'message' && programListeners.push(listener),
      postMessage: (text) => toProgram.push(JSON.parse(text)),
    },
  },
};
window.top = window;
new Function('window', 'location', 'crypto', 'MessageChannel', relay)(
  window, { origin: 'https://companion.example', reload: () => ++reloads }, require('crypto').webcrypto,
  MessageChannel);
const fromPage = (data) => pageListeners.forEach((listener) => listener({ source: window, data }));
const fromProgram = (data) => programListeners.forEach((listener) => listener({ data }));

// A listen, and the program's answer with the listener's id.
fromPage({ kestrone: 'request', id: 1, cmd: 'plugin:event|listen', args: '{"event":"swtor-log-lines"}' });
const listen = toProgram.shift();
assert.strictEqual(listen.cmd, 'plugin:event|listen');
fromProgram({ kestrone: 'reply', id: 1, document: listen.document, reply: '{"ok":true,"value":7}' });
toPage.length = 0;

// Once the page has its handler, the relay tells the program, for this
// document's own listener only, and in a task after the page's own: a listen
// that the page makes in the same turn reaches the program first.
fromPage({ kestrone: 'listening', id: 8 });
fromPage({ kestrone: 'listening', id: 7 });
fromPage({ kestrone: 'request', id: 2, cmd: 'plugin:event|listen', args: '{"event":"swtor-new-session"}' });
assert.deepStrictEqual(toProgram.splice(0).map((message) => message.cmd), ['plugin:event|listen']);
runTasks();
assert.deepStrictEqual(toProgram.splice(0), [{ kestrone: 'listening', listener: 7, document: listen.document }]);
fromProgram({ kestrone: 'reply', id: 2, document: listen.document, reply: '{"ok":true,"value":9}' });
toPage.length = 0;

// Each piece is handed on for this document's listeners only, and answered
// as taken only when every item was for one of them; else none is handed on.
fromProgram({ kestrone: 'events', piece: 3, items: [[[7, 8], 'swtor-log-lines', ['a']]] });
fromProgram({ kestrone: 'events', piece: 4, items: [[[8], 'swtor-log-lines', ['b']]] });
fromProgram({ kestrone: 'events', piece: 5, items: [[[7], 'swtor-log-lines', ['c']], [[8], 'other', 1]] });
assert.deepStrictEqual(toPage, [{ 'kestrone-events': [[[7], 'swtor-log-lines', ['a']]] }]);
// Each answer carries the document's mark: a reload at the same address has
// another, and cannot answer for this document.
assert.deepStrictEqual(toProgram, [{ kestrone: 'taken', piece: 3, taken: true, document: listen.document },
  { kestrone: 'taken', piece: 4, taken: false, document: listen.document },
  { kestrone: 'taken', piece: 5, taken: false, document: listen.document }]);

// An ended listener is forgotten once the program has answered the
// unlisten; a piece posted before that answer still reaches it. One that
// ended before its confirmation's task ran is never confirmed.
toPage.length = 0;
toProgram.length = 0;
fromPage({ kestrone: 'request', id: 3, cmd: 'plugin:event|unlisten', args: '{"event":"swtor-log-lines","eventId":7}' });
fromProgram({ kestrone: 'events', piece: 6, items: [[[7], 'swtor-log-lines', ['d']]] });
fromProgram({ kestrone: 'reply', id: 3, document: listen.document, reply: '{"ok":true,"value":null}' });
fromProgram({ kestrone: 'events', piece: 7, items: [[[7], 'swtor-log-lines', ['e']]] });
fromPage({ kestrone: 'listening', id: 9 });
fromPage({ kestrone: 'request', id: 4, cmd: 'plugin:event|unlisten', args: '{"event":"swtor-new-session","eventId":9}' });
fromProgram({ kestrone: 'reply', id: 4, document: listen.document, reply: '{"ok":true,"value":null}' });
runTasks();
assert.deepStrictEqual(toProgram.filter((message) => message.kestrone), [
  { kestrone: 'taken', piece: 6, taken: true, document: listen.document },
  { kestrone: 'taken', piece: 7, taken: false, document: listen.document }]);
// An unlisten that the program refused, or another document's answer, forgets nothing.
fromPage({ kestrone: 'request', id: 5, cmd: 'plugin:event|listen', args: '{"event":"swtor-log-lines"}' });
fromProgram({ kestrone: 'reply', id: 5, document: listen.document, reply: '{"ok":true,"value":10}' });
fromPage({ kestrone: 'request', id: 6, cmd: 'plugin:event|unlisten', args: '{"eventId":10}' });
fromProgram({ kestrone: 'reply', id: 6, document: listen.document, reply: '{"ok":false,"value":"no"}' });
fromPage({ kestrone: 'request', id: 7, cmd: 'plugin:event|unlisten', args: '{"event":"swtor-log-lines","eventId":10}' });
fromProgram({ kestrone: 'reply', id: 7, document: 'another', reply: '{"ok":true,"value":null}' });
toProgram.length = 0;
fromProgram({ kestrone: 'events', piece: 8, items: [[[10], 'swtor-log-lines', ['f']]] });
assert.deepStrictEqual(toProgram, [{ kestrone: 'taken', piece: 8, taken: true, document: listen.document }]);

// A listener of the page's own event is confirmed at once, in the page's own
// turn: such events are not held, and the page may emit one as soon as its
// listen resolved.
fromPage({ kestrone: 'request', id: 8, cmd: 'plugin:event|listen', args: '{"event":"page-event"}' });
fromProgram({ kestrone: 'reply', id: 8, document: listen.document, reply: '{"ok":true,"value":11}' });
toProgram.length = 0;
fromPage({ kestrone: 'listening', id: 11 });
assert.deepStrictEqual(toProgram, [{ kestrone: 'listening', listener: 11, document: listen.document }]);

// Back or Forward brings the document back from the page cache with listener
// ids that the program has forgotten: it is loaded anew. A document shown the
// ordinary way stays.
shownListeners.forEach((listener) => listener({ persisted: false }));
assert.strictEqual(reloads, 0);
shownListeners.forEach((listener) => listener({ persisted: true }));
assert.strictEqual(reloads, 1);

// Bytes come from the page interface as base64 and go on as they are; the
// request's id, mark and name come first, since the program judges a large
// message by its start. A request over the cap is refused here, unsent.
toProgram.length = 0;
toPage.length = 0;
fromPage({ kestrone: 'request', id: 20, cmd: 'start_swtor_folder_watcher', bytes: 'AAH/' });
assert.deepStrictEqual(Object.keys(toProgram[0]), ['id', 'document', 'cmd', 'bytes']);
assert.strictEqual(toProgram[0].bytes, 'AAH/');
const tooLarge = JSON.stringify({ ok: false, value: 'request is larger than 16 MiB; it was not read' });
fromPage({ kestrone: 'request', id: 21, cmd: 'plugin:event|emit', args: 'x'.repeat(16 * 1024 * 1024 + 1) });
fromPage({ kestrone: 'request', id: 22, cmd: 'x', bytes: 'A'.repeat(Math.ceil(16 * 1024 * 1024 / 3) * 4 + 1) });
assert.strictEqual(toProgram.length, 1);
assert.deepStrictEqual(toPage, [{ kestrone: 'reply', id: 21, reply: tooLarge },
  { kestrone: 'reply', id: 22, reply: tooLarge }]);
