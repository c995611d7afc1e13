'use strict';
// The native HTTP road's completions (the native client reporting on its
// worker threads, carried onto the JavaScript thread by ResponseCarrier),
// driven through the test module against the controller stand-in.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { execFile } = require('child_process');
const { Worker } = require('worker_threads');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers, decode } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const probePath = path.join(addonDir, 'zent_http_road_probe.node');
const probe = require(probePath);

function openNative(standIn, delegate = makeDelegate().delegate) {
  const agentObject = {};
  Object.defineProperty(agentObject, 'jsDelegate', { value: delegate });
  return probe.openNative(agentObject, standIn.controllerInfo(), standIn.analyticsInfo());
}

let standIn;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
});
test.afterEach(async () => standIn.close());

test('completions arrive on the JavaScript thread, each once, whatever the answer', async () => {
  const road = openNative(standIn);
  standIn.script('metricData', answers.success('metricData', { controllerTimestamp: 11 }));
  standIn.script('eventData', answers.code(503, 'busy'));
  const metric = probe.send(road, { path: '/controller/instance/7/metrics_PB_2' });
  const events = probe.send(road, { path: '/controller/instance/7/events_PB_2' });
  const analytics = probe.send(road, { type: 'ANALYTICS', path: '/v1/sinks/bt/', contentType: 'application/json',
    body: '[]' });
  assert.equal(metric.pending && events.pending && analytics.pending, true);
  await waitFor(() => probe.completions(road).length === 3, 'three completions');
  const byId = Object.fromEntries(probe.completions(road).map((c) => [c.id, c]));
  assert.deepEqual([byId[metric.id].status, byId[metric.id].httpStatus], [0, 200]);
  assert.deepEqual(decode('zentrovalis.pb.Agent.MetricDataResponse', Buffer.from(byId[metric.id].body, 'latin1')),
    { controllerTimestamp: 11, isSuccess: true });
  assert.deepEqual([byId[events.id].status, byId[events.id].httpStatus, byId[events.id].body], [1, 503, '']);
  assert.deepEqual([byId[analytics.id].status, byId[analytics.id].httpStatus], [0, 200]);
  assert.ok(!probe.journal(road).includes('off the JavaScript thread'));
  assert.equal(standIn.requestsOf('metricData')[0].authorized, true);
});

// Runs a node script; resolves to { code, stdout, stderr } (killed after a
// generous bound: a process kept alive by the binding would hang here).
function runNode(script) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr });
    });
  });
}

test('a completion runs in a callback scope of its own: promise jobs run before the next macrotask', async () => {
  // In a process of its own, so that no other JavaScript activity (such as
  // the stand-in's server) runs first.
  const script = `
    const asyncHooks = require('async_hooks');
    const probe = require(${JSON.stringify(probePath)});
    const resources = [];
    asyncHooks.createHook({
      init(id, type) { if (type === 'zent_quabrine:response') resources.push(id); },
    }).enable();
    const order = [];
    let executionId;
    const delegate = {
      agentInitialized() {
        executionId = asyncHooks.executionAsyncId();
        order.push('callback');
        Promise.resolve().then(() => order.push('promise job'));
        setImmediate(() => order.push('immediate'));
      },
      agentReset() { throw new Error('agentReset failed'); },
    };
    const agentObject = {};
    Object.defineProperty(agentObject, 'jsDelegate', { value: delegate });
    const road = probe.openNative(agentObject, ${JSON.stringify(standIn.controllerInfo())},
      ${JSON.stringify(standIn.analyticsInfo())});
    probe.send(road, { path: '/controller/instance/7/events_PB_2', raiseOnAnswer: 'agentInitialized' });
    probe.send(road, { path: '/controller/instance/7/events_PB_2', raiseOnAnswer: 'agentReset' });
    const poll = setInterval(() => {
      if (order.includes('immediate') && probe.completions(road).length === 2) {
        clearInterval(poll);
        const warned = probe.logLines(road).some((l) => l.level === 3 &&
          l.text === 'JavaScript exception in agentReset: Error: agentReset failed');
        console.log(JSON.stringify({ order, warned, inScope: resources.length === 1 && executionId === resources[0] }));
      }
    }, 50);`;
  const { code, stdout, stderr } = await runNode(script);
  assert.equal(stderr, '');
  assert.equal(code, 0);
  // The callback ran with the carrier's async context; the one that threw
  // inside the drain was cleared and logged.
  assert.deepEqual(JSON.parse(stdout), { order: ['callback', 'promise job', 'immediate'], warned: true, inScope: true });
});

test('a process whose native road has completed exits on its own', async () => {
  const script = `
    const probe = require(${JSON.stringify(probePath)});
    const agentObject = {};
    Object.defineProperty(agentObject, 'jsDelegate', { value: {} });
    const road = probe.openNative(agentObject, ${JSON.stringify(standIn.controllerInfo())},
      ${JSON.stringify(standIn.analyticsInfo())});
    probe.send(road, { path: '/controller/instance/7/events_PB_2' });
    const poll = setInterval(() => {
      if (probe.completions(road).length === 1) {
        clearInterval(poll);
        console.log('completed ' + probe.completions(road)[0].httpStatus);
      }
    }, 5);`;
  const { code, stdout, stderr } = await runNode(script);
  assert.equal(stderr, '');
  assert.equal(stdout.trim(), 'completed 200');
  assert.equal(code, 0);
});

test('a worker ended with a native request in flight leaves the process clean', async () => {
  standIn.script('config', answers.never());
  const worker = new Worker(
    `const { parentPort, workerData } = require('worker_threads');
     const probe = require(workerData.probePath);
     const agentObject = {};
     Object.defineProperty(agentObject, 'jsDelegate', { value: {} });
     const road = probe.openNative(agentObject, workerData.controllerInfo, workerData.analyticsInfo);
     probe.send(road, { path: '/controller/instance/7/applicationConfiguration_PB_2' });
     parentPort.postMessage('sent');`,
    { eval: true, workerData: { probePath, controllerInfo: standIn.controllerInfo(),
      analyticsInfo: standIn.analyticsInfo() } },
  );
  const [message, exitCode] = await Promise.all([
    new Promise((resolve) => worker.once('message', resolve)),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.equal(message, 'sent');
  assert.equal(exitCode, 0);
  await standIn.waitFor(1, 'config');
  // The held poll now fails on the worker's client, whose environment is
  // gone: its completion is dropped. The main thread's road still works.
  await standIn.close();
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
  const road = openNative(standIn);
  probe.send(road, { path: '/controller/instance/7/events_PB_2' });
  await waitFor(() => probe.completions(road).length === 1, 'main-thread completion');
  assert.equal(probe.completions(road)[0].httpStatus, 200);
});
