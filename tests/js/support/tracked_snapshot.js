'use strict';
// A child process of the heap suite (a fault here ends only this process):
// takes a heap snapshot whose chunk function, from the chunk that shows the
// allocation-trace sections on, does one thing to the tracker or the
// stream, and prints what it saw as one JSON line.
// Usage: node tracked_snapshot.js <case>
//   stop, restart, start, allocate, reenter, throw: with tracking on
//   start-untracked: with tracking off
//   bound: with tracking on, a heap whose serialisation is larger than the
//     bound on holding it (run with --max-old-space-size=32)
const v8 = require('v8');
const { loadAddon } = require('./zentrovalis');

const z = loadAddon();
const kind = process.argv[2];

// Allocation sites of their own: a trace tree and a function list that span
// many chunks.
const kept = [];
const site = (i) => new Function(`return [{ site: ${i} }]`)();

const refusals = new Set();
const attempt = (fn) => {
  try {
    fn();
  } catch (e) {
    refusals.add(`${e.constructor.name}: ${e.message}`);
  }
};
let fresh = 0;
const actions = {
  stop: () => attempt(() => z.stopTrackingHeapObjects()),
  restart: () => {
    attempt(() => z.stopTrackingHeapObjects());
    attempt(() => z.startTrackingHeapObjects());
  },
  start: () => attempt(() => z.startTrackingHeapObjects()),
  allocate: () => {
    for (let k = 0; k < 200; k++) kept.push(site(1e6 + fresh++));
  },
  reenter: () => attempt(() => z.takeHeapSnapshot(() => true)),
  throw: () => {
    throw new Error('chunk refused');
  },
};
actions['start-untracked'] = actions.start;

// Streams a snapshot; `act` runs at every chunk from the one in which the
// trace sections begin. The chunks are kept unless `keep` is false.
function snapshot(act = () => {}, keep = true) {
  const chunks = [];
  let calls = 0;
  let bytes = 0;
  let tail = '';
  let inTrace = false;
  let thrown = null;
  try {
    z.takeHeapSnapshot((chunk) => {
      calls++;
      bytes += chunk.length;
      if (keep) chunks.push(chunk);
      tail = tail.slice(-32) + chunk;
      inTrace = inTrace || tail.includes('"trace_function_infos":[');
      if (inTrace) act();
      return true;
    });
  } catch (e) {
    thrown = `${e.constructor.name}: ${e.message}`;
  }
  return { chunks, calls, bytes, complete: tail.endsWith(']}'), thrown };
}

// Whether the trace sections agree with the header and the nodes.
function traceConsistency(text) {
  const s = JSON.parse(text);
  const { meta, trace_function_count: functionCount } = s.snapshot;
  const infosAgree = s.trace_function_infos.length === functionCount * meta.trace_function_info_fields.length;
  const treeIds = new Set();
  let indexesAgree = true;
  const walk = (node) => {
    for (let i = 0; i < node.length; i += 5) {
      treeIds.add(node[i]);
      if (node[i + 1] >= functionCount) indexesAgree = false;
      walk(node[i + 4]);
    }
  };
  walk(s.trace_tree);
  const width = meta.node_fields.length;
  const traceAt = meta.node_fields.indexOf('trace_node_id');
  let nodesAgree = true;
  for (let i = traceAt; i < s.nodes.length; i += width) {
    if (s.nodes[i] !== 0 && !treeIds.has(s.nodes[i])) nodesAgree = false;
  }
  return { functionCount, infosAgree, indexesAgree, nodesAgree };
}

function main() {
  if (kind === 'bound') {
    for (let i = 0; i < 100000; i++) kept.push({ a: i, b: `x${i}`, c: [i] });
    z.startTrackingHeapObjects();
    const held = snapshot(undefined, false);
    z.stopTrackingHeapObjects();
    const streamed = snapshot(undefined, false);
    return {
      heldCalls: held.calls,
      thrown: held.thrown,
      heapLimit: v8.getHeapStatistics().heap_size_limit,
      streamedBytes: streamed.bytes,
      streamedComplete: streamed.thrown === null && streamed.complete,
      kept: kept.length,
    };
  }
  if (kind !== 'start-untracked') {
    z.startTrackingHeapObjects();
    for (let i = 0; i < 3000; i++) kept.push(site(i));
  }
  const taken = snapshot(actions[kind]);
  const result = { calls: taken.calls, thrown: taken.thrown, refusals: [...refusals] };
  if (taken.thrown === null) {
    result.maxChunk = Math.max(...taken.chunks.map((c) => c.length));
    result.trace = traceConsistency(taken.chunks.join(''));
  }
  // The exports work again once the call has returned; the tracking state is
  // whatever it was before the call.
  result.trackingAfter = traceConsistency(snapshot().chunks.join('')).functionCount > 0;
  z.stopTrackingHeapObjects();
  result.afterStop = traceConsistency(snapshot().chunks.join('')).functionCount;
  return result;
}

console.log(JSON.stringify(main()));
