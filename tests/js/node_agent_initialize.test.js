'use strict';
// NodeAgent's initialisation (initializeNodeAgent) and the agent it builds:
// argument checks in their order, the connection records and the agent's
// identity as the controller stand-in receives them, the road chosen, and a
// second call refused.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { execFile } = require('child_process');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');
const { modulePath, APP, NATIVE, newAgent, removeLogDirs } = require('./support/agent');

let standIn;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
});
test.afterEach(async () => standIn.close());
test.after(removeLogDirs);

test('initialisation on the host road: the first poll registers the node at the stand-in', async () => {
  const { agent, log } = newAgent();
  // A port given as a string of digits is taken as its number.
  const harness = makeDelegate({
    controllerInfo: standIn.controllerInfo({ port: String(standIn.port) }),
    analyticsInfo: standIn.analyticsInfo(),
  });
  assert.equal(agent.initializeNodeAgent(harness.delegate, { ...APP, uniqueHostId: 'host-7' }), undefined);
  assert.match(log(), /\| INFO\|agent\| Using host http stack\n/);
  const kept = Object.getOwnPropertyDescriptor(agent, 'jsDelegate');
  assert.equal(kept.value, harness.delegate);
  assert.deepEqual([kept.writable, kept.enumerable, kept.configurable], [false, false, false]);

  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 1, 'agentInitialized');
  const [config] = standIn.requestsOf('config');
  assert.equal(config.authorized, true);
  assert.equal(config.path, '/controller/instance/0/applicationConfiguration_PB_2');
  const m = config.message;
  assert.deepEqual(
    [m.applicationName, m.componentName, m.componentNodeName, m.agentType, m.uniqueHostInformation, m.agentVersion],
    ['shop', 'web', 'node-1', 'NODEJS', 'host-7', m.agentVersion],
  );
  assert.match(m.agentVersion, /4\.5\.23\.0/);
  assert.equal(m.reuseNodeName, false);
  assert.deepEqual(m.supportedFeatures, { backendConfigV2: true, transactionMatchPointConfigV2: true });
  assert.equal(harness.calls('agentInitialized')[0].self, harness.delegate);
  assert.match(log(), /\| INFO\|agent\| Initial config update completed\n/);

  // From now on the host's lines go through the agent, on its own channel.
  agent.log(3, 'after initialisation', 'custom');
  assert.match(log(), /\| WARN\|NodeJSAgent\| after initialisation\n/);
});

const controller = (extra) => ({ host: '127.0.0.1', port: 1, ssl: false, accountName: 'a', accountKey: 'k', ...extra });
const ANALYTICS = { host: '127.0.0.1', port: 2 };
const delegateOf = (controllerInfo, analyticsInfo = ANALYTICS) => ({ controllerInfo, analyticsInfo });

test('initializeNodeAgent refuses bad arguments in its order, building nothing', () => {
  const argc = 'assertion (argc == 2) failed: Error: Expecting 2 arguments!';
  const rows = [
    ['one argument', [delegateOf(controller())], argc],
    ['three arguments', [delegateOf(controller()), APP, {}], argc],
    ['a delegate that is not an object', [5, APP],
      'assertion (valuetype0 == napi_object) failed: Error: Delegate must be an Object!'],
    ['no controllerInfo', [{ analyticsInfo: ANALYTICS }, APP],
      'assertion (controllerInfoObjectType == napi_object) failed: Error: ControllerInfo must be an Object!'],
    ['a host that is not a string', [delegateOf(controller({ host: 7 })), APP], 'A string was expected'],
    ['no ssl', [delegateOf(controller({ ssl: undefined })), APP], 'A boolean was expected'],
    ['a null nativeHTTPClient', [delegateOf(controller({ nativeHTTPClient: null })), APP],
      'assertion (nativeHTTPClientValueType == napi_object) failed: Error: nativeHTTPClient must be an Object!'],
    ['enabled that is not a boolean', [delegateOf(controller({ nativeHTTPClient: { enabled: 'yes' } })), APP],
      'A boolean was expected'],
    ['a proxy that is not an object, native road', [delegateOf(controller({ ...NATIVE, proxy: 5 })), APP],
      'assertion (proxyValueType == napi_object) failed: proxy must be an Object!'],
    ['a proxy port that is not a number',
      [delegateOf(controller({ ...NATIVE, proxy: { hostName: 'p', port: '3128' } })), APP], 'A number was expected'],
    // The analytics record is checked before appAgentInfo is looked at.
    ['no analyticsInfo', [{ controllerInfo: controller() }, 5],
      'assertion (analyticsInfoObjectType == napi_object) failed: AnalyticsInfo must be an Object!'],
    ['an analytics port given as a string', [delegateOf(controller(), { host: 'h', port: '80' }), APP],
      'A number was expected'],
    ['appAgentInfo that is not an object', [delegateOf(controller()), 5],
      'assertion (valuetype1 == napi_object) failed: AppAgentInfo must be an Object!'],
    ['an appName that is not a string', [delegateOf(controller()), { ...APP, appName: 3 }], 'A string was expected'],
  ];
  for (const [what, args, message] of rows) {
    const { agent } = newAgent();
    assert.throws(() => agent.initializeNodeAgent(...args), { message }, what);
    assert.equal('jsDelegate' in agent, false, `${what}: no delegate kept`);
    assert.throws(() => agent.getInitialMetricDataRequestDelay(), { message: 'NodeAgent is not initialized' }, what);
    // A corrected call still initialises the agent.
    assert.equal(agent.initializeNodeAgent(delegateOf(controller()), APP), undefined, what);
  }
});

test('initializeNodeAgent reads its inputs in order, and the road it chooses', () => {
  const reads = [];
  // Journals every property read and presence test of an object.
  const watched = (name, target) => new Proxy(target, {
    get(t, key) {
      reads.push(`${name}.${String(key)}`);
      return t[key];
    },
    has(t, key) {
      reads.push(`${name} has ${String(key)}`);
      return key in t;
    },
  });
  const native = watched('native', { enabled: true, certificateFile: '', certificateDir: '' });
  const proxy = watched('proxy', { hostName: '127.0.0.1', port: 1, userName: 'u', password: 'p' });
  const controllerInfo = watched('controller', controller({ nativeHTTPClient: native, proxy }));
  const delegate = watched('delegate', { controllerInfo, analyticsInfo: watched('analytics', { ...ANALYTICS }) });
  const app = watched('app', { ...APP, reuseNode: true, reuseNodePrefix: 'pre', uniqueHostId: 'h' });
  const { agent, log } = newAgent();
  agent.initializeNodeAgent(delegate, app);
  assert.deepEqual(reads, [
    'delegate.controllerInfo',
    'controller.host', 'controller.port', 'controller.ssl', 'controller.accountName', 'controller.accountKey',
    'controller.nativeHTTPClient',
    'native has enabled', 'native.enabled', 'native has certificateFile', 'native.certificateFile',
    'native has certificateDir', 'native.certificateDir',
    'controller.proxy', 'proxy.hostName', 'proxy.port', 'proxy.userName', 'proxy.password',
    'delegate.analyticsInfo', 'analytics.host', 'analytics.port',
    'app.appName', 'app.tierName', 'app.nodeName', 'app.agentType', 'app.reuseNode', 'app.reuseNodePrefix',
    'app.uniqueHostId',
  ]);
  assert.match(log(), /\| INFO\|agent\| Using native http stack\n/);

  // Without enabled true the host road is taken, and the proxy is not
  // looked at, whatever it is.
  for (const nativeHTTPClient of [undefined, {}, { enabled: false }]) {
    const host = newAgent();
    host.agent.initializeNodeAgent(delegateOf(controller({ nativeHTTPClient, proxy: 5 })), APP);
    assert.match(host.log(), /\| INFO\|agent\| Using host http stack\n/, JSON.stringify(nativeHTTPClient));
  }
});

test('a second initializeNodeAgent is refused, whatever the delegate', () => {
  const { agent } = newAgent();
  const delegate = delegateOf(controller());
  agent.initializeNodeAgent(delegate, APP);
  const message = 'NodeAgent is already initialized';
  assert.throws(() => agent.initializeNodeAgent(delegate, APP), { message });
  assert.throws(() => agent.initializeNodeAgent(delegateOf(controller()), APP), { message });
  assert.throws(() => agent.initializeNodeAgent(), { message });
  assert.equal(agent.jsDelegate, delegate);
});

// Runs a script in a node process of its own; resolves to its exit code and
// output.
function runNode(script) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr });
    });
  });
}

test('a reused node: announced at registration, marked historical by shutDown even without an answer', async () => {
  // The agent runs in a child: shutDown blocks its JavaScript thread while
  // the stand-in, here, receives the request and never answers it.
  standIn.script('markHistorical', answers.never());
  const script = `
    const { NodeAgent } = require(${JSON.stringify(modulePath)});
    const { makeDelegate } = require(${JSON.stringify(path.join(__dirname, 'support/delegate'))});
    const agent = new NodeAgent(JSON.stringify({ logfiles: [{ outputType: 'console', level: 'INFO' }] }));
    const harness = makeDelegate({
      controllerInfo: ${JSON.stringify(standIn.controllerInfo())},
      analyticsInfo: ${JSON.stringify(standIn.analyticsInfo())},
      callIn: {
        agentInitialized() {
          setImmediate(() => {
            agent.shutDown();
            process.stdout.write('shutDown returned');
          });
        },
      },
    });
    agent.initializeNodeAgent(harness.delegate, { ...${JSON.stringify(APP)}, reuseNode: true, reuseNodePrefix: 'pre' });
    agent.updateConfig();
  `;
  const { code, stdout, stderr } = await runNode(script);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, 'shutDown returned');
  const config = standIn.requestsOf('config')[0].message;
  assert.deepEqual([config.reuseNodeName, config.nodeNamePrefix], [true, 'pre']);
  const [mark] = standIn.requestsOf('markHistorical');
  assert.ok(mark, 'mark-nodes-historical received');
  assert.equal(mark.authorized, true);
  assert.deepEqual(mark.query, { 'application-component-node-ids': '42' });
  assert.match(stderr, /\| INFO\|agent\| Scheduling new mark node historical request/);
});

test('reuseNode without a prefix: not reused, and shutDown only logs', () => {
  const { agent, log } = newAgent();
  agent.initializeNodeAgent(delegateOf(controller()), { ...APP, reuseNode: true, reuseNodePrefix: '' });
  assert.equal(agent.shutDown(), undefined);
  assert.match(log(), /\| INFO\|agent\| Shutdown HTTP delegate not available\. Skipping shutdown handler\.\n/);
  const other = newAgent();
  other.agent.initializeNodeAgent(delegateOf(controller()), { ...APP, reuseNode: 'yes', reuseNodePrefix: 'pre' });
  other.agent.shutDown();
  assert.match(other.log(), /Shutdown HTTP delegate not available/);
});

test('the native road through a proxy: credentials only as a pair', async () => {
  const cases = [
    [{ userName: 'pu', password: 'proxy-secret' }, `Basic ${Buffer.from('pu:proxy-secret').toString('base64')}`],
    [{ userName: 'pu' }, undefined],
  ];
  for (const [credentials, expected] of cases) {
    const before = standIn.requestsOf('config').length;
    const { agent, log } = newAgent();
    // The controller itself cannot be reached: only the proxy (the stand-in)
    // can.
    const harness = makeDelegate({
      controllerInfo: { ...standIn.controllerInfo(), host: 'controller.invalid', port: 9, ...NATIVE,
        proxy: { hostName: '127.0.0.1', port: standIn.port, ...credentials } },
      analyticsInfo: standIn.analyticsInfo(),
    });
    agent.initializeNodeAgent(harness.delegate, APP);
    agent.updateConfig();
    await waitFor(() => harness.calls('agentInitialized').length === 1, 'agentInitialized');
    const config = standIn.requestsOf('config')[before];
    assert.equal(config.headers['proxy-authorization'], expected, JSON.stringify(credentials));
    assert.equal(config.authorized, true);
    assert.equal(harness.calls('sendRequest').length, 0, 'nothing sent through the host');
    assert.match(log(), /\| INFO\|httpclient\| Setting HTTP proxy host 127\.0\.0\.1/);
    assert.doesNotMatch(log(), /proxy-secret|k3y/, 'no secret logged');
  }
});

test('start before the first answer: metadata and filters reach the registration; later ones are refused', async () => {
  process.env.ZENT_TEST_HIDDEN = 'hidden value';
  process.env.ZENT_TEST_PLAIN = 'plain value';
  const { agent, log } = newAgent();
  const harness = makeDelegate({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
  agent.initializeNodeAgent(harness.delegate, APP);
  const filters = JSON.stringify({ dataFilters: [{ appliesTo: 'env-vars', matchPattern: 'ZENT_TEST_HIDDEN' }] });
  assert.equal(agent.start([{ name: 'region', value: 5 }, 'skipped', { name: 'runtimeInfo', value: 'node 20' }],
    filters), undefined);
  const delay = agent.getInitialMetricDataRequestDelay();
  assert.ok(Number.isInteger(delay) && delay >= 0 && delay <= 60000, `delay ${delay}`);

  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 1, 'agentInitialized');
  const config = standIn.requestsOf('config')[0].message;
  assert.deepEqual(config.nodeMetaData, [{ name: 'region', value: '5' }]);
  assert.equal(config.jvmInfo, 'node 20');
  const env = Object.fromEntries(config.environmentVariables.map((v) => [v.name, v.value]));
  assert.deepEqual([env.ZENT_TEST_HIDDEN, env.ZENT_TEST_PLAIN], ['****', 'plain value']);

  agent.start([{ name: 'late', value: 'x' }], '{}');
  assert.match(log(), /\| WARN\|agent\| Cannot set agent metadata after node start\n/);
  assert.match(log(), /\| WARN\|agent\| Cannot set agent sensitive data filters after node start\n/);
});

test('the periodic rows reach the agent once it is initialised', () => {
  const { agent, log } = newAgent();
  agent.initializeNodeAgent(delegateOf(controller()), APP);
  for (const name of ['updatePeriodicSnapshotTimers', 'reportOverflows', 'aggregateRuntimeStatistics',
    'startProcessSnapshot', 'registerObjects', 'processAndSendSnapshots', 'processAndSendTopSummaryStats',
    'sendAnalyticsData', 'registerMetrics', 'processAndSendEventData', 'uploadLogfiles']) {
    assert.equal(agent[name](), undefined, name);
  }
  // No initial configuration yet: the upload gates hold every upload back.
  assert.match(log(), /\|DEBUG\|agent\| Aggregating runtime statistics for business transactions\n/);
  assert.match(log(), /Attempting to register metrics without an initial config update\n/);
  assert.match(log(), /Attempting to report events without an initial config update\n/);
});
