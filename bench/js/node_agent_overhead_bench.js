'use strict';
// What the agent costs a monitored Node.js service, measured as JavaScript-
// thread CPU time (clock_gettime(CLOCK_THREAD_CPUTIME_ID) through the
// bench-only baseline addon's threadCpuNs(); wall time, with a note, when no
// such addon is built), variants alternating round by round, each figure the
// median over rounds with its quartiles [p25-p75]:
//   1. one monitored request's calls (startBusinessTransaction, startExitCall,
//      getCorrelationHeader, stopExitCall, stopBusinessTransaction) with this
//      agent, with the same calls on an analytics-enabled transaction, and
//      with the no-op baseline addon (same calls, same arguments, no agent
//      work), the backend and the transactions registered (the exit call
//      sends the full correlation header); beside one OpenTelemetry SDK
//      span with its W3C traceparent (in-memory exporter) with the span
//      queue drained every 2,000 spans, and as it used to run here, up to
//      20,000 spans queued per round; and an empty function call;
//   2. a hello-world HTTP server on loopback without an agent, with one
//      OpenTelemetry span per request, with this agent (one transaction per
//      request) and with this agent and analytics enabled for that
//      transaction: requests per second, and the server's JavaScript-thread
//      CPU per request (the server reads its own main-thread CPU time around
//      each round and counts the requests it served);
//   3. the per-method figures of bench/js/node_agent_bench.js.
// Each process loads one agent addon (two copies of the agent in one process
// would register the same protobuf descriptors twice), so the per-call
// figures come from a worker process per addon directory, and the servers
// are processes of their own. Everything talks to loopback only; every loop
// is bounded in count and time.
//
//   node bench/js/node_agent_overhead_bench.js [rounds] [--quick] [--only=1,2,3] [--compare=DIR]
//
// ZENT_ADDON_DIR names the addons' directory (default build/addons).
// --compare=DIR runs the addons of DIR ("before") beside those ("after"),
// alternating round by round, and prints before, after and after/before.
// --quick runs in about a minute; the full run (15 rounds) in under ten.
const { fork, spawnSync } = require('child_process');
const http = require('http');
const path = require('path');
const fs = require('fs');
const { threadClock, wallNs, summary, formatSummary } = require('./bench_clock');
const { registerBackends } = require('./registered_backends');

const harnessDir = path.join(__dirname, '../../tests/js/support');
const { startControllerStandIn, answers } = require(path.join(harnessDir, 'controller_stand_in'));
const { WEB_NAMING_RULES, loadQuabrine, missingMethods, startMonitoredAgent, waitUntil } = require(path.join(
  harnessDir, 'monitored_agent'));

const defaultAddonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const CORRELATION_HEADER = 'zent-correlation';
const TRANSACTION_METHODS = [
  'initializeNodeAgent', 'updateConfig', 'startBusinessTransaction', 'startExitCall', 'getCorrelationHeader',
  'stopExitCall', 'stopBusinessTransaction', 'sendAnalyticsData',
];

// The calls' arguments, as in bench/js/node_agent_bench.js. Naming takes the
// first segment of the path: REQUEST is "/api" (analytics off),
// ANALYTICS_REQUEST "/orders" (analytics on).
const REQUEST = {
  url: '/api/orders?id=7',
  method: 'GET',
  parsedPathName: '/api/orders',
  parsedParameterString: 'id=7',
  headers: { host: 'shop.example:8080', cookie: 'session=abc', 'user-agent': 'bench' },
};
const ANALYTICS_REQUEST = { ...REQUEST, url: '/orders/list?id=7', parsedPathName: '/orders/list' };
const PROPERTIES = [{ property: 'HOST', value: 'inventory.example' }, { property: 'PORT', value: '8081' }];

// A configuration answer: the web naming rules and the given transactions
// known by id; analytics on for those ids in `analyticsIds`.
function configuration(transactions, analyticsIds) {
  const answer = {
    txMatchRuleHolder: WEB_NAMING_RULES,
    businessTransactions: transactions.map(([id, internalName]) => ({
      parent: { parent: { parent: { parent: { id } } } }, entryPointType: 'NODEJS_WEB', internalName, componentId: 3,
    })),
  };
  if (analyticsIds.length) {
    answer.analyticsEnabledTransactions = analyticsIds;
    answer.analyticsDynamicServiceConfig = { enabled: true };
  }
  return answers.success('config', answer);
}

// The stand-in keeps every request it receives: keep only the last few, and
// count the analytics uploads.
function boundedStandIn(standIn) {
  const counts = { analytics: 0 };
  standIn.on('request', (record) => {
    if (record.kind === 'analytics') counts.analytics += 1;
    if (standIn.requests.length > 64) standIn.requests.splice(0, standIn.requests.length - 16);
  });
  return counts;
}

// The test harness's delegate journals every callback and keeps every
// request it was asked to send (with the request's body): a JavaScript agent
// keeps none of them, and a kept body's buffer never goes back to the agent
// for the next batch. Emptied on a timer and by `forget()` (called between
// batches, outside the timed part). The analytics uploads go out as a
// JavaScript agent sends them: through Node's http module, neither journaled
// nor kept once sent.
function boundedHarness(harness) {
  const forget = () => {
    harness.journal.length = 0;
    harness.requests.length = 0;
  };
  setInterval(forget, 50).unref();
  const { delegate } = harness;
  const send = delegate.sendRequest;
  delegate.sendRequest = function sendRequest(request) {
    if (request.type !== 'ANALYTICS') return send.call(this, request);
    const body = request.postData;
    const target = this.analyticsInfo;
    const headers = { 'Content-Type': request.contentType, 'Content-Length': body.length, Accept: 'application/json' };
    const req = http.request({ host: target.host, port: target.port, method: request.method, path: request.path, headers },
      (res) => {
        res.resume();
        res.on('end', () => request.onComplete(res.statusCode === 200 ? 'SUCCESS' : 'ERROR', res.statusCode, EMPTY));
      });
    req.on('error', () => request.onComplete('ERROR', 0, EMPTY));
    req.end(body);
    return { abort() { req.destroy(); } };
  };
  return { ...harness, forget };
}
const EMPTY = Buffer.alloc(0);

// Null when the agent addon of `addonDir` has the methods used here, else
// why not. Checked in a process of its own: this one may load another.
const availability = new Map();
function agentUnavailable(addonDir) {
  if (!availability.has(addonDir)) {
    const result = spawnSync(process.execPath, [__filename, '--check-agent', addonDir], { encoding: 'utf8' });
    availability.set(addonDir, result.status === 0 ? (result.stdout.trim() || null)
      : `not available (the addon check exited with ${result.status})`);
  }
  return availability.get(addonDir);
}

function checkAgent(addonDir) {
  try {
    const { NodeAgent } = loadQuabrine(addonDir);
    const missing = missingMethods(NodeAgent, TRANSACTION_METHODS);
    return missing.length ? `not available (NodeAgent has no ${missing.join(', ')})` : null;
  } catch (e) {
    return `not available (${e.message.split('\n')[0]})`;
  }
}

// The OpenTelemetry side: a tracer provider into an in-memory exporter with
// the batch processor (the one for production use), and the W3C
// trace-context propagator.
function openTelemetry(queueSize = 1 << 17) {
  const api = require('@opentelemetry/api');
  const { BasicTracerProvider, BatchSpanProcessor, InMemorySpanExporter } = require('@opentelemetry/sdk-trace-base');
  const { W3CTraceContextPropagator } = require('@opentelemetry/core');
  const exporter = new InMemorySpanExporter();
  const spanProcessor = new BatchSpanProcessor(exporter,
    { maxQueueSize: queueSize, maxExportBatchSize: 4096, scheduledDelayMillis: 1000 });
  const provider = new BasicTracerProvider({ spanProcessors: [spanProcessor] });
  const tracer = provider.getTracer('overhead-bench');
  const propagator = new W3CTraceContextPropagator();
  const options = { kind: api.SpanKind.SERVER };
  // One span with its traceparent written into the outgoing headers.
  const span = (name, outgoing) => {
    const s = tracer.startSpan(name, options);
    propagator.inject(api.trace.setSpan(api.ROOT_CONTEXT, s), outgoing, api.defaultTextMapSetter);
    s.end();
    return outgoing.traceparent;
  };
  // Exports what is queued and empties the exporter.
  const drain = async () => {
    await provider.forceFlush();
    exporter.reset();
  };
  return { span, exporter, tracer, api, drain };
}

// One monitored request's calls, on the agent or on the baseline addon.
function sequence(subject, request) {
  const started = subject.startBusinessTransaction('NODEJS_WEB', '', '', request, true);
  if (started === undefined || started.isExcluded) return '';
  const exitCall = subject.startExitCall(started.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES,
    false);
  let header = '';
  if (exitCall !== undefined) {
    header = subject.getCorrelationHeader(exitCall);
    subject.stopExitCall(exitCall);
  }
  subject.stopBusinessTransaction(started.btGuid);
  return header;
}

const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------------------
// 1. Per-call costs: a worker process per addon directory runs every variant
// once per round on demand and reports ns per call (thread CPU and wall).

async function perCallWorker(addonDir, quick) {
  const clock = threadClock([addonDir]);
  const notes = clock.note ? [clock.note] : [];
  const batchesPerRound = quick ? 2 : 10;
  const variants = [];
  let sink = 0;
  const empty = (x) => x + 1;
  variants.push({ key: 'empty', body: () => { sink = empty(sink); } });

  const baselineFile = path.join(addonDir, 'zent_node_agent_baseline.node');
  if (fs.existsSync(baselineFile)) {
    const baseline = new (require(baselineFile).NodeAgentBaseline)();
    variants.push({ key: 'baseline', body: () => { sink += sequence(baseline, REQUEST).length; } });
  } else {
    notes.push(`no baseline addon in ${addonDir}`);
  }

  let standIn;
  const unavailable = checkAgent(addonDir);
  if (unavailable) {
    notes.push(`agent ${unavailable}`);
  } else {
    standIn = await startControllerStandIn();
    const counts = boundedStandIn(standIn);
    standIn.script('config', configuration([[50, '/orders'], [51, '/api']], [50]));
    const { agent, forget } = boundedHarness(await startMonitoredAgent(standIn, { addonDir }));
    for (const request of [REQUEST, ANALYTICS_REQUEST]) {
      if (!sequence(agent, request)) throw new Error(`the agent starts no transaction for ${request.url}`);
    }
    // Exit calls to a registered backend, with the full correlation header.
    if (!await registerBackends(agent, standIn, () => sequence(agent, REQUEST))) {
      notes.push('the backend did not register: exit calls send "notxdetect=true"');
    }
    // The analytics event of the probe goes up: analytics is on.
    agent.sendAnalyticsData();
    try {
      await waitUntil(() => counts.analytics > 0, 10000, 'an analytics upload');
    } catch (e) {
      notes.push('analytics did not take effect: no analytics upload reached the stand-in');
    }
    // Each batch ends with the upload call (the JavaScript agent calls it on
    // a timer); between batches the upload in flight completes, so that the
    // queue does not fill up to its bound.
    const upload = () => agent.sendAnalyticsData();
    const uploaded = async () => {
      const before = counts.analytics;
      await waitUntil(() => counts.analytics > before, 2000, 'the analytics upload').catch(() => {});
      forget();
      await nextTurn();
    };
    variants.push({ key: 'agent', body: () => { sink += sequence(agent, REQUEST).length; }, afterBatch: upload });
    variants.push({
      key: 'analytics', body: () => { sink += sequence(agent, ANALYTICS_REQUEST).length; }, afterBatch: upload,
      between: uploaded,
    });
  }

  try {
    const drained = openTelemetry();
    const queued = openTelemetry();
    variants.push({ key: 'otelDrained', body: () => { sink += drained.span('GET /orders', {}).length; },
      between: drained.drain });
    variants.push({ key: 'otelQueued', body: () => { sink += queued.span('GET /orders', {}).length; },
      batch: 20000, batches: 1, between: queued.drain });
  } catch (e) {
    notes.push(`OpenTelemetry not available (${e.message.split('\n')[0]}): run npm ci`);
  }

  const timeBatch = (body, n) => {
    const cpu0 = clock.now();
    const wall0 = wallNs();
    for (let i = 0; i < n; ++i) body(i);
    return [clock.now() - cpu0, wallNs() - wall0];
  };
  const runVariant = async (v) => {
    let cpu = 0;
    let wall = 0;
    let calls = 0;
    const batch = v.batch || 2000;
    for (let b = 0; b < (v.batches || batchesPerRound); ++b) {
      const [c, w] = timeBatch(v.body, batch);
      cpu += c;
      wall += w;
      calls += batch;
      if (v.afterBatch) {
        const [tc, tw] = timeBatch(v.afterBatch, 1);
        cpu += tc;
        wall += tw;
      }
      await (v.between ? v.between() : nextTurn());
    }
    return { cpu: cpu / calls, wall: wall / calls };
  };
  const runRound = async (round) => {
    const results = {};
    const order = variants.map((v, i) => variants[(i + round) % variants.length]);
    for (const v of order) results[v.key] = await runVariant(v);
    return results;
  };
  await runRound(0); // warm-up, not reported

  process.on('message', async (m) => {
    if (m.cmd === 'round') process.send({ results: await runRound(m.round) });
    if (m.cmd === 'stop') {
      if (standIn) await standIn.close();
      if (sink === -1) console.log(sink);
      process.exit(0);
    }
  });
  process.on('disconnect', () => process.exit(0));
  process.send({ ready: true, keys: variants.map((v) => v.key), clock: clock.kind, notes });
}

// Sends one message and resolves with the child's next one.
function ask(child, message) {
  return new Promise((resolve, reject) => {
    const onExit = (code) => reject(new Error(`a bench process exited with ${code}`));
    child.once('exit', onExit);
    child.once('message', (m) => {
      child.off('exit', onExit);
      resolve(m);
    });
    if (message !== undefined) child.send(message);
  });
}

function startChild(args) {
  return fork(__filename, args, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
}

const LABELS = {
  empty: 'empty function call',
  baseline: 'no-op baseline addon, same five calls',
  agent: 'this agent: transaction + exit call + header',
  analytics: 'this agent, analytics on for the transaction',
  otelDrained: 'OTel span+traceparent, queue drained per 2,000',
  otelQueued: 'OTel span+traceparent, <=20,000 queued/round',
};

// Summary over rounds of f(a[i], b[i]): rounds pair the figures measured
// close together in time.
function paired(a, b, f) {
  const n = Math.min(a.length, b.length);
  return summary(Array.from({ length: n }, (_, i) => f(a[i], b[i])));
}

function verdict(ok) {
  return ok ? 'met' : 'MISSED';
}

async function perCallCosts(rounds, quick, sides) {
  const workers = [];
  for (const side of sides) {
    const child = startChild(['--per-call-worker', side.dir, quick ? 'quick' : 'full']);
    const ready = await ask(child);
    workers.push({ ...side, child, ready, results: {} });
  }
  const clockKind = workers[0].ready.clock;
  console.log(`\n== 1. one monitored request's calls: ns per call of JavaScript-thread ${clockKind === 'wall' ?
    'WALL time' : 'CPU time'}, median [p25-p75] of ${rounds} rounds` +
    ` (${quick ? '4,000' : '20,000'} calls per round, in batches of 2,000)`);
  for (const w of workers) for (const note of w.ready.notes) console.log(`  note (${w.label}): ${note}`);
  for (let round = 0; round < rounds; ++round) {
    const order = round % 2 ? [...workers].reverse() : workers;
    for (const w of order) {
      const { results } = await ask(w.child, { cmd: 'round', round });
      for (const [key, r] of Object.entries(results)) (w.results[key] ||= []).push(r);
    }
  }
  for (const w of workers) w.child.send({ cmd: 'stop' });

  const keys = Object.keys(LABELS);
  const cpuOf = (w, key) => (w.results[key] ? w.results[key].map((r) => r.cpu) : null);
  const cpu = (w, key) => (w.results[key] ? summary(cpuOf(w, key)) : null);
  const wall = (w, key) => (w.results[key] ? summary(w.results[key].map((r) => r.wall)) : null);
  const column = 22;
  let header = `  ${'variant'.padEnd(48)}`;
  for (const w of workers) header += `${w.label.padStart(column)}`;
  if (workers.length === 2) header += `${'after/before'.padStart(20)}`;
  header += `  wall (${workers[0].label})`;
  console.log(header);
  for (const key of keys) {
    if (!workers.some((w) => w.results[key])) continue;
    let line = `  ${LABELS[key].padEnd(48)}`;
    for (const w of workers) line += (cpu(w, key) ? formatSummary(cpu(w, key)) : '-').padStart(column);
    if (workers.length === 2) {
      const pair = cpuOf(workers[0], key) && cpuOf(workers[1], key)
        ? formatSummary(paired(cpuOf(workers[0], key), cpuOf(workers[1], key), (a, b) => a / b), 2) : '-';
      line += pair.padStart(20);
    }
    const w0 = wall(workers[0], key);
    line += `  ${w0 ? w0.median.toFixed(0) : '-'}`;
    console.log(line);
  }
  console.log('  (after/before, and the figures below: median [p25-p75] of the per-round ratios or differences)');
  for (const w of workers) {
    const agent = cpuOf(w, 'agent');
    if (!agent) continue;
    console.log(`  ${w.label}:`);
    const line = (text, other, f, digits, target) => {
      const values = cpuOf(w, other);
      if (!values) return;
      const s = paired(agent, values, f);
      console.log(`    ${text.padEnd(44)} ${formatSummary(s, digits).padEnd(22)}${target ? `  ${target(s.median)}` : ''}`);
    };
    line('agent / no-op baseline addon', 'baseline', (a, b) => a / b, 2, (m) => `target <= 1.4: ${verdict(m <= 1.4)}`);
    line('agent / OTel span, queue drained per 2,000', 'otelDrained', (a, b) => a / b, 2,
      (m) => `stretch < 1: ${verdict(m < 1)}`);
    line('agent / OTel span, up to 20,000 queued', 'otelQueued', (a, b) => a / b, 2);
    line('analytics on, ns more per transaction', 'analytics', (a, b) => b - a, 0,
      (m) => `target <= 1000 ns: ${verdict(m <= 1000)}`);
  }
}

// ---------------------------------------------------------------------------
// 2. Hello-world HTTP servers, each in a process of its own; two load
// generators of their own.

async function serve(mode, addonDir, infoJson) {
  const clock = threadClock([addonDir]);
  let served = 0;
  let handle;
  if (mode === 'plain') {
    handle = (req, res) => {
      ++served;
      res.end('hello world');
    };
  } else if (mode === 'otel') {
    // The batch processor with its default queue, as a service runs it.
    const otel = openTelemetry(2048);
    handle = (req, res) => {
      ++served;
      const span = otel.tracer.startSpan(`${req.method} ${req.url}`, { kind: otel.api.SpanKind.SERVER });
      res.end('hello world');
      span.end();
      if (served % 4096 === 0) otel.exporter.reset();
    };
  } else {
    // The controller stand-in runs in the parent: its work is not this
    // server's.
    const { controllerInfo, analyticsInfo } = JSON.parse(infoJson);
    const remote = { controllerInfo: (extra = {}) => ({ ...controllerInfo, ...extra }), analyticsInfo: () => analyticsInfo };
    const { agent } = boundedHarness(await startMonitoredAgent(remote, { addonDir }));
    const probe = agent.startBusinessTransaction('NODEJS_WEB', '', '', { url: '/hello', parsedPathName: '/hello',
      method: 'GET', headers: {} }, true);
    if (!probe || probe.isExcluded) throw new Error(`the agent starts no transaction: ${JSON.stringify(probe)}`);
    agent.stopBusinessTransaction(probe.btGuid);
    // As the JavaScript agent does, on a timer.
    setInterval(() => agent.sendAnalyticsData(), 1000).unref();
    handle = (req, res) => {
      ++served;
      req.parsedPathName = req.url;
      const started = agent.startBusinessTransaction('NODEJS_WEB', '', req.headers[CORRELATION_HEADER] || '', req, true);
      res.end('hello world');
      if (started !== undefined && !started.isExcluded) agent.stopBusinessTransaction(started.btGuid);
    };
  }
  const server = http.createServer(handle);
  server.keepAliveTimeout = 60000;
  let mark = null;
  process.on('message', (m) => {
    if (m.cmd === 'begin') {
      mark = { cpu: clock.now(), served };
      process.send({ begun: true });
    } else if (m.cmd === 'end') {
      process.send({ cpuNs: clock.now() - mark.cpu, served: served - mark.served });
    } else if (m.cmd === 'stop') {
      process.exit(0);
    }
  });
  process.on('disconnect', () => process.exit(0));
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port, clock: clock.kind, note: clock.note }));
}

// Sends `count` requests over `connections` kept-alive connections, at most
// `timeLimitMs`; reports completed requests and elapsed milliseconds.
function load(port, count, connections, timeLimitMs) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const deadline = Date.now() + timeLimitMs;
  let issued = 0;
  let completed = 0;
  let failed = 0;
  const start = process.hrtime.bigint();
  return new Promise((resolve) => {
    let running = connections;
    const next = () => {
      if (issued >= count || Date.now() > deadline) {
        if (--running === 0) {
          agent.destroy();
          resolve({ completed, failed, ms: Number(process.hrtime.bigint() - start) / 1e6 });
        }
        return;
      }
      ++issued;
      const req = http.get({ host: '127.0.0.1', port, path: '/hello', agent }, (res) => {
        res.resume();
        res.on('end', () => {
          ++completed;
          next();
        });
      });
      req.on('error', () => {
        ++failed;
        next();
      });
    };
    for (let i = 0; i < connections; ++i) next();
  });
}

function loadWorker() {
  process.on('message', async (m) => {
    if (m.cmd === 'stop') process.exit(0);
    process.send(await load(m.port, m.count, m.connections, m.timeLimitMs));
  });
  process.on('disconnect', () => process.exit(0));
  process.send({ ready: true });
}

async function startServer(mode, addonDir, info = {}) {
  const child = startChild(['--serve', mode, addonDir, JSON.stringify(info)]);
  const timer = setTimeout(() => child.kill(), 60000);
  try {
    const started = await ask(child);
    return { child, port: started.port, note: started.note };
  } finally {
    clearTimeout(timer);
  }
}

// Two load generators at once, so that the server, not the client, is busy.
async function measure(server, generators, count, connections, timeLimitMs) {
  await ask(server.child, { cmd: 'begin' });
  const results = await Promise.all(generators.map((g) => ask(g, {
    cmd: 'load', port: server.port, count: count >> 1, connections, timeLimitMs })));
  const { cpuNs, served } = await ask(server.child, { cmd: 'end' });
  const completed = results.reduce((n, r) => n + r.completed, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  const ms = Math.max(...results.map((r) => r.ms));
  return { rps: (completed / ms) * 1000, cpuPerRequestUs: served ? cpuNs / served / 1000 : NaN, failed };
}

async function helloWorld(rounds, quick, sides) {
  const count = quick ? 6000 : 30000;
  const connections = 16;
  const timeLimitMs = quick ? 10000 : 30000;
  const servers = [
    { key: 'plain', label: 'no agent', mode: 'plain', dir: sides[0].dir },
    { key: 'otel', label: 'OpenTelemetry span per request', mode: 'otel', dir: sides[0].dir },
  ];
  const standIns = [];
  for (const side of sides) {
    const unavailable = agentUnavailable(side.dir);
    if (unavailable) {
      console.log(`  this agent (${side.label}): ${unavailable}`);
      continue;
    }
    for (const analytics of [false, true]) {
      const standIn = await startControllerStandIn();
      const counts = boundedStandIn(standIn);
      standIn.script('config', configuration([[50, '/hello']], analytics ? [50] : []));
      standIns.push(standIn);
      servers.push({
        key: `${analytics ? 'analytics' : 'agent'}:${side.label}`, side: side.label, analytics, counts,
        label: `this agent${analytics ? ' + analytics' : ''}${sides.length > 1 ? ` (${side.label})` : ''}`, mode: 'agent', dir: side.dir,
        info: { controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() },
      });
    }
  }
  const generators = [];
  const results = {};
  let failures = 0;
  try {
    for (const s of servers) Object.assign(s, await startServer(s.mode, s.dir, s.info));
    for (let i = 0; i < 2; ++i) {
      const g = startChild(['--load-worker']);
      await ask(g);
      generators.push(g);
    }
    console.log(`\n== 2. hello-world HTTP server on loopback: ${rounds} rounds of ${count} requests per server, ` +
      `2 load generators x ${connections} connections; median [p25-p75] of rounds`);
    const note = servers.find((s) => s.note);
    if (note) console.log(`  note: ${note.note}`);
    // A warm-up pass per server, not counted.
    for (const s of servers) await measure(s, generators, Math.min(count, 4000), connections, timeLimitMs);
    for (let round = 0; round < rounds; ++round) {
      const order = servers.map((s, i) => servers[(i + round) % servers.length]);
      for (const s of order) {
        const r = await measure(s, generators, count, connections, timeLimitMs);
        (results[s.key] ||= []).push(r);
        failures += r.failed;
      }
    }
  } finally {
    for (const s of servers) if (s.child) s.child.kill();
    for (const g of generators) g.kill();
    for (const standIn of standIns) await standIn.close();
  }
  const rpsOf = (key) => results[key].map((r) => r.rps);
  const cpuOf = (key) => results[key].map((r) => r.cpuPerRequestUs);
  const lossOf = (key) => paired(rpsOf(key), rpsOf('plain'), (a, b) => (1 - a / b) * 100);
  const toOtelOf = (key) => paired(cpuOf(key), cpuOf('otel'), (a, b) => a / b);
  console.log(`  ${'server'.padEnd(40)}${'req/s'.padStart(22)}${'loss vs no agent, %'.padStart(22)}` +
    `${'JS-thread CPU us/request'.padStart(26)}${'CPU / OTel\'s'.padStart(20)}`);
  for (const s of servers) {
    console.log(`  ${s.label.padEnd(40)}${formatSummary(summary(rpsOf(s.key))).padStart(22)}` +
      `${(s.key === 'plain' ? '' : formatSummary(lossOf(s.key), 1)).padStart(22)}` +
      `${formatSummary(summary(cpuOf(s.key)), 2).padStart(26)}${formatSummary(toOtelOf(s.key), 2).padStart(20)}`);
  }
  console.log('  (loss and CPU / OTel\'s: median [p25-p75] of the per-round figures, each round against the same round\'s server)');
  for (const side of sides) {
    const key = `agent:${side.label}`;
    if (!results[key]) continue;
    const loss = lossOf(key).median;
    const toOtel = toOtelOf(key).median;
    const analytics = paired(cpuOf(`analytics:${side.label}`), cpuOf(key), (a, b) => (a - b) * 1000);
    console.log(`  ${side.label}: throughput loss ${loss.toFixed(1)} % (target <= 10 %: ${verdict(loss <= 10)}); ` +
      `CPU/request agent / OTel ${toOtel.toFixed(2)} (target <= 1: ${verdict(toOtel <= 1)}); ` +
      `analytics on: ${formatSummary(analytics)} ns more per request, loss ` +
      `${lossOf(`analytics:${side.label}`).median.toFixed(1)} %`);
  }
  if (sides.length === 2) {
    for (const kind of ['agent', 'analytics']) {
      const [after, before] = sides.map((side) => `${kind}:${side.label}`);
      if (!results[after] || !results[before]) continue;
      console.log(`  ${kind === 'agent' ? 'this agent' : 'this agent + analytics'}: after/before CPU/request ` +
        `${formatSummary(paired(cpuOf(after), cpuOf(before), (a, b) => a / b), 2)}, req/s ` +
        `${formatSummary(paired(rpsOf(after), rpsOf(before), (a, b) => a / b), 2)}`);
    }
  }
  for (const s of servers) {
    if (s.analytics && s.counts.analytics === 0) console.log(`  note: ${s.label} uploaded no analytics event`);
  }
  if (failures) console.log(`  ${failures} requests failed`);
}

// ---------------------------------------------------------------------------
// 3. Hot methods against the baseline addon's no-op methods: the binding's
// own benchmark, run for each addon directory.

async function hotMethods(rounds, quick, sides) {
  console.log('\n== 3. hot NodeAgent methods against a no-op Node-API method of the same shape (bench/js/node_agent_bench.js)');
  const script = path.join(__dirname, 'node_agent_bench.js');
  for (const side of sides) {
    const unavailable = agentUnavailable(side.dir) ||
      (!fs.existsSync(path.join(side.dir, 'zent_node_agent_baseline.node')) ? 'not available (no baseline addon)' : null);
    if (unavailable) {
      console.log(`  ${side.label}: ${unavailable}`);
      continue;
    }
    console.log(`  -- ${side.label} (${side.dir})${sides.length > 1 ? '; the two runs follow each other, not ' +
      'alternated: part 1 has the before/after figures' : ''}`);
    const child = fork(script, [String(rounds), quick ? '500' : '2000'],
      { env: { ...process.env, ZENT_ADDON_DIR: side.dir }, stdio: ['ignore', 'pipe', 'inherit', 'ipc'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    const code = await new Promise((resolve) => child.once('exit', resolve));
    for (const line of out.trimEnd().split('\n')) console.log(`  ${line}`);
    if (code !== 0) console.log(`  the hot-method benchmark exited with ${code}`);
  }
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--serve') return serve(args[1], args[2], args[3]);
  if (args[0] === '--load-worker') return loadWorker();
  if (args[0] === '--check-agent') return console.log(checkAgent(args[1]) || '');
  if (args[0] === '--per-call-worker') return perCallWorker(args[1], args[2] === 'quick');
  const quick = args.includes('--quick');
  const rounds = Number(args.find((a) => /^\d+$/.test(a))) || (quick ? 5 : 15);
  const compare = args.find((a) => a.startsWith('--compare='));
  const sides = compare
    ? [{ label: 'after', dir: path.resolve(defaultAddonDir) }, { label: 'before', dir: path.resolve(compare.slice(10)) }]
    : [{ label: 'agent', dir: path.resolve(defaultAddonDir) }];
  const only = (args.find((a) => a.startsWith('--only=')) || '--only=1,2,3').slice(7).split(',');
  const started = Date.now();
  console.log(`node ${process.version}, ${rounds} rounds${quick ? ', quick' : ''}; loopback only`);
  for (const side of sides) console.log(`  ${side.label}: ${side.dir}`);
  if (only.includes('1')) await perCallCosts(rounds, quick, sides);
  if (only.includes('2')) await helloWorld(rounds, quick, sides);
  if (only.includes('3')) await hotMethods(rounds, quick, sides);
  console.log(`\n(${((Date.now() - started) / 1000).toFixed(0)} s)`);
  return process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
