// The Linux bridge relay under Node, with a stand-in for the page's window
// and the program's message handler: the order in which it tells the program
// things is what the program relies on.
'use strict';
const assert = require('assert');
const fs = require('fs');

const relay = fs.readFileSync(process.argv[2], 'utf8');
const pageListeners = [];
const toProgram = [];  // { message, resolve }: the program answers when the test says
const toPage = [];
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
const window = {
  origin: 'https://companion.example',
  addEventListener: (type, listener) => type === 'message' && pageListeners.push(listener),
  postMessage: (data) => toPage.push(data),
  dispatchEvent: (event) => toPage.push({ [event.type]: JSON.parse(event.detail) }),
  webkit: {
    messageHandlers: {
      kestrone: { postMessage: (message) => new Promise((resolve) => toProgram.push({ message, resolve })) },
    },
  },
};
new Function('window', 'location', 'MessageChannel', relay)(
  window, { origin: 'https://companion.example', href: 'https://companion.example/' }, MessageChannel);
const deliver = globalThis.__kestroneDeliver;
const fromPage = (data) => pageListeners.forEach((listener) => listener({ source: window, data }));
const settled = () => new Promise((resolve) => setImmediate(resolve));
const sent = () => toProgram.splice(0).map(({ message, resolve }) => {
  resolve('{"ok":true,"value":null}');
  return message;
});

(async () => {
  // A listen, and the program's answer with the listener's id.
  fromPage({ kestrone: 'request', id: 1, cmd: 'plugin:event|listen', args: '{"event":"swtor-log-lines"}' });
  toProgram.shift().resolve('{"ok":true,"value":7}');
  await settled();
  assert.deepStrictEqual(toPage.splice(0), [{ kestrone: 'reply', id: 1, reply: '{"ok":true,"value":7}' }]);

  // The page has its handler and, in the same turn, listens for sessions:
  // the program hears of that listen before the first one is confirmed, and
  // only this document's own listener is confirmed.
  fromPage({ kestrone: 'listening', id: 8 });
  fromPage({ kestrone: 'listening', id: 7 });
  fromPage({ kestrone: 'request', id: 2, cmd: 'plugin:event|listen', args: '{"event":"swtor-new-session"}' });
  const session = toProgram.shift();
  assert.strictEqual(session.message.cmd, 'plugin:event|listen');
  assert.deepStrictEqual(sent(), []);
  runTasks();
  assert.deepStrictEqual(sent(), [{ listening: '7' }]);
  session.resolve('{"ok":true,"value":9}');
  await settled();
  toPage.length = 0;

  // A piece is taken only when every item is for a listener of this
  // document's own; else none is handed on.
  assert.strictEqual(deliver([[[7, 8], 'swtor-log-lines', ['a']]]), true);
  assert.strictEqual(deliver([[[8], 'swtor-log-lines', ['b']]]), false);
  assert.strictEqual(deliver([[[7], 'swtor-log-lines', ['c']], [[8], 'other', 1]]), false);
  assert.deepStrictEqual(toPage.splice(0), [{ 'kestrone-events': [[[7], 'swtor-log-lines', ['a']]] }]);

  // An ended listener is forgotten once the program has answered the
  // unlisten; a piece sent before that answer still reaches it.
  fromPage({ kestrone: 'request', id: 3, cmd: 'plugin:event|unlisten',
    args: '{"event":"swtor-log-lines","eventId":7}' });
  const unlisten = toProgram.shift();
  assert.strictEqual(deliver([[[7], 'swtor-log-lines', ['d']]]), true);
  unlisten.resolve('{"ok":true,"value":null}');
  await settled();
  assert.strictEqual(deliver([[[7], 'swtor-log-lines', ['e']]]), false);
  // ...and one that ended before its confirmation's task ran is never confirmed.
  fromPage({ kestrone: 'listening', id: 9 });
  fromPage({ kestrone: 'request', id: 4, cmd: 'plugin:event|unlisten',
    args: '{"event":"swtor-new-session","eventId":9}' });
  toProgram.shift().resolve('{"ok":true,"value":null}');
  await settled();
  runTasks();
  assert.deepStrictEqual(sent(), []);
  // An unlisten that the program refused forgets nothing.
  fromPage({ kestrone: 'request', id: 5, cmd: 'plugin:event|listen', args: '{"event":"swtor-log-lines"}' });
  toProgram.shift().resolve('{"ok":true,"value":10}');
  await settled();
  fromPage({ kestrone: 'request', id: 6, cmd: 'plugin:event|unlisten', args: '{"eventId":10}' });
  toProgram.shift().resolve('{"ok":false,"value":"unlisten needs the event\'s name and the listener\'s eventId"}');
  await settled();
  assert.strictEqual(deliver([[[10], 'swtor-log-lines', ['f']]]), true);

  // A listener of the page's own event is confirmed at once, in the page's
  // own turn: such events are not held, and the page may emit one as soon as
  // its listen resolved.
  fromPage({ kestrone: 'request', id: 7, cmd: 'plugin:event|listen', args: '{"event":"page-event"}' });
  toProgram.shift().resolve('{"ok":true,"value":11}');
  await settled();
  fromPage({ kestrone: 'listening', id: 11 });
  assert.deepStrictEqual(sent(), [{ listening: '11' }]);

  // Bytes come as base64 and go on as they are; a request over the cap is
  // refused here, and the program is never sent its copy.
  toPage.length = 0;
  fromPage({ kestrone: 'request', id: 20, cmd: 'start_swtor_folder_watcher', bytes: 'AAH/' });
  assert.strictEqual(toProgram.shift().message.bytes, 'AAH/');
  const tooLarge = JSON.stringify({ ok: false, value: 'request is larger than 16 MiB; it was not read' });
  fromPage({ kestrone: 'request', id: 21, cmd: 'plugin:event|emit', args: 'x'.repeat(16 * 1024 * 1024 + 1) });
  fromPage({ kestrone: 'request', id: 22, cmd: 'x', bytes: 'A'.repeat(Math.ceil(16 * 1024 * 1024 / 3) * 4 + 1) });
  assert.deepStrictEqual(toProgram, []);
  assert.deepStrictEqual(toPage, [{ kestrone: 'reply', id: 21, reply: tooLarge },
    { kestrone: 'reply', id: 22, reply: tooLarge }]);
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
