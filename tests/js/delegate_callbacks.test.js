'use strict';
// Delegate callbacks as the binding raises them (DelegateCaller), through the
// host-road test module, against the journaling delegate harness.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { makeDelegate, CALLBACKS } = require('./support/delegate');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const probe = require(path.join(addonDir, 'zent_http_road_probe.node'));

const roads = [];
function open(delegateOrGetter) {
  const agentObject = {};
  if (typeof delegateOrGetter === 'function') {
    Object.defineProperty(agentObject, 'jsDelegate', { get: delegateOrGetter });
  } else {
    Object.defineProperty(agentObject, 'jsDelegate', { value: delegateOrGetter });
  }
  const road = probe.open(agentObject);
  roads.push(road);
  return road;
}
test.afterEach(() => {
  while (roads.length) probe.close(roads.pop());
});

test('each callback calls the like-named function with the delegate as this', () => {
  const rows = [
    ['timeSkewChanged', [-1500]],
    ['timeSkewChanged', [2 ** 40]],
    ['agentInitialized', []],
    ['startProcessSnapshot', []],
    ['agentReset', []],
    ['agentDisabled', []],
    ['businessTransactionDropped', ['5f0c2a1e-guid']],
  ];
  for (const [name, args] of rows) {
    const harness = makeDelegate();
    const road = open(harness.delegate);
    assert.equal(probe.raise(road, name, ...args), 'CALLED', name);
    const calls = harness.calls(name);
    assert.equal(calls.length, 1, name);
    assert.deepEqual(calls[0].args, args, name);
    assert.equal(calls[0].self, harness.delegate, name);
    assert.equal(harness.journal.length, 1, `${name}: nothing else called`);
  }
});

test('a missing or non-function callback is skipped without an error', () => {
  for (const name of CALLBACKS) {
    for (const options of [{ missing: [name] }, { nonFunction: [name] }]) {
      const harness = makeDelegate(options);
      const road = open(harness.delegate);
      assert.equal(probe.raise(road, name), 'SKIPPED', `${name} ${JSON.stringify(options)}`);
      assert.equal(harness.journal.length, 0);
    }
  }
});

test('the delegate and its function are read afresh at every call', () => {
  const harness = makeDelegate({ missing: ['agentReset'] });
  let current = harness.delegate;
  const road = open(() => current);
  assert.equal(probe.raise(road, 'agentReset'), 'SKIPPED');
  const added = [];
  harness.delegate.agentReset = function agentReset() { added.push(this); };
  assert.equal(probe.raise(road, 'agentReset'), 'CALLED');
  assert.deepEqual(added, [harness.delegate]);
  const other = makeDelegate();
  current = other.delegate;
  probe.raise(road, 'agentReset');
  assert.equal(added.length, 1);
  assert.equal(other.calls('agentReset')[0].self, other.delegate);
});

test('a throwing callback leaves its exception to the caller; no delegate object fails', () => {
  const harness = makeDelegate({ throwing: ['agentDisabled'] });
  const road = open(harness.delegate);
  assert.throws(() => probe.raise(road, 'agentDisabled'), { message: 'agentDisabled failed' });
  assert.equal(harness.calls('agentDisabled').length, 1);
  const bare = open(undefined);
  assert.throws(() => probe.raise(bare, 'agentInitialized'), { message: 'Cannot convert undefined or null to object' });
});

test('callbacks raised while an answer is handled run in order once it returned', () => {
  let road;
  const seen = [];
  const harness = makeDelegate({
    send: 'hold',
    throwing: ['agentReset'],
    callIn: {
      agentInitialized() { seen.push(['agentInitialized', probe.journal(road).slice()]); },
      agentReset() { seen.push(['agentReset', probe.journal(road).slice()]); },
    },
  });
  road = open(harness.delegate);
  const first = probe.send(road, { raiseOnAnswer: 'agentInitialized' });
  const second = probe.send(road, { raiseOnAnswer: 'agentReset' });
  const [r1, r2] = harness.requests;

  r1.onComplete('SUCCESS', 200, Buffer.from('a'));
  // The callback ran after the completion had finished with the answer.
  assert.deepEqual(seen[0], ['agentInitialized',
    [`sent ${first.id}`, `sent ${second.id}`, `complete ${first.id}`, `answered ${first.id}`]]);

  // A deferred callback that throws: cleared and logged, the host's
  // onComplete returns normally.
  assert.equal(r2.onComplete('SUCCESS', 200, Buffer.from('b')), undefined);
  assert.equal(seen[1][1].at(-1), `answered ${second.id}`);
  const warn = probe.logLines(road).find((l) => l.level === 3);
  assert.deepEqual(warn, { channel: 'agent', level: 3, text: 'JavaScript exception in agentReset: Error: agentReset failed' });
  assert.ok(probe.logLines(road).some((l) => l.level === 0 && l.text === 'Deferring delegate callback agentReset'));
});

test('businessTransactionDropped: the GUID goes to JavaScript, and the context is dropped whatever the call did', () => {
  const name = 'businessTransactionDropped';
  // [delegate options, the error thrown (null: none), whether the function runs]
  const rows = [
    [{}, null, true],
    [{ missing: [name] }, null, false],
    [{ nonFunction: [name] }, null, false],
    [{ throwing: [name] }, `${name} failed`, true],
  ];
  for (const [options, error, runs] of rows) {
    const harness = makeDelegate(options);
    const road = open(harness.delegate);
    if (error) {
      assert.throws(() => probe.dropped(road, 7), { message: error });
    } else {
      assert.equal(probe.dropped(road, 7), undefined);
    }
    assert.deepEqual(probe.journal(road), ['guid 7', 'drop 7'], JSON.stringify(options));
    const calls = harness.calls(name);
    assert.deepEqual(calls.map((c) => [c.args, c.self]), runs ? [[['guid-7'], harness.delegate]] : []);
  }
});
