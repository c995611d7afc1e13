'use strict';
// The package's TypeScript declarations (types/) against the addons as
// built: every method of NodeAgent and every export of the profiling addon is
// declared with its comment, nothing is declared that the addons lack, and a
// typed use of both compiles.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const ts = require('typescript');

const ROOT = path.join(__dirname, '../..');
const addonDir = process.env.ZENT_ADDON_DIR || path.join(ROOT, 'build/addons');

// The exported names of a declaration file: functions, classes and
// constants, each with whether it has a documentation comment, and the
// methods of each class likewise.
function declarations(file) {
  const source = ts.createSourceFile(file, fs.readFileSync(file, 'utf8'), ts.ScriptTarget.Latest, true);
  const documented = (node) => ts.getJSDocCommentsAndTags(node).length > 0;
  const values = new Map();
  const classes = new Map();
  for (const statement of source.statements) {
    const exported = ts.getCombinedModifierFlags(statement) & ts.ModifierFlags.Export;
    if (!exported) continue;
    if (ts.isFunctionDeclaration(statement)) values.set(statement.name.text, documented(statement));
    if (ts.isVariableStatement(statement)) {
      for (const v of statement.declarationList.declarations) values.set(v.name.getText(source), documented(statement));
    }
    if (ts.isClassDeclaration(statement)) {
      values.set(statement.name.text, true);
      const methods = new Map();
      for (const member of statement.members) {
        if (ts.isMethodDeclaration(member)) methods.set(member.name.getText(source), documented(member));
      }
      classes.set(statement.name.text, methods);
    }
  }
  return { values, classes };
}

// Both ways: what the addon has that is not declared, and the reverse.
function compare(actual, declared, what) {
  const missing = actual.filter((name) => !declared.has(name)).sort();
  const extra = [...declared.keys()].filter((name) => !actual.includes(name)).sort();
  assert.deepEqual({ undeclared: missing, notInTheAddon: extra }, { undeclared: [], notInTheAddon: [] }, what);
  const undocumented = [...declared].filter(([, doc]) => !doc).map(([name]) => name);
  assert.deepEqual(undocumented, [], `${what}: each declaration says what it is for`);
}

test('types/index.d.ts declares the agent addon\'s exports and every NodeAgent method, and no other', () => {
  const addon = require(path.join(addonDir, 'zent_quabrine.node'));
  const { values, classes } = declarations(path.join(ROOT, 'types/index.d.ts'));
  compare(Object.keys(addon), values, 'exports of zent_quabrine');
  const methods = Object.getOwnPropertyNames(addon.NodeAgent.prototype).filter((name) => name !== 'constructor');
  assert.ok(methods.length > 40);
  compare(methods, classes.get('NodeAgent'), 'methods of NodeAgent');
});

test('types/profiler.d.ts declares every export of the profiling addon, and no other', () => {
  const profiler = require(path.join(addonDir, 'zentrovalis.node'));
  const { values } = declarations(path.join(ROOT, 'types/profiler.d.ts'));
  assert.ok(Object.keys(profiler).length > 10);
  compare(Object.keys(profiler), values, 'exports of zentrovalis');
});

test('a typed use of both addons compiles against the declarations (tsc --noEmit)', () => {
  const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
  const run = spawnSync(process.execPath, [tsc, '-p', path.join(ROOT, 'tests/types/tsconfig.json')],
    { encoding: 'utf8' });
  assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
});
