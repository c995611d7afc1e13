'use strict';
// The sample workload run by scripts/demo.sh: the core demo's output, then a
// small Node.js service monitored end to end with both addons loaded as a
// JavaScript agent loads them, against a controller stand-in on loopback,
// under a bounded load; it ends with what the controller received and what
// the profiling addon saw, and exits 0 only when every kind of data arrived.
//
// Settings (environment): ZENT_DEMO_REQUESTS (default 3000), ZENT_DEMO_ROAD
// ("host": the agent's HTTP through Node's http module, the default;
// "native": the agent's own HTTP client), ZENT_DEMO_REREGISTER_EVERY=N (N > 1:
// every Nth configuration answer orders the node to register again; off by
// default), ZENT_DEMO_CORE=0 skips the core demo, ZENT_BUILD_DIR /
// ZENT_ADDON_DIR where the build is.
const fs = require('fs');
const os = require('os');
const path = require('path');
const http = require('http');
const { execFileSync } = require('child_process');

const buildDir = process.env.ZENT_BUILD_DIR || path.join(__dirname, '..', 'build');
const addonDir = process.env.ZENT_ADDON_DIR || path.join(buildDir, 'addons');
const totalRequests = Math.max(10, Number(process.env.ZENT_DEMO_REQUESTS) || 3000);
const road = process.env.ZENT_DEMO_ROAD === 'native' ? 'native' : 'host';
const reRegisterEvery = Math.max(0, Math.floor(Number(process.env.ZENT_DEMO_REREGISTER_EVERY) || 0));
const LOAD_TIME_LIMIT_MS = 120000;
const SETTLE_TIME_LIMIT_MS = 30000;
const CONCURRENCY = 8;

const { startSampleController, receivedReport, receivedFigures, metricsRegistered } = require('./sample/sample_controller');
const { SampleJsAgent } = require('./sample/js_agent');
const { startSampleService } = require('./sample/service');
const { loadQuabrine, missingMethods } = require('../tests/js/support/monitored_agent');

const REQUIRED_METHODS = [
  'initializeNodeAgent', 'start', 'updateConfig', 'addEvent', 'startBusinessTransaction', 'stopBusinessTransaction',
  'startExitCall', 'stopExitCall', 'getCorrelationHeader', 'addErrorToTransaction', 'addErrorToExitCall',
  'getBusinessTransactionId', 'setSnapshotRequired', 'isSnapshotRequired', 'registerObjects', 'registerMetrics',
  'rollupAndSendMetrics', 'processAndSendEventData', 'processAndSendSnapshots', 'sendAnalyticsData',
];
const WARM_UP_REQUESTS = 8;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const table = (rows) => rows.forEach((row) => console.log(`  ${row.join('  ')}`));

function coreDemo() {
  const core = path.join(buildDir, 'examples', 'core_demo');
  if (process.env.ZENT_DEMO_CORE !== '0' && fs.existsSync(core)) {
    process.stdout.write(execFileSync(core, { encoding: 'utf8' }));
  }
}

// One request of the mix: orders (half), reports (a quarter), checkout (a
// quarter).
function request(port, i, keepAlive) {
  const kind = i % 4;
  const options = kind === 0 || kind === 2
    ? { method: 'GET', path: `/orders/${i}` }
    : kind === 1 ? { method: 'GET', path: '/reports/daily' } : { method: 'POST', path: `/checkout/${i}` };
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, agent: keepAlive, ...options }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.end();
  });
}

// Drives `total` requests with a few at a time; bounded in time too.
async function driveLoad(port, total, onProgress) {
  const keepAlive = new http.Agent({ keepAlive: true, maxSockets: CONCURRENCY });
  const deadline = Date.now() + LOAD_TIME_LIMIT_MS;
  const statuses = {};
  let issued = 0;
  let done = 0;
  const worker = async () => {
    while (issued < total && Date.now() < deadline) {
      const status = await request(port, issued++, keepAlive);
      statuses[status] = (statuses[status] || 0) + 1;
      if (++done % Math.max(1, Math.floor(total / 6)) === 0) onProgress(done, total, statuses);
    }
  };
  await Promise.all(Array.from({ length: CONCURRENCY }, worker));
  keepAlive.destroy();
  return { done, statuses };
}

// The profiling addon's view of the load: GC notifications by type,
// event-loop lag, process CPU time, the hottest functions and a heap summary.
function startProfiling(z) {
  const gcCounts = {};
  z.afterGC((type) => {
    gcCounts[type] = (gcCounts[type] || 0) + 1;
  });
  z.resetEventLoopInfo();
  const cpuStart = z.cpuTime();
  const wallStart = z.time();
  z.startV8Profiler();
  return { gcCounts, cpuStart, wallStart };
}

async function reportProfiling(z, profile) {
  console.log('\n== zentrovalis: what the profiling addon saw during the load');
  const hits = new Map();
  z.stopV8Profiler(
    (children, hitCount, name) => name === '(program)' || name === '(idle)',
    (kept, hitCount, name, resource, line) => {
      if (hitCount === 0) return;
      const key = `${name || '(anonymous)'} ${resource ? path.basename(resource) : ''}:${line}`;
      hits.set(key, (hits.get(key) || 0) + hitCount);
    },
  );
  const cpuMs = (z.cpuTime() - profile.cpuStart) / 1000;
  const wallMs = (z.time() - profile.wallStart) / 1000;
  console.log(`cpu ${cpuMs.toFixed(0)} ms over ${wallMs.toFixed(0)} ms wall`);
  console.log('hottest functions (samples):');
  table([...hits.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => [String(v).padStart(5), k]));
  // Let the deferred GC notifications arrive.
  await sleep(20);
  console.log('garbage collections by type:');
  table(Object.entries(profile.gcCounts).map(([type, n]) => [String(n).padStart(5), type]));
  const [turns, min, max, sum, excess] = Object.values(z.getEventLoopInfo());
  console.log(`event loop: ${turns} turns, lag min ${min} ms, max ${max} ms, mean ${(sum / Math.max(turns, 1)).toFixed(1)} ms, ` +
    `check past prepare ${excess} ms`);
  let summary = null;
  z.getV8HeapSnapshot(['IncomingMessage', 'ServerResponse'], (err, json) => {
    summary = { err, json };
  });
  for (let waited = 0; summary === null && waited < 10000; waited += 20) await sleep(20);
  console.log('heap summary, top types (count, bytes):');
  if (summary === null || summary.err) console.log(`  no summary${summary ? `: ${summary.err}` : ''}`);
  else table(JSON.parse(summary.json).slice(0, 8).map((e) => [String(e.count).padStart(7), String(e.size).padStart(9), e.type, e.name]));
  return Object.keys(profile.gcCounts).length > 0 && turns > 0 && summary !== null && !summary.err;
}

// How the agent's figures and the controller's relate: the agent records
// metrics, snapshots and analytics events for the transactions that stop
// with their transaction registered at the controller. The warm-up's
// requests run before the registration; the load's after it. Each line
// names what it compares; `mismatches` lists the figures that differ.
function figuresSection(jsAgent, controller, { warmUp, load, statuses }) {
  const c = jsAgent.counts;
  const r = jsAgent.registered;
  const f = receivedFigures(controller);
  const failed = statuses['500'] || 0;
  const lines = [
    `requests: ${load} of the load and ${warmUp} of the warm-up before it; the agent started ${c.transactions} ` +
      `transactions for them: ${r.transactions} stopped with their transaction registered at the controller, ` +
      `${c.transactions - r.transactions} before it registered them (the warm-up's: the agent records no metrics, ` +
      'snapshots or analytics events for those)',
  ];
  if (controller.reRegistrationsOrdered) {
    return {
      title: 'figures', ok: true, mismatches: [],
      lines: [...lines, `not compared: ${controller.reRegistrationsOrdered} re-registrations were ordered, and each drops ` +
        'what the agent recorded under the registration before it'],
    };
  }
  const compared = [
    ['metric uploads, Application Summary "Calls per Minute" summed', f.calls, 'registered transactions', r.transactions],
    ['metric uploads, "Calls per Minute" summed over the named transactions', f.transactionCalls,
      'registered transactions', r.transactions],
    ['analytics events', f.analyticsEvents, 'registered transactions', r.transactions],
    ['metric uploads, "HTTP Error Codes per Minute" summed', f.errorCodes, 'registered transactions that failed',
      r.errors],
    ['transaction snapshots', f.transactionSnapshots, 'registered transactions marked for a snapshot', r.snapshots],
  ];
  const mismatches = compared.filter(([, received, , recorded]) => received !== recorded);
  for (const [what, received, side, recorded] of compared) {
    lines.push(`${what}: ${received} ${received === recorded ? '=' : '!='} ${recorded} ${side}`);
  }
  lines.push(`the load's answers: ${load - failed} with 200, ${failed} with 500 (every third checkout)`);
  return { title: 'figures', ok: mismatches.length === 0, mismatches, lines };
}

function printReport(sections, extra) {
  console.log('\n== what the controller received');
  for (const s of sections) {
    console.log(`[${s.ok ? 'ok' : s.final ? 'FAILED' : 'MISSING'}] ${s.title}`);
    for (const line of s.lines) console.log(`    ${line}`);
  }
  for (const line of extra) console.log(line);
}

async function sampleService() {
  console.log(`\n== sample service: ${totalRequests} requests on loopback, agent HTTP on the ${road} road`);
  let NodeAgent;
  try {
    ({ NodeAgent } = loadQuabrine(addonDir));
  } catch (e) {
    console.log(`zent_quabrine.node cannot be loaded from ${addonDir}: ${e.message}`);
    return false;
  }
  const missing = missingMethods(NodeAgent, REQUIRED_METHODS);
  if (missing.length) {
    console.log(`NodeAgent lacks methods the sample needs: ${missing.join(', ')}`);
    return false;
  }
  const profilerPath = path.join(addonDir, 'zentrovalis.node');
  const z = fs.existsSync(profilerPath) ? require(profilerPath) : null;

  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-demo-logs-'));
  const controller = await startSampleController({ reRegisterEvery });
  console.log(`controller stand-in on 127.0.0.1:${controller.port}, analytics sink on 127.0.0.1:${controller.analyticsPort}` +
    `${reRegisterEvery > 1 ? `; every ${reRegisterEvery}th configuration answer orders a re-registration` : ''}`);
  const jsAgent = await SampleJsAgent.start(controller, { addonDir, logDir, road });
  console.log('node registered; the agent runs its periodic jobs every 250 ms');
  jsAgent.addEvent('INFO', 'APP_SERVER_RESTART', 'sample service started', { service: 'orders', road });
  const service = await startSampleService(jsAgent);
  console.log(`order service on 127.0.0.1:${service.port}, inventory service on 127.0.0.1:${service.inventory.port}`);
  jsAgent.startTimer(250);

  // A first few requests name the transactions and meet the backends; the
  // load proper starts once the controller registered them, turned analytics
  // on for the transactions and registered their metrics and the backends'
  // (a metric's values count only once the agent holds its id): two metric
  // uploads after that answer, the agent has taken it in.
  const warmUp = await driveLoad(service.port, WARM_UP_REQUESTS, () => {});
  const readyDeadline = Date.now() + 15000;
  let uploadsWhenRegistered = null;
  const uploads = () => controller.requestsOf('metricData').length;
  while (Date.now() < readyDeadline) {
    if (uploadsWhenRegistered === null && metricsRegistered(controller)) uploadsWhenRegistered = uploads();
    if (controller.analyticsAnnounced && uploadsWhenRegistered !== null && uploads() >= uploadsWhenRegistered + 2) break;
    await sleep(50);
  }
  console.log(`warm-up: ${warmUp.done} requests; transactions registered, analytics ` +
    `${controller.analyticsAnnounced ? 'on' : 'not turned on yet'}, their metrics ` +
    `${uploadsWhenRegistered !== null ? 'registered' : 'not registered yet'}`);

  const profile = z ? startProfiling(z) : null;
  const started = Date.now();
  const { done, statuses } = await driveLoad(service.port, totalRequests, (n, total, st) => {
    const codes = Object.entries(st).map(([code, count]) => `${code}: ${count}`).join(', ');
    console.log(`  ${String(n).padStart(6)} / ${total} requests (${codes}), ${((Date.now() - started) / 1000).toFixed(1)} s`);
  });
  console.log(`load done: ${done} requests in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  let profilerOk = false;
  if (z) profilerOk = await reportProfiling(z, profile);
  else console.log(`\n[MISSING] the profiling addon: no ${profilerPath}`);

  // Send what the agent holds now (the last roll-up of the metrics, the
  // queued snapshots, events and analytics events), then let the uploads
  // arrive: until every kind arrived and the controller's figures agree with
  // the agent's (or something failed for good), bounded in time. A
  // re-registration drops what was recorded under the old registration, and
  // a short load can end before one upload got through between two of them:
  // while they are ordered, a trickle of the same mix keeps every kind coming.
  jsAgent.sendPending();
  const settleDeadline = Date.now() + SETTLE_TIME_LIMIT_MS;
  const load = { warmUp: warmUp.done, load: done, statuses };
  const report = () => [...receivedReport(controller, { logDir }), figuresSection(jsAgent, controller, load)];
  let sections = report();
  while (sections.some((s) => !s.ok) && !sections.some((s) => s.final) && Date.now() < settleDeadline) {
    if (reRegisterEvery > 1) await driveLoad(service.port, WARM_UP_REQUESTS, () => {});
    await sleep(300);
    sections = report();
  }
  jsAgent.stopTimer();
  const c = jsAgent.counts;
  printReport(sections, [
    `agent side: ${c.transactions} transactions (${c.excluded} excluded), ${c.exitCalls} exit calls, ${c.errors} with errors, ` +
      `${c.snapshots} marked for snapshots; delegate callbacks: ${['agentInitialized', 'agentReset', 'agentDisabled',
        'timeSkewChanged', 'businessTransactionDropped'].map((n) => `${n} ${jsAgent.delegateCalls(n).length}`).join(', ')}`,
    `inventory service: ${service.inventory.requests} requests, ${service.inventory.headersSeen} with the correlation header` +
      `${service.inventory.lastHeader ? ` (last: "${service.inventory.lastHeader.slice(0, 100)}")` : ''}`,
    `statuses seen by the load: ${JSON.stringify(statuses)}`,
    `the agent's log files: ${logDir}`,
  ]);
  service.close();
  await controller.close();
  const headersOk = service.inventory.headersSeen > 0;
  if (!headersOk) console.log('[MISSING] correlation header at the inventory service');
  return sections.every((s) => s.ok) && headersOk && profilerOk;
}

async function main() {
  coreDemo();
  const ok = await sampleService();
  console.log(ok ? '\ndemo: everything arrived' : '\ndemo: something did not arrive or failed (see [MISSING] and [FAILED] above)');
  // The native road keeps a libuv handle open for good: end explicitly.
  process.exit(ok ? 0 : 1);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
