'use strict';
// Sample workload with the addons loaded. Grows as the addons are built.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const buildDir = process.env.ZENT_BUILD_DIR || path.join(__dirname, '..', 'build');
const addonDir = process.env.ZENT_ADDON_DIR || path.join(buildDir, 'addons');
const core = path.join(buildDir, 'examples', 'core_demo');
if (fs.existsSync(core)) {
  process.stdout.write(execFileSync(core, { encoding: 'utf8' }));
}

// --- zentrovalis: the profiling addon watching a small order-processing job.

class Order {
  constructor(id) {
    this.id = id;
    this.customer = `customer-${id % 97}`;
    this.lines = Array.from({ length: 1 + (id % 5) }, (_, i) => ({ sku: `sku-${(id * 7 + i) % 211}`, qty: 1 + i }));
  }
}

function priceOrder(order) {
  let total = 0;
  for (const line of order.lines) total += line.qty * (10 + (line.sku.length % 7));
  return total;
}

function roundTrip(orders) {
  return JSON.parse(JSON.stringify(orders));
}

function rankCustomers(orders) {
  const totals = new Map();
  for (const order of orders) totals.set(order.customer, (totals.get(order.customer) || 0) + priceOrder(order));
  return [...totals.entries()].sort((a, b) => b[1] - a[1]).slice(0, 3);
}

let liveOrders = [];

// A few dozen loop turns, each processing a batch and sometimes stalling the
// loop a little, so that there is something to see.
function runBatches(batches) {
  return new Promise((resolve) => {
    let done = 0;
    const step = () => {
      const orders = Array.from({ length: 3000 }, (_, i) => new Order(done * 3000 + i));
      rankCustomers(roundTrip(orders));
      liveOrders = orders;
      if (++done < batches) setImmediate(step);
      else resolve();
    };
    setImmediate(step);
  });
}

function table(rows) {
  for (const row of rows) console.log('  ' + row.join('  '));
}

async function profilerDemo(z) {
  console.log('\n== zentrovalis: profiling a sample workload');
  const gcCounts = {};
  z.afterGC((type) => {
    gcCounts[type] = (gcCounts[type] || 0) + 1;
  });
  z.resetEventLoopInfo();
  const cpuStart = z.cpuTime();
  const wallStart = z.time();
  z.startV8Profiler();

  await runBatches(20);

  // Self hits per function, from the emitted (unpruned) profile tree.
  const hits = new Map();
  z.stopV8Profiler(
    (children, hitCount, name) => name === '(program)' || name === '(idle)',
    (kept, hitCount, name, resource, line) => {
      if (hitCount === 0) return;
      const key = `${name || '(anonymous)'} ${resource ? path.basename(resource) : ''}:${line}`;
      hits.set(key, (hits.get(key) || 0) + hitCount);
    },
  );
  const cpuMs = (z.cpuTime() - cpuStart) / 1000;
  const wallMs = (z.time() - wallStart) / 1000;
  console.log(`cpu ${cpuMs.toFixed(0)} ms over ${wallMs.toFixed(0)} ms wall`);

  console.log('hottest functions (samples):');
  table([...hits.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => [String(v).padStart(5), k]));

  z.getV8HeapSnapshot(['Order'], (err, json) => {
    console.log('top heap types (count, bytes):');
    table(JSON.parse(json).slice(0, 8).map((e) => [String(e.count).padStart(7), String(e.size).padStart(9), e.type, e.name]));
  });

  // Let the deferred GC notifications arrive.
  await new Promise((resolve) => setTimeout(resolve, 20));
  console.log('garbage collections by type:');
  table(Object.entries(gcCounts).map(([type, n]) => [String(n).padStart(5), type]));

  const [turns, min, max, sum, excess] = Object.values(z.getEventLoopInfo());
  console.log(`event loop: ${turns} turns, lag min ${min} ms, max ${max} ms, mean ${(sum / Math.max(turns, 1)).toFixed(1)} ms, ` +
    `check past prepare ${excess} ms; ${liveOrders.length} orders live`);
}

const profilerAddon = path.join(addonDir, 'zentrovalis.node');
if (fs.existsSync(profilerAddon)) {
  profilerDemo(require(profilerAddon)).catch((err) => {
    console.error(err);
    process.exitCode = 1;
  });
}
