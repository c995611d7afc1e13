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
  'setSnapshotRequired', 'isSnapshotRequired', 'registerObjects', 'registerMetrics',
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

// Stops the measurements of the load: CPU profile, CPU and wall time, GC
// counts, event loop (the heap summary comes later, in reportProfiling).
async function stopProfiling(z, profile) {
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
  const eventLoop = Object.values(z.getEventLoopInfo());
  // Let the deferred GC notifications arrive.
  await sleep(20);
  return { hits, cpuMs, wallMs, gcCounts: { ...profile.gcCounts }, eventLoop };
}

// What the profiling addon saw during the load, and a heap summary taken now.
async function reportProfiling(z, measured) {
  console.log('\n== zentrovalis: what the profiling addon saw during the load');
  console.log(`cpu ${measured.cpuMs.toFixed(0)} ms over ${measured.wallMs.toFixed(0)} ms wall`);
  console.log('hottest functions (samples):');
  table([...measured.hits.entries()].sort((a, b) => b[1] - a[1]).slice(0, 6).map(([k, v]) => [String(v).padStart(5), k]));
  console.log('garbage collections by type:');
  table(Object.entries(measured.gcCounts).map(([type, n]) => [String(n).padStart(5), type]));
  const [turns, min, max, sum, excess] = measured.eventLoop;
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
  return Object.keys(measured.gcCounts).length > 0 && turns > 0 && summary !== null && !summary.err;
}

// How the agent's figures and the controller's relate. The warm-up's
// transactions start and end before the controller registered their
// transactions and metrics: the agent uploads none of their metrics,
// snapshots or analytics events. The load's transactions start once
// everything is registered: the controller's figures count them all.
// `warmUp` and `load` are the agent's counts of each, `requests` the
// requests sent.
function figuresSection(controller, { requests, warmUp, load, statuses }) {
  const f = receivedFigures(controller);
  const failed = statuses['500'] || 0;
  const lines = [
    `requests: ${requests.load} of the load and ${requests.warmUp} of the warm-up before it` +
      `${requests.trickle ? ` and ${requests.trickle} after it` : ''}; the agent started ${load.transactions} ` +
      `transactions for the load and ${warmUp.transactions} for the warm-up, which ended before the controller ` +
      'registered their transactions and metrics (the agent uploads none of their metrics, snapshots or analytics ' +
      'events)',
  ];
  if (controller.reRegistrationsOrdered) {
    return {
      title: 'figures', ok: true,
      lines: [...lines, `not compared: ${controller.reRegistrationsOrdered} re-registrations were ordered, and each drops ` +
        'what the agent recorded under the registration before it'],
    };
  }
  const compared = [
    ['metric uploads, Application Summary "Calls per Minute" summed', f.calls, 'transactions of the load',
      load.transactions],
    ['metric uploads, "Calls per Minute" summed over the named transactions', f.transactionCalls,
      'transactions of the load', load.transactions],
    ['analytics events', f.analyticsEvents, 'transactions of the load', load.transactions],
    ['metric uploads, "HTTP Error Codes per Minute" summed', f.errorCodes, 'failed transactions of the load',
      load.errors],
    ['transaction snapshots', f.transactionSnapshots, 'transactions of the load marked for a snapshot',
      load.snapshots],
  ];
  for (const [what, received, side, recorded] of compared) {
    lines.push(`${what}: ${received} ${received === recorded ? '=' : '!='} ${recorded} ${side}`);
  }
  lines.push(`the load's answers: ${requests.load - failed} with 200, ${failed} with 500 (every third checkout)`);
  return { title: 'figures', ok: compared.every(([, received, , recorded]) => received === recorded), lines };
}

// Whether the metric upload of the last roll-up this allowed has reached
// the controller (or 5 s have passed: a roll-up that sent nothing).
function lastMetricUploadArrived(controller) {
  let uploads = -1;
  let allowedAt = 0;
  return () => {
    const now = controller.requestsOf('metricData').length;
    if (now === uploads && Date.now() - allowedAt < 5000) return false;
    uploads = now;
    allowedAt = Date.now();
    return true;
  };
}

// The agent's counts since `before`.
const countsSince = (now, before) => Object.fromEntries(Object.entries(now).map(([k, v]) => [k, v - before[k]]));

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
  console.log('node registered');
  jsAgent.addEvent('INFO', 'APP_SERVER_RESTART', 'sample service started', { service: 'orders', road });
  const service = await startSampleService(jsAgent);
  console.log(`order service on 127.0.0.1:${service.port}, inventory service on 127.0.0.1:${service.inventory.port}`);

  // A first few requests name the transactions and meet the backends, all
  // before the periodic jobs start, so none of them is registered while it
  // runs; a roll-up then drops what they recorded (the agent uploads a
  // metric's values only once it holds the metric's id). The load proper
  // starts once the controller registered the transactions, turned analytics
  // on for them and registered their metrics and the backends': two metric
  // uploads after that answer, the agent has taken it in.
  const warmUp = await driveLoad(service.port, WARM_UP_REQUESTS, () => {});
  const warmUpCounts = { ...jsAgent.counts };
  jsAgent.agent.rollupAndSendMetrics();
  console.log('the agent runs its periodic jobs every 250 ms');
  jsAgent.startTimer(250, { rollUpWhen: lastMetricUploadArrived(controller) });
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
  const beforeLoad = { ...jsAgent.counts };
  const started = Date.now();
  const { done, statuses } = await driveLoad(service.port, totalRequests, (n, total, st) => {
    const codes = Object.entries(st).map(([code, count]) => `${code}: ${count}`).join(', ');
    console.log(`  ${String(n).padStart(6)} / ${total} requests (${codes}), ${((Date.now() - started) / 1000).toFixed(1)} s`);
  });
  console.log(`load done: ${done} requests in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  const loadCounts = countsSince(jsAgent.counts, beforeLoad);
  const measured = z ? await stopProfiling(z, profile) : null;

  // Send what the agent holds now (the last roll-up of the metrics, the
  // queued snapshots, events and analytics events), then let the uploads
  // arrive: until every kind arrived and the controller's figures agree with
  // the agent's (or something failed for good), bounded in time. A
  // re-registration drops what was recorded under the old registration, and
  // a short load can end before one upload got through between two of them:
  // while they are ordered, a trickle of the same mix keeps every kind coming.
  jsAgent.sendPending();
  const settleDeadline = Date.now() + SETTLE_TIME_LIMIT_MS;
  const requests = { warmUp: warmUp.done, load: done, trickle: 0 };
  const report = () => [...receivedReport(controller, { logDir }),
    figuresSection(controller, { requests, warmUp: warmUpCounts, load: loadCounts, statuses })];
  let sections = report();
  while (sections.some((s) => !s.ok) && !sections.some((s) => s.final) && Date.now() < settleDeadline) {
    if (reRegisterEvery > 1) requests.trickle += (await driveLoad(service.port, WARM_UP_REQUESTS, () => {})).done;
    await sleep(300);
    sections = report();
  }
  jsAgent.stopTimer();
  // The heap summary stops the JavaScript thread for a while: taken once
  // the uploads are in.
  let profilerOk = false;
  if (z) profilerOk = await reportProfiling(z, measured);
  else console.log(`\n[MISSING] the profiling addon: no ${profilerPath}`);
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
