// The link interception script under Node, as WebView2 runs it: in the top
// document and, since "the injected script will apply to all future top level
// document and child frame navigations", in every frame too. Only the top
// document may ask the program to open a link; a frame's link that would open
// a new window is left to the window's handling of new windows.
'use strict';
const assert = require('assert');
const fs = require('fs');

const script = fs.readFileSync(process.argv[2], 'utf8');

class Element {
  constructor(href, target) {
    this.href = href;
    this.target = target;
  }
  closest(selector) {
    return selector === 'a' ? this : null;
  }
}

// One document, top or framed: what the script asked to open, and whether
// it kept the click from the engine.
const load = (framed) => {
  const clicks = [];
  const opened = [];
  const window = {
    kestrone: {
      open: (address) => {
        opened.push(address);
        return Promise.resolve();
      },
    },
  };
  window.top = framed ? {} : window;
  const document = {
    readyState: 'complete',
    body: { addEventListener: (type, listener) => type === 'click' && clicks.push(listener) },
    addEventListener: () => {},
  };
  new Function('window', 'document', 'Element', script)(window, document, Element);
  const click = (link) => {
    const event = { target: link, prevented: false, preventDefault: () => (event.prevented = true) };
    clicks.forEach((listener) => listener(event));
    return event.prevented;
  };
  return { click, opened };
};

const top = load(false);
assert.strictEqual(top.click(new Element('https://elsewhere.example/', '_blank')), true);
assert.strictEqual(top.click(new Element('https://elsewhere.example/same', '')), false);
assert.deepStrictEqual(top.opened, ['https://elsewhere.example/']);

const frame = load(true);
assert.strictEqual(frame.click(new Element('https://elsewhere.example/', '_blank')), false);
assert.deepStrictEqual(frame.opened, []);
