'use strict';
// The controller of the sample: the JavaScript controller stand-in of the
// binding's test harness (loopback only), answering as a controller does
// once it knows the node: transactions, backends and metrics are registered
// with ids, and the configuration answers turn analytics on for the
// registered transactions. It also turns what it received into the sample's
// report.
const path = require('path');
const { startControllerStandIn, answers } = require(path.join(__dirname, '../../tests/js/support/controller_stand_in'));
const { WEB_NAMING_RULES } = require(path.join(__dirname, '../../tests/js/support/monitored_agent'));

const TIER_ID = 3; // the stand-in's componentId

function recordId(record) {
  let level = record;
  for (let i = 0; i < 4 && level; ++i) level = level.parent;
  return level && level.id;
}

function withRecordId(record, id) {
  return { ...record, parent: { parent: { parent: { parent: { id } } } } };
}

function propertiesText(properties = []) {
  return properties.map((p) => `${p.name}=${p.value}`).join(', ');
}

// Installs the automatic answers on a started stand-in and returns it.
// reRegisterEvery > 1: every that many configuration answers, the answer
// orders the node to register again.
function automate(standIn, { reRegisterEvery = 0 } = {}) {
  const transactionIds = new Map(); // "type/name" -> id
  const backendIds = new Map(); // identity text -> id
  const metricIds = new Map(); // name -> id
  const metricNames = new Map(); // id -> name
  const transactionNames = new Map(); // id -> name
  let nextId = 100;
  const base = standIn.nextAnswer.bind(standIn);
  const last = (kind) => {
    const all = standIn.requestsOf(kind);
    return all.length ? all[all.length - 1].message : null;
  };

  let configAnswers = 0;
  standIn.nextAnswer = (kind) => {
    if (standIn.scripts.has(kind)) return base(kind);
    switch (kind) {
      case 'config': {
        ++configAnswers;
        if (reRegisterEvery > 1 && configAnswers % reRegisterEvery === 0) {
          ++standIn.reRegistrationsOrdered;
          return answers.success('config', { reRegisterAppAgent: true });
        }
        const ids = [...transactionIds.values()];
        const fields = { txMatchRuleHolder: WEB_NAMING_RULES, analyticsDynamicServiceConfig: { enabled: true } };
        if (ids.length) {
          fields.analyticsEnabledTransactions = ids;
          standIn.analyticsAnnounced = true;
        }
        return answers.success('config', fields);
      }
      case 'objectRegistration': {
        const request = last(kind) || {};
        const registeredTransactions = (request.transactionsToRegister || []).map((record) => {
          const key = `${record.entryPointType}/${record.internalName}`;
          if (!transactionIds.has(key)) {
            transactionIds.set(key, nextId);
            transactionNames.set(nextId, record.internalName);
            ++nextId;
          }
          return withRecordId({ ...record, componentId: TIER_ID }, transactionIds.get(key));
        });
        const registeredBackends = (request.backendsToRegister || []).map((record) => {
          const key = JSON.stringify(record.resolutionInfo || {});
          if (!backendIds.has(key)) backendIds.set(key, nextId++);
          return { ...record, parent: { id: backendIds.get(key) } };
        });
        return answers.success('objectRegistration', { btRegistrationAttempted: true, registeredTransactions, registeredBackends });
      }
      case 'metricRegistration': {
        const request = last(kind) || {};
        const registeredMetrics = (request.metricsToRegister || []).map((metric) => {
          if (!metricIds.has(metric.name)) {
            metricIds.set(metric.name, nextId);
            metricNames.set(nextId, metric.name);
            ++nextId;
          }
          return { name: metric.name, id: metricIds.get(metric.name) };
        });
        return answers.success('metricRegistration', { registeredMetrics });
      }
      default:
        return base(kind);
    }
  };
  standIn.metricNames = metricNames;
  standIn.transactionNames = transactionNames;
  standIn.transactionIds = transactionIds;
  standIn.backendIds = backendIds;
  // Set once a configuration answer has turned analytics on for registered
  // transactions.
  standIn.analyticsAnnounced = false;
  standIn.reRegistrationsOrdered = 0;
  return standIn;
}

async function startSampleController(options) {
  return automate(await startControllerStandIn({ accountName: 'sample-account', accountKey: 'sample-key' }), options);
}

// Whether the controller registered the metrics of every transaction and
// backend it registered so far (at least one transaction). The agent rolls a
// metric's values up only once it holds the metric's id, and drops what the
// metric recorded before.
function metricsRegistered(standIn) {
  const names = new Set(standIn.metricNames.values());
  return standIn.transactionIds.size > 0 &&
    [...standIn.transactionIds.values()].every((id) => names.has(`BTM|BTs|BT:${id}|Component:${TIER_ID}|Calls per Minute`)) &&
    [...standIn.backendIds.values()].every((id) => names.has(`BTM|Backends|Component:{[UNRESOLVED][${id}]}|Calls per Minute`));
}

// The metric values summed over every upload, by metric name (a
// transaction's metrics named with its id and name).
function metricTotals(standIn) {
  const totals = new Map();
  for (const r of standIn.requestsOf('metricData')) {
    if (!r.message) continue;
    for (const m of r.message.data || []) {
      const name = (standIn.metricNames.get(m.metricId) || `metric ${m.metricId}`)
        .replace(/\|BT:(\d+)\|/, (whole, id) => `|BT:${id} (${standIn.transactionNames.get(Number(id)) || '?'})|`);
      const t = totals.get(name) || { sum: 0, count: 0, max: 0, current: 0 };
      t.sum += m.sum || 0;
      t.count += m.count || 0;
      t.max = Math.max(t.max, m.max || 0);
      if (m.current !== undefined) t.current = m.current;
      totals.set(name, t);
    }
  }
  return totals;
}

// The analytics events the sink received, in all and per transaction name.
function analyticsCounts(standIn) {
  let events = 0;
  const byTransaction = new Map();
  for (const r of standIn.requestsOf('analytics')) {
    try {
      const list = JSON.parse(r.body.toString('utf8'));
      events += list.length;
      for (const e of list) {
        const name = e.transactionName || e.btName || '?';
        byTransaction.set(name, (byTransaction.get(name) || 0) + 1);
      }
    } catch (e) {
      // counted as an upload without events
    }
  }
  return { events, byTransaction };
}

// The counts that the agent's own figures are compared with: calls and
// HTTP error codes of the application (all transactions), calls summed over
// the registered transactions, analytics events, transaction snapshots.
function receivedFigures(standIn) {
  const totals = metricTotals(standIn);
  const sumOf = (test) => [...totals].filter(([name]) => test(name)).reduce((n, [, t]) => n + t.sum, 0);
  const application = (metric) => (name) => name === `BTM|Application Summary|Component:${TIER_ID}|${metric}`;
  let transactionSnapshots = 0;
  for (const r of standIn.requestsOf('snapshotData')) {
    if (r.message) transactionSnapshots += (r.message.rsds || []).length;
  }
  return {
    calls: sumOf(application('Calls per Minute')),
    errorCodes: sumOf(application('HTTP Error Codes per Minute')),
    transactionCalls: sumOf((name) => /^BTM\|BTs\|BT:[^|]+\|Component:[^|]+\|Calls per Minute$/.test(name)),
    analyticsEvents: analyticsCounts(standIn).events,
    transactionSnapshots,
  };
}

// What the controller received, as sections with their lines and whether the
// section's data arrived (ok); a section marked final fails whatever arrives
// later.
function receivedReport(standIn, { logDir } = {}) {
  const sections = [];
  const of = (kind) => standIn.requestsOf(kind).filter((r) => r.message || r.kind === 'analytics');
  const undecodable = standIn.requests.filter((r) => r.decodeError || !r.authorized || !r.kind);

  const config = of('config');
  const registered = config.length > 0 && config.some((r) => r.message);
  sections.push({
    title: 'registration',
    ok: registered,
    lines: [`${config.length} configuration requests; the first answer registered node 42 of tier ${TIER_ID}` +
      `${config[0] ? ` (agent version "${config[0].message.agentVersion || ''}")` : ''}`,
    ...(standIn.reRegistrationsOrdered ? [`${standIn.reRegistrationsOrdered} re-registrations ordered`] : [])],
  });

  const transactions = new Map();
  const backends = new Map();
  for (const r of of('objectRegistration')) {
    for (const t of r.message.transactionsToRegister || []) transactions.set(`${t.entryPointType} ${t.internalName}`, t);
    for (const b of r.message.backendsToRegister || []) {
      const info = b.resolutionInfo || {};
      backends.set(`${info.exitPointType || '?'}: ${b.displayName || propertiesText(info.properties)}`, b);
    }
  }
  sections.push({
    title: 'named transactions',
    ok: transactions.size > 0,
    lines: [...transactions.keys()].sort(),
  });
  sections.push({ title: 'backends', ok: backends.size > 0, lines: [...backends.keys()].sort() });

  const metricUploads = of('metricData');
  const totals = metricTotals(standIn);
  const withValues = [...totals.entries()].filter(([, t]) => t.count > 0 || t.sum > 0 || t.current > 0);
  // Per transaction and per backend: calls, average response time, errors.
  const interesting = withValues
    .filter(([name]) => /^BTM\|(BTs\|BT:[^|]+|Backends|Application Summary)\|Component:[^|]+\|(Calls per Minute|Average Response Time \(ms\)|Errors per Minute|HTTP Error Codes per Minute)$/.test(name))
    .sort((a, b) => a[0].localeCompare(b[0]))
    .slice(0, 20);
  sections.push({
    title: 'metric uploads',
    ok: withValues.length > 0,
    lines: [`${metricUploads.length} uploads, ${standIn.metricNames.size} metrics registered, ${withValues.length} with values`,
      ...interesting.map(([name, t]) => `${name}: count ${t.count}, sum ${t.sum}, max ${t.max}`)],
  });

  const events = of('eventData');
  const eventLines = [];
  for (const r of events) {
    const lists = r.message.events || {};
    for (const [list, entries] of Object.entries(lists)) {
      for (const e of entries) eventLines.push(`${list}: ${e.summary || e.message || e.eventType || JSON.stringify(e).slice(0, 80)}`);
    }
  }
  sections.push({ title: 'events', ok: eventLines.length > 0, lines: [`${events.length} uploads`, ...eventLines.slice(0, 6)] });

  const snapshots = of('snapshotData');
  let transactionSnapshots = 0;
  let processSnapshots = 0;
  for (const r of snapshots) {
    transactionSnapshots += (r.message.rsds || []).length;
    processSnapshots += (r.message.psds || []).length;
  }
  sections.push({
    title: 'snapshots',
    ok: transactionSnapshots + processSnapshots > 0,
    lines: [`${snapshots.length} uploads: ${transactionSnapshots} transaction snapshots, ${processSnapshots} process snapshots`],
  });

  const analytics = of('analytics');
  const { events: analyticsEvents, byTransaction } = analyticsCounts(standIn);
  sections.push({
    title: 'analytics events',
    ok: analyticsEvents > 0,
    lines: [`${analytics.length} uploads, ${analyticsEvents} events`,
      ...[...byTransaction.entries()].map(([name, n]) => `${name}: ${n}`)],
  });

  if (logDir) {
    const fs = require('fs');
    const files = fs.existsSync(logDir) ? fs.readdirSync(logDir).sort() : [];
    const sizes = files.map((f) => `${path.join(logDir, f)} (${fs.statSync(path.join(logDir, f)).size} bytes)`);
    sections.push({ title: 'log files', ok: files.length > 0, lines: sizes });
  }
  // A request refused (unauthorised), sent where no controller listens or
  // with a body that does not decode is a fault of the agent: it fails the
  // report, and waiting longer does not mend it.
  if (undecodable.length) {
    sections.push({
      title: 'requests the stand-in could not take',
      ok: false,
      final: true,
      lines: [`${undecodable.length} requests`, ...undecodable.slice(0, 5).map((r) =>
        `${r.method} ${r.path}: ${!r.authorized ? 'unauthorized' : r.decodeError || 'unknown route'}`)],
    });
  }
  return sections;
}

module.exports = { startSampleController, receivedReport, receivedFigures, metricsRegistered };
