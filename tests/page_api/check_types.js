// Type-checks what a page developer gets: docs/kestrone.d.ts on its own,
// every ```ts and ```js example of docs/page-api.md as written (each one a
// page of its own, with the declarations beside it), and the pages in this
// folder: a module page, and a page of wrong calls each marked
// @ts-expect-error, so that declarations that let a mistake through fail
// here as an unused expectation.
//
//     node check_types.js <folder holding node_modules/typescript>
'use strict';

const fs = require('fs');
const path = require('path');

const tools = process.argv[2];
if (!tools) {
  console.error('usage: node check_types.js <folder holding node_modules/typescript>');
  process.exit(2);
}
const ts = require(path.resolve(tools, 'node_modules', 'typescript'));

const root = path.resolve(__dirname, '..', '..');
const declarations = path.join(root, 'docs', 'kestrone.d.ts');
const reference = path.join(root, 'docs', 'page-api.md');

// The options that docs/page-api.md names: the oldest target and library
// that its examples are said to compile with, so that none of them uses
// what a later one added.
const options = {
  strict: true,
  noEmit: true,
  target: ts.ScriptTarget.ES2020,
  lib: ['lib.es2020.d.ts', 'lib.dom.d.ts'],
  allowJs: true,
  checkJs: true,
  types: [],
  // The libraries are TypeScript's own; checking them would only take time.
  skipDefaultLibCheck: true,
};

// The examples, in memory, under names that say where they stand.
function examples() {
  const found = [];
  const lines = fs.readFileSync(reference, 'utf8').split('\n');
  for (let i = 0; i < lines.length; ++i) {
    const opening = /^```(ts|js)\s*$/.exec(lines[i]);
    if (!opening) continue;
    const start = i + 1;
    let end = start;
    while (end < lines.length && !/^```\s*$/.test(lines[end])) ++end;
    if (end === lines.length) throw new Error(`page-api.md:${start}: an example that never ends`);
    found.push({
      file: path.join(root, 'docs', `page-api.md line ${start + 1}.${opening[1]}`),
      // Blank lines in front keep the reference's line numbers in the messages.
      text: '\n'.repeat(start) + lines.slice(start, end).join('\n') + '\n',
    });
    i = end;
  }
  return found;
}

// One compiler host for every check: the libraries are parsed once.
const host = ts.createCompilerHost(options);
const parsed = new Map();
const inMemory = new Map();
const readSourceFile = host.getSourceFile.bind(host);
host.getSourceFile = (file, language, onError) => {
  if (inMemory.has(file)) return ts.createSourceFile(file, inMemory.get(file), language, true);
  if (!parsed.has(file)) parsed.set(file, readSourceFile(file, language, onError));
  return parsed.get(file);
};
const fileExists = host.fileExists.bind(host);
host.fileExists = (file) => inMemory.has(file) || fileExists(file);
const readFile = host.readFile.bind(host);
host.readFile = (file) => (inMemory.has(file) ? inMemory.get(file) : readFile(file));

let failed = 0;
function check(what, files) {
  const program = ts.createProgram(files, options, host);
  const diagnostics = ts.getPreEmitDiagnostics(program);
  if (diagnostics.length === 0) {
    console.log(`ok      ${what}`);
    return;
  }
  ++failed;
  console.log(`FAILED  ${what}`);
  console.log(ts.formatDiagnostics(diagnostics, {
    getCanonicalFileName: (file) => file,
    getCurrentDirectory: () => root,
    getNewLine: () => '\n',
  }));
}

console.log(`TypeScript ${ts.version}, --strict`);
check('docs/kestrone.d.ts', [declarations]);
const found = examples();
if (found.length === 0) {
  console.log('FAILED  docs/page-api.md has no ```ts or ```js example');
  ++failed;
}
for (const example of found) {
  inMemory.set(example.file, example.text);
  check(path.relative(root, example.file), [declarations, example.file]);
}
// These name the declarations themselves, as a page does.
for (const page of ['module_page.ts', 'wrong_calls.ts'])
  check(`tests/page_api/${page}`, [path.join(__dirname, page)]);

if (failed) {
  console.log(`${failed} check(s) failed`);
  process.exit(1);
}
