'use strict';
// Shared helpers of the zentrovalis suites: the real addon from the build
// tree, a garbage collector that works with or without --expose-gc, heap
// snapshot parsing and polling without timing assertions.
const path = require('path');
const v8 = require('v8');
const vm = require('vm');
const async_hooks = require('async_hooks');
const { Worker } = require('worker_threads');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../../build/addons');
const addonPath = path.join(addonDir, 'zentrovalis.node');

function loadAddon() {
  return require(addonPath);
}

function forceGc() {
  if (typeof global.gc === 'function') return global.gc();
  v8.setFlagsFromString('--expose-gc');
  return vm.runInNewContext('gc')();
}

// Polls `done` on later loop turns until it holds; fails after `limitMs`
// (a generous bound, not a measurement).
async function waitFor(done, what, limitMs = 20000) {
  const start = Date.now();
  while (!done()) {
    if (Date.now() - start > limitMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// Streams a snapshot through the addon: { chunks, snapshot }.
function streamSnapshot(z) {
  const chunks = [];
  z.takeHeapSnapshot((chunk) => {
    chunks.push(chunk);
    return true;
  });
  return { chunks, snapshot: JSON.parse(chunks.join('')) };
}

// The snapshot of Node.js's own writer, parsed.
function nodeSnapshot() {
  const stream = v8.getHeapSnapshot();
  const parts = [];
  let chunk;
  while ((chunk = stream.read()) !== null) parts.push(chunk);
  return JSON.parse(Buffer.concat(parts).toString('utf8'));
}

// Iterates a parsed snapshot's nodes as { type, name, selfSize, edgeCount }.
function* snapshotNodes(snapshot) {
  const meta = snapshot.snapshot.meta;
  const fields = meta.node_fields;
  const width = fields.length;
  const typeAt = fields.indexOf('type');
  const nameAt = fields.indexOf('name');
  const sizeAt = fields.indexOf('self_size');
  const edgesAt = fields.indexOf('edge_count');
  const types = meta.node_types[typeAt];
  const { nodes, strings } = snapshot;
  for (let i = 0; i < nodes.length; i += width) {
    yield {
      type: types[nodes[i + typeAt]],
      name: strings[nodes[i + nameAt]],
      selfSize: nodes[i + sizeAt],
      edgeCount: nodes[i + edgesAt],
    };
  }
}

// Records the type of every async resource and which were destroyed.
function recordAsyncResources() {
  const types = new Map();
  const destroyed = new Set();
  const hook = async_hooks.createHook({
    init(id, type) {
      types.set(id, type);
    },
    destroy(id) {
      destroyed.add(id);
    },
  }).enable();
  return { types, destroyed, disable: () => hook.disable() };
}

// Runs `count` workers one after the other, each trying to load the addon;
// resolves to what each reported ('loaded' or 'refused: ' + message).
async function loadInWorkers(count) {
  const reports = [];
  for (let i = 0; i < count; i++) {
    const worker = new Worker(
      `const { parentPort } = require('worker_threads');
       try { require(${JSON.stringify(addonPath)}); parentPort.postMessage('loaded'); }
       catch (e) { parentPort.postMessage('refused: ' + e.message); }`,
      { eval: true },
    );
    const [message] = await Promise.all([
      new Promise((resolve) => worker.once('message', resolve)),
      new Promise((resolve) => worker.once('exit', resolve)),
    ]);
    reports.push(message);
  }
  return reports;
}

module.exports = {
  loadInWorkers,
  addonPath,
  loadAddon,
  forceGc,
  waitFor,
  streamSnapshot,
  nodeSnapshot,
  snapshotNodes,
  recordAsyncResources,
};
