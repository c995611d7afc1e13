'use strict';
// A controller stand-in on loopback for the node --test suites: a controller
// listener and an analytics-sink listener (Node's http module) that record
// every request, decode protobuf bodies with protobufjs from protos/, check
// the controller's basic authentication, and answer from per-kind scripts
// made with the builders of `answers`.
const http = require('http');
const path = require('path');
const fs = require('fs');
const { EventEmitter } = require('events');
const protobuf = require('protobufjs');

const protosDir = path.join(__dirname, '../../../protos');

let root;
// The 20 schema files, loaded once.
function schema() {
  if (!root) {
    root = new protobuf.Root();
    root.resolvePath = (origin, target) => path.join(protosDir, target);
    const files = fs.readdirSync(protosDir).filter((f) => f.endsWith('.proto'));
    root.loadSync(files, { keepCase: true });
    root.resolveAll();
  }
  return root;
}

const AGENT = 'zentrovalis.pb.Agent.';
const instancePath = (suffix) => new RegExp(`^/controller/instance/(-?\\d+)/${suffix}$`);

// Every request kind: how it is recognised, and its protobuf messages.
const KINDS = [
  {
    kind: 'config', method: 'POST', path: instancePath('applicationConfiguration_PB_2'),
    request: `${AGENT}AgentConfigRequest`, response: `${AGENT}AgentConfigResponse`,
    // A registered node, with (empty) naming rules: the agent ignores a first
    // answer without them.
    defaults: { machineId: 7, componentId: 3, componentNodeId: 42, applicationId: 5,
      accountKey: 'registered-key', txMatchRuleHolder: { lastModifiedTimestamp: 1 } },
  },
  {
    kind: 'metricRegistration', method: 'PUT', path: /^\/controller\/rest\/v1\/appagent\/(-?\d+)\/metrics$/,
    request: `${AGENT}MetricRegistrationRequest`, response: `${AGENT}MetricRegistrationResponse`, defaults: {},
  },
  {
    kind: 'metricData', method: 'POST', path: instancePath('metrics_PB_2'),
    request: `${AGENT}MetricDataRequest`, response: `${AGENT}MetricDataResponse`, timestamped: true,
  },
  {
    kind: 'eventData', method: 'POST', path: instancePath('events_PB_2'),
    request: `${AGENT}EventDataRequest`, response: `${AGENT}EventDataResponse`, timestamped: true,
  },
  {
    kind: 'objectRegistration', method: 'POST', path: instancePath('btregistration_PB_2'),
    request: `${AGENT}Objects.RegistrationRequest`, response: `${AGENT}Objects.RegistrationResponse`, defaults: {},
  },
  {
    kind: 'snapshotData', method: 'POST', path: instancePath('snapshotdata_PB_2'),
    request: `${AGENT}SnapshotDataRequest`, response: `${AGENT}SnapshotDataResponse`, timestamped: true,
  },
  {
    kind: 'topSummaryStats', method: 'POST', path: instancePath('topsummarystats_PB_2'),
    request: `${AGENT}TopSummaryStatsRequest`, response: `${AGENT}TopSummaryStatsResponse`, timestamped: true,
  },
  { kind: 'markHistorical', method: 'POST', path: /^\/controller\/rest\/mark-nodes-historical$/ },
  { kind: 'fileUpload', method: 'POST', path: /^\/controller\/FileUploadServlet$/ },
  { kind: 'analytics', method: 'POST', path: /^\/v1\/sinks\/bt\/$/, listener: 'analytics' },
];

function kindInfo(kind) {
  const info = KINDS.find((k) => k.kind === kind);
  if (!info) throw new Error(`unknown request kind ${kind}`);
  return info;
}

function encode(typeName, fields) {
  const type = schema().lookupType(typeName);
  const unknown = Object.keys(fields).filter((name) => !type.fields[name]);
  if (unknown.length) throw new Error(`${typeName} has no field ${unknown.join(', ')}`);
  const problem = type.verify(fields);
  if (problem) throw new Error(`${typeName}: ${problem}`);
  return Buffer.from(type.encode(type.fromObject(fields)).finish());
}

function decode(typeName, bytes) {
  const type = schema().lookupType(typeName);
  return type.toObject(type.decode(bytes), { longs: Number, enums: String, defaults: false });
}

// Builders of scripted answers: { code, body } or { never: true }.
const answers = {
  // 200 with the kind's answer message, isSuccess true: the kind's defaults
  // (a registered node for config, the controller's clock for uploads),
  // then `fields`.
  success(kind, fields = {}) {
    const info = kindInfo(kind);
    if (!info.response) return { code: 200, body: Buffer.from('ok') };
    const base = info.timestamped ? { controllerTimestamp: Date.now() } : { ...info.defaults };
    return { code: 200, body: encode(info.response, { ...base, ...fields, isSuccess: true }) };
  },
  // 200 with the kind's answer message refusing: isSuccess false.
  failure(kind, statusMessage = 'refused') {
    const info = kindInfo(kind);
    const base = info.timestamped ? { controllerTimestamp: Date.now() } : {};
    return { code: 200, body: encode(info.response, { ...base, isSuccess: false, statusMessage }) };
  },
  // Any HTTP status code, with an optional raw body.
  code(code, body = '') {
    return { code, body: Buffer.from(body) };
  },
  // 200 with raw bytes as the body.
  body(bytes) {
    return { code: 200, body: Buffer.from(bytes) };
  },
  // No answer at all: the request is held until the stand-in closes.
  never() {
    return { never: true };
  },
};

function expectedAuthorization(accountName, accountKey) {
  const token = Buffer.from(`corvanthine-agent@${accountName}:${accountKey}`).toString('base64');
  return `Basic ${token}`;
}

class ControllerStandIn extends EventEmitter {
  constructor({ accountName = 'acme', accountKey = 'stand-in-key' } = {}) {
    super();
    this.accountName = accountName;
    this.accountKey = accountKey;
    this.requests = [];
    this.scripts = new Map();
    this.held = new Set();
    this.servers = {};
  }

  async start() {
    for (const listener of ['controller', 'analytics']) {
      const server = http.createServer((req, res) => this.receive(listener, req, res));
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      this.servers[listener] = server;
    }
    return this;
  }

  get port() {
    return this.servers.controller.address().port;
  }

  get analyticsPort() {
    return this.servers.analytics.address().port;
  }

  // The connection records a delegate hands to initializeNodeAgent.
  controllerInfo(extra = {}) {
    return {
      host: '127.0.0.1', port: this.port, ssl: false,
      accountName: this.accountName, accountKey: this.accountKey, ...extra,
    };
  }

  analyticsInfo() {
    return { host: '127.0.0.1', port: this.analyticsPort };
  }

  // Answers of a kind, in order; the last one repeats. Unscripted kinds get
  // answers.success(kind). A reply may be a function of the request record,
  // called when the request arrives.
  script(kind, ...replies) {
    kindInfo(kind);
    this.scripts.set(kind, replies);
  }

  requestsOf(kind) {
    return this.requests.filter((r) => r.kind === kind);
  }

  // Resolves once `count` requests (of `kind`, when given) were recorded.
  waitFor(count, kind) {
    const have = () => (kind ? this.requestsOf(kind) : this.requests).length >= count;
    if (have()) return Promise.resolve();
    return new Promise((resolve) => {
      const check = () => {
        if (have()) {
          this.off('request', check);
          resolve();
        }
      };
      this.on('request', check);
    });
  }

  nextAnswer(kind, record) {
    const replies = this.scripts.get(kind);
    if (!replies || replies.length === 0) return answers.success(kind);
    const reply = replies.length > 1 ? replies.shift() : replies[0];
    return typeof reply === 'function' ? reply(record) : reply;
  }

  receive(listener, req, res) {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://stand-in');
      const info = KINDS.find(
        (k) => (k.listener || 'controller') === listener && k.method === req.method && k.path.test(url.pathname),
      );
      const record = {
        listener,
        kind: info ? info.kind : null,
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body: Buffer.concat(chunks),
        message: null,
        decodeError: null,
        authorized: listener !== 'controller' ||
          req.headers.authorization === expectedAuthorization(this.accountName, this.accountKey),
      };
      if (info && info.request) {
        try {
          record.message = decode(info.request, record.body);
        } catch (e) {
          record.decodeError = e.message;
        }
      }
      this.requests.push(record);
      this.emit('request', record);
      if (!record.authorized) return this.reply(res, answers.code(401, 'unauthorized'));
      if (!info) return this.reply(res, answers.code(404, 'no such route'));
      return this.reply(res, this.nextAnswer(info.kind, record));
    });
  }

  reply(res, answer) {
    if (answer.never) {
      this.held.add(res);
      res.on('close', () => this.held.delete(res));
      return;
    }
    res.writeHead(answer.code, { 'Content-Type': 'application/x-protobuf', 'Content-Length': answer.body.length });
    res.end(answer.body);
  }

  // Stops both listeners; held requests are dropped with their connections.
  async close() {
    for (const res of this.held) res.destroy();
    await Promise.all(
      Object.values(this.servers).map(
        (server) =>
          new Promise((resolve) => {
            server.close(resolve);
            server.closeAllConnections();
          }),
      ),
    );
  }
}

async function startControllerStandIn(options) {
  return new ControllerStandIn(options).start();
}

module.exports = { startControllerStandIn, answers, encode, decode, KINDS, expectedAuthorization, schema };
