'use strict';
// Remembered naming results change no outcome: two agents fed the same
// requests against controller stand-ins that answer alike, one logging at
// INFO (names of requests and backends remembered and reused, as in
// production) and one at TRACE (every request and backend named afresh),
// give the same transaction names, exclusions, outgoing headers, registered
// transactions and backends, and metrics: with the first rules, after the
// controller changes the naming and backend rules, and after a
// re-registration brings the first rules back.
const test = require('node:test');
const assert = require('node:assert/strict');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers, schema } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');
const { APP, newAgent, removeLogDirs } = require('./support/agent');

test.after(removeLogDirs);

const uri = (type, pattern) => ({ type, matchStrings: [pattern] });
const customRule = (name, priority, kind, uriMatch, httpMethod) => ({
  type: 0 /* TX_MATCH_RULE */, enabled: true, priority, summary: { id: `${priority}`, type: 'RULE', accountId: '1', name },
  txMatchRule: {
    type: 1 /* CUSTOM */,
    txCustomRule: {
      type: kind, txEntryPointType: 'NODEJS_WEB',
      matchConditions: [{ type: 0 /* HTTP */, httpMatch: { uri: uriMatch, ...(httpMethod === undefined ? {} : { httpMethod }) } }],
    },
  },
});
const discovery = (httpAutoDiscovery) => ({
  type: 0, enabled: true, priority: 1,
  txMatchRule: {
    type: 0 /* AUTOMATIC_DISCOVERY */,
    txAutoDiscoveryRule: {
      autoDiscoveryConfigs: [{ txEntryPointType: 'NODEJS_WEB', discoveryEnabled: true, monitoringEnabled: true, httpAutoDiscovery }],
    },
  },
});

// The first rules: checkout requests by PUT have a rule of their own,
// /health is excluded, the rest discovered by their first two segments.
// Every rule reads only the path and the method, so the INFO agent
// remembers each result.
const FIRST_RULES = {
  lastModifiedTimestamp: 1,
  txMatchRules: [
    customRule('checkout', 30, 0 /* INCLUDE */, uri(1 /* STARTS_WITH */, '/checkout'), 2 /* PUT */),
    customRule('health', 20, 1 /* EXCLUDE */, uri(0 /* EQUALS */, '/health')),
    discovery({ partURISegments: { type: 1 /* FIRST */, numSegments: 2 } }),
  ],
};
// The changed rules: order writes get a rule of their own, /health is no
// longer excluded, the rest is discovered by the first segment.
const CHANGED_RULES = {
  lastModifiedTimestamp: 2,
  txMatchRules: [
    customRule('order writes', 30, 0, uri(1, '/api/orders'), 1 /* POST */),
    discovery({ partURISegments: { type: 1, numSegments: 1 } }),
  ],
};
// HTTP backends named by their host alone (by default: host and port).
const BY_HOST = {
  lastModifiedTimestamp: 2,
  backendConfigs: [{
    id: '1', backendType: 'HTTP', name: 'by host', priority: 1, isCorrelationEnabled: true, isEnabled: true,
    namingConfigs: [{ type: 128 /* ENTITY */, entityValue: { type: 4 /* IDENTIFYING_PROPERTY */, propertyName: 'HOST' } }],
  }],
};
const DEFAULT_BACKENDS = { lastModifiedTimestamp: 3, backendConfigs: [] };

const configuration = (rules, backends) => answers.success('config', {
  txMatchRuleHolder: rules, accountGUID: 'acct-1', controllerGUID: 'ctrl-1',
  ...(backends ? { autoDiscoveryBackendConfigHolder: backends } : {}),
});

// [entry-point type, path (null: the request has none), method, host of its exit call]
const REQUESTS = [
  ['NODEJS_WEB', '/api/orders/17', 'GET', 'inventory'],
  ['NODEJS_WEB', '/api/orders/17', 'POST', 'inventory'],
  ['NODEJS_WEB', '/api/orders/18', 'POST', 'payments'],
  ['NODEJS_WEB', '/api/cart', 'DELETE', 'inventory'],
  ['NODEJS_WEB', '/checkout/pay', 'PUT', 'payments'],
  ['NODEJS_WEB', '/checkout/pay', 'GET', 'payments'],
  ['NODEJS_WEB', '/health', 'GET', null],
  ['NODEJS_WEB', '/Checkout/é€', 'GET', 'inventory'],
  ['NODEJS_WEB', null, 'GET', null],
  ['NODEJS_OTHER', '/api/orders/17', 'GET', null],
];

// Registers what the agent asks for, ids given in the order of the names
// (each stand-in alike, whatever order a request lists them in).
function registerInNameOrder() {
  const ids = { backend: 40, transaction: 10 };
  const withId = (typeName, message, id) => {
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
  };
  const byName = (list, name) => [...(list || [])].sort((a, b) => (name(a) < name(b) ? -1 : name(a) > name(b) ? 1 : 0));
  return (record) => answers.success('objectRegistration', {
    btRegistrationAttempted: true,
    registeredBackends: byName(record.message.backendsToRegister, (b) => b.displayName)
      .map((b) => withId('com.corvanthine.ee.dto.pb.UnresolvedBackendCallInfo', b, ids.backend++)),
    registeredTransactions: byName(record.message.transactionsToRegister, (t) => `${t.entryPointType} ${t.internalName}`)
      .map((t) => withId('com.corvanthine.ee.dto.pb.BusinessTransaction', t, ids.transaction++)),
  });
}

// Registers the metrics the agent asks for, ids given in the order of the
// names; metricNames maps an id to its name.
function registerMetricsInNameOrder(metricNames) {
  return (record) => answers.success('metricRegistration', {
    registeredMetrics: (record.message.metricsToRegister || []).map((m) => m.name).sort().map((name) => {
      const id = 1000 + metricNames.size;
      metricNames.set(id, name);
      return { name, id };
    }),
  });
}

// One agent at `level` against `standIn`, registered with the first rules.
async function startAgent(level, standIn) {
  const { agent, dir } = newAgent({ level });
  const harness = makeDelegate({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
  agent.initializeNodeAgent(harness.delegate, APP);
  standIn.script('config', configuration(FIRST_RULES));
  standIn.script('objectRegistration', registerInNameOrder());
  standIn.metricNames = new Map();
  standIn.script('metricRegistration', registerMetricsInNameOrder(standIn.metricNames));
  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 1, `agentInitialized (${level})`);
  // Every request sent so far has its answer applied.
  const settled = () => waitFor(() => harness.calls('completed').length === harness.calls('sendRequest').length,
    `the answers (${level})`);
  return { level, agent, standIn, harness, settled, dir };
}

const request = (pathName, method) => ({
  ...(pathName === null ? {} : { parsedPathName: pathName, url: pathName }), method, headers: { host: 'shop:80' },
});

// Each request twice (the second meets what the first left remembered):
// its result, and the outgoing header of its exit call without the pairs
// that differ per request (its GUID and time).
function runRequests({ agent }) {
  const results = [];
  for (let round = 0; round < 2; round++) {
    for (const [type, pathName, method, host] of REQUESTS) {
      const bt = agent.startBusinessTransaction(type, '', '', request(pathName, method), false);
      const result = { request: `${round} ${type} ${method} ${pathName}`, ...bt };
      delete result.btGuid;
      delete result.guid;
      if (bt.btGuid && host) {
        // Named by the backend rules: no name given, the rules asked.
        const call = agent.startExitCall(bt.btGuid, 'HTTP', 'HTTP', '', method, '/stock',
          [{ property: 'HOST', value: host }, { property: 'PORT', value: '8081' }], true);
        result.header = agent.getCorrelationHeader(call).split('*').filter((pair) => !/^(ts|guid)=/.test(pair)).join('*');
        agent.stopExitCall(call);
      }
      if (bt.btGuid) agent.stopBusinessTransaction(bt.btGuid);
      results.push(result);
    }
  }
  return results;
}

// What the stand-in received from `from` on: the transactions and backends
// registered, the metrics registered, and how many values each uploaded
// metric took (the values themselves are times, which differ between runs).
function received(standIn, from) {
  const records = standIn.requests.slice(from);
  const sorted = (list) => [...list].sort();
  const of = (kind) => records.filter((r) => r.kind === kind).map((r) => r.message);
  return {
    transactions: sorted(of('objectRegistration').flatMap((m) => (m.transactionsToRegister || [])
      .map((t) => `${t.entryPointType} ${t.internalName}`))),
    backends: sorted(of('objectRegistration').flatMap((m) => (m.backendsToRegister || [])
      .map((b) => `${b.displayName} ${JSON.stringify(b.resolutionInfo)}`))),
    metricNames: sorted(of('metricRegistration').flatMap((m) => (m.metricsToRegister || []).map((d) => d.name))),
    metricCounts: of('metricData').map((m) => sorted((m.data || [])
      .map((v) => `${standIn.metricNames.get(v.metricId) || v.metricId} ${v.count || 0}`))),
  };
}

// The same steps on both agents; what each saw, side by side.
async function step(agents, what) {
  const outcomes = [];
  for (const a of agents) outcomes.push(await what(a));
  const [remembering, afresh] = outcomes;
  return { remembering, afresh };
}

test('remembered names and backends give what naming afresh gives, across a rule change and a re-registration', async () => {
  const standIns = [];
  for (let i = 0; i < 2; i++) standIns.push(await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' }));
  try {
    const agents = await Promise.all(['INFO', 'TRACE'].map((level, i) => startAgent(level, standIns[i])));
    const phase = async (name) => {
      const start = await step(agents, ({ standIn }) => standIn.requests.length);
      const results = await step(agents, runRequests);
      assert.deepEqual(results.remembering, results.afresh, `${name}: the results`);
      // Registered, the transactions and backends send their ids.
      await step(agents, async ({ agent, settled }) => {
        agent.registerObjects();
        await settled();
      });
      const registered = await step(agents, runRequests);
      assert.deepEqual(registered.remembering, registered.afresh, `${name}: the results once registered`);
      await step(agents, async ({ agent, settled }) => {
        agent.registerMetrics();
        await settled();
        agent.rollupAndSendMetrics();
        await settled();
      });
      const sent = await step(agents, ({ standIn }) => received(standIn, start.remembering));
      assert.deepEqual(sent.remembering, sent.afresh, `${name}: what the controller received`);
      return { results: results.afresh, registered: registered.afresh, sent: sent.afresh };
    };

    const first = await phase('the first rules');
    assert.ok(first.sent.transactions.length > 0 && first.sent.backends.length > 0, JSON.stringify(first.sent));

    // The controller changes the naming and the backend rules.
    await step(agents, async ({ agent, standIn, settled }) => {
      standIn.script('config', configuration(CHANGED_RULES, BY_HOST));
      agent.updateConfig();
      await settled();
    });
    const changed = await phase('the changed rules');
    assert.notDeepEqual(changed.results, first.results, 'the rule change changed names');
    assert.notDeepEqual(changed.sent.backends, [], 'the backend rule made new backends');

    // A re-registration, then the first rules again.
    await step(agents, async ({ agent, standIn, harness, settled }) => {
      standIn.script('config', answers.success('config', { reRegisterAppAgent: true }),
        configuration(FIRST_RULES, DEFAULT_BACKENDS));
      agent.updateConfig();
      await waitFor(() => harness.calls('agentReset').length === 1, 'agentReset');
      agent.updateConfig();
      await waitFor(() => harness.calls('agentInitialized').length === 2, 'agentInitialized again');
      await settled();
    });
    const again = await phase('the first rules after the re-registration');
    assert.deepEqual(again.results.map((r) => [r.request, r.isExcluded, r.name]),
      first.results.map((r) => [r.request, r.isExcluded, r.name]), 'the first rules name as before');
  } finally {
    await Promise.all(standIns.map((standIn) => standIn.close()));
  }
});
