'use strict';
// The part of a JavaScript agent that the sample needs: it loads both addons,
// sets up NodeAgent against the controller, turns each incoming request into
// a business transaction, each outgoing call into an exit call with the
// correlation header sent downstream, reports errors, and drives the agent's
// periodic jobs from its own timer.
const path = require('path');
const { startMonitoredAgent } = require(path.join(__dirname, '../../tests/js/support/monitored_agent'));

// The HTTP header that carries the correlation header from tier to tier.
const CORRELATION_HEADER = 'zent-correlation';

// The periodic jobs, in the order the timer runs them.
const PERIODIC = [
  'updateConfig', 'registerObjects', 'registerMetrics', 'rollupAndSendMetrics', 'processAndSendEventData',
  'processAndSendSnapshots', 'processAndSendTopSummaryStats', 'sendAnalyticsData', 'btPurgeChecker',
];
// The jobs that send what the agent holds: new transactions, backends and
// metrics to register, the metrics rolled up since the last upload, events,
// snapshots and analytics events.
const SENDING = [
  'registerObjects', 'registerMetrics', 'rollupAndSendMetrics', 'processAndSendEventData', 'processAndSendSnapshots',
  'sendAnalyticsData',
];

// The node's metadata, and the sensitive-data filters: the value of an
// authorization header, or of a token or password parameter, is masked in
// whatever the agent collects.
const METADATA = [{ name: 'sample', value: 'end-to-end' }, { name: 'pid', value: process.pid }];
const SENSITIVE_DATA_FILTERS = JSON.stringify({
  dataFilters: [
    { appliesTo: 'http-headers', matchPattern: 'authorization' },
    { appliesTo: 'http-params', matchPattern: 'token|password' },
  ],
});

class SampleJsAgent {
  // Metadata and filters are given before the node registers: the agent
  // refuses them once the first configuration answer has arrived.
  static async start(controller, { addonDir, logDir, road, profiler } = {}) {
    const harness = await startMonitoredAgent(controller, {
      addonDir, logDir, road, logLevel: 'DEBUG', metadata: METADATA, filters: SENSITIVE_DATA_FILTERS,
    });
    return new SampleJsAgent(harness, profiler);
  }

  constructor(harness, profiler) {
    this.agent = harness.agent;
    this.delegateCalls = harness.calls;
    this.profiler = profiler;
    this.timer = null;
    this.counts = { transactions: 0, excluded: 0, exitCalls: 0, errors: 0, snapshots: 0 };
  }

  // Runs every periodic job now (each one skips itself when its gates say
  // so); the metric roll-up only when `rollUpWhen` (see startTimer) allows.
  runPeriodicJobs() {
    this.run(PERIODIC);
  }

  // Sends what the agent holds now instead of at the timer's next turn: the
  // last roll-up of the metrics, the queued snapshots, events and analytics
  // events.
  sendPending() {
    this.run(SENDING);
  }

  run(jobs) {
    for (const job of jobs) {
      if (job === 'rollupAndSendMetrics' && this.rollUpWhen && !this.rollUpWhen()) continue;
      if (typeof this.agent[job] === 'function') this.agent[job]();
    }
  }

  // Runs the periodic jobs every `intervalMs`. A metric roll-up cancels an
  // upload still in flight and sends the values rolled up since, so what
  // the cancelled upload carried is lost unless it reached the controller:
  // `rollUpWhen()`, when given, says whether the last one arrived.
  startTimer(intervalMs, { rollUpWhen } = {}) {
    this.rollUpWhen = rollUpWhen;
    this.timer = setInterval(() => this.runPeriodicJobs(), intervalMs);
  }

  stopTimer() {
    clearInterval(this.timer);
  }

  // Wraps an HTTP request handler: one business transaction per request,
  // continuing an incoming correlation header; the transaction stops when the
  // response is finished, with an error for a 5xx status.
  monitor(handler) {
    return (req, res) => {
      // The parts of the URL the agent's request accessor reads.
      const query = req.url.indexOf('?');
      req.parsedPathName = query < 0 ? req.url : req.url.slice(0, query);
      req.parsedParameterString = query < 0 ? '' : req.url.slice(query + 1);
      const incoming = req.headers[CORRELATION_HEADER] || '';
      const started = this.agent.startBusinessTransaction('NODEJS_WEB', '', incoming, req, true);
      if (started === undefined || started.isExcluded) {
        if (started !== undefined) this.counts.excluded++;
        return handler(req, res, null);
      }
      this.counts.transactions++;
      const txn = started.btGuid;
      res.on('finish', () => this.finish(txn, req, res));
      return handler(req, res, txn);
    };
  }

  finish(txn, req, res) {
    if (res.statusCode >= 500) {
      this.counts.errors++;
      const error = res.zentError || new Error(`status ${res.statusCode}`);
      this.agent.addErrorToTransaction(txn, error.name, error.message, res.statusCode, stackTrace(error));
      this.agent.setSnapshotRequired(txn);
    }
    if (this.agent.isSnapshotRequired(txn)) {
      this.counts.snapshots++;
      this.agent.setHttpParamsInTransactionSnapshot(txn, req.url, req.method, res.statusCode);
      this.agent.addHttpDataToTransactionSnapshot(txn, req);
    }
    this.agent.stopBusinessTransaction(txn);
  }

  // Runs `call(header)` as an exit call of `txn`: the header is the one to
  // send downstream. Errors are added to the exit call and passed on.
  async exitCall(txn, { type, subtype = '', backend = '', category = 'READ', command = '', properties = [] }, call) {
    if (!txn) return call('');
    const exitCall = this.agent.startExitCall(txn, type, subtype, backend, category, command, properties, false);
    if (exitCall === undefined) return call('');
    this.counts.exitCalls++;
    const header = this.agent.getCorrelationHeader(exitCall);
    try {
      return await call(header);
    } catch (error) {
      this.agent.addErrorToExitCall(exitCall, error.name, error.message);
      throw error;
    } finally {
      this.agent.stopExitCall(exitCall);
    }
  }

  addEvent(severity, type, summary, details) {
    this.agent.addEvent(severity, type, summary, details);
  }
}

// The stack trace object the agent takes: frames with class, method, file and
// line, parsed from a V8 stack text.
function stackTrace(error) {
  const elements = [];
  for (const line of String(error.stack || '').split('\n').slice(1, 11)) {
    const m = /at (?:(.+?) )?\(?(.+?):(\d+):\d+\)?$/.exec(line.trim());
    if (!m) continue;
    const [klass, method] = (m[1] || '<anonymous>').includes('.') ? m[1].split(/\.(?=[^.]+$)/) : ['', m[1] || '<anonymous>'];
    elements.push({ klass, method, fileName: m[2], lineNumber: Number(m[3]) });
  }
  return { elements };
}

module.exports = { SampleJsAgent, CORRELATION_HEADER, stackTrace };
