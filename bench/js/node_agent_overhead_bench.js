'use strict';
// What the agent costs a monitored Node.js service, side by side in one run,
// medians over rounds:
//   1. the JavaScript-thread cost of one monitored request's agent work
//      (transaction start, exit-call start, outgoing correlation header,
//      exit-call stop, transaction stop) against one OpenTelemetry SDK span
//      with a W3C traceparent injected (in-memory exporter) and against an
//      empty function call;
//   2. the throughput of a hello-world HTTP server on loopback without an
//      agent, with this agent (one transaction per request) and with one
//      OpenTelemetry span per request, with the ratio to the plain server;
//   3. one call of each hot NodeAgent method against a no-op Node-API method
//      of the same shape in the bench-only baseline addon, when it is built.
// Everything talks to loopback only; every loop is bounded in count and time.
//
//   node bench/js/node_agent_overhead_bench.js [rounds] [--quick] [--only=1,2,3]
//
// ZENT_ADDON_DIR names the addons' directory (default build/addons). A part
// whose agent methods are not in the addon yet reads "not available".
const { execFile, fork } = require('child_process');
const http = require('http');
const path = require('path');
const fs = require('fs');

const harnessDir = path.join(__dirname, '../../tests/js/support');
const { startControllerStandIn, answers } = require(path.join(harnessDir, 'controller_stand_in'));
const { WEB_NAMING_RULES, loadQuabrine, missingMethods, startMonitoredAgent } = require(path.join(harnessDir,
  'monitored_agent'));

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const CORRELATION_HEADER = 'zent-correlation';
const TRANSACTION_METHODS = [
  'initializeNodeAgent', 'updateConfig', 'startBusinessTransaction', 'startExitCall', 'getCorrelationHeader',
  'stopExitCall', 'stopBusinessTransaction',
];
const EXIT_PROPERTIES = [{ property: 'HOST', value: '127.0.0.1' }, { property: 'PORT', value: '8081' }];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

function agentUnavailable() {
  try {
    const { NodeAgent } = loadQuabrine(addonDir);
    const missing = missingMethods(NodeAgent, TRANSACTION_METHODS);
    return missing.length ? `not available (NodeAgent has no ${missing.join(', ')})` : null;
  } catch (e) {
    return `not available (${e.message.split('\n')[0]})`;
  }
}

// An agent registered with a controller stand-in whose configuration names
// web requests (without naming rules every request would be excluded).
async function namingAgent() {
  const standIn = await startControllerStandIn();
  standIn.script('config', answers.success('config', { txMatchRuleHolder: WEB_NAMING_RULES }));
  const { agent } = await startMonitoredAgent(standIn, { addonDir });
  const probe = agent.startBusinessTransaction('NODEJS_WEB', '', '', { url: '/orders/1', parsedPathName: '/orders/1',
    method: 'GET', headers: {} }, true);
  if (!probe || probe.isExcluded) throw new Error(`the agent starts no transaction: ${JSON.stringify(probe)}`);
  agent.stopBusinessTransaction(probe.btGuid);
  return { standIn, agent };
}

// The OpenTelemetry side: a tracer provider into an in-memory exporter, and
// the W3C trace-context propagator. With the batch processor (the one for
// production use) spans are queued and exported later, off the measured
// calls; the simple processor exports each span as it ends.
function openTelemetry(processor = 'batch', queueSize = 1 << 17) {
  const api = require('@opentelemetry/api');
  const {
    BasicTracerProvider, BatchSpanProcessor, SimpleSpanProcessor, InMemorySpanExporter,
  } = require('@opentelemetry/sdk-trace-base');
  const { W3CTraceContextPropagator } = require('@opentelemetry/core');
  const exporter = new InMemorySpanExporter();
  const spanProcessor = processor === 'simple'
    ? new SimpleSpanProcessor(exporter)
    : new BatchSpanProcessor(exporter, { maxQueueSize: queueSize, maxExportBatchSize: 4096, scheduledDelayMillis: 1000 });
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
  // Exports what is queued and empties the exporter (between rounds).
  const drain = async () => {
    await provider.forceFlush();
    exporter.reset();
  };
  return { span, exporter, tracer, propagator, api, drain };
}

// One monitored request's agent work on the JavaScript thread.
function agentSequence(agent, request) {
  const started = agent.startBusinessTransaction('NODEJS_WEB', '', '', request, true);
  if (started === undefined || started.isExcluded) return '';
  const exitCall = agent.startExitCall(started.btGuid, 'HTTP', 'HTTP', '', 'READ', 'GET /stock', EXIT_PROPERTIES, false);
  let header = '';
  if (exitCall !== undefined) {
    header = agent.getCorrelationHeader(exitCall);
    agent.stopExitCall(exitCall);
  }
  agent.stopBusinessTransaction(started.btGuid);
  return header;
}

// Nanoseconds per call of `body` over `count` calls.
function timePerCall(body, count) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < count; ++i) body(i);
  return Number(process.hrtime.bigint() - start) / count;
}

async function perCallCosts(rounds, quick) {
  console.log('\n== 1. JavaScript-thread cost of one monitored request (ns per call, median of rounds)');
  const count = quick ? 2000 : 20000;
  const otel = openTelemetry('batch');
  const otelSimple = openTelemetry('simple');
  let sink = 0;
  const empty = (x) => x + 1;
  const variants = [
    ['empty function', () => { sink = empty(sink); }],
    ['OpenTelemetry span + traceparent (batch)', () => { sink += otel.span('GET /orders', {}).length; }],
    ['OpenTelemetry span + traceparent (simple)', () => { sink += otelSimple.span('GET /orders', {}).length; }],
  ];
  const unavailable = agentUnavailable();
  let standIn;
  if (!unavailable) {
    const started = await namingAgent();
    standIn = started.standIn;
    const { agent } = started;
    const request = { url: '/orders/17', parsedPathName: '/orders/17', method: 'GET', headers: { host: '127.0.0.1' } };
    variants.push(['agent: transaction + exit call + header', () => { sink += agentSequence(agent, request).length; }]);
  }
  const results = variants.map(() => []);
  for (let round = 0; round < rounds; ++round) {
    for (let i = 0; i < variants.length; ++i) {
      results[i].push(timePerCall(variants[i][1], count));
      await otel.drain();
      await otelSimple.drain();
    }
  }
  const medians = results.map(median);
  const base = medians[0];
  variants.forEach(([name], i) => {
    console.log(`  ${name.padEnd(44)} ${medians[i].toFixed(0).padStart(7)} ns  (${(medians[i] / base).toFixed(1)}x the empty call)`);
  });
  if (unavailable) console.log(`  ${'agent: transaction + exit call + header'.padEnd(42)} ${unavailable}`);
  if (!unavailable) {
    const agentNs = medians[3];
    const otelNs = medians[1];
    console.log(`  agent / OpenTelemetry: ${(agentNs / otelNs).toFixed(2)}; target <= 3000 ns and below the span: ` +
      `${agentNs <= 3000 && agentNs < otelNs ? 'met' : 'MISSED'}`);
  }
  if (sink === -1) console.log(sink);
  if (standIn) await standIn.close();
  return { medians, unavailable };
}

// --- 2. HTTP throughput: servers and load generators in processes of their own.

async function serve(mode) {
  let handle;
  if (mode === 'plain') {
    handle = (req, res) => res.end('hello world');
  } else if (mode === 'otel') {
    // The batch processor with its default queue, as a service runs it.
    const otel = openTelemetry('batch', 2048);
    let served = 0;
    handle = (req, res) => {
      const span = otel.tracer.startSpan(`${req.method} ${req.url}`, { kind: otel.api.SpanKind.SERVER });
      res.end('hello world');
      span.end();
      if (++served % 4096 === 0) otel.exporter.reset();
    };
  } else {
    const { agent } = await namingAgent();
    handle = (req, res) => {
      req.parsedPathName = req.url;
      const started = agent.startBusinessTransaction('NODEJS_WEB', '', req.headers[CORRELATION_HEADER] || '', req, true);
      res.end('hello world');
      if (started !== undefined && !started.isExcluded) agent.stopBusinessTransaction(started.btGuid);
    };
  }
  const server = http.createServer(handle);
  server.keepAliveTimeout = 60000;
  server.listen(0, '127.0.0.1', () => process.send({ port: server.address().port }));
  process.on('message', (m) => {
    if (m === 'stop') process.exit(0);
  });
  process.on('disconnect', () => process.exit(0));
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

function startChild(args) {
  const child = fork(__filename, args, { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  return child;
}

async function startServer(mode) {
  const child = startChild(['--serve', mode]);
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${mode} server did not start`)), 30000);
    child.once('message', (m) => {
      clearTimeout(timer);
      resolve(m.port);
    });
    child.once('exit', (code) => reject(new Error(`${mode} server exited with ${code}`)));
  });
  return { child, port };
}

// Two load generators at once, so that the server, not the client, is busy.
async function measureThroughput(port, count, connections, timeLimitMs) {
  const generators = [0, 1].map(() => startChild(['--load', String(port), String(count >> 1), String(connections),
    String(timeLimitMs)]));
  const results = await Promise.all(generators.map((child) => new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('exit', (code) => reject(new Error(`load generator exited with ${code}`)));
  })));
  const completed = results.reduce((n, r) => n + r.completed, 0);
  const failed = results.reduce((n, r) => n + r.failed, 0);
  const ms = Math.max(...results.map((r) => r.ms));
  return { rps: (completed / ms) * 1000, failed };
}

async function throughput(rounds, quick) {
  console.log('\n== 2. hello-world HTTP server on loopback (requests per second, median of rounds)');
  const unavailable = agentUnavailable();
  const modes = ['plain', 'otel'];
  if (!unavailable) modes.push('agent');
  const labels = { plain: 'no agent', otel: 'OpenTelemetry span per request', agent: 'this agent, one transaction per request' };
  const servers = {};
  for (const mode of modes) servers[mode] = await startServer(mode);
  const count = quick ? 4000 : 40000;
  const connections = 16;
  const timeLimitMs = quick ? 10000 : 30000;
  const results = Object.fromEntries(modes.map((m) => [m, []]));
  let failures = 0;
  try {
    // A warm-up pass per server, not counted.
    for (const mode of modes) await measureThroughput(servers[mode].port, Math.min(count, 4000), connections, timeLimitMs);
    for (let round = 0; round < rounds; ++round) {
      for (const mode of modes) {
        const { rps, failed } = await measureThroughput(servers[mode].port, count, connections, timeLimitMs);
        results[mode].push(rps);
        failures += failed;
      }
    }
  } finally {
    for (const mode of modes) servers[mode].child.kill();
  }
  const plain = median(results.plain);
  for (const mode of ['plain', 'otel', 'agent']) {
    if (!results[mode]) {
      console.log(`  ${labels[mode].padEnd(42)} ${unavailable}`);
      continue;
    }
    const rps = median(results[mode]);
    const loss = (1 - rps / plain) * 100;
    console.log(`  ${labels[mode].padEnd(42)} ${rps.toFixed(0).padStart(7)} req/s  ratio ${(rps / plain).toFixed(3)}` +
      (mode === 'plain' ? '' : `  (loss ${loss.toFixed(1)} %)`));
  }
  if (results.agent) {
    const loss = (1 - median(results.agent) / plain) * 100;
    console.log(`  target: throughput loss <= 8 %: ${loss <= 8 ? 'met' : 'MISSED'}`);
  }
  if (failures) console.log(`  ${failures} requests failed`);
}

// --- 3. Hot methods against the baseline addon's no-op methods: the
// binding's own benchmark (bench/js/node_agent_bench.js, beside the bench-only
// baseline addon) run as part of this one, with the target applied to its
// "agent work" column (agent minus baseline).

function hotMethods(rounds, quick) {
  console.log('\n== 3. hot NodeAgent methods against a no-op Node-API method of the same shape (ns per call)');
  const script = path.join(__dirname, 'node_agent_bench.js');
  const baseline = path.join(addonDir, 'zent_node_agent_baseline.node');
  const unavailable = agentUnavailable() ||
    (!fs.existsSync(script) || !fs.existsSync(baseline) ? 'not available (the baseline addon or its benchmark is not built)' : null);
  if (unavailable) {
    console.log(`  ${unavailable}`);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    execFile(process.execPath, [script, String(rounds), quick ? '500' : '2000'],
      { env: { ...process.env, ZENT_ADDON_DIR: addonDir }, timeout: 600000, maxBuffer: 16 << 20 },
      (error, stdout, stderr) => {
        if (error) {
          console.log(`  the hot-method benchmark failed: ${error.message.split('\n')[0]}\n${stderr}`);
          return resolve();
        }
        for (const line of stdout.trimEnd().split('\n')) {
          const row = /^\s+(\w+)\s+(\d+)\s+(\d+)\s+(-?\d+)/.exec(line);
          const verdict = row && row[1] !== 'sequence' ? `  target <= 100 ns: ${Number(row[4]) <= 100 ? 'met' : 'MISSED'}` : '';
          console.log(`${line}${verdict}`);
        }
        return resolve();
      });
  });
}

async function main() {
  const args = process.argv.slice(2);
  if (args[0] === '--serve') return serve(args[1]);
  if (args[0] === '--load') {
    const [port, count, connections, timeLimitMs] = args.slice(1).map(Number);
    process.send(await load(port, count, connections, timeLimitMs));
    return process.disconnect();
  }
  const quick = args.includes('--quick');
  const rounds = Number(args.find((a) => /^\d+$/.test(a))) || (quick ? 3 : 7);
  console.log(`node ${process.version}, ${rounds} rounds${quick ? ', quick' : ''}; loopback only`);
  const only = (args.find((a) => a.startsWith('--only=')) || '--only=1,2,3').slice(7).split(',');
  if (only.includes('1')) await perCallCosts(rounds, quick);
  if (only.includes('2')) await throughput(rounds, quick);
  if (only.includes('3')) await hotMethods(rounds, quick);
  return process.exit(0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
