'use strict';
// A NodeAgent set up the way the JavaScript agent sets one up: constructed
// with a logging configuration, initialised against a controller stand-in on
// loopback (the host HTTP road through the journaling delegate, or the native
// road), and registered by the stand-in's first configuration answer. Shared
// by the sample service, the benchmarks and the misuse run.
const path = require('path');
const { makeDelegate } = require('./delegate');

// A naming configuration as the controller sends it: web requests
// ("NODEJS_WEB") are discovered as transactions named by the first segment
// of their URI (/orders/17 is "/orders"). Without naming rules every request
// is excluded.
const WEB_NAMING_RULES = {
  txMatchRules: [{
    type: 0, // TX_MATCH_RULE
    summary: { id: '1', type: 'RULE', accountId: '1', name: 'web discovery' },
    enabled: true,
    priority: 1,
    txMatchRule: {
      type: 0, // AUTOMATIC_DISCOVERY
      txAutoDiscoveryRule: {
        autoDiscoveryConfigs: [{
          txEntryPointType: 'NODEJS_WEB',
          monitoringEnabled: true,
          discoveryEnabled: true,
          namingSchemeType: 1, // URI
          httpAutoDiscovery: { useFullURI: false, partURISegments: { type: 1 /* FIRST */, numSegments: 1 } },
        }],
      },
    },
  }],
  lastModifiedTimestamp: 1,
};

// A configuration answer's fields (variant 0 or 1) that give the loops over
// controller configuration something to walk: the web naming rules, the
// transaction "/orders" known under id 50 (tier 3, the stand-in's) with data
// gatherers for snapshots (id 5) and for analytics (id 6), analytics on for
// it, and EUM with exclude and include rules. Each variant names its
// gathered parameters, cookies and headers with its own suffix (p1a, c1a,
// h1a...); variant 1 lists 64 gatherer ids for the transaction.
function gatheringConfiguration(variant) {
  const suffix = variant ? 'b' : 'a';
  const gatherer = (id, forAnalytics) => ({
    parent: { parent: { parent: { parent: { id } } }, enabledForApm: !forAnalytics, enabledForAnalytics: forAnalytics },
    gatherURL: true,
    requestParameters: ['p1', 'p2', 'p3'].map((name) => ({ name: `${name}${suffix}` })),
    cookieNames: [`c1${suffix}`, `c2${suffix}`],
    headers: [`h1${suffix}`, `h2${suffix}`, `h3${suffix}`],
  });
  const rule = (pattern, httpMethod) => ({ uri: { matchType: 'STARTSWITH', matchPattern: pattern }, httpMethod });
  const gathererIds = variant ? Array.from({ length: 64 }, (_, i) => (i % 2 ? 5 : 6)) : [5, 6];
  return {
    txMatchRuleHolder: WEB_NAMING_RULES,
    businessTransactions: variant ? [] : [{
      parent: { parent: { parent: { parent: { id: 50 } } } }, entryPointType: 'NODEJS_WEB', internalName: '/orders',
      componentId: 3,
    }],
    btConfigurations: { configurations: [{ btId: 50, configuration: { dataGathererIds: gathererIds } }] },
    dataGatherers: { httpDataGathererConfigs: [gatherer(5, false)] },
    analyticsDataGatherers: { httpDataGathererConfigs: [gatherer(6, true)] },
    analyticsEnabledTransactions: [50],
    analyticsDynamicServiceConfig: { enabled: true },
    eumConfiguration: {
      enabled: true,
      btExcludeRules: [rule('/orders', 'DELETE'), rule(`/other-${suffix}`, 'PUT')],
      btIncludeRules: [rule('/orders', 'GET')],
    },
  };
}

const defaultAddonDir = path.join(__dirname, '../../../build/addons');

function loadQuabrine(addonDir = process.env.ZENT_ADDON_DIR || defaultAddonDir) {
  return require(path.join(addonDir, 'zent_quabrine.node'));
}

// The names among `names` that the NodeAgent class does not have (yet).
function missingMethods(NodeAgent, names) {
  return names.filter((name) => typeof NodeAgent.prototype[name] !== 'function');
}

// Resolves when `ready()` holds, checking every few milliseconds; rejects
// after `timeoutMs`.
function waitUntil(ready, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const check = () => {
      if (ready()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      return setTimeout(check, 5);
    };
    check();
  });
}

// Logging configuration: one rotating file sink under `logDir`, or none
// (then the logger writes only what its defaults say).
function logConfiguration(logDir, level = 'INFO') {
  if (!logDir) return JSON.stringify({ logfiles: [{ outputType: 'console', level: 'FATAL' }] });
  return JSON.stringify({
    logfiles: [{ root_directory: logDir, filename: 'zent_agent_%N.log', level, max_size: 5000000, max_files: 4 }],
  });
}

// Constructs and initialises a NodeAgent against `standIn` and waits for the
// node's registration (the delegate's agentInitialized). Options: road
// ('host' or 'native'), logDir, logLevel, appAgentInfo fields, delegate
// options (see delegate.js), register (false: no configuration request),
// metadata and filters (given to start() before the registration, the only
// time the agent takes them).
async function startMonitoredAgent(standIn, options = {}) {
  const {
    addonDir, road = 'host', logDir, logLevel, register = true, timeoutMs = 15000, delegateOptions = {},
    metadata, filters,
  } = options;
  const { NodeAgent } = loadQuabrine(addonDir);
  const agent = new NodeAgent(logConfiguration(logDir, logLevel));
  const native = road === 'native';
  const harness = makeDelegate({
    ...delegateOptions,
    controllerInfo: standIn.controllerInfo(native ? { nativeHTTPClient: { enabled: true } } : {}),
    analyticsInfo: standIn.analyticsInfo(),
    send: native ? 'missing' : delegateOptions.send || 'http',
  });
  agent.initializeNodeAgent(harness.delegate, {
    appName: options.appName || 'sample-app',
    tierName: options.tierName || 'web-tier',
    nodeName: options.nodeName || 'node-1',
    agentType: 'NODEJS_APP_AGENT',
  });
  if (metadata || filters) agent.start(metadata || [], ...(filters ? [filters] : []));
  if (register) {
    agent.updateConfig();
    await waitUntil(() => harness.calls('agentInitialized').length > 0, timeoutMs, 'the node registration');
  }
  return { agent, NodeAgent, ...harness };
}

module.exports = { WEB_NAMING_RULES, gatheringConfiguration, loadQuabrine, missingMethods, waitUntil, logConfiguration, startMonitoredAgent };
