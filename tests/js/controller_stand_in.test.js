'use strict';
// The controller stand-in itself, driven with plain HTTP requests whose
// bodies are encoded with protobufjs, before any addon talks to it.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('http');
const {
  startControllerStandIn, answers, encode, decode, expectedAuthorization,
} = require('./support/controller_stand_in');

const AGENT = 'zentrovalis.pb.Agent.';

// Sends one request; resolves to { code, body } or rejects with the
// transport error.
function send(port, { method = 'POST', path, body = Buffer.alloc(0), auth }) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/x-protobuf', 'Content-Length': body.length };
    if (auth) headers.Authorization = auth;
    const req = http.request({ host: '127.0.0.1', port, method, path, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ code: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

let standIn;
let auth;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
  auth = expectedAuthorization('acme', 'k3y');
});
test.afterEach(async () => standIn.close());

test('recognises and decodes every request kind, and answers each with its success message', async () => {
  const cases = [
    ['config', 'POST', '/controller/instance/0/applicationConfiguration_PB_2', `${AGENT}AgentConfigRequest`,
      { agentVersion: '4.5.23.0', applicationName: 'shop' }, `${AGENT}AgentConfigResponse`],
    ['metricRegistration', 'PUT', '/controller/rest/v1/appagent/42/metrics', `${AGENT}MetricRegistrationRequest`,
      { accountName: 'acme' }, `${AGENT}MetricRegistrationResponse`],
    ['metricData', 'POST', '/controller/instance/7/metrics_PB_2', `${AGENT}MetricDataRequest`,
      { nodeId: 42, skewAdjustedTimestamp: 1000, data: [{ metricId: 3, sum: 9 }] }, `${AGENT}MetricDataResponse`],
    ['eventData', 'POST', '/controller/instance/7/events_PB_2', `${AGENT}EventDataRequest`,
      { nodeId: 42 }, `${AGENT}EventDataResponse`],
    ['objectRegistration', 'POST', '/controller/instance/7/btregistration_PB_2',
      `${AGENT}Objects.RegistrationRequest`, { nodeId: 42 }, `${AGENT}Objects.RegistrationResponse`],
    ['snapshotData', 'POST', '/controller/instance/7/snapshotdata_PB_2', `${AGENT}SnapshotDataRequest`,
      { nodeId: 42 }, `${AGENT}SnapshotDataResponse`],
    ['topSummaryStats', 'POST', '/controller/instance/7/topsummarystats_PB_2', `${AGENT}TopSummaryStatsRequest`,
      { nodeId: 42, stats: {} }, `${AGENT}TopSummaryStatsResponse`],
  ];
  for (const [kind, method, path, requestType, fields, responseType] of cases) {
    const reply = await send(standIn.port, { method, path, body: encode(requestType, fields), auth });
    assert.equal(reply.code, 200, kind);
    assert.equal(decode(responseType, reply.body).isSuccess, true, kind);
    const [record] = standIn.requestsOf(kind);
    assert.ok(record, kind);
    assert.equal(record.authorized, true, kind);
    assert.equal(record.decodeError, null, kind);
    for (const [name, value] of Object.entries(fields)) {
      if (typeof value !== 'object') assert.equal(record.message[name], value, `${kind}.${name}`);
    }
  }
  assert.deepEqual(standIn.requestsOf('metricData')[0].message.data, [{ metricId: 3, sum: 9 }]);
  // The registration answer registers a node.
  const config = decode(`${AGENT}AgentConfigResponse`, answers.success('config').body);
  assert.equal(config.componentNodeId, 42);
  assert.equal(config.machineId, 7);

  const plain = [
    ['markHistorical', standIn.port, '/controller/rest/mark-nodes-historical?application-component-node-ids=42',
      { 'application-component-node-ids': '42' }],
    ['fileUpload', standIn.port, '/controller/FileUploadServlet?action=app_agent_operation&operation-id=9',
      { action: 'app_agent_operation', 'operation-id': '9' }],
    ['analytics', standIn.analyticsPort, '/v1/sinks/bt/', {}],
  ];
  for (const [kind, port, path, query] of plain) {
    const reply = await send(port, { path, body: Buffer.from('{}'), auth });
    assert.equal(reply.code, 200, kind);
    const [record] = standIn.requestsOf(kind);
    assert.deepEqual(record.query, query, kind);
    assert.equal(record.body.toString(), '{}', kind);
  }
});

test('checks the controller basic authentication; the analytics sink needs none', async () => {
  const path = '/controller/instance/0/events_PB_2';
  const cases = [
    [undefined, 401],
    [expectedAuthorization('acme', 'wrong'), 401],
    [expectedAuthorization('other', 'k3y'), 401],
    [auth, 200],
  ];
  for (const [given, code] of cases) {
    const reply = await send(standIn.port, { path, auth: given });
    assert.equal(reply.code, code, String(given));
  }
  assert.deepEqual(standIn.requestsOf('eventData').map((r) => r.authorized), [false, false, false, true]);
  assert.equal((await send(standIn.analyticsPort, { path: '/v1/sinks/bt/' })).code, 200);
  // Unknown routes and the wrong method are 404, on either listener.
  assert.equal((await send(standIn.port, { path: '/controller/nowhere', auth })).code, 404);
  assert.equal((await send(standIn.port, { method: 'POST', path: '/controller/rest/v1/appagent/1/metrics', auth }))
    .code, 404);
});

test('answers from scripts: in order, the last repeating, built by the answer builders', async () => {
  const path = '/controller/instance/0/metrics_PB_2';
  standIn.script('metricData', answers.code(503, 'busy'), answers.failure('metricData', 'over limit'),
    answers.body('not protobuf'), answers.success('metricData', { controllerTimestamp: 5 }));
  const replies = [];
  for (let i = 0; i < 5; i++) replies.push(await send(standIn.port, { path, auth }));
  assert.deepEqual(replies.map((r) => r.code), [503, 200, 200, 200, 200]);
  assert.equal(replies[0].body.toString(), 'busy');
  assert.deepEqual(decode(`${AGENT}MetricDataResponse`, replies[1].body).statusMessage, 'over limit');
  assert.equal(replies[1].body.length > 0, true);
  assert.equal(replies[2].body.toString(), 'not protobuf');
  for (const reply of replies.slice(3)) {
    assert.deepEqual(decode(`${AGENT}MetricDataResponse`, reply.body), { controllerTimestamp: 5, isSuccess: true });
  }
  // Refusals and bodies that fail to decode are recorded as such.
  await send(standIn.port, { path: '/controller/instance/0/metrics_PB_2', body: Buffer.from([0xff, 0xff]), auth });
  assert.ok(standIn.requestsOf('metricData').at(-1).decodeError);
});

test('a never answer holds the request until the stand-in closes', async () => {
  standIn.script('config', answers.never());
  const outcome = send(standIn.port, { path: '/controller/instance/0/applicationConfiguration_PB_2', auth })
    .then(() => 'answered', (e) => `failed: ${e.code}`);
  await standIn.waitFor(1, 'config');
  assert.equal(standIn.held.size, 1);
  await standIn.close();
  assert.equal(await outcome, 'failed: ECONNRESET');
  standIn = await startControllerStandIn();  // for afterEach
});
