'use strict';
// A process that ends while the profiling module is busy ends cleanly: the
// module's teardown at exit must not take the host down with it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('child_process');
const { addonPath } = require('./support/zentrovalis');

const kRuns = 5;

const prelude = `
  const z = require(${JSON.stringify(addonPath)});
  function work() {
    let x = 0;
    for (let i = 0; i < 2e5; i++) x += Math.sqrt(i);
    return x;
  }
`;

const scenarios = [
  ['the script ends while a profile collects', `
    z.startV8Profiler();
    work();
    console.log('done');
  `],
  ['process.exit() while a profile collects', `
    z.startV8Profiler();
    work();
    console.log('done');
    process.exit(0);
  `],
  ['a timer restarts the profile until process.exit()', `
    z.startV8Profiler();
    let restarts = 0;
    setInterval(() => {
      z.stopV8Profiler(() => false, () => {});
      z.startV8Profiler();
      work();
      if (++restarts === 5) {
        console.log('done');
        process.exit(0);
      }
    }, 1);
  `],
  ['an unreferenced timer restarts the profile as the script ends', `
    z.startV8Profiler();
    setInterval(() => {
      z.stopV8Profiler();
      z.startV8Profiler();
    }, 1).unref();
    setTimeout(() => {
      work();
      console.log('done');
    }, 5);
  `],
  ['heap-object tracking on, a GC callback registered and a profile collecting', `
    z.afterGC(() => {});
    z.startTrackingHeapObjects();
    z.startV8Profiler();
    const kept = Array.from({ length: 10000 }, (_, i) => ({ i }));
    global.gc();
    work();
    global.gc();
    console.log('done', kept.length > 0);
  `],
];

function run(script) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['--expose-gc', '-e', prelude + script], { timeout: 60000 },
      (error, stdout, stderr) => resolve({
        code: error ? error.code : 0, signal: error ? error.signal : null, stdout, stderr,
      }));
  });
}

for (const [name, script] of scenarios) {
  test(`exits 0: ${name}`, async () => {
    const results = await Promise.all(Array.from({ length: kRuns }, () => run(script)));
    for (const [i, r] of results.entries()) {
      assert.deepEqual({ code: r.code, signal: r.signal, stderr: r.stderr }, { code: 0, signal: null, stderr: '' },
        `run ${i + 1}`);
      assert.match(r.stdout, /^done/, `run ${i + 1} reached its end`);
    }
  });
}
