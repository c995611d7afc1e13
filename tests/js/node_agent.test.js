'use strict';
// The zent_quabrine module as Node.js loads it: its export, the NodeAgent
// class and its methods, construction, and log before initialisation.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { execFile } = require('child_process');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const modulePath = path.join(addonDir, 'zent_quabrine.node');
const quabrine = require(modulePath);

// The methods built so far, in definition order.
const METHODS = [
  'getInitialMetricDataRequestDelay',
  'updateConfig',
  'initializeNodeAgent',
  'registerMetrics',
  'rollupAndSendMetrics',
  'processAndSendEventData',
  'registerObjects',
  'updatePeriodicSnapshotTimers',
  'reportOverflows',
  'processAndSendSnapshots',
  'processAndSendTopSummaryStats',
  'sendAnalyticsData',
  'aggregateRuntimeStatistics',
  'start',
  'log',
  'addEvent',
  'startBusinessTransaction',
  'stopBusinessTransaction',
  'startExitCall',
  'stopExitCall',
  'addAnalyticsUserData',
  'disableResolutionForExitCall',
  'getCorrelationHeader',
  'addCustomMetric',
  'addMetric',
  'reportMetric',
  'uploadLogfiles',
  'btPurgeChecker',
  'addErrorToTransaction',
  'addErrorToExitCall',
  'addHttpErrorToExitCall',
  'addErrorWithStackTraceToExitCall',
  'getInstanceTrackingConfig',
  'addInstanceData',
  'isSnapshotRequired',
  'shutDown',
  'setSnapshotRequired',
  'startProcessSnapshot',
  'addProcessSnapshot',
  'addTransactionSnapshot',
  'addProcessSnapshotGuid',
  'getBusinessTransactionId',
  'setHttpParamsInTransactionSnapshot',
  'addHttpDataToTransactionSnapshot',
  'getUserProcessSnapshotRequest',
  'getBusinessTransactionGuid',
  'getEumCookieFields',
];

// Log lines on the standard error stream, every level.
const CONSOLE = JSON.stringify({ logfiles: [{ outputType: 'console', level: 'TRACE' }] });

// Runs a script in a node process of its own (the logger writes through the
// process-wide logging core) and gives its exit code and output.
function runChild(script) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr });
    });
  });
}

test('the module exports NodeAgent, and the class its methods in definition order', () => {
  assert.deepEqual(Object.keys(quabrine), ['NodeAgent']);
  const exported = Object.getOwnPropertyDescriptor(quabrine, 'NodeAgent');
  assert.deepEqual([exported.enumerable, exported.writable, exported.configurable], [true, false, false]);
  assert.equal(quabrine.NodeAgent.name, 'NodeAgent');

  const prototype = quabrine.NodeAgent.prototype;
  assert.deepEqual(Object.keys(prototype), METHODS);
  for (const name of METHODS) {
    const method = Object.getOwnPropertyDescriptor(prototype, name);
    assert.equal(typeof method.value, 'function', name);
    assert.deepEqual([method.enumerable, method.writable, method.configurable], [true, false, false], name);
  }
});

test('construction with and without new, and a configuration that is not a text', () => {
  const withNew = new quabrine.NodeAgent(CONSOLE);
  const withoutNew = quabrine.NodeAgent(CONSOLE);
  assert.ok(withNew instanceof quabrine.NodeAgent);
  assert.ok(withoutNew instanceof quabrine.NodeAgent);
  assert.notEqual(withNew, withoutNew);
  // Each instance is a working native object.
  assert.equal(withoutNew.log(9, 'a level nobody logs'), undefined);

  for (const configuration of [5, undefined, {}]) {
    assert.throws(() => new quabrine.NodeAgent(configuration), { message: 'A string was expected' });
  }
  // A method on an object that is not a NodeAgent is refused.
  assert.throws(() => quabrine.NodeAgent.prototype.log.call({}, 2, 'x'));
});

test('log before initialisation: channels, conversions, levels and refusals', async () => {
  // Each row: the call's arguments as source text, and the line it writes
  // (null: none). Markers keep the rows apart in the shared output.
  const rows = [
    ["2, 'm01 plain'", '| INFO|NodeJSAgent| m01 plain'],
    ["0, 'm02 trace'", '|TRACE|NodeJSAgent| m02 trace'],
    ["5, 'm03 fatal'", '|FATAL|NodeJSAgent| m03 fatal'],
    ["3, 'm04 own channel', 'custom'", '| WARN|custom| m04 own channel'],
    ["2, { toString: () => 'm05 converted' }", '| INFO|NodeJSAgent| m05 converted'],
    ['2, 4205', '| INFO|NodeJSAgent| 4205'],
    ["2, 'm07 ends\\u0000 here'", '| INFO|NodeJSAgent| m07 ends'],
    ["2.9, 'm08 fraction'", '| INFO|NodeJSAgent| m08 fraction'],
    ["6, 'm09 above the levels'", null],
    ["-1, 'm10 below the levels'", null],
    ["2, 'm11 four arguments', 'custom', 'extra'", null],
    ['', 'assertion (argc >= 2) failed: Error: level and message must be specified'],
    ['2', 'assertion (argc >= 2) failed: Error: level and message must be specified'],
    ["'2', 'm12 level as text'", 'A number was expected'],
  ];
  const script = `
    const { NodeAgent } = require(${JSON.stringify(modulePath)});
    const agent = new NodeAgent(${JSON.stringify(CONSOLE)});
    const outcome = (call) => {
      try { return call() === undefined ? 'undefined' : 'a value'; } catch (e) { return e.message; }
    };
    process.stdout.write(JSON.stringify([${rows.map(([args]) => `outcome(() => agent.log(${args}))`).join(', ')}]));
  `;
  const { code, stdout, stderr } = await runChild(script);
  assert.equal(code, 0, stderr);
  const outcomes = JSON.parse(stdout);
  const lines = stderr.split('\n');
  rows.forEach(([args, expected], i) => {
    if (expected === null || expected.startsWith('|')) {
      assert.equal(outcomes[i], 'undefined', `log(${args}) returns undefined`);
      if (expected !== null) assert.ok(lines.some((line) => line.endsWith(expected)), `log(${args}) writes ${expected}`);
    } else {
      assert.equal(outcomes[i], expected, `log(${args}) throws`);
    }
  });
  for (const marker of ['m09', 'm10', 'm11', 'm12']) assert.ok(!stderr.includes(marker), `${marker} logs nothing`);
});

test('before initialisation: periodic jobs return quietly, the others throw after their checks', () => {
  const agent = new quabrine.NodeAgent(CONSOLE);
  const notInitialized = 'NodeAgent is not initialized';
  const metadataArray = 'Error: Agent metadata must be an Array!';
  // [call, the error message it throws (null: returns undefined)]
  const rows = [
    [() => agent.updateConfig(), null],
    [() => agent.registerMetrics(), null],
    [() => agent.rollupAndSendMetrics(), null],
    [() => agent.processAndSendEventData('ignored'), null],
    [() => agent.registerObjects(), null],
    [() => agent.processAndSendSnapshots(), null],
    [() => agent.processAndSendTopSummaryStats(), null],
    [() => agent.sendAnalyticsData(), null],
    [() => agent.uploadLogfiles(), null],
    [() => agent.updatePeriodicSnapshotTimers(), null],
    [() => agent.reportOverflows(), null],
    [() => agent.aggregateRuntimeStatistics(), null],
    [() => agent.startProcessSnapshot(), null],
    [() => agent.shutDown(), notInitialized],
    [() => agent.getInitialMetricDataRequestDelay(), notInitialized],
    [() => agent.start(), 'assertion (argc >= 1) failed: Error: Expecting 1 argument!'],
    [() => agent.start(5), `assertion (valuetype0 == napi_object) failed: ${metadataArray}`],
    [() => agent.start(null), `assertion (valuetype0 == napi_object) failed: ${metadataArray}`],
    [() => agent.start({ name: 'a', value: 'b' }), `assertion (isarray == true) failed: ${metadataArray}`],
    [() => agent.start([{ name: 'a', value: 'b' }], '{}'), notInitialized],
    [() => agent.start([]), notInitialized],
  ];
  for (const [call, message] of rows) {
    if (message === null) {
      assert.equal(call(), undefined, call.toString());
    } else {
      assert.throws(call, { message }, call.toString());
    }
  }
});

test('the module loads again after the only environment that had it ended', async () => {
  // A worker is the first to load the module and ends; then the main thread
  // and a second worker load it and use it.
  const script = `
    const { Worker } = require('worker_threads');
    const modulePath = ${JSON.stringify(modulePath)};
    const configuration = ${JSON.stringify(CONSOLE)};
    const runWorker = (marker) => new Promise((resolve) => {
      const worker = new Worker(
        "const { workerData } = require('worker_threads');" +
        'const { NodeAgent } = require(workerData.modulePath);' +
        'new NodeAgent(workerData.configuration).log(2, workerData.marker);',
        { eval: true, workerData: { modulePath, configuration, marker } });
      worker.on('error', (e) => console.error('worker error ' + e.message));
      worker.on('exit', resolve);
    });
    runWorker('r01 first worker').then(() => {
      const { NodeAgent } = require(modulePath);
      new NodeAgent(configuration).log(2, 'r02 main thread');
      return runWorker('r03 second worker');
    }).then((code) => console.error('r04 second worker ended ' + code));
  `;
  const { code, stderr } = await runChild(script);
  assert.equal(code, 0, stderr);
  for (const line of ['|NodeJSAgent| r01 first worker', '|NodeJSAgent| r02 main thread',
    '|NodeJSAgent| r03 second worker', 'r04 second worker ended 0']) {
    assert.ok(stderr.includes(line), `${line}\n${stderr}`);
  }
});

test('deeply nested JSON in the logging or filter configuration is refused with the usual error', async () => {
  // 100,000 levels (built in the child): deep enough to exhaust the stack of
  // a recursive reader.
  const initialized = `
    const agent = new NodeAgent(${JSON.stringify(CONSOLE)});
    agent.initializeNodeAgent({ controllerInfo: { host: '127.0.0.1', port: 1, ssl: false, accountName: 'a', accountKey: 'k' },
      analyticsInfo: { host: '127.0.0.1', port: 2 } }, { appName: 'a', tierName: 't', nodeName: 'n', agentType: 'NODEJS' });`;
  const logging = 'Zentrovalis: Error initializing Logging. Disabling logging: <unspecified file>: nesting deeper than 64 levels';
  const filters = '|ERROR|agent| Error initializing sensitive data filtering <unspecified file>: nesting deeper than 64 levels';
  // Each row: the calls after loading the module, and the line they write.
  const rows = [
    ['new NodeAgent(\'{"logfiles":[],"x":\' + \'[\'.repeat(100000));', logging],
    ['new NodeAgent(\'{"logfiles":[],"x":\' + \'{"a":\'.repeat(100000));', logging],
    [`${initialized} agent.start([], '{"dataFilters":' + '['.repeat(100000));`, filters],
    [`${initialized} agent.start([], '{"urlFilters":' + '{"a":'.repeat(100000));`, filters],
  ];
  for (const [calls, line] of rows) {
    const { code, stderr } = await runChild(`const { NodeAgent } = require(${JSON.stringify(modulePath)}); ${calls}`);
    assert.equal(code, 0, stderr);
    assert.ok(stderr.split('\n').some((l) => l.endsWith(line)), `${calls}\n${stderr}`);
  }
});

test('a worker loads the module into its own environment, and the processes end on their own', async () => {
  const script = `
    const { Worker } = require('worker_threads');
    const { NodeAgent } = require(${JSON.stringify(modulePath)});
    const main = new NodeAgent(${JSON.stringify(CONSOLE)});
    const worker = new Worker(
      "const { workerData } = require('worker_threads');" +
      'const { NodeAgent } = require(workerData.modulePath);' +
      "NodeAgent(workerData.configuration).log(2, 'w01 from the worker');",
      { eval: true, workerData: { modulePath: ${JSON.stringify(modulePath)}, configuration: ${JSON.stringify(CONSOLE)} } });
    worker.on('exit', (code) => {
      main.log(2, 'w02 worker ended ' + code);
    });
  `;
  const { code, stderr } = await runChild(script);
  assert.equal(code, 0, stderr);
  assert.ok(stderr.includes('|NodeJSAgent| w01 from the worker'), stderr);
  assert.ok(stderr.includes('|NodeJSAgent| w02 worker ended 0'), stderr);
});
