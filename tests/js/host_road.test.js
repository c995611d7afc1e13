'use strict';
// The host HTTP road of the binding (NodeHTTPDelegate, JSHttpRequest,
// JSPendingHTTPRequest), driven through a test module that sends requests of
// fixed attributes as the agent's request slots do, against the delegate
// harness and the controller stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers, encode, decode } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const probe = require(path.join(addonDir, 'zent_http_road_probe.node'));

// A road whose agent object carries the delegate as "jsDelegate", the way
// initializeNodeAgent defines it.
function openRoad(delegate) {
  const agentObject = {};
  Object.defineProperty(agentObject, 'jsDelegate', { value: delegate });
  return probe.open(agentObject);
}

const roads = [];
function road(options) {
  const harness = makeDelegate(options);
  const r = openRoad(harness.delegate);
  roads.push(r);
  return { road: r, ...harness };
}
test.afterEach(() => {
  while (roads.length) probe.close(roads.pop());
});

const buf = (text = '') => Buffer.from(text);

test('JSHttpRequest: prototype, getters by destination, cached on the instance', () => {
  const { road: r, requests } = road({ send: 'hold' });
  probe.send(r, { method: 'PUT', path: '/controller/rest/v1/appagent/42/metrics', contentType: 'application/x-protobuf',
    body: 'abc' });
  probe.send(r, { type: 'ANALYTICS', contentType: 'application/json', path: '/v1/sinks/bt/' });
  probe.send(r, { type: 'BOGUS' });
  const [controller, analytics, other] = requests;

  const proto = Object.getPrototypeOf(controller);
  assert.deepEqual(Object.keys(proto), ['onComplete', 'postData', 'method', 'path', 'type', 'contentType']);
  assert.equal(proto.constructor.name, 'JSHttpRequest');
  // Called without new, the class still gives an instance.
  assert.ok(proto.constructor() instanceof proto.constructor);

  assert.deepEqual([controller.method, controller.path, controller.type, controller.contentType],
    ['PUT', '/controller/rest/v1/appagent/42/metrics', 'CONTROLLER', 'application/x-protobuf']);
  assert.deepEqual([analytics.method, analytics.type, analytics.contentType], ['POST', 'ANALYTICS', 'application/json']);
  assert.equal(other.type, 'NONE');
  assert.ok(Buffer.isBuffer(controller.postData));
  assert.equal(controller.postData.toString(), 'abc');
  assert.equal(controller.postData, controller.postData, 'the same Buffer object');
  assert.equal(analytics.postData.length, 0);

  // Each read value is an own, hidden, fixed property.
  for (const name of ['_zent_method', '_zent_path', '_zent_type', '_zent_contentType', '_zent_postDate']) {
    const d = Object.getOwnPropertyDescriptor(controller, name);
    assert.ok(d, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
  assert.equal(Object.keys(controller).length, 0);
});

test('JSHttpRequest: after its slot let the request go, cached values remain and the rest throws', () => {
  const { road: r, requests } = road({ send: 'hold' });
  const { id } = probe.send(r, { method: 'POST', path: '/a', body: 'x' });
  const request = requests[0];
  assert.equal(request.method, 'POST');
  probe.release(r, id);
  assert.equal(request.method, 'POST');
  assert.throws(() => request.path, { message: 'The request no longer exists' });
  assert.throws(() => request.postData, { message: 'The request no longer exists' });
  // A late outcome is dropped with a DEBUG line and reaches nothing.
  assert.equal(request.onComplete('SUCCESS', 200, buf('late')), undefined);
  assert.deepEqual(probe.completions(r), []);
  assert.ok(probe.logLines(r).some((l) => l.level === 1 && l.channel === 'agent' &&
    l.text === 'Dropping response (status 0, http status 200) of a request that no longer exists'));
});

test('onComplete: argument checks in order, accepted outcomes, once only', () => {
  const argcMessage = 'assertion (argc == 3) failed: onComplete requires 3 arguments!';
  const codeMessage = 'assertion ((statusCode == 0) || ((statusCode > 99) && (statusCode < 1000))) failed: ' +
    'Invalid http status code!';
  const bufferMessage = 'assertion (isBuffer == true) failed: Invalid buffer!';
  const rows = [
    [['SUCCESS', 200, buf('ok')], { status: 0, httpStatus: 200, body: 'ok' }],
    [['ERROR', 500, buf()], { status: 1, httpStatus: 500, body: '' }],
    [['ABORTED', 0, buf()], { status: 2, httpStatus: 0, body: '' }],
    [['ERROR', 100, buf()], { status: 1, httpStatus: 100, body: '' }],
    [['ERROR', 999, buf()], { status: 1, httpStatus: 999, body: '' }],
    [['ERROR', 1, buf()], codeMessage],
    [['ERROR', 99, buf()], codeMessage],
    [['ERROR', 1000, buf()], codeMessage],
    [['success', 200, buf()], 'Invalid response type!'],
    [[0, 200, buf()], 'Invalid response type!'],
    [['SUCCESS ', 200, buf()], 'Invalid response type!'],
    [['ERROR', 0, 'text'], bufferMessage],
    [['SUCCESS', '200', buf()], 'A number was expected'],
    [['SUCCESS', 200], argcMessage],
    [['SUCCESS', 200, buf(), 4], argcMessage],
    [['nonsense', 'x'], argcMessage],
  ];
  const { road: r, requests } = road({ send: 'hold' });
  for (const [args, expected] of rows) {
    const { id } = probe.send(r, {});
    const request = requests.at(-1);
    const label = JSON.stringify(args);
    if (typeof expected === 'string') {
      assert.throws(() => request.onComplete(...args), { message: expected }, label);
      // Still open: a corrected call completes it.
      request.onComplete('SUCCESS', 200, buf('fixed'));
      assert.deepEqual(probe.completions(r).at(-1), { id, status: 0, httpStatus: 200, body: 'fixed' }, label);
    } else {
      assert.equal(request.onComplete(...args), undefined, label);
      assert.deepEqual(probe.completions(r).at(-1), { id, ...expected }, label);
    }
    // Completed: anything later, even a bad call, is ignored.
    assert.equal(request.onComplete('ERROR', 500, buf('again')), undefined, label);
    assert.equal(request.onComplete(), undefined, label);
    assert.equal(probe.completions(r).filter((c) => c.id === id).length, 1, label);
  }
});

test('sendRequest: what the delegate does decides whether a pending request exists', () => {
  const rows = [
    // [delegate options, pending, thrown message]
    [{ send: 'hold' }, true, null],
    [{ send: 'undefined' }, false, null],
    [{ send: 'noAbort' }, true, null],
    [{ send: 'missing' }, false, null],
    [{ send: 'throw' }, false, 'sendRequest failed'],
  ];
  for (const [options, pending, thrown] of rows) {
    const { road: r, calls, delegate } = road(options);
    const label = options.send;
    if (thrown) {
      assert.throws(() => probe.send(r, {}), { message: thrown }, label);
    } else {
      assert.equal(probe.send(r, {}).pending, pending, label);
    }
    if (options.send !== 'missing') {
      const [call] = calls('sendRequest');
      assert.equal(call.args.length, 1, label);
      assert.equal(call.self, delegate, label);
    }
  }
  // Returning undefined: no pending request, yet onComplete still completes.
  const { road: r, requests } = road({ send: 'undefined' });
  const { id } = probe.send(r, {});
  requests[0].onComplete('SUCCESS', 200, buf('late but fine'));
  assert.deepEqual(probe.completions(r), [{ id, status: 0, httpStatus: 200, body: 'late but fine' }]);
  // A non-function sendRequest sends nothing and throws nothing.
  const { delegate } = makeDelegate({ send: 'missing' });
  delegate.sendRequest = 'not a function';
  const r2 = openRoad(delegate);
  roads.push(r2);
  assert.equal(probe.send(r2, {}).pending, false);
  // No delegate object at all: reading sendRequest fails and is thrown.
  const r3 = openRoad(undefined);
  roads.push(r3);
  assert.throws(() => probe.send(r3, {}), { message: 'Cannot convert undefined or null to object' });
});

test('sendRequest is called with the delegate as this, and the delegate is read afresh', () => {
  const first = makeDelegate({ send: 'hold' });
  const agentObject = {};
  let current = first.delegate;
  Object.defineProperty(agentObject, 'jsDelegate', { get: () => current });
  const r = probe.open(agentObject);
  roads.push(r);
  probe.send(r, {});
  assert.equal(first.calls('sendRequest')[0].self, first.delegate);
  const second = makeDelegate({ send: 'hold' });
  current = second.delegate;
  probe.send(r, {});
  assert.equal(first.calls('sendRequest').length, 1);
  assert.equal(second.calls('sendRequest')[0].self, second.delegate);
});

test('cancel: abort called and ABORTED reported once; without abort nothing happens', () => {
  const rows = [
    // [options, abort calls, completion after cancel]
    [{ send: 'hold' }, 1, { status: 2, httpStatus: 0, body: '' }],
    // The onComplete that abort makes is the one completion.
    [{ send: 'hold', completeOnAbort: true }, 1, { status: 2, httpStatus: 0, body: 'aborted by host' }],
    [{ send: 'noAbort' }, 0, null],
  ];
  for (const [options, aborts, completion] of rows) {
    const { road: r, calls, requests } = road(options);
    const label = JSON.stringify(options);
    const { id } = probe.send(r, {});
    assert.equal(probe.cancel(r, id), true, label);
    assert.equal(calls('abort').length, aborts, label);
    if (completion) {
      assert.deepEqual(probe.completions(r), [{ id, ...completion }], label);
    } else {
      assert.deepEqual(probe.completions(r), [], label);
      // Still open.
      requests[0].onComplete('ERROR', 503, buf());
      assert.deepEqual(probe.completions(r), [{ id, status: 1, httpStatus: 503, body: '' }], label);
    }
  }
  // A request the host completed before the cancel: abort runs, nothing more
  // is reported.
  const { road: r, requests, calls } = road({ send: 'hold' });
  const { id } = probe.send(r, {});
  requests[0].onComplete('ERROR', 0, buf('before cancel'));
  assert.equal(probe.cancel(r, id), true);
  assert.equal(calls('abort').length, 1);
  assert.deepEqual(probe.completions(r), [{ id, status: 1, httpStatus: 0, body: 'before cancel' }]);
});

test('cancel: an abort that throws leaves its exception pending and the request open', () => {
  let request;
  const throwing = {
    sendRequest(r) {
      request = r;
      return { abort() { throw new Error('abort failed'); } };
    },
  };
  const r = openRoad(throwing);
  roads.push(r);
  const { id } = probe.send(r, {});
  assert.throws(() => probe.cancel(r, id), { message: 'abort failed' });
  assert.deepEqual(probe.completions(r), []);
  request.onComplete('SUCCESS', 200, buf('after all'));
  assert.deepEqual(probe.completions(r), [{ id, status: 0, httpStatus: 200, body: 'after all' }]);
});

test('an onComplete inside sendRequest runs once the host call returned, with its body copied', () => {
  const body = Buffer.from('answer');
  let r;
  let completionsInside;
  const delegate = {
    sendRequest(request) {
      request.onComplete('SUCCESS', 200, body);
      completionsInside = probe.completions(r).length;
      body.fill(0x21);  // the host reuses its buffer once onComplete returned
      return { abort() {} };
    },
  };
  r = openRoad(delegate);
  roads.push(r);
  const { id } = probe.send(r, {});
  assert.equal(completionsInside, 0, 'nothing completed inside the host sendRequest');
  assert.deepEqual(probe.completions(r), [{ id, status: 0, httpStatus: 200, body: 'answer' }]);
  assert.ok(probe.logLines(r).some((l) => l.level === 0 &&
    l.text === 'Deferring the completion of a request until its send returns'));
  // A host exception thrown after that onComplete stays the host's; the
  // held completion still runs.
  const r2 = openRoad({
    sendRequest(request) {
      request.onComplete('ERROR', 502, buf());
      throw new Error('host failure');
    },
  });
  roads.push(r2);
  assert.throws(() => probe.send(r2, {}), { message: 'host failure' });
  assert.deepEqual(probe.completions(r2).map((c) => c.httpStatus), [502]);
});

test('requests travel to the stand-in with Node http: protobuf answer, analytics sink, cancel of a held one', async () => {
  const standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
  try {
    const { road: r, calls } = road({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
    const body = encode('zentrovalis.pb.Agent.MetricDataRequest', { nodeId: 42, skewAdjustedTimestamp: 1 });
    standIn.script('metricData', answers.success('metricData', { controllerTimestamp: 77 }));
    const sent = probe.send(r, { path: '/controller/instance/7/metrics_PB_2', body: body.toString('latin1') });
    probe.send(r, { type: 'ANALYTICS', path: '/v1/sinks/bt/', contentType: 'application/json', body: '[]' });
    await waitFor(() => probe.completions(r).length === 2, 'two completions');
    const byId = Object.fromEntries(probe.completions(r).map((c) => [c.id, c]));
    assert.equal(byId[sent.id].status, 0);
    assert.equal(byId[sent.id].httpStatus, 200);
    assert.deepEqual(decode('zentrovalis.pb.Agent.MetricDataResponse', Buffer.from(byId[sent.id].body, 'latin1')),
      { controllerTimestamp: 77, isSuccess: true });
    const [metric] = standIn.requestsOf('metricData');
    assert.equal(metric.authorized, true);
    assert.equal(metric.message.nodeId, 42);
    assert.equal(standIn.requestsOf('analytics')[0].body.toString(), '[]');

    // A poll the controller never answers is cancelled through its abort.
    standIn.script('config', answers.never());
    const held = probe.send(r, { path: '/controller/instance/7/applicationConfiguration_PB_2' });
    await standIn.waitFor(1, 'config');
    assert.equal(probe.cancel(r, held.id), true);
    assert.equal(calls('abort').length, 1);
    assert.deepEqual(probe.completions(r).at(-1), { id: held.id, status: 2, httpStatus: 0, body: '' });
  } finally {
    await standIn.close();
  }
});

test('each environment has its own road state: a worker sends, then ends with a request in flight', async () => {
  const { Worker } = require('worker_threads');
  // The main environment defines its JSHttpRequest class first.
  const { road: r, requests } = road({ send: 'hold' });
  probe.send(r, {});
  const mainClass = Object.getPrototypeOf(requests[0]).constructor;

  const probePath = path.join(addonDir, 'zent_http_road_probe.node');
  const worker = new Worker(
    `const { parentPort } = require('worker_threads');
     const probe = require(${JSON.stringify(probePath)});
     const seen = [];
     const agentObject = {};
     Object.defineProperty(agentObject, 'jsDelegate', {
       value: { sendRequest(request) { seen.push(request); return { abort() {} }; } },
     });
     const road = probe.open(agentObject);
     const first = probe.send(road, { path: '/in-worker' });
     seen[0].onComplete('SUCCESS', 200, Buffer.from('worker'));
     probe.send(road, { path: '/left-in-flight' });
     parentPort.postMessage({ path: seen[0].path, completions: probe.completions(road), id: first.id });`,
    { eval: true },
  );
  const [report, exitCode] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.equal(exitCode, 0);
  assert.equal(report.path, '/in-worker');
  assert.deepEqual(report.completions, [{ id: report.id, status: 0, httpStatus: 200, body: 'worker' }]);
  // The main environment's road and class are untouched.
  probe.send(r, { path: '/after-worker' });
  assert.equal(Object.getPrototypeOf(requests[1]).constructor, mainClass);
  assert.equal(requests[1].path, '/after-worker');
});
