'use strict';
// Side-by-side timings of the profiling addon against what Node.js offers on
// its own, in one run:
//   1. streaming a heap snapshot: takeHeapSnapshot vs v8.getHeapSnapshot()
//   2. the heap summary: getV8HeapSnapshot vs the same summary built in
//      JavaScript from a parsed snapshot
//   3. a plain HTTP server on loopback (bounded request count) without and
//      with the loop hooks and GC notifications installed (separate processes:
//      the hooks cannot be removed once the addon is loaded)
// Usage: node bench/js/zentrovalis_bench.js [rounds]
const path = require('path');
const v8 = require('v8');
const http = require('http');
const { performance } = require('perf_hooks');
const { execFileSync } = require('child_process');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const addonPath = path.join(addonDir, 'zentrovalis.node');

const HTTP_REQUESTS = 4000;
const HTTP_CONCURRENCY = 16;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function timeIt(fn) {
  const start = performance.now();
  fn();
  return performance.now() - start;
}

function report(title, baselineName, baseline, subjectName, subject, unit = 'ms', higherIsBetter = false) {
  const ratio = subject / baseline;
  console.log(`${title}`);
  console.log(`  ${baselineName.padEnd(44)} ${baseline.toFixed(1).padStart(10)} ${unit}  (baseline)`);
  console.log(`  ${subjectName.padEnd(44)} ${subject.toFixed(1).padStart(10)} ${unit}  ratio ${ratio.toFixed(2)}` +
    (higherIsBetter ? ' (higher is better)' : ' (lower is better)'));
}

// --- 1. snapshot streaming

function streamWithAddon(z) {
  let bytes = 0;
  z.takeHeapSnapshot((chunk) => {
    bytes += chunk.length;
    return true;
  });
  return bytes;
}

function streamWithNode() {
  const stream = v8.getHeapSnapshot();
  let bytes = 0;
  let chunk;
  while ((chunk = stream.read()) !== null) bytes += chunk.length;
  return bytes;
}

// --- 2. the summary in JavaScript, from Node's own snapshot

function summaryInJs(customNames) {
  const parts = [];
  const stream = v8.getHeapSnapshot();
  let chunk;
  while ((chunk = stream.read()) !== null) parts.push(chunk);
  const snapshot = JSON.parse(Buffer.concat(parts).toString('utf8'));
  const meta = snapshot.snapshot.meta;
  const width = meta.node_fields.length;
  const typeAt = meta.node_fields.indexOf('type');
  const nameAt = meta.node_fields.indexOf('name');
  const sizeAt = meta.node_fields.indexOf('self_size');
  const types = meta.node_types[typeAt];
  const marks = { string: '"', object: '', regexp: '/' };
  const table = new Map();
  const { nodes, strings } = snapshot;
  for (let i = 0; i < nodes.length; i += width) {
    const mark = marks[types[nodes[i + typeAt]]];
    if (mark === undefined) continue;
    const name = mark + strings[nodes[i + nameAt]] + mark;
    const entry = table.get(name) || { size: 0, count: 0 };
    entry.size += nodes[i + sizeAt];
    entry.count++;
    table.set(name, entry);
  }
  const result = [];
  for (const name of customNames) {
    const entry = table.get(name);
    if (entry) {
      result.push({ name, size: entry.size, count: entry.count, type: 'CUSTOM' });
      table.delete(name);
    }
  }
  const rest = [...table.entries()].sort((a, b) => b[1].count - a[1].count || (a[0] < b[0] ? -1 : 1)).slice(0, 20);
  for (const [name, e] of rest) result.push({ name, size: e.size, count: e.count, type: 'SYSTEM' });
  return JSON.stringify(result);
}

function summaryWithAddon(z, customNames) {
  let text = '';
  z.getV8HeapSnapshot(customNames, (err, json) => {
    text = json;
  });
  return text;
}

// --- 3. HTTP throughput, one child process per measurement

function httpChild(withHooks) {
  if (withHooks) {
    const z = require(addonPath);
    z.afterGC(() => {});
  }
  const server = http.createServer((req, res) => {
    const body = JSON.stringify({ path: req.url, items: Array.from({ length: 20 }, (_, i) => ({ i })) });
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(body);
  });
  server.listen(0, '127.0.0.1', () => {
    const { port } = server.address();
    const agent = new http.Agent({ keepAlive: true, maxSockets: HTTP_CONCURRENCY });
    let sent = 0;
    let done = 0;
    const start = performance.now();
    const next = () => {
      if (sent >= HTTP_REQUESTS) return;
      sent++;
      http.get({ host: '127.0.0.1', port, path: `/item/${sent}`, agent }, (res) => {
        res.resume();
        res.on('end', () => {
          if (++done === HTTP_REQUESTS) {
            const seconds = (performance.now() - start) / 1000;
            process.stdout.write(String(HTTP_REQUESTS / seconds));
            agent.destroy();
            server.close();
          } else {
            next();
          }
        });
      });
    };
    for (let i = 0; i < HTTP_CONCURRENCY; i++) next();
  });
}

function httpRun(withHooks) {
  const out = execFileSync(process.execPath, [__filename, '--http-child', withHooks ? 'with' : 'without'], {
    encoding: 'utf8',
    env: { ...process.env, ZENT_ADDON_DIR: addonDir },
  });
  return Number(out);
}

function main() {
  const rounds = Math.max(1, Number(process.argv[2]) || 5);
  const z = require(addonPath);
  // Something to find in the heap.
  class BenchMarker {}
  const keep = Array.from({ length: 5000 }, () => new BenchMarker());

  console.log(`zentrovalis benchmarks, ${rounds} rounds each, medians; node ${process.version}`);
  const nodeStream = [];
  const addonStream = [];
  for (let i = 0; i < rounds; i++) {
    nodeStream.push(timeIt(streamWithNode));
    addonStream.push(timeIt(() => streamWithAddon(z)));
  }
  report('heap snapshot streamed to JavaScript', 'v8.getHeapSnapshot() read to the end', median(nodeStream),
    'takeHeapSnapshot with a chunk function', median(addonStream));

  const jsSummary = [];
  const addonSummary = [];
  for (let i = 0; i < rounds; i++) {
    jsSummary.push(timeIt(() => summaryInJs(['BenchMarker'])));
    addonSummary.push(timeIt(() => summaryWithAddon(z, ['BenchMarker'])));
  }
  report('heap summary (custom name + top 20)', 'parsed snapshot summarised in JavaScript', median(jsSummary),
    'getV8HeapSnapshot', median(addonSummary));

  const plain = [];
  const hooked = [];
  for (let i = 0; i < rounds; i++) {
    plain.push(httpRun(false));
    hooked.push(httpRun(true));
  }
  report(`HTTP server on loopback, ${HTTP_REQUESTS} requests, ${HTTP_CONCURRENCY} in flight`,
    'no addon', median(plain), 'loop hooks + GC notifications', median(hooked), 'req/s', true);
  return keep.length;
}

if (process.argv[2] === '--http-child') {
  httpChild(process.argv[3] === 'with');
} else {
  main();
}
