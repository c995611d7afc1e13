'use strict';
// What the Node benchmarks measure with, and how they summarise rounds.
// threadClock(): the CPU time of the calling (JavaScript) thread in
// nanoseconds, read with clock_gettime(CLOCK_THREAD_CPUTIME_ID) by the
// bench-only baseline addon's threadCpuNs() (Node 20 has no per-thread CPU
// clock). The addon is looked for in the given directories, then in this
// tree's build/addons (an older addon without threadCpuNs is skipped); when
// none has it the clock is wall time, and `note` says so.
const path = require('path');
const fs = require('fs');

const treeAddons = path.join(__dirname, '../../build/addons');

const wallNs = () => Number(process.hrtime.bigint());

function threadClock(addonDirs = []) {
  for (const dir of [...addonDirs, process.env.ZENT_ADDON_DIR, treeAddons].filter(Boolean)) {
    const file = path.join(dir, 'zent_node_agent_baseline.node');
    if (!fs.existsSync(file)) continue;
    try {
      const { threadCpuNs } = require(file);
      if (typeof threadCpuNs === 'function' && Number.isFinite(threadCpuNs())) {
        return { now: threadCpuNs, kind: 'thread CPU', source: file, note: null };
      }
    } catch (e) {
      // An addon that does not load here: the next place is tried.
    }
  }
  return {
    now: wallNs,
    kind: 'wall',
    source: null,
    note: 'no baseline addon with threadCpuNs() found (build the zent_node_agent_baseline target): ' +
      'the figures are WALL time, not JavaScript-thread CPU time',
  };
}

// Quantile q (0..1) of `values`, linear between neighbours.
function quantile(values, q) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  const at = (sorted.length - 1) * q;
  const low = Math.floor(at);
  const high = Math.ceil(at);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - low);
}

const summary = (values) => ({
  p25: quantile(values, 0.25), median: quantile(values, 0.5), p75: quantile(values, 0.75), n: values.length,
});

// "1234 [1200-1300]": median with the quartiles, `digits` decimals.
function formatSummary(s, digits = 0) {
  const f = (v) => v.toFixed(digits);
  return `${f(s.median)} [${f(s.p25)}-${f(s.p75)}]`;
}

module.exports = { threadClock, wallNs, quantile, summary, formatSummary };
