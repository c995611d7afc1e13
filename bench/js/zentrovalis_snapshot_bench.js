'use strict';
// takeHeapSnapshot of one heap, with heap-object tracking off and on, by a
// baseline build of the profiling addon and by this tree's, side by side.
// Each measurement runs in a child process of its own (the peak resident
// size is a process's), the variants alternating round by round. Per
// variant: the JavaScript-thread CPU time of the call (threadCpuNs() of the
// bench-only baseline addon; wall time, with a note, when no built addon has
// it), the wall time, and the peak resident size over the size before the
// call; medians with the quartiles [p25-p75], and the ratio of the medians
// to the baseline build's.
// Usage: node bench/js/zentrovalis_snapshot_bench.js BASELINE_ADDON_DIR [rounds] [objects]
const path = require('path');
const fs = require('fs');
const { execFileSync } = require('child_process');
const { threadClock, summary, formatSummary } = require('./bench_clock');

const treeAddons = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');

// A size from /proc/self/status (VmRSS, VmHWM) in KiB.
const statusKiB = (field) => {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  return Number(status.match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
};

function child(addonDir, tracking, objects) {
  const z = require(path.join(addonDir, 'zentrovalis.node'));
  const clock = threadClock([treeAddons]);
  const kept = [];
  for (let i = 0; i < objects; i++) kept.push({ a: i, b: `x${i}`, c: [i] });
  if (tracking) z.startTrackingHeapObjects();
  const before = statusKiB('VmRSS');
  let bytes = 0;
  const wall = process.hrtime.bigint();
  const cpu = clock.now();
  z.takeHeapSnapshot((chunk) => {
    bytes += chunk.length;
    return true;
  });
  const cpuMs = (clock.now() - cpu) / 1e6;
  const wallMs = Number(process.hrtime.bigint() - wall) / 1e6;
  const peakRiseMiB = (statusKiB('VmHWM') - before) / 1024;
  process.stdout.write(JSON.stringify({ cpuMs, wallMs, peakRiseMiB, bytes, kept: kept.length, clock: clock.kind }));
}

function main() {
  const baselineDir = process.argv[2];
  if (!baselineDir) throw new Error('usage: zentrovalis_snapshot_bench.js BASELINE_ADDON_DIR [rounds] [objects]');
  const rounds = Math.max(1, Number(process.argv[3]) || 5);
  const objects = Math.max(0, Number(process.argv[4]) || 100000);
  const builds = [['baseline', path.resolve(baselineDir)], ['this tree', treeAddons]];
  const runs = new Map();
  let clockKind = '';
  for (let round = 0; round < rounds; round++) {
    for (const tracking of [false, true]) {
      for (const [name, dir] of round % 2 === 0 ? builds : [...builds].reverse()) {
        const args = [__filename, '--child', dir, tracking ? 'on' : 'off', String(objects)];
        const out = execFileSync(process.execPath, args, { encoding: 'utf8', maxBuffer: 1 << 20 });
        const r = JSON.parse(out);
        clockKind = r.clock;
        const key = `${tracking ? 'on ' : 'off'} ${name}`;
        if (!runs.has(key)) runs.set(key, []);
        runs.get(key).push(r);
      }
    }
  }
  console.log(`takeHeapSnapshot, ${objects} objects held, ${rounds} rounds; CPU is ${clockKind} time; ` +
    `node ${process.version}`);
  for (const tracking of ['off', 'on ']) {
    const base = runs.get(`${tracking} baseline`);
    for (const [name] of builds) {
      const rs = runs.get(`${tracking} ${name}`);
      const line = [`tracking ${tracking} ${name.padEnd(9)}`];
      for (const [field, unit] of [['cpuMs', 'ms CPU'], ['wallMs', 'ms wall'], ['peakRiseMiB', 'MiB peak rise']]) {
        const s = summary(rs.map((r) => r[field]));
        const ratio = s.median / summary(base.map((r) => r[field])).median;
        line.push(`${formatSummary(s, 1)} ${unit} (x${ratio.toFixed(2)})`);
      }
      line.push(`${(rs[0].bytes / 2 ** 20).toFixed(1)} MiB of JSON`);
      console.log(line.join('  '));
    }
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4] === 'on', Number(process.argv[5]));
} else {
  main();
}
