'use strict';
// The conversions of JavaScript process snapshots and transaction call
// graphs into the controller's messages, called through the test module
// zent_binding_probe and decoded with the stand-in's schema.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { schema } = require('./support/controller_stand_in');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const probe = require(path.join(addonDir, 'zent_snapshot_probe.node'));

const ARRAY_MESSAGE = 'assertion (inValueBoolean == true) failed: Expected in value to be an array';

function decoded(typeName, outcome) {
  if (outcome.value === null) return null;
  const type = schema().lookupType(`com.corvanthine.ee.dto.pb.${typeName}`);
  return type.toObject(type.decode(outcome.value), { longs: Number });
}
const processSnapshot = (object) => {
  const outcome = probe.convertProcessSnapshot(object);
  return { ...outcome, message: decoded('ProcessSnapshotData', outcome) };
};
const transactionSnapshot = (object) => {
  const outcome = probe.convertTransactionSnapshot(object);
  return { ...outcome, message: decoded('DotnetTransactionSnapshotDataWrapper', outcome) };
};
const placeholders = (n) => Array.from({ length: n }, () => ({ type: 'UNDEFINED' }));

test('a process snapshot: every mapping, names, placeholders and the summaries', () => {
  const { message, error, log } = processSnapshot({
    snapshotRequestID: 11,
    timestamp: 1234,
    processCallGraph: {
      numOfRootElements: 2,
      callElements: [
        {
          klass: 'K', method: 'm', lineNumber: 5, timeTaken: 30, type: 'JS', numChildren: 3,
          exitCalls: [{ detailString: 'd', properties: [{ name: 'n', value: 'v' }], timeTakenInMillis: 4, count: 2, errorDetails: 'e' }],
          procCallElemBTData: [{ btID: 7, btSnapGUID: 'g1', count: 1, totalTimeTaken: 9 }, { btID: 7, btSnapGUID: 'g2' }],
        },
        { klass: 'K2', method: 'm2', fileName: 'f.js', timeTaken: 12, numChildren: -4, procCallElemBTData: [{ btID: 7, btSnapGUID: 'g1' }] },
      ],
    },
    processAllocationGraph: {
      numOfRootElements: 1,
      allocationElements: [{
        numChildren: 2, size: 40, count: 3, klass: 'A', method: 'am', fileName: 'a.js', lineNumber: 8, type: 'T',
        procAllocationElemBTData: [{ btID: 7, btSnapGUID: 'g1', count: 1, totalSize: 40 }],
      }],
    },
    btCalls: [{ btID: 7, count: 2, totalTimeTaken: 50 }],
    guid: 'req-guid',
    asyncActivity: 'act',
  });
  assert.equal(error, null);
  assert.deepEqual(log, []);
  assert.deepEqual(message.processSnapshotDataSummary, {
    id: 11, localStartTime: 1234, requestGUID: 'req-guid', timeTakenInMilliSecs: 42, asyncActivity: 'act',
  });
  const graph = message.snapshotData.callGraph;
  assert.equal(message.snapshotData.compressed, false);
  assert.equal(graph.numRoots, 2);
  assert.deepEqual(graph.procCallElementBTDataSummaries, [{ btId: 7, guidArr: ['g1', 'g2'] }]);
  assert.deepEqual(graph.procCallGraphRoots[0], {
    parent: {
      className: 'K', methodName: 'm', names: ['K', '::', 'm', ' - ', 'undefined'], lineNumber: 5,
      timeSpentInMilliSec: 30, type: 'JS', children: placeholders(3),
      exitCalls: [{ detailString: 'd', properties: [{ name: 'n', value: 'v' }], timeTakenInMillis: 4, count: 2, errorDetails: 'e' }],
    },
    procCallElementBTDataArr: [
      { btID: 7, btSnapGUID: 'g1', count: 1, totalTime: 9 },
      { btID: 7, btSnapGUID: 'g2', count: 0, totalTime: 0 },
    ],
  });
  const second = graph.procCallGraphRoots[1].parent;
  assert.deepEqual(second.names, ['K2', '::', 'm2', ' - ', 'f.js']);
  assert.equal(second.children, undefined, 'a negative count gives no children');
  assert.equal(second.type, 'undefined');
  assert.deepEqual(message.allocationData, {
    allocationGraph: {
      numRoots: 1,
      procAllocationGraphRoots: [{
        numChildren: 2, size: 40, count: 3, klass: 'A', method: 'am', fileName: 'a.js', lineNumber: 8, type: 'T',
        procAllocationElemBTDataArr: [{ btID: 7, btSnapGUID: 'g1', count: 1, totalSize: 40 }],
      }],
    },
  });
  assert.deepEqual(message.btCalls, [{ btID: 7, count: 2, totalTime: 50 }]);
});

test('process snapshot edge cases: empty object, arrays that are not arrays, null and conversions', () => {
  let outcome = processSnapshot({});
  assert.equal(outcome.error, null);
  assert.deepEqual(outcome.message, {
    processSnapshotDataSummary: { id: 0, localStartTime: 0, requestGUID: 'undefined', timeTakenInMilliSecs: 0 },
  });

  outcome = processSnapshot({ btCalls: null, processCallGraph: null, processAllocationGraph: undefined, guid: 5, timestamp: '77' });
  assert.equal(outcome.error, null);
  assert.deepEqual(outcome.message.processSnapshotDataSummary, {
    id: 0, localStartTime: 77, requestGUID: '5', timeTakenInMilliSecs: 0,
  });

  // The first failed check ends the conversion: no message.
  for (const snapshot of [
    { btCalls: { 0: { btID: 1 }, length: 1 } },
    { processCallGraph: { callElements: 'abc' } },
    { processCallGraph: { callElements: [{ exitCalls: [{ properties: {} }] }] } },
  ]) {
    outcome = processSnapshot(snapshot);
    assert.equal(outcome.error, ARRAY_MESSAGE, JSON.stringify(snapshot));
    assert.equal(outcome.value, null);
  }
  outcome = processSnapshot({ get guid() { throw new Error('guid gone'); } });
  assert.equal(outcome.error, 'guid gone');
  assert.equal(outcome.value, null);
});

test('bounds: child counts are clamped, with a total per conversion, and array walks stop', () => {
  // One element asking for more than the call-element limit.
  let outcome = processSnapshot({ processCallGraph: { callElements: [{ numChildren: 6000 }, { numChildren: 2 }] } });
  let roots = outcome.message.snapshotData.callGraph.procCallGraphRoots;
  assert.equal(roots[0].parent.children.length, 5000);
  assert.equal(roots[1].parent.children.length, 2);
  assert.deepEqual(outcome.log, ['WARN|Snapshot conversion: a child count of 6000 cut to 5000']);

  // The total per conversion: 21 elements of 5,000 children make 100,000.
  outcome = processSnapshot({ processCallGraph: { callElements: Array.from({ length: 21 }, () => ({ numChildren: 5000 })) } });
  roots = outcome.message.snapshotData.callGraph.procCallGraphRoots;
  assert.equal(roots.reduce((sum, r) => sum + (r.parent.children || []).length, 0), 100000);
  assert.equal(roots[20].parent.children, undefined);
  assert.equal(outcome.log.length, 1);

  // A transaction call graph's children too.
  outcome = transactionSnapshot({ callGraph: { callElements: [{ numOfChildren: 1e9 }] } });
  assert.equal(outcome.message.cgWrapper.callElementWrappers[0].callElement.children.length, 5000);

  // Array walks share one element budget per conversion, with one warning:
  // the allocation elements (read first) take it all, the calls get none.
  const many = Array.from({ length: 100001 }, () => ({ btID: 1 }));
  outcome = processSnapshot({ btCalls: many, processAllocationGraph: { allocationElements: many } });
  assert.equal(outcome.error, null);
  assert.equal(outcome.message.btCalls, undefined);
  assert.equal(outcome.message.allocationData.allocationGraph.procAllocationGraphRoots.length, 100000);
  assert.deepEqual(outcome.log, ['WARN|Snapshot conversion: 100000 array elements read; an array of 100001 elements cut to 100000']);
});

test('bounds: arrays that share their elements are walked within the one budget', () => {
  // A few KB of JavaScript: 1,000 roots that all hold the same 1,000 exit
  // calls would make a million exit calls.
  const exitCall = { detailString: 'http://inventory/items', properties: [], timeTakenInMillis: 3, count: 1 };
  const shared = Array.from({ length: 1000 }, () => exitCall);
  const callElements = Array.from({ length: 1000 }, () => ({ klass: 'K', method: 'm', exitCalls: shared }));
  const rssBefore = process.memoryUsage().rss;
  const outcome = probe.convertProcessSnapshot({ processCallGraph: { callElements } });
  const grown = process.memoryUsage().rss - rssBefore;
  assert.equal(outcome.error, null);
  assert.ok(outcome.value.length < 8 << 20, `message of ${outcome.value.length} bytes`);
  assert.ok(grown < 256 << 20, `RSS grew by ${grown} bytes`);
  // Each root and each exit call is one element: 99 whole roots (99,099),
  // then the 100th with 900 of its exit calls.
  const roots = decoded('ProcessSnapshotData', outcome).snapshotData.callGraph.procCallGraphRoots;
  assert.equal(roots.length, 100);
  assert.equal(roots.reduce((sum, r) => sum + (r.parent.exitCalls || []).length, 0), 99900);
  assert.equal(roots[99].parent.exitCalls.length, 900);
  assert.deepEqual(outcome.log, ['WARN|Snapshot conversion: 100000 array elements read; an array of 1000 elements cut to 900']);
});

test('bounds: a text shared by many elements is copied within one byte budget per conversion', () => {
  const budget = 16 << 20;
  // [what, detail text, roots of 1,000 shared exit calls]: the budget's end
  // falls inside a detail, which is cut between characters.
  const rows = [
    ['4 KB of ASCII under 99,900 exit calls', 'd'.repeat(4096), 1000],
    ['2-byte characters', '\u00e9'.repeat(2048), 20],
    ['4-byte characters', '\u{1F600}'.repeat(1024), 20],
  ];
  for (const [what, detail, rootCount] of rows) {
    const exitCall = { detailString: detail, properties: [], timeTakenInMillis: 3, count: 1 };
    const shared = Array.from({ length: 1000 }, () => exitCall);
    const callElements = Array.from({ length: rootCount }, () => ({ klass: 'K', method: 'm', exitCalls: shared }));
    const rssBefore = process.memoryUsage().rss;
    const outcome = probe.convertProcessSnapshot({ processCallGraph: { callElements } });
    const grown = process.memoryUsage().rss - rssBefore;
    assert.equal(outcome.error, null, what);
    assert.ok(outcome.value.length < budget + (8 << 20), `${what}: message of ${outcome.value.length} bytes`);
    assert.ok(grown < 256 << 20, `${what}: RSS grew by ${grown} bytes`);

    const roots = decoded('ProcessSnapshotData', outcome).snapshotData.callGraph.procCallGraphRoots;
    const details = roots.flatMap((r) => (r.parent.exitCalls || []).map((c) => c.detailString || ''));
    const whole = details.findIndex((d) => d !== detail);
    const partial = details[whole];
    assert.ok(whole > 0 && partial.length < detail.length, what);
    assert.ok(detail.startsWith(partial), `${what}: the cut keeps whole characters`);
    assert.ok(details.slice(whole + 1).every((d) => d === ''), `${what}: nothing after the cut`);
    const last = roots[roots.length - 1].parent;
    assert.deepEqual([last.className || '', last.names], ['', ['', '::', '']], `${what}: later texts are empty`);
    const kept = Buffer.byteLength(partial);
    assert.ok(whole * Buffer.byteLength(detail) + kept <= budget, what);
    const textWarning = `WARN|Snapshot conversion: ${budget} bytes of text copied; "detailString" cut to ${kept} bytes ` +
      'and the texts after it left empty';
    assert.deepEqual(outcome.log.filter((line) => line.includes('of text copied')), [textWarning], what);
  }
});

test('transaction snapshots: call graph, elements, GUID pair', () => {
  const pair = (value) => [{ name: 'Process Snapshot GUIDs', value }];
  // [snapshot object, expected message]
  const rows = [
    [{ callGraph: {}, processSnapshotGUIDs: 'a,b' }, { cgWrapper: { callGraph: { nameValuePair: pair('a,b') } } }],
    [{ processSnapshotGUIDs: 'a,b' }, {}],
    [{ callGraph: null, processSnapshotGUIDs: 'a,b' }, {}],
    [{ callGraph: {} }, { cgWrapper: {} }],
    [{ callGraph: { callElements: 'not an object' } }, { cgWrapper: {} }],
    [
      { callGraph: { callElements: [{ name: 'n', type: 't', timeTaken: 5, method: 'mm', numOfChildren: 2, numChildren: 9 }, {}] }, processSnapshotGUIDs: 'g' },
      {
        cgWrapper: {
          callElementWrappers: [
            { callElement: { name: 'n', type: 't', timeSpentInMilliSec: 5, methodName: 'mm', children: placeholders(2) } },
            { callElement: { name: 'undefined', type: 'undefined', timeSpentInMilliSec: 0, methodName: 'undefined' } },
          ],
          callGraph: { nameValuePair: pair('g') },
        },
      },
    ],
  ];
  for (const [snapshot, expected] of rows) {
    const { message, error } = transactionSnapshot(snapshot);
    assert.equal(error, null, JSON.stringify(snapshot));
    assert.deepEqual(message, expected, JSON.stringify(snapshot));
  }
  const refused = transactionSnapshot({ callGraph: { callElements: { 0: {} } } });
  assert.equal(refused.error, ARRAY_MESSAGE);
  assert.equal(refused.value, null);
});
