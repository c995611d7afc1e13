'use strict';
// The misuse run's driver, a process of its own (so that a crash or a hang is
// seen from outside with the seed that caused it):
//   node misuse_driver.js <seed> <calls>
// A seeded random driver calls every method of the NodeAgent prototype with
// hostile arguments (wrong types, missing and extra ones, huge strings, NUL
// bytes and lone surrogates, sparse and huge arrays, getters and proxies that
// throw, stale, foreign and wrong-kind handles, a wrong `this`), before
// initialisation, once initialised, after a re-registration and after
// shutDown, with delegate callbacks that throw or call back into the agent,
// and with request getters that call back in: they ask for a configuration
// (which the host may answer inside sendRequest) or complete a request the
// host held, while the agent walks its configuration.
// Every call must return or throw an Error with a message; the driver prints
// a summary line "misuse: ..." and exits 0, or prints the problems and exits 1.
const fs = require('fs');
const os = require('os');
const util = require('util');
const path = require('path');
const { startControllerStandIn, answers } = require('./controller_stand_in');
const { loadQuabrine, startMonitoredAgent, waitUntil, logConfiguration, gatheringConfiguration } =
  require('./monitored_agent');
const { CALLBACKS } = require('./delegate');

const seed = Number(process.argv[2]) >>> 0;
const totalCalls = Number(process.argv[3]) || 100000;
const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../../build/addons');

// mulberry32: small, seedable, good enough to pick cases.
let state = seed;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(random() * list.length)];
const chance = (p) => random() < p;

// --- hostile values

class HostileError extends Error {}
const hugeString = 'x'.repeat(1 << 20);
const nulString = 'before\0after';
const loneSurrogate = 'a\uD800b';
const sparse = [];
sparse[100000] = { name: 'n', value: 'v', property: 'p' };
const hugeLength = [];
hugeLength.length = 2 ** 32 - 1;
const throwingGetter = (names) => {
  const o = {};
  for (const name of names) {
    Object.defineProperty(o, name, { enumerable: true, get() { throw new HostileError(`getter ${name} throws`); } });
  }
  return o;
};
const throwingProxy = new Proxy({}, {
  get(target, key) { throw new HostileError(`proxy get ${String(key)} throws`); },
  has() { throw new HostileError('proxy has throws'); },
  ownKeys() { throw new HostileError('proxy ownKeys throws'); },
  getOwnPropertyDescriptor() { throw new HostileError('proxy descriptor throws'); },
});
const throwingArray = new Proxy([{ name: 'a', value: 'b' }], {
  get(target, key) {
    if (key === 'length') return 3;
    if (key === '1') throw new HostileError('element getter throws');
    return target[key];
  },
});
const FIELD_NAMES = ['name', 'value', 'property', 'elements', 'instances', 'userData', 'url', 'method', 'headers',
  'klass', 'fileName', 'lineNumber', 'type', 'count', 'size', 'controllerInfo', 'analyticsInfo', 'host', 'port'];

// Handles seen so far, by kind and standing.
const handles = { txn: [], staleTxn: [], foreignTxn: [], exitCall: [], staleExitCall: [], foreignExitCall: [], metric: [] };
function remember(list, value) {
  if (value === undefined) return;
  if (list.length >= 200) list[Math.floor(random() * list.length)] = value;
  else list.push(value);
}
const anyHandle = () => {
  const lists = Object.values(handles).filter((l) => l.length);
  return lists.length ? pick(pick(lists)) : undefined;
};

const scalar = [
  () => undefined, () => null, () => 0, () => -1, () => 2 ** 31, () => -(2 ** 63), () => NaN, () => Infinity, () => 2.9,
  () => true, () => false, () => '', () => 'text', () => nulString, () => loneSurrogate, () => Symbol('hostile'),
  () => 10n, () => (chance(0.2) ? hugeString : 'y'.repeat(300)),
];
const compound = [
  () => ({}), () => [], () => sparse, () => hugeLength, () => throwingGetter(FIELD_NAMES), () => throwingProxy,
  () => throwingArray, () => function f() {}, () => new Date(0), () => /re/g, () => Buffer.alloc(8), () => new Map(),
  () => Object.create(null), () => [1, 'two', null, undefined, {}], () => ({ elements: sparse }),
  () => ({ instances: hugeLength }), () => ({ userData: [{ name: Symbol('n'), value: {} }] }),
  () => [{ name: nulString, value: hugeString }], () => [{ property: throwingProxy, value: 1 }],
  () => ({ headers: null, url: 5, method: {} }), () => ({ headers: throwingGetter(['host', 'cookie']) }),
  anyHandle, anyHandle, anyHandle,
];
const hostile = () => (chance(0.5) ? pick(scalar)() : pick(compound)());

// --- plausible arguments per method, so that calls get past the checks

// Set by the run once the agent under misuse exists: a configuration answer
// brought in from inside a getter.
let reenter = null;
const plainRequest = () => ({ url: `/orders/${Math.floor(random() * 50)}?q=1`, method: 'GET', headers: { host: '127.0.0.1', cookie: 'a=b' } });
// The request fields the naming rules, the EUM rules and the data gatherers
// read, some behind getters that call back in.
function reenteringRequest() {
  const headers = { host: '127.0.0.1', cookie: 'c1a=1; c2b=2' };
  const request = { url: `/orders/${Math.floor(random() * 50)}?p1a=1`, parsedPathName: '/orders/1',
    parsedParameterString: 'p1a=1&p2b=2', headers };
  const fields = [[request, 'method', 'GET'], [request, 'parsedPathName', '/orders/1'], [headers, 'h1a', 'x'],
    [headers, 'h2a', 'y'], [headers, 'h1b', 'z'], [headers, 'h3b', 'w']];
  for (const [target, name, value] of fields) {
    const calling = chance(0.5);
    Object.defineProperty(target, name, {
      enumerable: true,
      get() {
        if (calling && reenter) reenter();
        return value;
      },
    });
  }
  return request;
}
const request = () => (chance(0.5) ? reenteringRequest() : plainRequest());
const someTxn = () => {
  const lists = [handles.txn, handles.txn, handles.staleTxn, handles.foreignTxn, handles.exitCall].filter((l) => l.length);
  return lists.length ? pick(pick(lists)) : undefined;
};
const someExitCall = () => {
  const lists = [handles.exitCall, handles.exitCall, handles.staleExitCall, handles.foreignExitCall, handles.txn]
    .filter((l) => l.length);
  return lists.length ? pick(pick(lists)) : undefined;
};
const frames = () => ({ elements: [{ klass: 'K', method: 'm', fileName: 'f.js', lineNumber: 3 }, 7] });
const PLAUSIBLE = {
  initializeNodeAgent: () => [{ controllerInfo: { host: '127.0.0.1', port: 1, ssl: false, accountName: 'a', accountKey: 'k' },
    analyticsInfo: { host: '127.0.0.1', port: 1 } }, { appName: 'a', tierName: 't', nodeName: 'n', agentType: 'x' }],
  start: () => [[{ name: 'k', value: 5 }, 'skip'], '{}'],
  log: () => [pick([0, 2, 5, 9, -1]), 'message', 'channel'],
  addEvent: () => ['INFO', 'AGENT_EVENT', 'summary', { detail: 'd', n: 1 }],
  startBusinessTransaction: () => ['NODEJS_WEB', pick(['', 'named']), '', request(), true],
  stopBusinessTransaction: () => [someTxn()],
  startExitCall: () => [someTxn(), 'HTTP', 'HTTP', 'backend', 'READ', 'GET /x', [{ property: 'HOST', value: 'h' }], false],
  stopExitCall: () => [someExitCall()],
  getCorrelationHeader: () => [someExitCall()],
  disableResolutionForExitCall: () => [someExitCall()],
  addAnalyticsUserData: () => [someTxn(), [{ name: 'n', value: 2.9 }, { name: 'b', value: true }, 4]],
  addErrorToTransaction: () => [someTxn(), 'Error', 'message', 500, frames()].slice(0, chance(0.5) ? 4 : 5),
  addErrorToExitCall: () => [someExitCall(), 'Error', 'message'],
  addHttpErrorToExitCall: () => [someExitCall(), 'Error', 'message', 503],
  addErrorWithStackTraceToExitCall: () => [someExitCall(), 'message', frames(), 500],
  isSnapshotRequired: () => [someTxn()],
  setSnapshotRequired: () => [someTxn()],
  setHttpParamsInTransactionSnapshot: () => [someTxn(), '/u', 'GET', 200],
  addHttpDataToTransactionSnapshot: () => [someTxn(), request()],
  getBusinessTransactionGuid: () => [someTxn()],
  getBusinessTransactionId: () => [someTxn()],
  getEumCookieFields: () => [someTxn(), chance(0.5)],
  addCustomMetric: () => ['Custom Metrics|misuse', 0, 0, 0, 0],
  addMetric: () => ['Custom Metrics|misuse2', 1, 1, 1, 1],
  reportMetric: () => [pick(handles.metric.length ? handles.metric : [undefined]), 5],
  addInstanceData: () => [{ instances: [{ type: 2, count: 3, size: 40, name: 'T' }, 1] }],
  addProcessSnapshot: () => [{}],
  addProcessSnapshotGuid: () => [someTxn(), 'guid-1'],
  addTransactionSnapshot: () => [someTxn(), { cgWrapper: {} }, { userData: [{ name: 'n', value: 'v' }, 3] }],
};
// Jobs that start HTTP exchanges: called now and then, not at every pick.
const UPLOADS = new Set(['updateConfig', 'registerMetrics', 'rollupAndSendMetrics', 'processAndSendEventData',
  'registerObjects', 'processAndSendSnapshots', 'processAndSendTopSummaryStats', 'sendAnalyticsData', 'uploadLogfiles',
  'reportOverflows', 'shutDown']);

function argumentsFor(method) {
  const plausible = PLAUSIBLE[method];
  let args = plausible && chance(0.6) ? plausible() : Array.from({ length: Math.floor(random() * 6) }, hostile);
  args = args.map((a) => (chance(0.15) ? hostile() : a));
  if (chance(0.1)) args = args.slice(0, Math.floor(random() * args.length));
  if (chance(0.1)) args.push(...Array.from({ length: 1 + Math.floor(random() * 3) }, hostile));
  return args;
}

// --- the run

const problems = [];
const stats = { calls: 0, returned: 0, threw: 0, byPhase: {} };

function check(method, phase, thrown) {
  const clear = thrown instanceof Error && typeof thrown.message === 'string' && thrown.message.length > 0;
  if (!clear && problems.length < 20) {
    problems.push(`${phase}: ${method} threw ${util.inspect(thrown, { depth: 0 }).slice(0, 200)}`);
  }
}

function callOnce(agent, methods, phase, foreignSelf) {
  const method = pick(methods);
  if (UPLOADS.has(method) && !chance(0.02)) return;
  const fn = agent[method];
  const args = argumentsFor(method);
  let self = agent;
  if (chance(0.02)) self = pick([foreignSelf, {}, undefined, Object.create(Object.getPrototypeOf(agent)), throwingProxy]);
  stats.calls++;
  try {
    const result = fn.apply(self, args);
    stats.returned++;
    if (self !== agent) return;
    if (result && typeof result === 'object' && util.types.isExternal(result.btGuid)) remember(handles.txn, result.btGuid);
    if (util.types.isExternal(result)) {
      if (method === 'startExitCall') remember(handles.exitCall, result);
      else remember(handles.metric, result);
    }
    if (method === 'stopBusinessTransaction' && util.types.isExternal(args[0])) remember(handles.staleTxn, args[0]);
    if (method === 'stopExitCall' && util.types.isExternal(args[0])) remember(handles.staleExitCall, args[0]);
  } catch (thrown) {
    stats.threw++;
    check(method, phase, thrown);
  }
}

async function runPhase(phase, agent, calls, foreignSelf, methods) {
  const target = stats.calls + calls;
  const first = stats.calls;
  for (let i = 1; stats.calls < target; ++i) {
    callOnce(agent, methods, phase, foreignSelf);
    // Let the loopback exchanges and the callbacks run now and then.
    if (i % 500 === 0) await new Promise((resolve) => setImmediate(resolve));
  }
  stats.byPhase[phase] = stats.calls - first;
}

function rssMiB() {
  if (global.gc) global.gc();
  return Math.round(process.memoryUsage().rss / (1 << 20));
}

async function main() {
  console.log(`misuse: seed ${seed}, ${totalCalls} calls`);
  const { NodeAgent } = loadQuabrine(addonDir);
  const methods = Object.keys(NodeAgent.prototype).filter((n) => typeof NodeAgent.prototype[n] === 'function');
  const callbackErrors = { expected: 0 };
  // A delegate callback that throws reaches the loop as an uncaught
  // exception at worst; any other uncaught exception is a problem.
  process.on('uncaughtException', (e) => {
    if (e instanceof Error && / failed$/.test(e.message)) callbackErrors.expected++;
    else if (e instanceof HostileError) callbackErrors.expected++;
    else problems.push(`uncaught: ${util.inspect(e, { depth: 0 }).slice(0, 300)}`);
  });

  const standIn = await startControllerStandIn();
  // Configuration answers with rules, data gatherers and EUM, so that the
  // agent walks configuration while the getters call back in.
  const configurations = [0, 1].map((variant) => answers.success('config', gatheringConfiguration(variant)));
  standIn.script('config', configurations[0]);
  // The agents log into files of their own, at every level.
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-misuse-'));
  const quarter = Math.floor(totalCalls / 4);

  // Before initialisation: a constructed agent; initializeNodeAgent only with
  // arguments it refuses.
  const early = new NodeAgent(logConfiguration(logDir, 'TRACE'));
  await runPhase('before initialisation', early, Math.floor(quarter / 2), {},
    methods.filter((m) => m !== 'initializeNodeAgent'));
  for (let i = 0; i < 200; ++i) {
    try {
      early.initializeNodeAgent(...Array.from({ length: Math.floor(random() * 4) }, hostile));
    } catch (thrown) {
      check('initializeNodeAgent', 'before initialisation', thrown);
    }
  }

  const canInitialize = methods.includes('initializeNodeAgent');
  if (!canInitialize) {
    await runPhase('never initialised', early, totalCalls - Math.floor(quarter / 2), {}, methods);
    return finish(standIn, methods, callbackErrors, logDir);
  }

  // A second agent whose handles are foreign to the first.
  const foreign = await startMonitoredAgent(standIn, { addonDir, logDir, logLevel: 'TRACE' });
  const rss0 = rssMiB();
  for (let i = 0; typeof foreign.agent.startBusinessTransaction === 'function' && i < 50; ++i) {
    const started = foreign.agent.startBusinessTransaction('NODEJS_WEB', 'foreign', '', plainRequest(), true);
    if (!started || !started.btGuid) continue;
    remember(handles.foreignTxn, started.btGuid);
    if (typeof foreign.agent.startExitCall !== 'function') continue;
    const exitCall = foreign.agent.startExitCall(started.btGuid, 'DB', 'SQL', 'db', 'READ', 'SELECT 1', [], false);
    remember(handles.foreignExitCall, exitCall);
  }

  // The agent under misuse: every delegate callback throws; some call back in.
  let main;
  const reentrant = function reentrant() {
    if (!main) return;
    stats.reentered = (stats.reentered || 0) + 1;
    for (let i = 0; i < 5; ++i) callOnce(main.agent, methods.filter((m) => !UPLOADS.has(m)), 'inside a callback', {});
  };
  main = await startMonitoredAgent(standIn, {
    addonDir,
    logDir,
    logLevel: 'TRACE',
    delegateOptions: { throwing: CALLBACKS, callIn: Object.fromEntries(CALLBACKS.map((name) => [name, reentrant])) },
  });
  // The host road of the agent under misuse: a configuration request is
  // now and then answered inside sendRequest, or held until a getter (or the
  // end of the phase) completes it; the rest travel to the stand-in.
  const held = [];
  const httpSend = main.delegate.sendRequest;
  main.delegate.sendRequest = function sendRequest(jsRequest) {
    if (reenter && /applicationConfiguration_PB_2$/.test(jsRequest.path)) {
      if (chance(0.3)) {
        jsRequest.onComplete('SUCCESS', 200, pick(configurations).body);
        return { abort() {} };
      }
      if (chance(0.5)) {
        held.push(jsRequest);
        return { abort() {} };
      }
    }
    return httpSend.call(this, jsRequest);
  };
  const completeHeld = () => {
    const jsRequest = held.shift();
    if (jsRequest) jsRequest.onComplete('SUCCESS', 200, pick(configurations).body);
  };
  const reentering = () => {
    stats.getterReentries = (stats.getterReentries || 0) + 1;
    if (chance(0.5)) completeHeld();
    else main.agent.updateConfig();
  };
  const runReentering = async (phase) => {
    reenter = reentering;
    try {
      await runPhase(phase, main.agent, quarter, foreign.agent, methods);
    } finally {
      reenter = null;
      while (held.length) completeHeld();
    }
  };
  await runReentering('initialised');
  const rss1 = rssMiB();

  // A re-registration: the next configuration answer asks for it.
  // (Repeated until it took: a request the hostile calls left pending may
  // have taken the first one and been cancelled.)
  standIn.script('config', answers.success('config', { reRegisterAppAgent: true }));
  const reregistering = setInterval(() => main.agent.updateConfig(), 100);
  try {
    await waitUntil(() => main.calls('agentReset').length > 0, 15000, 'the re-registration');
  } finally {
    clearInterval(reregistering);
  }
  standIn.script('config', configurations[0]);
  main.agent.updateConfig();
  for (const h of handles.txn.splice(0)) remember(handles.staleTxn, h);
  for (const h of handles.exitCall.splice(0)) remember(handles.staleExitCall, h);
  await runReentering('after re-registration');
  const rss2 = rssMiB();

  // An agent whose host road throws from sendRequest: its uploads fail.
  const broken = await startMonitoredAgent(standIn, { addonDir, logDir, register: false, delegateOptions: { send: 'throw' } });
  for (let i = 0; i < 200; ++i) {
    const job = pick([...UPLOADS].filter((m) => m !== 'shutDown' && typeof broken.agent[m] === 'function'));
    stats.calls++;
    try {
      broken.agent[job]();
    } catch (thrown) {
      check(job, 'throwing host road', thrown);
    }
  }

  main.agent.shutDown();
  await runPhase('after shutDown', main.agent, Math.max(quarter, totalCalls - stats.calls), foreign.agent, methods);
  const rss3 = rssMiB();
  // (Transactions left running hold what they were given, huge texts
  // included, until they are purged: this growth is shown, not judged.)
  console.log(`misuse: rss ${rss0} MiB after set-up, ${rss1}, ${rss2}, ${rss3} MiB after the phases`);
  await leakCheck(foreign.agent);
  return finish(standIn, methods, callbackErrors, logDir);
}

// Whole request cycles with hostile texts, every transaction and exit call
// stopped: after a warm-up batch, more batches must not make the process
// grow (a gross leak per cycle, some kilobytes, would show).
async function leakCheck(agent) {
  if (typeof agent.startExitCall !== 'function') return;
  const cycle = (i) => {
    const started = agent.startBusinessTransaction('NODEJS_WEB', '', pick(['', nulString, 'garbage*header']), plainRequest(), true);
    if (!started || !started.btGuid) return;
    const exitCall = agent.startExitCall(started.btGuid, 'HTTP', pick(['', loneSurrogate]), '', 'READ',
      `GET /${i % 97}`, [{ property: 'HOST', value: nulString }, { property: 'PORT', value: String(i % 7) }], false);
    if (exitCall !== undefined) {
      agent.getCorrelationHeader(exitCall);
      try {
        agent.addErrorToExitCall(exitCall, 'Error', 'y'.repeat(2000));
      } catch (e) {
        check('addErrorToExitCall', 'leak check', e);
      }
      agent.stopExitCall(exitCall);
    }
    try {
      agent.addErrorToTransaction(started.btGuid, 'Error', 'z'.repeat(2000), 500, frames());
    } catch (e) {
      check('addErrorToTransaction', 'leak check', e);
    }
    agent.stopBusinessTransaction(started.btGuid);
  };
  const batch = async () => {
    for (let i = 0; i < 4000; ++i) {
      cycle(i);
      if (i % 500 === 499) await new Promise((resolve) => setImmediate(resolve));
    }
    return rssMiB();
  };
  await batch();
  const warm = await batch();
  await batch();
  await batch();
  const after = await batch();
  console.log(`misuse: leak check rss ${warm} MiB after the warm-up, ${after} MiB after 12000 more cycles`);
  if (after - warm > 64) problems.push(`rss grew by ${after - warm} MiB over 12000 complete request cycles`);
}

async function finish(standIn, methods, callbackErrors, logDir) {
  await standIn.close();
  if (logDir) fs.rmSync(logDir, { recursive: true, force: true });
  console.log(`misuse: ${stats.calls} calls over ${methods.length} methods (${stats.returned} returned, ${stats.threw} threw), ` +
    `${callbackErrors.expected} callback errors reached the loop, ${stats.reentered || 0} callbacks called back in, ` +
    `${stats.getterReentries || 0} getters called back in; ` +
    `phases ${JSON.stringify(stats.byPhase)}`);
  if (problems.length) {
    console.log(`misuse: ${problems.length} problems (seed ${seed}):`);
    for (const p of problems) console.log(`  ${p}`);
    process.exit(1);
  }
  process.exit(0);
}

main().catch((e) => {
  console.log(`misuse: the driver failed (seed ${seed}): ${e && e.stack}`);
  process.exit(1);
});
