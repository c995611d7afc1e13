'use strict';
// The analytics recorder of the profiling addon, against the golden event
// texts that the unit tests of the event builder check too. The recorder is
// process-wide: the tests run in order, and the first one needs a process in
// which initAnalytics has not run yet (node --test gives each file its own).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { loadAddon, addonPath } = require('./support/zentrovalis');

const z = loadAddon();
const golden = (name) => fs.readFileSync(path.join(__dirname, '../data/analytics', name), 'utf8');

const identity = {
  applicationId: '12', applicationName: 'Shop', tierId: 34, tierName: 'web', nodeId: '56', nodeName: 'node-1',
};

const minimalTransaction = {
  eventTimestamp: '2024-05-01T09:03:07Z',
  requestGUID: '0b6d1f3e-2a4c-4e8f-9a1b-3c5d7e9f1a2b',
  transactionId: 7,
  transactionName: '/',
  requestExperience: 'NORMAL',
};

const fullTransaction = {
  eventTimestamp: '2024-05-01T09:03:07.250000Z',
  requestGUID: '6f1c2a7e-1b2c-4d5e-8f90-a1b2c3d4e5f6',
  transactionId: 4101,
  transactionName: '/checkout',
  clientRequestGUID: 'c0ffee00-0000-4000-8000-000000000001',
  requestExperience: 'SLOW',
  transactionTime: 1234,
  entryPoint: true,
  exitCalls: [
    { exitCallType: 'HTTP', avgResponseTimeMillis: 120, numberOfCalls: 1, numberOfErrors: 0, toEntityId: '77',
      toEntityType: 'APPLICATION_COMPONENT' },
    { exitCallType: 'DB', avgResponseTimeMillis: 45, numberOfCalls: 2, numberOfErrors: 1 },
  ],
  httpData: {
    url: 'http://shop.example/checkout?step=2',
    principal: 'alice',
    sessionId: 's-42',
    sessionObjects: [{ name: 'cart', value: '3 items' }],
    uriPathSegments: [{ name: '1', value: 'checkout' }],
    cookies: [{ name: 'JSESSIONID', value: 'abc' }],
    headers: [{ name: 'X-Null', value: 'Null' }, { name: 'Accept', value: 'text/html' }, { name: 'X-Empty', value: '' }],
    parameters: [{ name: 'step', value: '2' }, { name: 'q', value: 'café ✓ 🛒' }],
  },
  userData: [
    { name: 'big', value: 4294967295 },
    { name: 'count', value: 5 },
    { name: 'debt', value: -3 },
    { name: 'missing' },
    { name: 'note', value: 'hello' },
    { name: 'ratio', value: 1.5 },
    { name: 'vip', value: true },
  ],
};

// A fresh, enabled recorder whose reports are collected.
function freshRecorder(enable = true) {
  const reports = [];
  z.initAnalytics(identity, (batch) => reports.push(batch));
  if (enable) z.enableAnalytics(true);
  return reports;
}

// The events of one transaction object, parsed.
function eventOf(transaction) {
  const reports = freshRecorder();
  z.recordTransaction(transaction);
  z.reportTransactions();
  assert.equal(reports.length, 1);
  const events = JSON.parse(reports[0]);
  assert.equal(events.length, 1);
  return { event: events[0], segment: events[0].segments[0], text: reports[0] };
}

test('before initAnalytics the other three functions do nothing', () => {
  let getterRuns = 0;
  const watched = { get transactionName() { getterRuns++; return 'x'; } };
  assert.equal(z.enableAnalytics(true), undefined);
  assert.equal(z.recordTransaction(watched), undefined);
  assert.equal(z.reportTransactions(), undefined);
  assert.equal(getterRuns, 0);
  // Nothing was queued for the first recorder either.
  const reports = freshRecorder();
  z.reportTransactions();
  assert.deepEqual(reports, []);
});

test('the exported functions return undefined; undefined or null first arguments do nothing', () => {
  const reports = freshRecorder();
  assert.equal(z.recordTransaction(minimalTransaction), undefined);
  assert.equal(z.initAnalytics(undefined, () => assert.fail('replaced')), undefined);
  assert.equal(z.initAnalytics(null), undefined);
  assert.equal(z.initAnalytics(), undefined);
  assert.equal(z.recordTransaction(undefined), undefined);
  assert.equal(z.recordTransaction(null), undefined);
  assert.equal(z.recordTransaction(), undefined);
  assert.equal(z.reportTransactions(), undefined);
  assert.equal(reports.length, 1);
  assert.equal(JSON.parse(reports[0]).length, 1);
  // An empty queue calls nothing.
  z.reportTransactions();
  assert.equal(reports.length, 1);
});

test('two transactions are reported as one call equal to the golden batch', () => {
  const reports = freshRecorder();
  z.recordTransaction(minimalTransaction);
  z.recordTransaction(fullTransaction);
  z.reportTransactions();
  assert.equal(reports.length, 1);
  assert.equal(reports[0], golden('two_event_batch.json'));
  assert.equal(reports[0], `[${golden('minimal_event.json')}, ${golden('full_event.json')}]`);
  const [, full] = JSON.parse(reports[0]);
  const http = full.segments[0].httpData;
  assert.deepEqual(http.parameters, { q: 'café ✓ 🛒', step: '2' });
  assert.deepEqual(http.headers, { Accept: 'text/html', 'X-Empty': null, 'X-Null': 'Null' });
});

test('enableAnalytics turns recording on for the value true only', () => {
  const cases = [
    [[true], true], [[false], false], [[1], false], [['true'], false], [[{}], false], [[[]], false],
    [[new Boolean(true)], false], [[], false], [[true, false], true],
  ];
  for (const [args, enabled] of cases) {
    const reports = freshRecorder(false);
    z.enableAnalytics(...args);
    z.recordTransaction(minimalTransaction);
    z.reportTransactions();
    assert.equal(reports.length, enabled ? 1 : 0, `enableAnalytics(${args.map(String)})`);
  }
  // Disabling keeps what was queued; re-enabling records again.
  const reports = freshRecorder();
  z.recordTransaction(minimalTransaction);
  z.enableAnalytics(false);
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  assert.equal(JSON.parse(reports[0]).length, 1);
});

// A list of the given length whose elements must not be read: its first
// element is a throwing getter, the rest are holes.
function untouchable(length) {
  const list = [];
  list.length = length;
  Object.defineProperty(list, 0, { get() { throw new Error('element read'); } });
  return list;
}

// The seven lists of a transaction object, each as a transaction holding `list`.
const listHolders = [
  ['exitCalls', (list) => ({ exitCalls: list })],
  ['userData', (list) => ({ userData: list })],
  ...['sessionObjects', 'uriPathSegments', 'parameters', 'headers', 'cookies'].map(
    (name) => [`httpData.${name}`, (list) => ({ httpData: { [name]: list } })]),
];

test('a disabled recorder reads nothing of the transaction', () => {
  const reports = freshRecorder(false);
  const read = [];
  const transaction = new Proxy({}, { get(target, name) { read.push(name); return undefined; } });
  z.recordTransaction(transaction);
  assert.deepEqual(read, []);
  // Lists of the largest length an array can have are not walked either.
  for (const [what, holding] of listHolders) {
    assert.equal(z.recordTransaction(holding(untouchable(2 ** 32 - 1))), undefined, what);
  }
  z.reportTransactions();
  assert.deepEqual(reports, []);
});

test('the lists of one transaction share a budget of 10000 elements, holes included', () => {
  for (const [what, holding] of listHolders) {
    for (const length of [10001, 2 ** 32 - 1]) {
      const reports = freshRecorder();
      assert.throws(() => z.recordTransaction(holding(untouchable(length))), RangeError, `${what} of ${length}`);
      z.reportTransactions();
      assert.deepEqual(reports, [], what);
    }
  }
  const holes = (length) => new Array(length);
  const reports = freshRecorder();
  z.recordTransaction({ exitCalls: holes(4000), userData: holes(3000), httpData: { headers: holes(3000) } });
  assert.throws(() => z.recordTransaction({ exitCalls: holes(4000), userData: holes(3000),
    httpData: { headers: holes(2999), cookies: [{ name: 'c', value: 'over' }, undefined] } }), RangeError);
  z.reportTransactions();
  assert.equal(JSON.parse(reports[0]).length, 1);
});

test('the texts of one transaction share a budget of 4 MiB', () => {
  const mebibyte = 'x'.repeat(2 ** 20);
  const sharing = (count) => Array.from({ length: count }, (_, i) => ({ name: `k${i}`, value: mebibyte }));
  const cases = [
    ['userData', (count) => ({ userData: sharing(count) })],
    ['headers', (count) => ({ httpData: { headers: sharing(count) } })],
    ['url and parameters', (count) => ({ httpData: { url: mebibyte, parameters: sharing(count - 1) } })],
  ];
  for (const [what, holding] of cases) {
    const reports = freshRecorder();
    // One shared text read again and again costs its length each time.
    assert.throws(() => z.recordTransaction(holding(5)), RangeError, what);
    assert.throws(() => z.recordTransaction({ transactionName: mebibyte, ...holding(4) }), RangeError, what);
    z.recordTransaction(holding(3));
    z.reportTransactions();
    assert.equal(JSON.parse(reports[0]).length, 1, what);
  }
});

test('user data is typed by the first test that holds', () => {
  const cases = [
    [5, '5', 5],
    [-5, '-5', -5],
    [2147483647, '2147483647', 2147483647],
    [2147483648, '2147483648', 2147483648],
    [4294967295, '4294967295', 4294967295],
    [4294967296, '4294967296.0', 4294967296],
    [1.5, '1.5', 1.5],
    [-0.25, '-0.25', -0.25],
    [1e21, '1e+21', 1e21],
    [NaN, 'null', null],
    [-Infinity, '-1e+9999', -Infinity],
    [true, 'true', true],
    [false, 'false', false],
    ['5', '"5"', '5'],
    [new Number(5), '"5"', '5'],
    [new Boolean(false), '"false"', 'false'],
    [{}, '"[object Object]"', '[object Object]'],
    [[1, 2], '"1,2"', '1,2'],
    [10n, '"10"', '10'],
    [null, 'null', null],
    [undefined, 'null', null],
    ['', 'null', null],
  ];
  for (const [value, text, parsed] of cases) {
    const { segment, text: batch } = eventOf({ userData: [{ name: 'k', value }] });
    assert.ok(batch.includes(`"k" : ${text}\n`), `${String(value)}: ${batch}`);
    assert.deepEqual(segment.userData, { k: parsed });
  }
});

test('missing, null and non-array properties count as empty; non-object elements are skipped', () => {
  const { event, segment } = eventOf({});
  assert.equal(event.transactionId, 0);
  assert.equal(event.transactionName, null);
  assert.equal(event.eventTimestamp, 'undefined');
  assert.equal(segment.segmentTimestamp, null);
  assert.equal(segment.transactionTime, 0);
  assert.equal(segment.entryPoint, false);
  assert.deepEqual(segment.httpData, { principal: null, sessionId: null, url: null });
  assert.equal('exitCalls' in segment || 'userData' in segment || 'errorList' in segment, false);

  for (const value of [undefined, null, 0, 'list', { 0: { name: 'a', value: 'b' }, length: 1 }]) {
    const { segment: s } = eventOf({
      exitCalls: value,
      userData: value,
      httpData: value === undefined || value === null ? value : { headers: value, cookies: value, url: value },
    });
    assert.equal('exitCalls' in s || 'userData' in s, false, String(value));
    assert.deepEqual(Object.keys(s.httpData).sort(), ['principal', 'sessionId', 'url']);
  }

  const { segment: s } = eventOf({
    exitCalls: [1, null, 'x', undefined, { exitCallType: 'CACHE', numberOfCalls: '3', avgResponseTimeMillis: -1 }],
    httpData: { headers: [null, undefined, { name: 'h' }, 5], parameters: [{ value: 'v' }] },
    userData: [null, { value: 1 }],
  });
  assert.deepEqual(s.exitCalls, [{
    avgResponseTimeMillis: 4294967295, customExitCallDefinitionId: '0', exitCallType: 'CACHE',
    isCustomExitCall: false, isSynchronous: false, numberOfCalls: 3, numberOfErrors: 0,
    toEntity: { entityId: null, entityType: null },
  }]);
  // A primitive element becomes an object whose name and value are missing.
  assert.deepEqual(s.httpData.headers, { h: null, undefined: null });
  assert.deepEqual(s.httpData.parameters, { undefined: 'v' });
  assert.deepEqual(s.userData, { undefined: 1 });
});

test('repeated names keep the last value, in byte order of the names', () => {
  const list = [
    { name: 'b', value: '1' }, { name: 'a', value: '2' }, { name: 'B', value: '3' }, { name: 'b', value: '4' },
    { name: 'é', value: '5' }, { name: 'a', value: '6' },
  ];
  const { segment, text } = eventOf({
    httpData: { cookies: list, sessionObjects: list, uriPathSegments: list },
    userData: list.map(({ name, value }) => ({ name, value: Number(value) })),
  });
  const expected = { B: '3', a: '6', b: '4', é: '5' };
  for (const map of ['cookies', 'sessionObjects', 'uriPathSegments']) {
    assert.deepEqual(segment.httpData[map], expected);
    assert.deepEqual(Object.keys(segment.httpData[map]), ['B', 'a', 'b', 'é']);
  }
  assert.deepEqual(segment.userData, { B: 3, a: 6, b: 4, é: 5 });
  assert.ok(text.indexOf('"B" : 3') < text.indexOf('"a" : 6') && text.indexOf('"b" : 4') < text.indexOf('"\\u00e9" : 5'));
});

test('identity is read by string conversion at initAnalytics', () => {
  const { event, segment } = eventOf(minimalTransaction);
  assert.deepEqual([event.application, event.applicationId, segment.tier, segment.tierId, segment.node, segment.nodeId],
    ['Shop', '12', 'web', '34', 'node-1', '56']);
  const reports = [];
  z.initAnalytics({ applicationName: null, tierId: -1 }, (b) => reports.push(b));
  z.enableAnalytics(true);
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  const [e] = JSON.parse(reports[0]);
  assert.deepEqual([e.application, e.applicationId, e.segments[0].tierId, e.segments[0].node], [null, null, '-1', null]);
});

test('a throwing report function gets the events back to the front; the next report delivers them', () => {
  const reports = [];
  let fail = true;
  z.initAnalytics(identity, (batch) => {
    if (fail) {
      fail = false;
      z.recordTransaction(fullTransaction); // queued meanwhile: after the put-back events
      throw new Error('sink down');
    }
    reports.push(batch);
  });
  z.enableAnalytics(true);
  z.recordTransaction(minimalTransaction);
  assert.throws(() => z.reportTransactions(), { message: 'sink down' });
  z.reportTransactions();
  assert.deepEqual(reports, [golden('two_event_batch.json')]);
});

test('a report value that is not a function throws a TypeError and the events stay queued', () => {
  for (const report of [undefined, 'report', { call() {} }]) {
    z.initAnalytics(identity, report);
    z.enableAnalytics(true);
    z.reportTransactions(); // empty queue: nothing to report, nothing thrown
    z.recordTransaction(minimalTransaction);
    assert.throws(() => z.reportTransactions(), TypeError);
    // Still queued: the next call tries again.
    assert.throws(() => z.reportTransactions(), TypeError);
  }
});

test('a throwing getter reaches the caller and queues nothing', () => {
  const reports = freshRecorder();
  const boom = { get transactionName() { throw new RangeError('getter'); } };
  assert.throws(() => z.recordTransaction(boom), RangeError);
  assert.throws(() => z.recordTransaction({ userData: [{ name: 'k', value: Symbol('s') }] }), TypeError);
  assert.throws(() => z.recordTransaction({ transactionId: { valueOf() { throw new Error('valueOf'); } } }),
    /valueOf/);
  assert.throws(() => z.initAnalytics({ get nodeName() { throw new Error('identity'); } }, () => {}), /identity/);
  // The recorder in place is the one from before the failed initAnalytics.
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  assert.equal(reports.length, 1);
  assert.equal(JSON.parse(reports[0]).length, 1);
});

test('initAnalytics from inside a report function or a getter does not crash', () => {
  const newReports = [];
  const restart = () => z.initAnalytics(identity, (batch) => newReports.push(batch));
  z.initAnalytics(identity, () => {
    restart();
    throw new Error('after restart');
  });
  z.enableAnalytics(true);
  z.recordTransaction(minimalTransaction);
  assert.throws(() => z.reportTransactions(), /after restart/);
  // The events went back to the recorder they came from, which is gone.
  z.enableAnalytics(true);
  z.reportTransactions();
  assert.deepEqual(newReports, []);

  // A getter that restarts the recorder mid-read: the event goes to the old one.
  freshRecorder();
  z.recordTransaction({ get transactionName() { restart(); global.gc?.(); return 'x'; } });
  z.enableAnalytics(true);
  z.reportTransactions();
  assert.deepEqual(newReports, []);
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  assert.equal(newReports.length, 1);

  // A report function that reports again sees an empty queue.
  const nested = [];
  z.initAnalytics(identity, (batch) => {
    nested.push(batch);
    z.reportTransactions();
  });
  z.enableAnalytics(true);
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  assert.equal(nested.length, 1);
});

test('a second initAnalytics starts afresh', () => {
  const first = freshRecorder();
  z.recordTransaction(minimalTransaction);
  const second = [];
  z.initAnalytics({ ...identity, applicationName: 'Other' }, (batch) => second.push(batch));
  z.recordTransaction(minimalTransaction); // disabled again
  z.reportTransactions();
  assert.deepEqual(first, []);
  assert.deepEqual(second, []);
  z.enableAnalytics(true);
  z.recordTransaction(minimalTransaction);
  z.reportTransactions();
  assert.deepEqual(first, []);
  assert.equal(second.length, 1);
  assert.equal(JSON.parse(second[0])[0].application, 'Other');
});

test('a process with queued events exits cleanly, at its end or through process.exit', () => {
  for (const ending of ['', 'process.exit(0);']) {
    const script = `
      const z = require(${JSON.stringify(addonPath)});
      z.initAnalytics({ nodeName: 'n' }, () => {});
      z.enableAnalytics(true);
      for (let i = 0; i < 100; i++) z.recordTransaction({ transactionName: 't' + i });
      console.log('queued');
      ${ending}`;
    const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 30000 });
    assert.equal(out.trim(), 'queued');
  }
});
