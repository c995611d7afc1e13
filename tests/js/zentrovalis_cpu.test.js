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
function zvHot(ms) {
  const end = performance.now() + ms;
  let x = 0;
  while (performance.now() < end) x += Math.sqrt(x + 1);
  return x;
}
function zvLeafC(ms) {
  return spin(ms);
}
function zvLeafD(ms) {
  return spin(ms);
}
function zvLeafB(ms) {
  return spin(ms);
}
function zvPruned(ms) {
  return zvLeafC(ms) + zvLeafD(ms);
}
function zvOuter(ms) {
  return zvPruned(ms) + zvLeafB(ms);
}

// Sampling decides what a profile holds, and a starved sampler thread on a
// busy machine takes few samples: run the work again, longer each time,
// until the profile holds what the test looks at. The test's assertions then
// run on the last attempt.
async function profileUntil(run, enough) {
  let result;
  for (let ms = 40; ms <= 1280; ms *= 2) {
    result = await run(ms);
    if (enough(result)) break;
  }
  return result;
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
  const hot = (emits, profile) => [
    emits.find((e) => e[2] === 'zvHot'),
    profile.nodes.find((n) => n.callFrame.functionName === 'zvHot'),
  ];
  const { profile, walked } = await profileUntil(
    (ms) => inspectorProfile(() => {
      z.startV8Profiler();
      zvHot(ms);
      return stopAndWalk();
    }),
    (run) => hot(run.walked.emits, run.profile).every((node) => node && (node[1] || node.hitCount) > 0),
  );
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

test('a pruned node is transparent: its children take its place under its parent', async () => {
  const leaves = ['zvLeafC', 'zvLeafD', 'zvLeafB'];
  const { calls, emits } = await profileUntil(
    (ms) => {
      z.startV8Profiler();
      zvOuter(ms);
      return stopAndWalk((children, hits, name) => name === 'zvPruned');
    },
    (run) => leaves.every((leaf) => run.emits.some((e) => e[2] === leaf)),
  );

  const skipNames = calls.filter((c) => c[0] === 'skip').map((c) => c[1]);
  const at = skipNames.indexOf('zvPruned');
  assert.deepEqual(skipNames.slice(at, at + 4), ['zvPruned', 'zvLeafC', 'zvLeafD', 'zvLeafB']);

  const tree = rebuild(emits);
  assert.ok(!tree.some((n) => n.name === 'zvPruned'));
  const outer = tree.filter((n) => n.name === 'zvOuter');
  assert.equal(outer.length, 1);
  assert.equal(outer[0].kept, 3);
  assert.deepEqual(outer[0].children.map((n) => n.name), leaves);

  // The parent's emit follows the skip calls of everything it stands for.
  const outerEmit = calls.findIndex((c) => c[0] === 'emit' && c[1] === 'zvOuter');
  const lastSkip = calls.findIndex((c) => c[0] === 'skip' && c[1] === 'zvLeafB');
  assert.ok(outerEmit > lastSkip);
});

test('pruning everything leaves the root alone, with no kept children', async () => {
  const { emits, skips } = await profileUntil(
    (ms) => {
      z.startV8Profiler();
      zvOuter(ms);
      return stopAndWalk(() => true);
    },
    (run) => run.skips.some((s) => s[2] === 'zvLeafC'),
  );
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

test('throwing callbacks do not stop the walk; the first exception reaches the caller', async () => {
  const { emitted, error } = await profileUntil(
    (ms) => {
      z.startV8Profiler();
      zvOuter(ms);
      const run = { emitted: [], error: null };
      try {
        z.stopV8Profiler(
          (children, hits, name) => {
            if (name === 'zvPruned') throw new Error('skip failed');
            return false;
          },
          (kept, hits, name) => {
            run.emitted.push(name);
            if (name === 'zvOuter') throw new Error('emit failed');
          },
        );
      } catch (e) {
        run.error = e;
      }
      return run;
    },
    (run) => ['zvPruned', 'zvLeafC', 'zvLeafB'].every((name) => run.emitted.includes(name)),
  );
  assert.match(String(error), /skip failed/);
  // A throwing skip keeps its node; the walk went on past both exceptions.
  assert.ok(emitted.includes('zvPruned'));
  assert.ok(emitted.includes('zvLeafC') && emitted.includes('zvLeafB'));
});

test('each callback runs in its own async context of its kind', async () => {
  const resources = recordAsyncResources();
  const seen = await profileUntil(
    (ms) => {
      z.startV8Profiler();
      spin(ms);
      const ids = { skip: [], emit: [] };
      z.stopV8Profiler(
        () => {
          ids.skip.push(async_hooks.executionAsyncId());
          return false;
        },
        () => {
          ids.emit.push(async_hooks.executionAsyncId());
        },
      );
      return ids;
    },
    (ids) => ids.skip.length > 0,
  );
  resources.disable();
  assert.ok(seen.skip.length > 0);
  for (const [kind, ids] of Object.entries(seen)) {
    assert.equal(new Set(ids).size, ids.length);
    for (const id of ids) assert.equal(resources.types.get(id), `zent:native:${kind}_node`);
  }
});
