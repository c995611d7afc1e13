'use strict';
// A whole agent on either HTTP road against the controller stand-in: the
// node's registration and configuration, metric, event and log uploads, the
// controller's clock skew, a stalled poll replaced, the agent disabled and
// re-registered, with the delegate callbacks each of these raises.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawn } = require('child_process');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');
const { APP, NATIVE, modulePath, newAgent, removeLogDirs } = require('./support/agent');

let standIn;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
});
test.afterEach(async () => standIn.close());
test.after(removeLogDirs);

const configAnswer = (fields) => answers.success('config', fields);

for (const road of ['host', 'native']) {
  test(`${road} road: registration, uploads, skew, a stalled poll, disable and re-registration`, async () => {
    const { agent, log } = newAgent();
    const harness = makeDelegate({
      controllerInfo: standIn.controllerInfo(road === 'native' ? NATIVE : {}),
      analyticsInfo: standIn.analyticsInfo(),
    });
    agent.initializeNodeAgent(harness.delegate, APP);
    const calls = (name) => harness.calls(name).length;
    const answersHandled = () => log().split('Successfully parsed naming configuration').length - 1;

    // Registration: the first answer registers the node and asks for the
    // logs of the node.
    standIn.script('config', configAnswer({
      appAgentOperationInfo: { newOperations: [{ operationName: 'OPERATION_APP_AGENT_LOGS', parent: { id: 77 } }] },
    }));
    agent.updateConfig();
    await waitFor(() => calls('agentInitialized') === 1, 'agentInitialized');
    assert.equal(standIn.requestsOf('config')[0].path, '/controller/instance/0/applicationConfiguration_PB_2');

    // Metric data; the answer's clock lies 1500 ms behind.
    standIn.script('metricData', () => answers.success('metricData', { controllerTimestamp: Date.now() - 1500 }));
    agent.rollupAndSendMetrics();
    await waitFor(() => calls('timeSkewChanged') === 1, 'timeSkewChanged');
    assert.equal(standIn.requestsOf('metricData')[0].path, '/controller/instance/7/metrics_PB_2');
    const [skew] = harness.calls('timeSkewChanged')[0].args;
    assert.ok(Number.isInteger(skew) && skew <= -1500 && skew > -3000, `skew ${skew}`);

    // Events: the agent's restart event.
    agent.processAndSendEventData();
    await standIn.waitFor(1, 'eventData');
    assert.match(JSON.stringify(standIn.requestsOf('eventData')[0].message), /Agent was re-started/);

    // The log archive the first answer asked for, sent once it is built.
    await waitFor(() => {
      agent.uploadLogfiles();
      return standIn.requestsOf('fileUpload').length === 1;
    }, 'the log upload');
    const [upload] = standIn.requestsOf('fileUpload');
    assert.deepEqual(upload.query, { action: 'app_agent_operation', 'operation-id': '77' });
    assert.match(upload.headers['content-type'], /^multipart\/form-data/);

    // A poll that gets no answer is cancelled by the next one and sent
    // afresh.
    standIn.script('config', answers.never(), configAnswer());
    const polls = standIn.requestsOf('config').length;
    agent.updateConfig();
    await standIn.waitFor(polls + 1, 'config');
    agent.updateConfig();
    await standIn.waitFor(polls + 2, 'config');
    if (road === 'host') assert.equal(harness.calls('abort').length, 1);
    await waitFor(() => /Queuing new Agent config request after abort/.test(log()), 'the poll sent afresh');
    // Its answer handled: a poll made while a completed answer still waits
    // for the JavaScript thread would cancel nothing and send nothing.
    await waitFor(() => answersHandled() === 2, 'the answer of the poll sent afresh');

    // The controller disables the agent, then orders a re-registration.
    standIn.script('config', configAnswer({ nodeProperties: { nameValuePairs: [{ name: 'disable-agent', value: 'true' }] } }));
    agent.updateConfig();
    await waitFor(() => calls('agentDisabled') === 1, 'agentDisabled');
    standIn.script('config', configAnswer({ reRegisterAppAgent: true }), configAnswer());
    agent.updateConfig();
    await waitFor(() => calls('agentReset') === 1, 'agentReset');
    const before = standIn.requestsOf('config').length;
    agent.updateConfig();
    await waitFor(() => calls('agentInitialized') === 2, 'agentInitialized after re-registration');
    const again = standIn.requestsOf('config')[before];
    assert.equal(again.path, '/controller/instance/0/applicationConfiguration_PB_2');
    assert.equal(again.message.initialRegistrationAttempt, true);

    assert.ok(standIn.requests.every((r) => r.authorized && !r.decodeError), 'every request authorised and readable');
    // Every callback came with the delegate as this, and nothing threw.
    assert.ok(harness.journal.filter((e) => e.self !== undefined).every((e) => e.self === harness.delegate));
    assert.doesNotMatch(log(), /JavaScript exception|Exception in/);
  });
}

test('callbacks: missing, non-function or throwing ones are contained; each is read afresh and may call in', async () => {
  const { agent, log } = newAgent();
  const harness = makeDelegate({
    controllerInfo: standIn.controllerInfo(),
    analyticsInfo: standIn.analyticsInfo(),
    missing: ['agentInitialized'],
    nonFunction: ['agentDisabled'],
    throwing: ['timeSkewChanged'],
  });
  const { delegate } = harness;
  agent.initializeNodeAgent(delegate, APP);
  const answersHandled = () => log().split('Successfully parsed naming configuration').length - 1;

  agent.updateConfig();
  await waitFor(() => /Initial config update completed/.test(log()), 'the registration');

  standIn.script('metricData', () => answers.success('metricData', { controllerTimestamp: Date.now() - 1500 }));
  agent.rollupAndSendMetrics();
  await waitFor(() => harness.calls('timeSkewChanged').length === 1, 'timeSkewChanged');
  await waitFor(() => /\| WARN\|agent\| JavaScript exception in timeSkewChanged: Error: timeSkewChanged failed\n/
    .test(log()), 'the exception logged');

  standIn.script('config', configAnswer({ nodeProperties: { nameValuePairs: [{ name: 'disable-agent', value: 'true' }] } }));
  agent.updateConfig();
  await waitFor(() => /\| INFO\|agent\| Agent Disabled\n/.test(log()), 'the agent disabled');
  await waitFor(() => answersHandled() === 2, 'the answer handled');

  // Added now, called at the next callback; it polls again from inside.
  const seen = [];
  delegate.agentInitialized = function agentInitialized(...args) {
    seen.push({ self: this, args });
    agent.updateConfig();
  };
  standIn.script('config',
    configAnswer({ nodeProperties: { nameValuePairs: [{ name: 'disable-agent', value: 'false' }] } }), configAnswer());
  const polls = standIn.requestsOf('config').length;
  agent.updateConfig();
  await waitFor(() => seen.length === 1, 'agentInitialized');
  assert.deepEqual(seen[0], { self: delegate, args: [] });
  await standIn.waitFor(polls + 2, 'config');
  await waitFor(() => answersHandled() === 4, 'the answer of the poll from inside');
  assert.equal(seen.length, 1);
  assert.equal(harness.journal.filter((e) => e.name !== 'sendRequest' && e.name !== 'completed').length, 1,
    'only timeSkewChanged journaled');
});

// Runs a node script in a child process. With signalAfterRequests, a line
// goes to the child's standard input once the stand-in has received that
// many requests. Resolves to { code, stdout, stderr }.
function runChild(script, { signalAfterRequests } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const killer = setTimeout(() => child.kill('SIGKILL'), 60000);
    if (signalAfterRequests) standIn.waitFor(signalAfterRequests).then(() => child.stdin.write('go\n'));
    child.on('exit', (code, signal) => {
      clearTimeout(killer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

const childPrelude = () => `
  const { NodeAgent } = require(${JSON.stringify(modulePath)});
  const { makeDelegate } = require(${JSON.stringify(path.join(__dirname, 'support/delegate'))});
  const CONSOLE = JSON.stringify({ logfiles: [{ outputType: 'console', level: 'INFO' }] });
  const APP = ${JSON.stringify(APP)};
  const controllerInfo = ${JSON.stringify(standIn.controllerInfo())};
  const analyticsInfo = ${JSON.stringify(standIn.analyticsInfo())};
`;

test('a process with a native-road agent ends on its own, destroying the agent', async () => {
  const script = `${childPrelude()}
    const agent = new NodeAgent(CONSOLE);
    // The agent keeps nothing alive: the script waits for the answer itself.
    const waiting = setInterval(() => {}, 1000);
    const harness = makeDelegate({
      controllerInfo: { ...controllerInfo, nativeHTTPClient: { enabled: true } }, analyticsInfo,
      callIn: {
        agentInitialized() {
          clearInterval(waiting);
          process.stdout.write('initialized');
        },
      },
    });
    agent.initializeNodeAgent(harness.delegate, APP);
    agent.updateConfig();
  `;
  const { code, stdout, stderr } = await runChild(script);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, 'initialized');
  assert.match(stderr, /\| INFO\|agent\| Stopping Zentrovalis Agent\n/);
});

test('a worker ended with requests in flight on both roads leaves the process clean', async () => {
  standIn.script('config', answers.never());
  const script = `${childPrelude()}
    const { Worker } = require('worker_threads');
    const worker = new Worker(
      ${JSON.stringify(childPrelude())} + \`
        for (const extra of [{ nativeHTTPClient: { enabled: true } }, {}]) {
          const agent = new NodeAgent(CONSOLE);
          const harness = makeDelegate({ controllerInfo: { ...controllerInfo, ...extra }, analyticsInfo });
          agent.initializeNodeAgent(harness.delegate, APP);
          agent.updateConfig();
        }
        setInterval(() => {}, 1000);
      \`, { eval: true });
    process.stdin.once('data', () => worker.terminate());
    worker.on('exit', () => {
      process.stdin.pause();
      process.stdout.write('worker ended');
    });
  `;
  const { code, stdout, stderr } = await runChild(script, { signalAfterRequests: 2 });
  assert.equal(code, 0, stderr);
  assert.equal(stdout, 'worker ended');
  assert.equal(standIn.requestsOf('config').length, 2);
  assert.match(stderr, /Stopping Zentrovalis Agent[^]*Stopping Zentrovalis Agent/);
});
