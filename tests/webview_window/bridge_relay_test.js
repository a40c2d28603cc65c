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
assert.deepStrictEqual(toProgram.splice(0), [{ kestrone: 'listening', listener: 7 }]);
fromProgram({ kestrone: 'reply', id: 2, document: listen.document, reply: '{"ok":true,"value":9}' });
toPage.length = 0;

// Each piece is handed on for this document's listeners only, and answered
// as taken only when every item was for one of them; else none is handed on.
fromProgram({ kestrone: 'events', piece: 3, items: [[[7, 8], 'swtor-log-lines', ['a']]] });
fromProgram({ kestrone: 'events', piece: 4, items: [[[8], 'swtor-log-lines', ['b']]] });
fromProgram({ kestrone: 'events', piece: 5, items: [[[7], 'swtor-log-lines', ['c']], [[8], 'other', 1]] });
assert.deepStrictEqual(toPage, [{ 'kestrone-events': [[[7], 'swtor-log-lines', ['a']]] }]);
assert.deepStrictEqual(toProgram, [{ kestrone: 'taken', piece: 3, taken: true },
  { kestrone: 'taken', piece: 4, taken: false }, { kestrone: 'taken', piece: 5, taken: false }]);

// Back or Forward brings the document back from the page cache with listener
// ids that the program has forgotten: it is loaded anew. A document shown the
// ordinary way stays.
shownListeners.forEach((listener) => listener({ persisted: false }));
assert.strictEqual(reloads, 0);
shownListeners.forEach((listener) => listener({ persisted: true }));
assert.strictEqual(reloads, 1);
