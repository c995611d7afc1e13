'use strict';
// Heap snapshots streamed in chunks, the heap summary and heap-object
// tracking, against snapshots parsed here in JavaScript.
const test = require('node:test');
const assert = require('node:assert/strict');
const async_hooks = require('async_hooks');
const path = require('path');
const { execFile, execFileSync } = require('child_process');
const {
  addonPath, loadAddon, streamSnapshot, nodeSnapshot, snapshotNodes, recordAsyncResources,
} = require('./support/zentrovalis');

const z = loadAddon();

class ZvMarker {
  constructor(i) {
    this.i = i;
  }
}
const markers = Array.from({ length: 1234 }, (_, i) => new ZvMarker(i));

// Flat strings of known content, built at run time so that the source text
// holds no copy of them.
const flat = (text) => Buffer.from(text, 'utf8').toString('utf8');
const longAscii = flat('zvLong' + 'abcdefghij'.repeat(7));
const justAtLimit = flat('zvLimit' + 'x'.repeat(55));
const awkward = flat('zvAwkward"\\\r\n\t\u0001' + 'end');
const multibyte = flat('zv' + '\u00e9'.repeat(41));
const regex = new RegExp('zvRegexMarker[0-9]+');
const held = [longAscii, justAtLimit, awkward, multibyte, regex];

function summary(customNames) {
  let args;
  const result = z.getV8HeapSnapshot(customNames, (...a) => {
    args = a;
  });
  assert.equal(result, undefined);
  assert.ok(args, 'the callback has run when the call returns');
  assert.equal(args.length, 2);
  assert.equal(args[0], null);
  return args[1];
}

test('the streamed snapshot is V8 heap snapshot JSON in chunks of at most 16384 bytes', () => {
  const { chunks, snapshot } = streamSnapshot(z);
  assert.ok(chunks.length > 1);
  for (const chunk of chunks) assert.ok(chunk.length > 0 && Buffer.byteLength(chunk) <= 16384);

  const reference = nodeSnapshot();
  assert.deepEqual(snapshot.snapshot.meta, reference.snapshot.meta);
  const { meta, node_count: nodeCount, edge_count: edgeCount } = snapshot.snapshot;
  assert.equal(snapshot.nodes.length, nodeCount * meta.node_fields.length);
  assert.equal(snapshot.edges.length, edgeCount * meta.edge_fields.length);
  let edges = 0;
  let zvMarkers = 0;
  for (const node of snapshotNodes(snapshot)) {
    edges += node.edgeCount;
    if (node.type === 'object' && node.name === 'ZvMarker') zvMarkers++;
  }
  assert.equal(edges, edgeCount);
  assert.ok(zvMarkers >= markers.length);
});

test('the chunk function decides whether the stream goes on', () => {
  const cases = [
    ['returns nothing', () => undefined],
    ['returns 0', () => 0],
  ];
  for (const [what, reply] of cases) {
    let calls = 0;
    z.takeHeapSnapshot(() => {
      calls++;
      return reply();
    });
    assert.equal(calls, 1, what);
  }
  let calls = 0;
  assert.throws(() => z.takeHeapSnapshot(() => {
    calls++;
    throw new Error('chunk refused');
  }), /chunk refused/);
  assert.equal(calls, 1);
});

test('the summary counts a marker class as a snapshot parsed in JavaScript does', () => {
  const text = summary(['ZvMarker', 'ZvMarker', 'ZvNoSuchName', Symbol('not text'), 7]);
  const reference = { count: 0, size: 0 };
  for (const node of snapshotNodes(nodeSnapshot())) {
    if (node.type === 'object' && node.name === 'ZvMarker') {
      reference.count++;
      reference.size += node.selfSize;
    }
  }
  const entries = JSON.parse(text);
  assert.deepEqual(entries[0], { name: 'ZvMarker', size: reference.size, count: reference.count, type: 'CUSTOM' });
  assert.equal(entries[0].count, markers.length);
  assert.equal(entries.filter((e) => e.type === 'CUSTOM').length, 1);
  assert.ok(!entries.some((e) => e.name === 'ZvNoSuchName'));

  const system = entries.slice(1);
  assert.equal(system.length, 20);
  assert.ok(system.every((e) => e.type === 'SYSTEM' && Object.keys(e).join() === 'name,size,count,type'));
  for (let i = 1; i < system.length; i++) {
    const [a, b] = [system[i - 1], system[i]];
    assert.ok(a.count > b.count || (a.count === b.count && Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)) <= 0),
      `${a.name}/${a.count} before ${b.name}/${b.count}`);
  }
  // Compact: no white space outside the names.
  assert.doesNotMatch(text.replace(/"(?:[^"\\]|\\.)*"/g, '""'), /\s/);
});

test('summary names are shortened and escaped into valid JSON', () => {
  const asked = [longAscii, justAtLimit, awkward, multibyte].map((s) => `"${s}"`).concat(`/${regex.source}/`);
  const text = summary(asked);
  const names = JSON.parse(text).filter((e) => e.type === 'CUSTOM').map((e) => e.name);
  assert.deepEqual(names, [
    // 64 bytes with the opening quote, then "...".
    '"' + longAscii.slice(0, 63) + '...',
    // Exactly 64 bytes with both quotes: "..." all the same.
    '"' + justAtLimit + '"...',
    `"${awkward}"`,
    // Never cut inside a two-byte character: 63 bytes are kept.
    '"zv' + '\u00e9'.repeat(30) + '...',
    '/zvRegexMarker[0-9]+/',
  ]);
  assert.ok(text.includes(String.raw`"\"zvAwkward\"\\\r\n\t\u0001end\""`), text.slice(0, 400));
  assert.ok(!text.includes('\ufffd'));
  assert.equal(held.length, 5);
});

test('without a names array the summary has no custom entries; without a callback nothing happens', () => {
  const entries = JSON.parse(summary('ZvMarker'));
  assert.equal(entries.length, 20);
  assert.ok(entries.every((e) => e.type === 'SYSTEM'));
  assert.equal(z.getV8HeapSnapshot(['ZvMarker']), undefined);
});

// Objects whose constructor is named "undefined": what a hole would ask for
// if it were read as text.
const ZvUndefinedNamed = ({ undefined: class {} }).undefined;
const undefinedNamed = Array.from({ length: 3 }, () => new ZvUndefinedNamed());

test('the names array is bounded at 10000 elements and its holes ask for nothing', () => {
  let calls = 0;
  const overLimit = new Array(10001).fill('ZvMarker');
  assert.throws(() => z.getV8HeapSnapshot(overLimit, () => calls++), RangeError);
  assert.equal(calls, 0);

  const sparse = new Array(10000);
  sparse[9999] = 'ZvMarker';
  const custom = JSON.parse(summary(sparse)).filter((e) => e.type === 'CUSTOM');
  assert.deepEqual(custom.map((e) => e.name), ['ZvMarker']);
  assert.equal(JSON.parse(summary([, 'undefined'])).filter((e) => e.type === 'CUSTOM').length, 1);
  assert.equal(undefinedNamed.length, 3);

  // The largest length an array can have is refused at once, not walked.
  const script = `
    const z = require(${JSON.stringify(addonPath)});
    const names = [];
    names.length = 2 ** 32 - 1;
    try {
      z.getV8HeapSnapshot(names, () => console.log('called'));
    } catch (e) {
      console.log(e.constructor.name);
    }`;
  const out = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(out.trim(), 'RangeError');
});

test('the summary callback runs in its own async context and its exception reaches the caller', () => {
  const resources = recordAsyncResources();
  let id;
  assert.throws(() => z.getV8HeapSnapshot([], () => {
    id = async_hooks.executionAsyncId();
    throw new Error('summary refused');
  }), /summary refused/);
  resources.disable();
  assert.equal(resources.types.get(id), 'zent:native:GetV8HeapSnapshot');
});

function zvTrackedAllocation() {
  return Array.from({ length: 500 }, (_, i) => ({ i }));
}

test('heap-object tracking shows in the snapshot trace tree while on', () => {
  const traceTreeOf = () => streamSnapshot(z).snapshot;
  assert.equal(traceTreeOf().trace_tree.length, 0);
  z.startTrackingHeapObjects();
  const kept = zvTrackedAllocation();
  const tracked = traceTreeOf();
  assert.equal(z.isObjectTrackingSupported(), true);
  z.stopTrackingHeapObjects();
  assert.ok(tracked.trace_tree.length > 0);
  assert.ok(tracked.strings.includes('zvTrackedAllocation'));
  assert.equal(traceTreeOf().trace_tree.length, 0);
  assert.equal(kept.length, 500);
});

// Runs tracked_snapshot.js with `kind` in a child process: its result, or
// how it ended when it printed none.
function trackedSnapshot(kind, nodeFlags = []) {
  const script = path.join(__dirname, 'support/tracked_snapshot.js');
  return new Promise((resolve) => {
    execFile(process.execPath, [...nodeFlags, script, kind], { encoding: 'utf8', timeout: 300000 },
      (error, stdout, stderr) => {
        if (error) resolve({ kind, failed: `code ${error.code} signal ${error.signal}: ${stderr.slice(-2000)}` });
        else resolve({ kind, ...JSON.parse(stdout) });
      });
  });
}

const consistent = { infosAgree: true, indexesAgree: true, nodesAgree: true };
const refusedDuringStream = (name) => new RegExp(`^Error: ${name}: .*while takeHeapSnapshot`);

test('with tracking on, the chunk function cannot change the tracker under the serialisation', async () => {
  const kinds = ['stop', 'restart', 'start', 'allocate', 'reenter', 'throw'];
  const results = await Promise.all(kinds.map((kind) => trackedSnapshot(kind)));
  for (const r of results) {
    assert.equal(r.failed, undefined, r.kind);
    // The tracking state is the one from before the call, and the exports
    // work again after it.
    assert.equal(r.trackingAfter, true, r.kind);
    assert.equal(r.afterStop, 0, r.kind);
    if (r.kind === 'throw') {
      assert.equal(r.thrown, 'Error: chunk refused');
      continue;
    }
    assert.equal(r.thrown, null, r.kind);
    assert.ok(r.maxChunk <= 16384, r.kind);
    // The whole serialisation, its trace sections agreeing with its header
    // and its nodes.
    assert.ok(r.trace.functionCount > 3000, r.kind);
    assert.deepEqual({ ...r.trace, functionCount: undefined }, { ...consistent, functionCount: undefined }, r.kind);
  }
  const refusals = Object.fromEntries(results.map((r) => [r.kind, r.refusals]));
  assert.equal(refusals.stop.length, 1);
  assert.match(refusals.stop[0], refusedDuringStream('stopTrackingHeapObjects'));
  assert.equal(refusals.restart.length, 2);
  assert.match(refusals.start[0], refusedDuringStream('startTrackingHeapObjects'));
  assert.match(refusals.reenter[0], refusedDuringStream('takeHeapSnapshot'));
  assert.deepEqual([refusals.allocate, refusals.throw], [[], []]);
});

test('with tracking off the snapshot streams as before; the tracking exports are refused meanwhile', async () => {
  const r = await trackedSnapshot('start-untracked');
  assert.equal(r.failed, undefined);
  assert.equal(r.thrown, null);
  assert.equal(r.trace.functionCount, 0);
  assert.equal(r.refusals.length, 1);
  assert.match(r.refusals[0], refusedDuringStream('startTrackingHeapObjects'));
  assert.equal(r.trackingAfter, false);
});

test('with tracking on, a snapshot beyond the bound on holding it fails with a RangeError and no chunk', async () => {
  const r = await trackedSnapshot('bound', ['--max-old-space-size=32']);
  assert.equal(r.failed, undefined);
  const bound = Math.floor(r.heapLimit / 4);
  assert.equal(r.heldCalls, 0);
  assert.equal(r.thrown, 'RangeError: takeHeapSnapshot: with heap-object tracking on, the snapshot is larger than ' +
    `${bound} bytes (a quarter of the heap limit)`);
  // Streamed, the same heap has no such bound.
  assert.ok(r.streamedComplete && r.streamedBytes > bound, `${r.streamedBytes} bytes streamed`);
});
