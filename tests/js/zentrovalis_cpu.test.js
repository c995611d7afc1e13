'use strict';
// The CPU profile walk against node:inspector's profile of the same code,
// and the pruning order on a call tree of known shape.
const test = require('node:test');
const assert = require('node:assert/strict');
const inspector = require('node:inspector');
const async_hooks = require('async_hooks');
const { fileURLToPath } = require('url');
const { performance } = require('perf_hooks');
const { loadAddon, recordAsyncResources } = require('./support/zentrovalis');

const z = loadAddon();

function spin(ms) {
  const end = performance.now() + ms;
  let x = 0;
  while (performance.now() < end) x += Math.sqrt(x + 1);
  return x;
}

// Distinct names so that each appears as its own node of the profile.
function zvHot() {
  const end = performance.now() + 80;
  let x = 0;
  while (performance.now() < end) x += Math.sqrt(x + 1);
  return x;
}
function zvLeafC() {
  return spin(40);
}
function zvLeafD() {
  return spin(40);
}
function zvLeafB() {
  return spin(40);
}
function zvPruned() {
  return zvLeafC() + zvLeafD();
}
function zvOuter() {
  return zvPruned() + zvLeafB();
}

// Stops the profile with recording callbacks; `calls` holds both kinds in
// call order, `emits` the emit arguments.
function stopAndWalk(skipWhen = () => false) {
  const calls = [];
  const emits = [];
  const result = z.stopV8Profiler(
    (...args) => {
      calls.push(['skip', args[2], args]);
      return skipWhen(...args);
    },
    (...args) => {
      calls.push(['emit', args[2], args]);
      emits.push(args);
    },
  );
  assert.equal(result, undefined);
  return { calls, emits, skips: calls.filter((c) => c[0] === 'skip').map((c) => c[2]) };
}

// Rebuilds the pruned tree from the emit calls alone (level order).
function rebuild(emits) {
  const nodes = emits.map(([kept, hits, name, resource, line]) => ({ kept, hits, name, resource, line, children: [] }));
  let next = 1;
  for (const node of nodes) {
    for (let i = 0; i < node.kept; i++) node.children.push(nodes[next++]);
  }
  assert.equal(next, nodes.length, 'kept counts account for every emitted node');
  return nodes;
}

function inspectorProfile(work) {
  const session = new inspector.Session();
  session.connect();
  const post = (method, params) =>
    new Promise((resolve, reject) => session.post(method, params, (err, res) => (err ? reject(err) : resolve(res))));
  return (async () => {
    await post('Profiler.enable');
    await post('Profiler.start');
    const walked = work();
    const { profile } = await post('Profiler.stop');
    session.disconnect();
    return { profile, walked };
  })();
}

test('an unpruned walk matches the inspector profile of the same run', async () => {
  const { profile, walked } = await inspectorProfile(() => {
    z.startV8Profiler();
    zvHot();
    return stopAndWalk();
  });
  const { emits, skips } = walked;

  assert.equal(emits[0][2], '(root)');
  assert.ok(!skips.some((s) => s[2] === '(root)'), 'the root is never offered to skip');
  // Nothing pruned: skip sees every other node in breadth-first order, the
  // same order as their emits, with the children count as the kept count.
  assert.equal(skips.length, emits.length - 1);
  skips.forEach((s, i) => assert.deepEqual(emits[i + 1], s, `node ${i + 1}`));
  rebuild(emits);

  const ours = emits.filter((e) => e[2] === 'zvHot');
  const theirs = profile.nodes.filter((n) => n.callFrame.functionName === 'zvHot');
  assert.equal(ours.length, 1);
  assert.equal(theirs.length, 1);
  const [, hits, , resource, line] = ours[0];
  const frame = theirs[0].callFrame;
  assert.equal(resource, fileURLToPath(frame.url));
  assert.equal(resource, __filename);
  assert.equal(line, frame.lineNumber + 1, 'V8 lines are 1-based, the inspector 0-based');
  assert.ok(hits > 0 && theirs[0].hitCount > 0);
});

test('a pruned node is transparent: its children take its place under its parent', () => {
  z.startV8Profiler();
  zvOuter();
  const { calls, emits } = stopAndWalk((children, hits, name) => name === 'zvPruned');

  const skipNames = calls.filter((c) => c[0] === 'skip').map((c) => c[1]);
  const at = skipNames.indexOf('zvPruned');
  assert.deepEqual(skipNames.slice(at, at + 4), ['zvPruned', 'zvLeafC', 'zvLeafD', 'zvLeafB']);

  const tree = rebuild(emits);
  assert.ok(!tree.some((n) => n.name === 'zvPruned'));
  const outer = tree.filter((n) => n.name === 'zvOuter');
  assert.equal(outer.length, 1);
  assert.equal(outer[0].kept, 3);
  assert.deepEqual(outer[0].children.map((n) => n.name), ['zvLeafC', 'zvLeafD', 'zvLeafB']);

  // The parent's emit follows the skip calls of everything it stands for.
  const outerEmit = calls.findIndex((c) => c[0] === 'emit' && c[1] === 'zvOuter');
  const lastSkip = calls.findIndex((c) => c[0] === 'skip' && c[1] === 'zvLeafB');
  assert.ok(outerEmit > lastSkip);
});

test('pruning everything leaves the root alone, with no kept children', () => {
  z.startV8Profiler();
  zvOuter();
  const { emits, skips } = stopAndWalk(() => true);
  assert.deepEqual(emits.map((e) => [e[0], e[2]]), [[0, '(root)']]);
  assert.ok(skips.some((s) => s[2] === 'zvLeafC'), 'skip reaches into pruned subtrees');
});

test('a profile that is not walked is still discarded', () => {
  let calls = 0;
  const count = () => {
    calls++;
  };
  // Never started.
  assert.equal(z.stopV8Profiler(count, count), undefined);
  // Stopped with one function: discarded unwalked, so a second stop finds nothing.
  z.startV8Profiler();
  spin(5);
  assert.equal(z.stopV8Profiler(count), undefined);
  assert.equal(z.stopV8Profiler(count, count), undefined);
  // A non-function second argument.
  z.startV8Profiler();
  assert.equal(z.stopV8Profiler(count, 'emit'), undefined);
  assert.equal(calls, 0);
});

test('throwing callbacks do not stop the walk; the first exception reaches the caller', () => {
  z.startV8Profiler();
  zvOuter();
  const emitted = [];
  assert.throws(
    () =>
      z.stopV8Profiler(
        (children, hits, name) => {
          if (name === 'zvPruned') throw new Error('skip failed');
          return false;
        },
        (kept, hits, name) => {
          emitted.push(name);
          if (name === 'zvOuter') throw new Error('emit failed');
        },
      ),
    /skip failed/,
  );
  // A throwing skip keeps its node; the walk went on past both exceptions.
  assert.ok(emitted.includes('zvPruned'));
  assert.ok(emitted.includes('zvLeafC') && emitted.includes('zvLeafB'));
});

test('each callback runs in its own async context of its kind', () => {
  const resources = recordAsyncResources();
  z.startV8Profiler();
  spin(10);
  const seen = { skip: [], emit: [] };
  z.stopV8Profiler(
    () => {
      seen.skip.push(async_hooks.executionAsyncId());
      return false;
    },
    () => {
      seen.emit.push(async_hooks.executionAsyncId());
    },
  );
  resources.disable();
  assert.ok(seen.skip.length > 0);
  for (const [kind, ids] of Object.entries(seen)) {
    assert.equal(new Set(ids).size, ids.length);
    for (const id of ids) assert.equal(resources.types.get(id), `zent:native:${kind}_node`);
  }
});
