'use strict';
// NodeAgent's transaction and exit-call methods on an initialised agent
// against the controller stand-in (host road): naming through the request,
// result shapes, the outgoing correlation header as the stand-in registers
// backends and transactions, a second tier in a child process continuing the
// first's header, metrics and events, and stale handles of every kind over
// every method that takes one.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const zlib = require('zlib');
const { execFile } = require('child_process');
const { monitorEventLoopDelay } = require('perf_hooks');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers, schema } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');
const { APP, modulePath, addonDir, newAgent, removeLogDirs } = require('./support/agent');

const external = (value) => require(path.join(addonDir, 'zent_external_probe.node')).external(value);

// Naming: the whole path of NODEJS_WEB requests; other entry points match
// no rule and are excluded.
const NAMING = {
  lastModifiedTimestamp: 2,
  txMatchRules: [{
    type: 0 /* TX_MATCH_RULE */, enabled: true, priority: 1,
    txMatchRule: {
      type: 0 /* AUTOMATIC_DISCOVERY */,
      txAutoDiscoveryRule: {
        autoDiscoveryConfigs: [{ txEntryPointType: 'NODEJS_WEB', discoveryEnabled: true, monitoringEnabled: true, httpAutoDiscovery: { useFullURI: true } }],
      },
    },
  }],
};

// Sets the persistent id at the root of a message's "parent" chain.
function withId(typeName, message, id) {
  const copy = JSON.parse(JSON.stringify(message));
  let type = schema().lookupType(typeName);
  let node = copy;
  while (type.fields.parent) {
    node.parent = node.parent || {};
    node = node.parent;
    type = type.fields.parent.resolve().resolvedType;
  }
  node.id = id;
  return copy;
}

// Registers every backend and transaction the agent asks for, with ids
// from `ids` (backend ids from 40, transaction ids from 10); ids.of[name]
// is the id given to the transaction of that name.
function registerEverything(ids) {
  return (record) => answers.success('objectRegistration', {
    btRegistrationAttempted: true,
    registeredBackends: (record.message.backendsToRegister || [])
      .map((b) => withId('com.corvanthine.ee.dto.pb.UnresolvedBackendCallInfo', b, ids.backend++)),
    registeredTransactions: (record.message.transactionsToRegister || []).map((t) => {
      ids.of[t.internalName] = ids.transaction;
      return withId('com.corvanthine.ee.dto.pb.BusinessTransaction', t, ids.transaction++);
    }),
  });
}

let standIn;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
});
test.afterEach(async () => standIn.close());
test.after(removeLogDirs);

// The levels the result checks run at: at TRACE the agent names every
// request and backend afresh and logs each step (the checks of log lines
// run there); at INFO it names them from remembered results, as it does in
// production.
const LEVELS = ['TRACE', 'INFO'];

// An agent on the host road whose node the stand-in registered, with the
// naming rules above, logging at `level`.
async function initialisedAgent(app = APP, naming = NAMING, level = 'TRACE') {
  const { agent, log } = newAgent({ level });
  const harness = makeDelegate({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
  agent.initializeNodeAgent(harness.delegate, app);
  standIn.script('config', answers.success('config', { txMatchRuleHolder: naming, accountGUID: 'acct-1', controllerGUID: 'ctrl-1' }));
  const ids = { backend: 40, transaction: 10, of: {} };
  standIn.script('objectRegistration', registerEverything(ids));
  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 1, 'agentInitialized');
  return { agent, log, harness, ids };
}

const request = (pathName, fields = {}) => ({ parsedPathName: pathName, url: pathName, method: 'GET', headers: { host: 'shop:80' }, ...fields });
const PROPERTIES = [{ property: 'HOST', value: 'inventory' }, { property: 'PORT', value: '8081' }];

for (const level of LEVELS) test(`transactions: naming, result shapes, identity, errors and stop (${level})`, async () => {
  const { agent, log, ids } = await initialisedAgent(APP, NAMING, level);
  const traced = level === 'TRACE';

  // Named by the rule from the request's path; the result's shape.
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), true);
  assert.deepEqual(Object.keys(bt), ['isExcluded', 'name', 'guid', 'btGuid', 'eumEnabled']);
  assert.equal(bt.isExcluded, false);
  assert.equal(bt.name, '/api/orders');
  assert.match(bt.guid, /^[0-9a-f-]{36}$/);
  assert.equal(typeof bt.btGuid, 'object');
  assert.equal(bt.eumEnabled, false);
  assert.equal(agent.getBusinessTransactionGuid(bt.btGuid), bt.guid);
  // Plain data properties as an object literal has them, on an ordinary
  // object; a setter inherited from Object.prototype is not run.
  const reference = { isExcluded: false, name: 'n', guid: 'g', btGuid: {}, eumEnabled: false };
  assert.equal(Object.getPrototypeOf(bt), Object.prototype);
  for (const key of Object.keys(reference)) {
    assert.deepEqual({ ...Object.getOwnPropertyDescriptor(bt, key), value: null },
      { ...Object.getOwnPropertyDescriptor(reference, key), value: null }, key);
  }
  Object.defineProperty(Object.prototype, 'guid', { set() { throw new Error('inherited setter ran'); }, configurable: true });
  try {
    const shadowing = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
    assert.match(Object.getOwnPropertyDescriptor(shadowing, 'guid').value, /^[0-9a-f-]{36}$/);
    agent.stopBusinessTransaction(shadowing.btGuid);
  } finally {
    delete Object.prototype.guid;
  }
  if (traced) assert.match(log(), /Incoming correlation header ""/);

  // Names come back whole whatever their width, a wide character at any
  // place of a word of eight bytes or of the tail after the last word (each
  // path twice: the second meets a remembered result at INFO).
  for (let at = 0; at < 36; at++) {
    for (const wide of ['é', '€', '\u{1F600}']) {
      const pathName = `/${'a'.repeat(at % 18)}${wide}${'b'.repeat(17 - (at % 18))}`;
      const named = agent.startBusinessTransaction('NODEJS_WEB', '', '', request(pathName), false);
      assert.equal(named.name, pathName);
      agent.stopBusinessTransaction(named.btGuid);
    }
  }

  // An optional name skips naming; undefined converts to "undefined"; a
  // request that is not an object reads as an empty one, whose missing path
  // reads "undefined".
  const started = [
    agent.startBusinessTransaction('NODEJS_WEB', 'checkout', '', 'no object', false),
    agent.startBusinessTransaction('NODEJS_WEB', undefined, '', {}, false),
    agent.startBusinessTransaction('NODEJS_WEB', '', '', 'no object', 'not a boolean'),
  ];
  assert.deepEqual(started.map((s) => s.name), ['checkout', 'undefined', 'undefined']);
  started.forEach((s) => agent.stopBusinessTransaction(s.btGuid));
  // No rule for the entry point: exactly { isExcluded: true }.
  assert.deepEqual(agent.startBusinessTransaction('NODEJS_OTHER', '', '', request('/a'), false), { isExcluded: true });
  // A request getter that throws during naming: nothing starts.
  const before = log().split('Starting BT with correlationHeader').length;
  const throwing = { get parsedPathName() { throw new Error('path gone'); }, headers: {} };
  assert.throws(() => agent.startBusinessTransaction('NODEJS_WEB', '', '', throwing, false), { message: 'path gone' });
  assert.equal(log().split('Starting BT with correlationHeader').length, before);
  // The same path as before, now read without failing, is named as before.
  const again = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  assert.equal(again.name, '/api/orders');
  agent.stopBusinessTransaction(again.btGuid);

  // Identity: the id once the stand-in registered the transaction.
  assert.equal(agent.getBusinessTransactionId(bt.btGuid), 0);
  agent.registerObjects();
  await standIn.waitFor(1, 'objectRegistration');
  await waitFor(() => agent.getBusinessTransactionId(bt.btGuid) !== 0, 'the registered id');
  assert.equal(agent.getBusinessTransactionId(bt.btGuid), ids.of['/api/orders']);
  assert.equal(agent.getEumCookieFields(bt.btGuid, true), undefined);

  // Errors reach the facade (their conversions are checked before it).
  assert.equal(agent.addErrorToTransaction(bt.btGuid, 'TypeError', 'bad', 500), undefined);
  assert.equal(agent.addErrorToTransaction(bt.btGuid, 'TypeError', 'bad', 'x',
    { elements: [{ klass: 'K', method: 'm', fileName: 'f.js', lineNumber: 3 }, 7] }), undefined);

  assert.equal(agent.stopBusinessTransaction(bt.btGuid), undefined);
  assert.equal(agent.getBusinessTransactionGuid(bt.btGuid), '');
  assert.match(log(), /Passing invalid transaction context \S+ to getBusinessTransactionGuid/);

  // The facade refuses: a header that disables correlation starts nothing.
  assert.equal(agent.startBusinessTransaction('NODEJS_WEB', 'named', 'notxdetect=true', {}, false), undefined);
  // The incoming header's trace line holds it escaped.
  const odd = agent.startBusinessTransaction('NODEJS_WEB', 'named', 'x\u0001y\u00e9', {}, false);
  if (traced) await waitFor(() => log().includes('Incoming correlation header "x\\x01y\\xC3\\xA9"'), 'the escaped header');
  agent.stopBusinessTransaction(odd.btGuid);
});

for (const level of LEVELS) test(`one accessor per call: every request source is read once, whatever the operations ask (${level})`, async () => {
  const { agent } = await initialisedAgent(APP, NAMING, level);
  const reads = {};
  const counted = (target, name, value) => Object.defineProperty(target, name, {
    enumerable: true,
    get() { reads[name] = (reads[name] || 0) + 1; return value; },
  });
  const headers = {};
  counted(headers, 'host', 'shop:8080');
  counted(headers, 'cookie', 'a=1');
  counted(headers, 'user-agent', 'test');
  const req = {};
  for (const [name, value] of [['headers', headers], ['parsedPathName', '/api/orders'], ['url', '/api/orders?x=1'],
    ['method', 'GET'], ['parsedParameterString', 'x=1']]) counted(req, name, value);
  // The second start meets a remembered name at INFO: the same reads.
  for (let i = 1; i <= 2; i++) {
    const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', req, true);
    assert.equal(bt.name, '/api/orders');
    assert.ok(Object.values(reads).every((n) => n === i), JSON.stringify(reads));
    assert.equal(reads.parsedPathName, i);
    agent.stopBusinessTransaction(bt.btGuid);
  }
});

test('before the first configuration answer the facade starts nothing', async () => {
  const { agent } = newAgent();
  const harness = makeDelegate({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
  agent.initializeNodeAgent(harness.delegate, APP);
  assert.equal(agent.startBusinessTransaction('NODEJS_WEB', 'named', '', {}, false), undefined);
  // Without a name the request is excluded (no naming rules yet).
  assert.deepEqual(agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/a'), false), { isExcluded: true });
});

for (const level of LEVELS) test(`exit calls and the outgoing correlation header as backends are registered (${level})`, async () => {
  const { agent, log } = await initialisedAgent(APP, NAMING, level);
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);

  // The backend is not registered yet: the next tier detects nothing.
  const first = agent.startExitCall(bt.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  assert.equal(typeof first, 'object');
  assert.equal(agent.getCorrelationHeader(first), 'notxdetect=true');
  assert.equal(agent.stopExitCall(first), undefined);

  // The stand-in registers backend and transaction.
  agent.registerObjects();
  await standIn.waitFor(1, 'objectRegistration');
  const registration = standIn.requestsOf('objectRegistration')[0].message;
  assert.equal(registration.backendsToRegister.length, 1);
  await waitFor(() => agent.getBusinessTransactionId(bt.btGuid) === 10, 'the registered transaction');

  // A transaction started now has its id; its exit call to the registered,
  // unresolved backend carries the full header, pairs in order.
  const next = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const call = agent.startExitCall(next.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  const header = agent.getCorrelationHeader(call);
  const pairs = header.split('*').map((p) => p.split('='));
  assert.deepEqual(pairs.map(([k]) => k),
    ['appId', 'ctrlguid', 'acctguid', 'ts', 'btid', 'guid', 'exitguid', 'unresolvedexitid', 'cidfrom', 'etypeorder', 'cidto'], header);
  const value = Object.fromEntries(pairs);
  assert.deepEqual([value.appId, value.ctrlguid, value.acctguid, value.btid, value.guid, value.exitguid, value.unresolvedexitid, value.cidfrom, value.etypeorder, value.cidto],
    ['5', 'ctrl-1', 'acct-1', '10', next.guid, '1', '40', '3', 'HTTP', '{[UNRESOLVED][40]}']);
  // A second exit call of the same transaction: the next sequence number,
  // one hop.
  const second = agent.startExitCall(next.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, true);
  const secondValues = Object.fromEntries(agent.getCorrelationHeader(second).split('*').map((p) => p.split('=')));
  assert.equal(secondValues.exitguid, '2');
  assert.equal(secondValues.cidto, '{[UNRESOLVED][40]}');
  // The transaction's stop waits for its exit calls.
  agent.stopBusinessTransaction(next.btGuid);
  assert.equal(agent.getBusinessTransactionGuid(next.btGuid), next.guid);
  agent.disableResolutionForExitCall(call);
  agent.addHttpErrorToExitCall(call, 'HTTP 503', 'unavailable', 503);
  agent.addErrorToExitCall(second, 'Timeout', 'slow');
  agent.addErrorWithStackTraceToExitCall(second, 'slow', { elements: [] }, 504);
  agent.stopExitCall(call);
  agent.stopExitCall(second);
  assert.equal(agent.getBusinessTransactionGuid(next.btGuid), '');
  if (level === 'TRACE') assert.match(log(), /Disabling agent resolution to exit call/);

  // A transaction whose name is not registered yet sends its name and type.
  const fresh = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/new'), false);
  const freshCall = agent.startExitCall(fresh.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  const freshHeader = agent.getCorrelationHeader(freshCall);
  assert.match(freshHeader, /\*btname=\/api\/new\*bttype=NODEJS_WEB\*mctype=auto\*mcvalue=\*guid=/);
  assert.doesNotMatch(freshHeader, /btid=/);
  agent.stopExitCall(freshCall);
  agent.stopBusinessTransaction(fresh.btGuid);
  agent.stopBusinessTransaction(bt.btGuid);
});

test('a second tier in a child process continues the first tier\'s header', async () => {
  const { agent } = await initialisedAgent();
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const warm = agent.startExitCall(bt.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  agent.stopExitCall(warm);
  agent.registerObjects();
  await waitFor(() => agent.getBusinessTransactionId(bt.btGuid) === 10, 'registration');
  agent.stopBusinessTransaction(bt.btGuid);
  // A transaction started once its name is registered sends its id.
  const registered = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const call = agent.startExitCall(registered.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  const header = agent.getCorrelationHeader(call);
  assert.match(header, /btid=10\*.*unresolvedexitid=40/);

  // The second tier: another node of the same application, in its own
  // process, against the same stand-in.
  const script = `
    const { makeDelegate } = require(${JSON.stringify(path.join(__dirname, 'support/delegate'))});
    const { newAgent } = require(${JSON.stringify(path.join(__dirname, 'support/agent'))});
    const { agent } = newAgent();
    const harness = makeDelegate(${JSON.stringify({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() })});
    agent.initializeNodeAgent(harness.delegate, { appName: 'shop', tierName: 'inventory', nodeName: 'node-2', agentType: 'NODEJS' });
    agent.updateConfig();
    const poll = setInterval(() => {
      if (harness.calls('agentInitialized').length === 0) return;
      clearInterval(poll);
      const bt = agent.startBusinessTransaction('NODEJS_WEB', '', process.argv[1], { parsedPathName: '/stock', headers: {} }, false);
      process.stdout.write(JSON.stringify({ name: bt.name, guid: bt.guid, id: agent.getBusinessTransactionId(bt.btGuid) }));
      agent.stopBusinessTransaction(bt.btGuid);
      process.exit(0);
    }, 10);
  `;
  const child = await new Promise((resolve) => {
    execFile(process.execPath, ['-e', script, header], { env: { ...process.env, ZENT_ADDON_DIR: addonDir }, timeout: 60000 },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
  assert.equal(child.error, null, child.stderr);
  // Named upstream: no local name; the request GUID and the id travel.
  assert.deepEqual(JSON.parse(child.stdout), { name: '', guid: registered.guid, id: 10 });
  agent.stopExitCall(call);
  agent.stopBusinessTransaction(registered.btGuid);
  void modulePath;
});

test('identifying properties: read and converted in order, texts whole whatever their width', async () => {
  const { agent, log } = await initialisedAgent();
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const exit = (properties) => agent.startExitCall(bt.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', properties, false);

  // Each element: its property got and converted, then its value; elements
  // one after the other; the walk stops at the first element that is no
  // object.
  const reads = [];
  const traced = (name, text) => ({ toString() { reads.push(`${name} converted`); return text; } });
  const element = (i) => ({
    get property() { reads.push(`property ${i}`); return traced(`property ${i}`, `P${i}`); },
    get value() { reads.push(`value ${i}`); return traced(`value ${i}`, `V${i}`); },
  });
  const list = [element(0)];
  Object.defineProperty(list, 1, { get() { reads.push('element 1'); return element(1); }, enumerable: true });
  list.push(7, element(3));
  assert.throws(() => exit(list), { message: 'assertion (elementType == napi_object) failed: properties value must be object' });
  assert.deepEqual(reads, ['property 0', 'property 0 converted', 'value 0', 'value 0 converted', 'element 1',
    'property 1', 'property 1 converted', 'value 1', 'value 1 converted']);
  // An element whose two properties read undefined is stored as such and
  // the walk goes on after it; an external (a handle) is no object: the walk
  // stops there, before the elements after it are read.
  reads.length = 0;
  const withExternal = [{}, element(1), bt.btGuid, element(3)];
  assert.throws(() => exit(withExternal), { message: 'assertion (elementType == napi_object) failed: properties value must be object' });
  assert.deepEqual(reads, ['property 1', 'property 1 converted', 'value 1', 'value 1 converted']);
  const call = exit([{ property: 'EMPTY_A' }, {}, { property: 'EMPTY_C', value: 'c' }]);
  for (const line of ['Added property EMPTY_A=undefined to', 'Added property EMPTY_C=c to']) {
    assert.ok(log().includes(line), line);
  }
  agent.stopExitCall(call);
  // The host's replacements of the strings' methods are not called.
  const replaced = ['indexOf', 'slice', 'split', 'substring', 'charCodeAt', 'toString'];
  const originals = replaced.map((name) => String.prototype[name]);
  for (const name of replaced) String.prototype[name] = () => { throw new Error(`String.prototype.${name} called`); };
  let patched;
  try {
    patched = exit([{ property: 'PATCHED\u0000cut', value: 'p\u0000q' }]);
  } finally {
    replaced.forEach((name, i) => { String.prototype[name] = originals[i]; });
  }
  assert.ok(log().includes('Added property PATCHED=p to exit call'));
  agent.stopExitCall(patched);
  // Conversion and getter errors as thrown.
  assert.throws(() => exit([{ property: Symbol('s'), value: 'v' }]), { name: 'TypeError', message: 'Cannot convert a Symbol value to a string' });
  assert.throws(() => exit([{ property: 'P', get value() { throw new RangeError('no value'); } }]), { name: 'RangeError', message: 'no value' });

  // The texts as stored (the log line shows a text's first 128 bytes,
  // bytes outside printable ASCII as \xNN).
  const shown = (text) => [...Buffer.from(String(text).split('\u0000')[0], 'utf8').subarray(0, 128)]
    .map((b) => (b < 0x20 || b > 0x7e ? `\\x${b.toString(16).toUpperCase().padStart(2, '0')}` : String.fromCharCode(b))).join('');
  const rows = [
    ['CUSTOM_A', 'plain'], ['CUSTOM_B', undefined], ['CUSTOM_C', null], ['CUSTOM_D', 42], ['CUSTOM_E', { toString: () => 'obj' }],
    ['CUSTOM_F', 'é€\u{1F600}'], ['CUSTOM_G', 'lone \uD800 high'], ['CUSTOM_H', 'lone \uDC00 low'], ['CUSTOM_I', 'a\u0000b'],
    ['CUSTOM_J\u0000cut', 'v'], ['CUSTOM_K\uD83D', '\uDE00value'], ['12:CUSTOM_L', '3:x'],
    ['CUSTOM_M', `VALUE ${'m'.repeat(300)}`], ['CUSTOM_N', 'n'.repeat(100000)], ['CUSTOM_O\uD800', 'é'.repeat(130) + '\u{1F600}'.repeat(200)],
  ];
  for (const [property, value] of rows) {
    const call = exit([{ property, value }]);
    assert.equal(typeof call, 'object');
    const line = `Added property ${shown(property)}=${shown(value)} to exit call`;
    assert.ok(log().includes(line), `${JSON.stringify(property)}: ${line}`);
    agent.stopExitCall(call);
  }
  agent.stopBusinessTransaction(bt.btGuid);
});

test('identifying properties: string methods replaced after the module is loaded are never called', async () => {
  // A fresh process: the module loaded, the methods replaced, then the first
  // exit call (an agent not yet initialised reads and checks its
  // properties all the same).
  const script = `
    const { NodeAgent } = require(${JSON.stringify(modulePath)});
    const handle = require(${JSON.stringify(path.join(addonDir, 'zent_external_probe.node'))}).external(1);
    const agent = new NodeAgent('{}');
    const replaced = ['indexOf', 'slice', 'split', 'substring', 'charCodeAt', 'toString'];
    for (const name of replaced) String.prototype[name] = () => { throw new Error('String.prototype.' + name + ' called'); };
    const reads = [];
    const element = { get property() { reads.push('property'); return 'A\\u0000cut'; }, get value() { reads.push('value'); return 'v'; } };
    const answer = agent.startExitCall(handle, 'HTTP', 'HTTP', '', 'GET', '/stock', [element, { property: 'B', value: 'w' }], false);
    process.stdout.write(JSON.stringify({ answer: String(answer), reads }));
  `;
  const child = await new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { env: { ...process.env, ZENT_ADDON_DIR: addonDir }, timeout: 60000 },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
  assert.equal(child.error, null, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), { answer: 'undefined', reads: ['property', 'value'] });
});

test('workers start transactions in their own environments: results keep their shape after a worker ends', async () => {
  const { agent } = await initialisedAgent();
  const shape = (bt) => Object.keys(bt).map((key) => [key, typeof bt[key], Object.getOwnPropertyDescriptor(bt, key).writable]);
  const expected = shape(agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/main'), false));
  // Each worker loads the module, names and starts a transaction with an
  // agent of its own, and is ended with its agent still running.
  const runWorker = async (name) => {
    const { Worker } = require('worker_threads');
    const worker = new Worker(`
      const { parentPort, workerData } = require('worker_threads');
      const { makeDelegate } = require(workerData.delegatePath);
      const { newAgent } = require(workerData.agentPath);
      const { agent } = newAgent();
      const harness = makeDelegate(workerData.infos);
      agent.initializeNodeAgent(harness.delegate, { appName: 'shop', tierName: 'web', nodeName: workerData.name, agentType: 'NODEJS' });
      agent.updateConfig();
      const poll = setInterval(() => {
        if (harness.calls('agentInitialized').length === 0) return;
        clearInterval(poll);
        const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', { parsedPathName: '/' + workerData.name, headers: {} }, false);
        parentPort.postMessage({ name: bt.name, shape: Object.keys(bt).map((key) =>
          [key, typeof bt[key], Object.getOwnPropertyDescriptor(bt, key).writable]) });
      }, 10);`, { eval: true, env: { ...process.env, ZENT_ADDON_DIR: addonDir }, workerData: {
      name, delegatePath: path.join(__dirname, 'support/delegate'), agentPath: path.join(__dirname, 'support/agent'),
      infos: { controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() } } });
    const answer = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
    return answer;
  };
  assert.deepEqual(await runWorker('worker-1'), { name: '/worker-1', shape: expected });
  // The main thread's environment, and a new worker's, after the first
  // worker's ended.
  assert.deepEqual(shape(agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/again'), false)), expected);
  assert.deepEqual(await runWorker('worker-2'), { name: '/worker-2', shape: expected });
});

for (const level of LEVELS) test(`a re-registration with a transaction, an exit call and errors in flight: they end in the old state (${level})`, async () => {
  const { agent, harness } = await initialisedAgent(APP, NAMING, level);
  // Registered transaction and backend, so that the old state holds metrics
  // and ids for them.
  const warm = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  agent.stopExitCall(agent.startExitCall(warm.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false));
  agent.registerObjects();
  await waitFor(() => agent.getBusinessTransactionId(warm.btGuid) === 10, 'the registered transaction');
  agent.stopBusinessTransaction(warm.btGuid);

  const plain = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const calling = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const call = agent.startExitCall(calling.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  const failing = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/checkout'), false);
  agent.addErrorToTransaction(failing.btGuid, 'PaymentDeclined', 'declined before', 500);

  standIn.script('config', answers.success('config', { reRegisterAppAgent: true }),
    answers.success('config', { txMatchRuleHolder: NAMING, accountGUID: 'acct-1', controllerGUID: 'ctrl-1' }));
  agent.updateConfig();
  await waitFor(() => harness.calls('agentReset').length === 1, 'agentReset');

  // Each of them is the last owner of the old state when it ends.
  agent.addErrorToExitCall(call, 'ConnectionRefused', 'inventory down');
  agent.stopExitCall(call);
  agent.stopBusinessTransaction(calling.btGuid);
  agent.addErrorToTransaction(failing.btGuid, 'PaymentDeclined', 'declined after', 500);
  agent.stopBusinessTransaction(failing.btGuid);
  agent.stopBusinessTransaction(plain.btGuid);
  assert.equal(agent.getBusinessTransactionGuid(plain.btGuid), '');

  // The new state registers and works.
  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 2, 'agentInitialized after the re-registration');
  const after = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  assert.equal(after.isExcluded, false);
  agent.stopExitCall(agent.startExitCall(after.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false));
  agent.stopBusinessTransaction(after.btGuid);
  agent.registerMetrics();
  agent.rollupAndSendMetrics();
});

test('metrics and events reach the stand-in with their conversions', async () => {
  const { agent } = await initialisedAgent();
  // aggregator "1" is a string: taken as 0.
  const metric = agent.addCustomMetric('Custom Metrics|orders', '1', 1, 1, 1);
  assert.equal(typeof metric, 'object');
  agent.reportMetric(metric, 7.9);
  // A refused metric (percentile aggregator) still gets a handle.
  const refused = agent.addMetric('Custom Metrics|p', 5, 1, 1, 1);
  agent.reportMetric(refused, 1);
  agent.addEvent('INFO', 'AGENT_EVENT', 'summary', { kept: 'yes', dropped: 5 });
  agent.registerMetrics();
  await standIn.waitFor(1, 'metricRegistration');
  assert.match(JSON.stringify(standIn.requestsOf('metricRegistration')[0].message), /Custom Metrics\|orders/);
  agent.processAndSendEventData();
  await standIn.waitFor(1, 'eventData');
  const events = JSON.stringify(standIn.requestsOf('eventData')[0].message);
  assert.match(events, /"kept"/);
  assert.doesNotMatch(events, /"dropped"/);
});

test('stale handles over every method that takes one: warned, empty answers, nobody else reached', async () => {
  const { agent, log } = await initialisedAgent();
  const other = (await initialisedAgent({ ...APP, nodeName: 'node-other' })).agent;

  const stoppedBt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/a'), false);
  const stoppedCall = agent.startExitCall(stoppedBt.btGuid, 'HTTP', 'HTTP', 'b', 'GET', '/', [], false);
  agent.stopExitCall(stoppedCall);
  agent.stopBusinessTransaction(stoppedBt.btGuid);
  const live = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/live'), false);
  const liveCall = agent.startExitCall(live.btGuid, 'HTTP', 'HTTP', 'b', 'GET', '/', [], false);
  const otherBt = other.startBusinessTransaction('NODEJS_WEB', '', '', request('/o'), false);
  const otherCall = other.startExitCall(otherBt.btGuid, 'HTTP', 'HTTP', 'b', 'GET', '/', [], false);
  const metric = agent.addCustomMetric('Custom Metrics|m', 0, 1, 1, 1);

  // [kind, transaction handle, exit-call handle]
  const stale = [
    ['after stop', stoppedBt.btGuid, stoppedCall],
    ['never issued', external(0x7fff0001), external(0x7fff0002)],
    ['other kind', liveCall, live.btGuid],
    ['a metric handle', metric, metric],
    ['another agent\'s', otherBt.btGuid, otherCall],
  ];
  for (const [kind, bt, call] of stale) {
    const rows = [
      [() => agent.stopBusinessTransaction(bt), undefined, 'stopBusinessTransaction'],
      [() => agent.startExitCall(bt, 'HTTP', 'HTTP', 'b', 'GET', '/', PROPERTIES, false), undefined, 'createExitCall'],
      [() => agent.getBusinessTransactionGuid(bt), '', 'getBusinessTransactionGuid'],
      [() => agent.getBusinessTransactionId(bt), 0, 'getBusinessTransactionId'],
      [() => agent.getEumCookieFields(bt, false), undefined, 'getEumCookieFields'],
      [() => agent.addErrorToTransaction(bt, 'E', 'm', 500), undefined, 'addErrorToTransaction'],
      [() => agent.addErrorToTransaction(bt, 'E', 'm', 500, { elements: [] }), undefined, 'addErrorToTransaction'],
      // Analytics is off: refused before any lookup, silently.
      [() => agent.addAnalyticsUserData(bt, [{ name: 'n', value: 'v' }]), undefined, null],
      [() => agent.isSnapshotRequired(bt), false, 'needSnapshot'],
      [() => agent.setSnapshotRequired(bt), undefined, 'setSnapshotRequired'],
      [() => agent.setHttpParamsInTransactionSnapshot(bt, '/u', 'GET', 200), undefined, 'setHttpParamsInTransactionSnapshot'],
      [() => agent.addHttpDataToTransactionSnapshot(bt, {}), undefined, 'addHttpDataToTransactionSnapshot'],
      [() => agent.addTransactionSnapshot(bt, { callGraph: {} }, {}), undefined, 'addCallGraphDataToTransactionSnapshot'],
      [() => agent.addProcessSnapshotGuid(bt, '0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b1'), undefined, 'addProcessSnapshotGuid'],
      [() => agent.stopExitCall(call), undefined, null],
      [() => agent.getCorrelationHeader(call), 'notxdetect=true', 'getCorrelationHeader'],
      [() => agent.disableResolutionForExitCall(call), undefined, 'disableResolutionForExitCall'],
      [() => agent.addErrorToExitCall(call, 'E', 'm'), undefined, 'addErrorToExitCall'],
      [() => agent.addHttpErrorToExitCall(call, 'E', 'm', 500), undefined, 'addHttpErrorToExitCall'],
      [() => agent.addErrorWithStackTraceToExitCall(call, 'm', { elements: [] }), undefined, 'addErrorWithStackTraceToExitCall'],
      [() => agent.addErrorWithStackTraceToExitCall(call, 'm', { elements: [] }, 500), undefined, 'addErrorWithStackTraceToExitCall'],
    ];
    for (const [callIt, expected, operation] of rows) {
      const lines = log().length;
      assert.deepEqual(callIt(), expected, `${kind}: ${callIt}`);
      if (operation !== null) {
        assert.match(log().slice(lines), new RegExp(`Passing invalid (transaction context|exit call) \\S+ to ${operation}|Error in Validation: exit call \\S+ is invalid`), `${kind}: ${callIt}`);
      }
    }
  }
  // A transaction handle given to reportMetric reaches no metric.
  const lines = log().length;
  agent.reportMetric(live.btGuid, 3);
  assert.match(log().slice(lines), /Reporting 3 to invalid metric/);

  // Nothing live was touched: stopped objects stay gone, the live ones run
  // on. Many transactions started after a stop never answer to the stopped
  // one's handle either.
  const later = [];
  for (let i = 0; i < 200; i++) later.push(agent.startBusinessTransaction('NODEJS_WEB', '', '', request(`/n${i}`), false));
  agent.stopBusinessTransaction(stoppedBt.btGuid);
  agent.stopBusinessTransaction(stoppedBt.btGuid);
  assert.ok(later.every((bt) => agent.getBusinessTransactionGuid(bt.btGuid) === bt.guid));
  later.forEach((bt) => agent.stopBusinessTransaction(bt.btGuid));
  assert.equal(agent.getBusinessTransactionGuid(live.btGuid), live.guid);
  assert.match(agent.getCorrelationHeader(liveCall), /^notxdetect=true$|appId=/);
  assert.equal(other.getBusinessTransactionGuid(otherBt.btGuid), otherBt.guid);
  agent.stopExitCall(liveCall);
  agent.stopBusinessTransaction(live.btGuid);
  assert.equal(agent.getBusinessTransactionGuid(live.btGuid), '');
  other.stopExitCall(otherCall);
  other.stopBusinessTransaction(otherBt.btGuid);
});

test('process snapshots, instance tracking and analytics user data', async () => {
  const { agent, log } = await initialisedAgent();
  assert.equal(agent.getUserProcessSnapshotRequest(), undefined);
  assert.deepEqual(agent.getInstanceTrackingConfig(), { enabled: false });
  assert.equal(agent.addInstanceData({ instances: [{ type: 2, count: 3, size: 40, name: 'Order' }, 5] }), undefined);
  // The first failed read ends the walk: nothing is handed over.
  assert.throws(() => agent.addInstanceData({ instances: [{ type: 2, name: 7 }] }), { message: 'A string was expected' });
  assert.throws(() => agent.addInstanceData({ instances: { length: 1 } }), { message: 'An array was expected' });

  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  const psGuid = '0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b1';
  agent.addProcessSnapshotGuid(bt.btGuid, psGuid);
  await waitFor(() => log().includes(`with process snapshot ${psGuid}`), 'the association logged');
  assert.equal(agent.addAnalyticsUserData(bt.btGuid, [{ name: 'n', value: 2.9 }, { name: 'b', value: true }, { name: 't', value: {} }, 7]), undefined);
  assert.equal(agent.addAnalyticsUserData(bt.btGuid, { name: 'ignored' }), undefined);
  assert.throws(() => agent.addAnalyticsUserData(bt.btGuid, [{ name: 5, value: 1 }]), { message: 'A string was expected' });
  agent.stopBusinessTransaction(bt.btGuid);

  // A process snapshot built in JavaScript, decoded at the stand-in.
  agent.addProcessSnapshot({
    snapshotRequestID: 9,
    timestamp: 1700000000000,
    guid: 'ps-1',
    processCallGraph: {
      numOfRootElements: 1,
      callElements: [{ klass: 'Server', method: 'handle', fileName: 'server.js', lineNumber: 12, timeTaken: 25, numChildren: 1,
        procCallElemBTData: [{ btID: 10, btSnapGUID: 'g1', count: 1, totalTimeTaken: 25 }] }],
    },
    btCalls: [{ btID: 10, count: 1, totalTimeTaken: 25 }],
  });
  // One that fails its conversion is not added.
  assert.throws(() => agent.addProcessSnapshot({ btCalls: {} }), { message: 'assertion (inValueBoolean == true) failed: Expected in value to be an array' });
  agent.processAndSendSnapshots();
  await standIn.waitFor(1, 'snapshotData');
  const { psds } = standIn.requestsOf('snapshotData')[0].message;
  assert.equal(psds.length, 1);
  const summary = psds[0].processSnapshotDataSummary;
  assert.deepEqual([summary.id, summary.localStartTime, summary.requestGUID, summary.timeTakenInMilliSecs], [9, 1700000000000, 'ps-1', 25]);
  assert.deepEqual(psds[0].snapshotData.callGraph.procCallGraphRoots[0].parent.names, ['Server', '::', 'handle', ' - ', 'server.js']);
  assert.deepEqual(psds[0].snapshotData.callGraph.procCallElementBTDataSummaries, [{ btId: 10, guidArr: ['g1'] }]);

  // A process snapshot the controller asks for.
  standIn.script('config', answers.success('config', { txMatchRuleHolder: NAMING, processSnapshotRequests: [{ id: 31, captureTimeInSeconds: 20 }] }));
  agent.updateConfig();
  let pending;
  await waitFor(() => (pending = agent.getUserProcessSnapshotRequest()) !== undefined, 'the request');
  assert.deepEqual(pending, { snapshotRequestID: 31, captureTime: 20 });
  assert.equal(agent.getUserProcessSnapshotRequest(), undefined);
});

test('transaction snapshots: required, HTTP data, call graph with its GUID list, user data', async () => {
  const { agent, log } = await initialisedAgent();
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  assert.equal(agent.isSnapshotRequired(bt.btGuid), false);
  agent.setSnapshotRequired(bt.btGuid);
  assert.equal(agent.isSnapshotRequired(bt.btGuid), true);
  agent.setHttpParamsInTransactionSnapshot(bt.btGuid, '/api/orders?id=7', 'GET', 200);
  agent.addHttpDataToTransactionSnapshot(bt.btGuid, request('/api/orders', { headers: { host: 'shop:80', cookie: 'c=1' } }));

  // The GUID lists: each piece (a run of commas is one separator) is
  // associated, the matched pair leaves the call graph, others stay.
  const guids = ['0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b1', '0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b2'];
  const snapshot = {
    callGraph: { callElements: [{ name: 'handle', type: 'JS', timeTaken: 12, method: 'handle', numOfChildren: 1 }] },
    processSnapshotGUIDs: `${guids[0]},,${guids[1]}`,
  };
  assert.equal(agent.addTransactionSnapshot(bt.btGuid, snapshot, { userData: [{ name: 'k', value: 5 }, 'x'] }), undefined);
  await waitFor(() => guids.every((g) => log().includes(`with process snapshot ${g}`)), 'both GUIDs associated');
  await waitFor(() => log().includes('Ignoring non-object snapshot userdata'), 'the non-object user data');
  // Without snapshot data: the call graph still goes in, with a warning.
  assert.equal(agent.addTransactionSnapshot(bt.btGuid, { callGraph: {} }, undefined), undefined);
  await waitFor(() => log().includes('no snapshot data specified'), 'the missing snapshot data');
  // A conversion that fails adds nothing; the error is the caller's.
  assert.throws(() => agent.addTransactionSnapshot(bt.btGuid, { callGraph: { callElements: { 0: {} } } }, {}),
    { message: 'assertion (inValueBoolean == true) failed: Expected in value to be an array' });
  assert.throws(() => agent.addTransactionSnapshot(bt.btGuid, {}, { userData: 'x' }), { message: 'An array was expected' });
  agent.stopBusinessTransaction(bt.btGuid);
});

// Custom rules whose patterns backtrack without end on a path that almost
// matches, before the discovery rule: every request is searched by both.
const BACKTRACKING = ['^/(a+)+$', '^/api/(\\w+/?)*$'];
const BACKTRACKING_NAMING = {
  lastModifiedTimestamp: 3,
  txMatchRules: [
    ...BACKTRACKING.map((pattern, i) => ({
      type: 0 /* TX_MATCH_RULE */, enabled: true, priority: 10 - i,
      txMatchRule: {
        type: 1 /* CUSTOM */,
        txCustomRule: {
          type: 0 /* INCLUDE */, txEntryPointType: 'NODEJS_WEB',
          matchConditions: [{ type: 0 /* HTTP */, httpMatch: { uri: { type: 4 /* MATCHES_REGEX */, matchStrings: [pattern] } } }],
        },
      },
    })),
    ...NAMING.txMatchRules,
  ],
};

test('transactions: naming rules that backtrack on long paths do not hold the JavaScript thread', async () => {
  const { agent, log } = await initialisedAgent(APP, BACKTRACKING_NAMING);
  const paths = [];
  for (const n of [1000, 4000, 8000]) {
    for (const prefix of ['/', '/api/']) paths.push(prefix + 'a'.repeat(n) + '!');
  }
  const delay = monitorEventLoopDelay({ resolution: 10 });
  delay.enable();
  for (let round = 0; round < 3; round++) {
    // Each round names every path in one turn of the event loop.
    for (const p of paths) {
      const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request(p), true);
      assert.equal(bt.name, p);  // no custom rule matched: discovered by the path
    }
    await new Promise((resolve) => setTimeout(resolve, 30));
  }
  delay.disable();
  // Unbounded, the searches of one round took seconds (3.6 s in the plain
  // build); bounded, about 20 ms there and 100 ms under the sanitizers, run
  // alone. The limit leaves room for a sanitized build sharing two cores with
  // the other suites.
  assert.ok(delay.max < 1500e6, `longest event-loop delay ${delay.max / 1e6} ms`);
  const warnings = log().split('\n').filter((line) => line.includes('could not be searched within the limits'));
  assert.ok(warnings.length >= 1 && warnings.length <= BACKTRACKING.length, warnings.join('\n'));
});

// An exclude rule on the path and the method, before discovery by the path:
// the method matters only for a path under /admin.
const ADMIN_POSTS_NAMING = {
  lastModifiedTimestamp: 4,
  txMatchRules: [
    {
      type: 0 /* TX_MATCH_RULE */, enabled: true, priority: 10,
      txMatchRule: {
        type: 1 /* CUSTOM */,
        txCustomRule: {
          type: 1 /* EXCLUDE */, txEntryPointType: 'NODEJS_WEB',
          matchConditions: [{ type: 0 /* HTTP */, httpMatch: { uri: { type: 1 /* STARTS_WITH */, matchStrings: ['/admin'] }, httpMethod: 1 /* POST */ } }],
        },
      },
    },
    ...NAMING.txMatchRules,
  ],
};

test('naming reads the request as its rules do, whether results are remembered (INFO) or not (TRACE)', async () => {
  for (const level of ['INFO', 'TRACE']) {
    const { agent } = await initialisedAgent(APP, ADMIN_POSTS_NAMING, level);
    const outcomes = [];
    for (const pathName of ['/shop', '/shop', '/admin/users', '/admin/users']) {
      const reads = { parsedPathName: 0, method: 0 };
      const req = {
        get parsedPathName() { reads.parsedPathName++; return pathName; },
        get method() { reads.method++; throw new Error('method gone'); },
        url: pathName, headers: { host: 'shop:80' },
      };
      let outcome;
      try {
        const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', req, false);
        outcome = bt.name;
        agent.stopBusinessTransaction(bt.btGuid);
      } catch (e) {
        outcome = `threw ${e.message}`;
      }
      outcomes.push({ pathName, outcome, reads });
    }
    // The method is read only where the exclude rule's path matched: there
    // its getter's exception ends the call, as without remembered results.
    assert.deepEqual(outcomes, [
      { pathName: '/shop', outcome: '/shop', reads: { parsedPathName: 1, method: 0 } },
      { pathName: '/shop', outcome: '/shop', reads: { parsedPathName: 1, method: 0 } },
      { pathName: '/admin/users', outcome: 'threw method gone', reads: { parsedPathName: 1, method: 1 } },
      { pathName: '/admin/users', outcome: 'threw method gone', reads: { parsedPathName: 1, method: 1 } },
    ], level);
  }
});

// --- getters that call back into the agent// --- getters that call back into the agent

// A request whose getters (`reenter` names among method, the headers h1a and
// h2a) run `reenter.call` before answering; each re-entry is counted.
function reenteringRequest(reenterOn, call) {
  const counts = {};
  const define = (target, name, value) => Object.defineProperty(target, name, {
    enumerable: true,
    get() {
      if (reenterOn.includes(name)) {
        counts[name] = (counts[name] || 0) + 1;
        call();
      }
      return value;
    },
  });
  const headers = { host: '127.0.0.1', cookie: 'c1a=1; c2a=2' };
  for (const name of ['h1a', 'h2a', 'h3a']) define(headers, name, `v-${name}`);
  const request = { url: '/orders/7?p1a=1&p2a=2', parsedPathName: '/orders/7', parsedParameterString: 'p1a=1&p2a=2',
    headers };
  define(request, 'method', 'GET');
  return { request, counts };
}

test('getters that deliver a configuration answer leave each configuration walk what it started with', async () => {
  const { startMonitoredAgent, missingMethods, loadQuabrine, gatheringConfiguration } =
    require('./support/monitored_agent');
  if (missingMethods(loadQuabrine(addonDir).NodeAgent, ['initializeNodeAgent', 'addHttpDataToTransactionSnapshot'])
    .length) return;
  const standIn = await startControllerStandIn();
  standIn.script('config', answers.success('config', gatheringConfiguration(0)));
  try {
    const { agent, delegate } = await startMonitoredAgent(standIn, { addonDir });
    const bodies = [0, 1].map((second) => answers.success('config', gatheringConfiguration(second)).body);
    let delivered = 0;
    const nextBody = () => bodies[++delivered % 2];
    const isConfig = (request) => /applicationConfiguration_PB_2$/.test(request.path);
    // How a getter brings a configuration answer in: the host's sendRequest
    // answers at once, or the getter completes a request the host held.
    const held = [];
    const ways = {
      'updateConfig, answered inside sendRequest': {
        send(request) {
          if (isConfig(request)) request.onComplete('SUCCESS', 200, nextBody());
          return { abort() {} };
        },
        reenter: () => agent.updateConfig(),
      },
      'a held request completed': {
        send(request) {
          if (isConfig(request)) held.push(request);
          return { abort() {} };
        },
        reenter: () => {
          const request = held.shift();
          if (request) request.onComplete('SUCCESS', 200, nextBody());
          agent.updateConfig();
        },
      },
    };
    const sites = {
      // The EUM rules: the path is read by the naming rules first, the
      // method only by the EUM rules.
      'EUM rules': (reenter) => {
        const { request, counts } = reenteringRequest(['method'], reenter);
        const started = agent.startBusinessTransaction('NODEJS_WEB', '', '', request, false);
        assert.equal(started.name, '/orders');
        agent.stopBusinessTransaction(started.btGuid);
        return counts;
      },
      'analytics data gatherers': (reenter) => {
        const { request, counts } = reenteringRequest(['h1a', 'h2a'], reenter);
        const started = agent.startBusinessTransaction('NODEJS_WEB', '', '', request, true);
        assert.equal(agent.getBusinessTransactionId(started.btGuid), 50);
        agent.stopBusinessTransaction(started.btGuid);
        return counts;
      },
      'snapshot data gatherers': (reenter) => {
        const started = agent.startBusinessTransaction('NODEJS_WEB', '', '', reenteringRequest([], () => {}).request,
          false);
        agent.setSnapshotRequired(started.btGuid);
        const { request, counts } = reenteringRequest(['h1a', 'h2a'], reenter);
        agent.addHttpDataToTransactionSnapshot(started.btGuid, request);
        agent.stopBusinessTransaction(started.btGuid);
        return counts;
      },
    };
    for (const [way, { send, reenter }] of Object.entries(ways)) {
      delegate.sendRequest = send;
      for (const [site, run] of Object.entries(sites)) {
        // Each turn starts from the first configuration, its requests done.
        while (delivered % 2 !== 0 || held.length) {
          if (held.length) held.shift().onComplete('SUCCESS', 200, nextBody());
          else agent.updateConfig();
        }
        if (way === 'a held request completed') agent.updateConfig();
        const before = delivered;
        const counts = run(reenter);
        assert.ok(Object.keys(counts).length > 0, `${way}, ${site}: a getter called back in`);
        assert.ok(delivered > before, `${way}, ${site}: a configuration answer was delivered`);
      }
    }
  } finally {
    await standIn.close();
  }
});

for (const level of LEVELS) test(`a transaction snapshot filled from JavaScript reaches the stand-in with its call graph and user data (${level})`, async () => {
  const { agent, ids } = await initialisedAgent(APP, NAMING, level);
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', request('/api/orders'), false);
  // Only a transaction the controller knows by its id has its snapshots sent.
  agent.registerObjects();
  await waitFor(() => agent.getBusinessTransactionId(bt.btGuid) !== 0, 'the registered id');
  agent.setSnapshotRequired(bt.btGuid);
  const psGuid = '0e2c1a2b-41f5-4bb1-9c3e-2d58a6f1a0b1';
  agent.addTransactionSnapshot(bt.btGuid, {
    callGraph: { callElements: [
      { name: 'handle', type: 'JS', timeTaken: 12, method: 'handle', numOfChildren: 1 },
      { name: 'load', type: 'JS', timeTaken: 7, method: 'load', numOfChildren: 0 },
    ] },
    processSnapshotGUIDs: psGuid,
  }, { userData: [{ name: 'customer', value: 'c-7' }] });
  agent.stopBusinessTransaction(bt.btGuid);
  agent.processAndSendSnapshots();
  await standIn.waitFor(1, 'snapshotData');

  const { rsds } = standIn.requestsOf('snapshotData')[0].message;
  assert.equal(rsds.length, 1);
  const [rsd] = rsds;
  assert.equal(rsd.businessTransactionId, ids.of['/api/orders']);
  assert.deepEqual(rsd.businessData, [{ name: 'customer', value: 'c-7' }]);
  assert.ok(rsd.transactionProperties.some((p) => p.name === 'Process Snapshot GUIDs' && p.value === `${psGuid},`),
    JSON.stringify(rsd.transactionProperties));
  assert.equal(rsd.hasDeepDiveData, true);
  // The call graph goes packed: gzip over the wrapper message.
  const { snapshotData } = rsd;
  assert.equal(snapshotData.isCompressed, true);
  const payload = schema().lookupType('com.corvanthine.ee.dto.pb.DotnetTransactionSnapshotDataWrapper')
    .decode(zlib.gunzipSync(snapshotData.compressedData));
  assert.deepEqual(payload.cgWrapper.callElementWrappers.map((w) => [w.callElement.name, w.callElement.methodName,
    Number(w.callElement.timeSpentInMilliSec), w.callElement.children.length]), [['handle', 'handle', 12, 1], ['load', 'load', 7, 0]]);
  // The GUID list left the call graph when it was associated.
  assert.deepEqual(payload.cgWrapper.callGraph?.nameValuePair ?? [], []);
});

// Filters given to start() before the first registration; a configuration
// that gathers the filtered parameters, cookie and header of the transaction
// "/orders" (id 50) for its snapshots and for analytics, with analytics on.
const SECRET_FILTERS = JSON.stringify({
  dataFilters: [
    { appliesTo: 'http-params', matchPattern: 'password|token' },
    { appliesTo: 'http-cookies', matchPattern: 'session' },
    { appliesTo: 'http-headers', matchPattern: 'authorization' },
  ],
  urlFilters: [{ delimiter: '/', segment: '2', matchPattern: '.*', paramPattern: 'password|token' }],
  messageFilters: [{ messageType: 'throwable', matchPattern: 'secret', redactionRegex: 'secret=\\S+' }],
});

function gatheringSecrets() {
  const { WEB_NAMING_RULES } = require('./support/monitored_agent');
  const gatherer = (id, forAnalytics) => ({
    parent: { parent: { parent: { parent: { id } } }, enabledForApm: !forAnalytics, enabledForAnalytics: forAnalytics },
    gatherURL: true,
    requestParameters: [{ name: 'password' }, { name: 'token' }],
    cookieNames: ['session'],
    headers: ['authorization'],
  });
  return answers.success('config', {
    txMatchRuleHolder: WEB_NAMING_RULES,
    businessTransactions: [{
      parent: { parent: { parent: { parent: { id: 50 } } } }, entryPointType: 'NODEJS_WEB', internalName: '/orders',
      componentId: 3,
    }],
    btConfigurations: { configurations: [{ btId: 50, configuration: { dataGathererIds: [5, 6] } }] },
    dataGatherers: { httpDataGathererConfigs: [gatherer(5, false)] },
    analyticsDataGatherers: { httpDataGathererConfigs: [gatherer(6, true)] },
    analyticsEnabledTransactions: [50],
    analyticsDynamicServiceConfig: { enabled: true },
  });
}

// Every text a request carried: its raw body, the gunzipped body or bytes
// fields of its message when they are gzip, and its decoded message.
function uploadedTexts(record) {
  const texts = [record.body.toString('latin1')];
  const gunzipped = (bytes) => {
    if (bytes.length < 2 || bytes[0] !== 0x1f || bytes[1] !== 0x8b) return;
    texts.push(zlib.gunzipSync(bytes).toString('latin1'));
  };
  gunzipped(record.body);
  const walk = (value) => {
    if (value instanceof Uint8Array) return gunzipped(Buffer.from(value));
    if (value && typeof value === 'object') Object.values(value).forEach(walk);
    return undefined;
  };
  walk(record.message);
  if (record.message) texts.push(JSON.stringify(record.message));
  return texts;
}

test('sensitive-data filters given at start hold after a re-registration: no upload carries a secret in clear', async () => {
  const { startMonitoredAgent } = require('./support/monitored_agent');
  standIn.script('config', gatheringSecrets());
  let errorId = 70;
  standIn.script('objectRegistration', (record) => answers.success('objectRegistration', {
    applicationDiagnosticDataGroups: [{ type: 1 /* ERROR */, applicationDiagnosticDatas:
      (record.message.addsToRegister || []).map((add) => ({ id: errorId++, name: add.key })) }],
  }));
  const { agent, calls } = await startMonitoredAgent(standIn, { addonDir, filters: SECRET_FILTERS });
  standIn.script('config', answers.success('config', { reRegisterAppAgent: true }), gatheringSecrets());
  agent.updateConfig();
  await waitFor(() => calls('agentReset').length === 1, 'agentReset');
  agent.updateConfig();
  await waitFor(() => calls('agentInitialized').length === 2, 'agentInitialized after the re-registration');

  const secrets = ['t0ken-in-url', 'hunter2-in-url', 'c00kie-of-session', 'b3arer-token', 'm3ssage-secret'];
  const url = `/orders/${secrets[0]}?token=${secrets[0]}&password=${secrets[1]}&page=2`;
  const req = {
    url, method: 'GET', parsedPathName: `/orders/${secrets[0]}`, parsedParameterString: url.split('?')[1],
    headers: { host: 'shop:80', cookie: `session=${secrets[2]}; theme=dark`, authorization: `Bearer ${secrets[3]}` },
  };
  const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', req, true);
  assert.equal(bt.isExcluded, false);
  await waitFor(() => agent.getBusinessTransactionId(bt.btGuid) !== 0, 'the transaction id');
  agent.setSnapshotRequired(bt.btGuid);
  agent.addErrorToTransaction(bt.btGuid, 'PaymentDeclined', `card refused: secret=${secrets[4]} retry`, 500);
  agent.setHttpParamsInTransactionSnapshot(bt.btGuid, url, 'GET', 500);
  agent.addHttpDataToTransactionSnapshot(bt.btGuid, req);
  // A call graph: the snapshot goes even if its error is not registered in
  // time, and its packed payload is searched too.
  agent.addTransactionSnapshot(bt.btGuid, { callGraph: { callElements: [
    { name: 'handle', type: 'JS', timeTaken: 3, method: 'handle', numOfChildren: 0 }] } }, {});
  agent.stopBusinessTransaction(bt.btGuid);

  // The snapshot waits for its error to be registered.
  agent.registerObjects();
  await waitFor(() => standIn.requestsOf('objectRegistration').length === 1, 'the error registration');
  agent.registerMetrics();
  agent.rollupAndSendMetrics();
  agent.processAndSendTopSummaryStats();
  const kinds = () => standIn.requests.map((r) => r.kind).join(' ');
  await waitFor(() => {
    agent.processAndSendSnapshots();
    agent.processAndSendEventData();
    agent.sendAnalyticsData();
    return standIn.requestsOf('snapshotData').length > 0 && standIn.requestsOf('analytics').length > 0;
  }, 'the snapshot and the analytics upload').catch((e) => assert.fail(`${e.message}; received: ${kinds()}`));

  for (const record of standIn.requests) {
    for (const text of uploadedTexts(record)) {
      for (const secret of secrets) assert.ok(!text.includes(secret), `${record.path} carries ${secret}: ${text}`);
    }
  }
  // The filtered places carry the mask, in the snapshot and in the analytics event.
  const [rsd] = standIn.requestsOf('snapshotData')[0].message.rsds;
  const pairs = (list) => Object.fromEntries(list.map((p) => [p.name, p.value]));
  const maskedUrl = '/orders/****?token=****&password=****&page=2';
  const maskedMessage = 'card refused: **** retry';
  assert.equal(rsd.URL, maskedUrl);
  assert.deepEqual(pairs(rsd.httpParameters), { password: '****', token: '****', 'Header-authorization': '****',
    'HTTP-request-method': 'GET', 'HTTP-response-code': '500' });
  assert.deepEqual(pairs(rsd.cookies), { session: '****' });
  assert.deepEqual(pairs(rsd.httpHeaders), { authorization: '****' });
  assert.deepEqual(pairs(rsd.errorDetails), { PaymentDeclined: maskedMessage });
  const [segment] = JSON.parse(standIn.requestsOf('analytics')[0].body.toString())[0].segments;
  assert.deepEqual(segment.httpData, { url: maskedUrl, parameters: { password: '****', token: '****' },
    cookies: { session: '****' }, headers: { authorization: '****' }, principal: null, sessionId: null });
  assert.equal(segment.errorList[0].errorDetail, maskedMessage);
});
