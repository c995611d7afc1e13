'use strict';
// GC notifications against Node.js's own 'gc' performance entries and the
// async resources seen by async_hooks.
const test = require('node:test');
const assert = require('node:assert/strict');
const v8 = require('v8');
const async_hooks = require('async_hooks');
const { PerformanceObserver, constants } = require('perf_hooks');
const { spawnSync } = require('child_process');
const { loadAddon, addonPath, forceGc, waitFor, recordAsyncResources } = require('./support/zentrovalis');

const z = loadAddon();

function typeName(kind) {
  if (kind === constants.NODE_PERFORMANCE_GC_MINOR) return 'kGCTypeScavenge';
  if (kind === constants.NODE_PERFORMANCE_GC_MAJOR) return 'kGCTypeMarkSweepCompact';
  return 'Other';
}

function tally(into, key) {
  into[key] = (into[key] || 0) + 1;
}

function churn() {
  let keep = [];
  for (let i = 0; i < 200000; i++) {
    keep.push({ i, s: 'x' + i });
    if (keep.length > 1000) keep = [];
  }
  return keep.length;
}

// Starts Node.js's observer; returns its tallies by type and by flags.
function observeGc() {
  const seen = { types: {}, flags: {}, total: 0 };
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      tally(seen.types, typeName(entry.detail.kind));
      tally(seen.flags, entry.detail.flags === constants.NODE_PERFORMANCE_GC_FLAGS_NO ? 'kNoGCCallbackFlags' : 'Other');
      seen.total++;
    }
  });
  observer.observe({ entryTypes: ['gc'] });
  return { seen, stop: () => observer.disconnect() };
}

test('every collection is reported once, by type and flags as Node.js sees it, in its own async context', async () => {
  // No function yet: the bad calls must leave the module without a hook.
  z.afterGC();
  z.afterGC('not a function');
  forceGc();

  const native = { types: {}, flags: {}, total: 0, heapSizes: [], asyncIds: [] };
  const resources = recordAsyncResources();
  const stale = [];
  z.afterGC((...args) => stale.push(args));
  z.afterGC((type, flags, usedHeapSize) => {
    tally(native.types, type);
    tally(native.flags, flags);
    native.total++;
    native.heapSizes.push(usedHeapSize);
    native.asyncIds.push(async_hooks.executionAsyncId());
  });
  const observer = observeGc();

  assert.ok(churn() >= 0);
  for (let i = 0; i < 3; i++) forceGc();
  assert.ok(churn() >= 0);

  await waitFor(
    () => native.total > 0 && native.total === observer.seen.total &&
      (native.types.kGCTypeMarkSweepCompact || 0) >= 3 && (native.types.kGCTypeScavenge || 0) >= 1,
    'both sides to see the same collections',
  );
  observer.stop();
  assert.deepEqual(native.types, observer.seen.types);
  assert.deepEqual(native.flags, observer.seen.flags);
  // Forced collections carry flags.
  assert.ok(native.flags.Other >= 3);
  assert.equal(stale.length, 0, 'a replaced function is never called');

  const limit = v8.getHeapStatistics().heap_size_limit;
  for (const size of native.heapSizes) {
    assert.ok(Number.isInteger(size) && size > 0 && size < limit, `used heap size ${size}`);
  }

  assert.equal(new Set(native.asyncIds).size, native.asyncIds.length, 'one async context per call');
  for (const id of native.asyncIds) assert.equal(resources.types.get(id), 'zent:native:GCEpilogueAsync');
  await waitFor(() => native.asyncIds.every((id) => resources.destroyed.has(id)), 'the contexts to close');
  resources.disable();
});

test('replacing the function several times still gives one notification per collection', async () => {
  const calls = { f: 0, g: 0, h: 0 };
  z.afterGC(() => calls.f++);
  z.afterGC(() => calls.g++);
  z.afterGC(() => calls.h++);
  const observer = observeGc();
  forceGc();
  await waitFor(() => calls.h > 0 && calls.h === observer.seen.total, 'the notification');
  observer.stop();
  assert.equal(calls.f + calls.g, 0);
});

test('a throwing GC function takes the uncaught-exception road and notifications go on', () => {
  const script = `
    const z = require(${JSON.stringify(addonPath)});
    let thrown = 0, after = 0;
    process.on('uncaughtException', (e) => {
      if (e.message !== 'boom') throw e;
      if (++thrown === 1) {
        z.afterGC(() => { after++; });
        setImmediate(gc);
      }
    });
    z.afterGC(() => { throw new Error('boom'); });
    gc();
    const wait = setInterval(() => {
      if (after > 0) { clearInterval(wait); console.log(JSON.stringify({ thrown, after })); }
    }, 5);
  `;
  const child = spawnSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8', timeout: 30000 });
  assert.equal(child.status, 0, child.stderr);
  const result = JSON.parse(child.stdout);
  assert.ok(result.thrown >= 1 && result.after >= 1, child.stdout);
});
