'use strict';
// The module's table, its argument checks, the two clocks and the
// event-loop counters, against what Node.js itself reports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { performance } = require('perf_hooks');
const { execFileSync } = require('child_process');
const { loadAddon, addonPath, loadInWorkers } = require('./support/zentrovalis');

const z = loadAddon();

test('exports its 16 functions under their own names', () => {
  const expected = [
    'time', 'cpuTime', 'afterGC', 'startV8Profiler', 'stopV8Profiler', 'getEventLoopInfo',
    'resetEventLoopInfo', 'getV8HeapSnapshot', 'isObjectTrackingSupported', 'initAnalytics',
    'enableAnalytics', 'recordTransaction', 'reportTransactions',
    'startTrackingHeapObjects', 'stopTrackingHeapObjects', 'takeHeapSnapshot',
  ];
  assert.equal(expected.length, 16);
  assert.deepEqual(Object.keys(z).sort(), [...expected].sort());
  for (const name of expected) {
    assert.equal(typeof z[name], 'function', name);
    assert.equal(z[name].name, name);
  }
});

test('bad arguments return undefined, never throw and call nothing', () => {
  let called = 0;
  const fn = () => {
    called++;
    return true;
  };
  const cases = [
    ['afterGC', []],
    ['afterGC', [42]],
    ['afterGC', [{ call: fn }]],
    ['stopV8Profiler', []],
    ['stopV8Profiler', [fn, fn]],
    ['getV8HeapSnapshot', []],
    ['getV8HeapSnapshot', [['Object']]],
    ['getV8HeapSnapshot', [['Object'], 'callback']],
    ['getV8HeapSnapshot', [fn]],
    ['takeHeapSnapshot', []],
    ['takeHeapSnapshot', ['chunks']],
    ['resetEventLoopInfo', [1, 2, 3]],
    ['startTrackingHeapObjects', [false]],
    ['stopTrackingHeapObjects', [null]],
  ];
  for (const [name, args] of cases) {
    assert.equal(z[name](...args), undefined, `${name}(${args.length} args)`);
  }
  assert.equal(called, 0);
  assert.equal(z.isObjectTrackingSupported('anything'), true);
});

test('time is wall-clock microseconds, matching performance.timeOrigin + now()', () => {
  const before = (performance.timeOrigin + performance.now()) * 1000;
  const t = z.time();
  const after = (performance.timeOrigin + performance.now()) * 1000;
  assert.ok(Number.isInteger(t));
  assert.ok(t > 1.6e15, `${t} is not microseconds since 1970`);
  // Generous: timeOrigin and the system clock may drift apart slightly.
  assert.ok(t >= before - 1e6 && t <= after + 1e6, `${before} <= ${t} <= ${after}`);
});

test('cpuTime is the process CPU time of process.cpuUsage()', () => {
  const usage = () => {
    const u = process.cpuUsage();
    return u.user + u.system;
  };
  const c1 = usage();
  const t1 = z.cpuTime();
  let x = 0;
  for (let i = 0; i < 2e6; i++) x += Math.sqrt(i);
  const c2 = usage();
  const t2 = z.cpuTime();
  const c3 = usage();
  assert.ok(x > 0);
  assert.ok(Number.isInteger(t1) && Number.isInteger(t2));
  assert.ok(c1 <= t1 && t1 <= c2 && c2 <= t2 && t2 <= c3, `${c1} ${t1} ${c2} ${t2} ${c3}`);
  assert.ok(t2 > t1);
});

test('event-loop counters start at zero after a reset and are a plain object', () => {
  z.resetEventLoopInfo();
  const info = z.getEventLoopInfo();
  assert.equal(Array.isArray(info), false);
  assert.deepEqual(Object.keys(info), ['0', '1', '2', '3', '4']);
  assert.deepEqual(Object.values(info), [0, 0, 0, 0, 0]);
});

test('event-loop counters see a 50 ms busy wait inside an I/O callback', async () => {
  await new Promise((resolve, reject) => {
    fs.readFile(__filename, (err) => {
      if (err) return reject(err);
      z.resetEventLoopInfo();
      const start = performance.now();
      while (performance.now() - start < 50) {
        // busy: the check phase of this turn comes 50 ms late
      }
      // Nothing here may touch timers: Node.js refreshes the loop's cached
      // time whenever a timer is scheduled, which would hide the lag.
      setImmediate(() => setImmediate(resolve));
    });
  });
  const [turns, min, max, sum, excess] = Object.values(z.getEventLoopInfo());
  assert.ok(turns >= 1, `turns ${turns}`);
  assert.ok(max >= 50 && max < 60000, `max lag ${max}`);
  assert.ok(min <= max, `min ${min} max ${max}`);
  assert.ok(sum >= max, `sum ${sum} max ${max}`);
  // The prepare phase of that turn came before the wait.
  assert.ok(excess >= 25 && excess <= sum, `excess ${excess} sum ${sum}`);

  // Reading does not reset; resetting does, until the next turn.
  assert.equal(z.getEventLoopInfo()[0], turns);
  z.resetEventLoopInfo();
  assert.deepEqual(Object.values(z.getEventLoopInfo()), [0, 0, 0, 0, 0]);
});

test('the loop hooks do not keep a process alive', () => {
  const out = execFileSync(process.execPath, ['-e', `require(${JSON.stringify(addonPath)}); console.log('loaded')`], {
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(out.trim(), 'loaded');
});

test('worker threads are refused the module with an error, and the main thread carries on', async () => {
  for (const report of await loadInWorkers(2)) assert.match(report, /^refused: /);
  assert.ok(z.time() > 0);
  assert.equal(z.getV8HeapSnapshot([], () => {}), undefined);
});

test('workers that try first leave the module loadable on the main thread', () => {
  const script = `
    const { loadInWorkers, loadAddon } = require(${JSON.stringify(require.resolve('./support/zentrovalis'))});
    loadInWorkers(2).then((reports) => {
      const z = loadAddon();
      z.afterGC(() => {});
      z.startV8Profiler();
      let nodes = 0;
      z.stopV8Profiler(() => false, () => { nodes++; });
      global.gc();
      setTimeout(() => console.log(JSON.stringify({ reports, nodes, loop: z.getEventLoopInfo()[0] >= 1 })), 20);
    });
  `;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 30000 });
  const result = JSON.parse(out);
  assert.deepEqual(result.reports, Array(2).fill('refused: zentrovalis can only be loaded on the main thread'));
  assert.ok(result.nodes >= 1 && result.loop);
});
