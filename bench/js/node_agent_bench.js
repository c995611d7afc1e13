'use strict';
// Timings of NodeAgent's hot methods beside a baseline module whose methods
// have the same shapes (argument reads, checks, native-object lookup,
// handles, result objects) and do no agent work, in one run:
//   startBusinessTransaction, stopBusinessTransaction, startExitCall,
//   getCorrelationHeader, stopExitCall, and the sequence of a request with
//   one exit call (start, exit-call start, header, exit-call stop, stop).
// The agent runs initialised against the controller stand-in on loopback
// (host road), its node registered, and the stand-in registers the backend
// and the transaction, so that exit calls carry the full correlation
// header, as in a service past its first minute. Each figure is the JavaScript-thread CPU
// time per call within a round (threadCpuNs() of the bench-only baseline
// addon; wall time, with a note, when no built addon has it), median over
// rounds with the quartiles [p25-p75].
// Usage: node bench/js/node_agent_bench.js [rounds] [calls per round]
const path = require('path');
const fs = require('fs');
const os = require('os');
const { startControllerStandIn, answers } = require('../../tests/js/support/controller_stand_in');
const { makeDelegate } = require('../../tests/js/support/delegate');
const { threadClock, summary, formatSummary } = require('./bench_clock');
const { registerBackends } = require('./registered_backends');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const { NodeAgent } = require(path.join(addonDir, 'zent_quabrine.node'));
const { NodeAgentBaseline } = require(path.join(addonDir, 'zent_node_agent_baseline.node'));

const ROUNDS = Number(process.argv[2] || 21);
const CALLS = Number(process.argv[3] || 2000);
const clock = threadClock([addonDir]);

const REQUEST = {
  url: '/api/orders?id=7',
  method: 'GET',
  parsedPathName: '/api/orders',
  parsedParameterString: 'id=7',
  headers: { host: 'shop.example:8080', cookie: 'session=abc', 'user-agent': 'bench' },
};
const PROPERTIES = [{ property: 'HOST', value: 'inventory.example' }, { property: 'PORT', value: '8081' }];

// The operations, over either object. Each round's setup is untimed.
function operations(subject) {
  const start = () => subject.startBusinessTransaction('NODEJS_WEB', '', '', REQUEST, true);
  const exit = (bt) => subject.startExitCall(bt.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
  return {
    startBusinessTransaction: {
      run: (n) => {
        const started = new Array(n);
        const t0 = clock.now();
        for (let i = 0; i < n; i++) started[i] = start();
        const t = clock.now() - t0;
        for (const bt of started) subject.stopBusinessTransaction(bt.btGuid);
        return t;
      },
    },
    stopBusinessTransaction: {
      run: (n) => {
        const started = new Array(n);
        for (let i = 0; i < n; i++) started[i] = start();
        const t0 = clock.now();
        for (let i = 0; i < n; i++) subject.stopBusinessTransaction(started[i].btGuid);
        return clock.now() - t0;
      },
    },
    startExitCall: {
      run: (n) => {
        const bts = new Array(n);
        const exits = new Array(n);
        for (let i = 0; i < n; i++) bts[i] = start();
        const t0 = clock.now();
        for (let i = 0; i < n; i++) exits[i] = exit(bts[i]);
        const t = clock.now() - t0;
        for (let i = 0; i < n; i++) {
          subject.stopExitCall(exits[i]);
          subject.stopBusinessTransaction(bts[i].btGuid);
        }
        return t;
      },
    },
    getCorrelationHeader: {
      run: (n) => {
        const bt = start();
        const call = exit(bt);
        let length = 0;
        const t0 = clock.now();
        for (let i = 0; i < n; i++) length += subject.getCorrelationHeader(call).length;
        const t = clock.now() - t0;
        subject.stopExitCall(call);
        subject.stopBusinessTransaction(bt.btGuid);
        if (length === 0) throw new Error('no correlation header');
        return t;
      },
    },
    stopExitCall: {
      run: (n) => {
        const bts = new Array(n);
        const exits = new Array(n);
        for (let i = 0; i < n; i++) {
          bts[i] = start();
          exits[i] = exit(bts[i]);
        }
        const t0 = clock.now();
        for (let i = 0; i < n; i++) subject.stopExitCall(exits[i]);
        const t = clock.now() - t0;
        for (let i = 0; i < n; i++) subject.stopBusinessTransaction(bts[i].btGuid);
        return t;
      },
    },
    sequence: {
      run: (n) => {
        let length = 0;
        const t0 = clock.now();
        for (let i = 0; i < n; i++) {
          const bt = start();
          const call = exit(bt);
          length += subject.getCorrelationHeader(call).length;
          subject.stopExitCall(call);
          subject.stopBusinessTransaction(bt.btGuid);
        }
        const t = clock.now() - t0;
        if (length === 0) throw new Error('no correlation header');
        return t;
      },
    },
  };
}

function waitFor(predicate, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (predicate()) return resolve();
      if (Date.now() > deadline) return reject(new Error(`timed out waiting for ${what}`));
      setTimeout(poll, 10);
    };
    poll();
  });
}

async function initialisedAgent(standIn, logDir) {
  const logging = JSON.stringify({ logfiles: [{ root_directory: logDir, filename: 'bench.log', level: 'WARN' }] });
  const agent = new NodeAgent(logging);
  const harness = makeDelegate({ controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() });
  agent.initializeNodeAgent(harness.delegate, {
    appName: 'bench-app', tierName: 'bench-tier', nodeName: 'bench-node', agentType: 'NODEJS_APP_AGENT',
  });
  // Naming: the whole path of NODEJS_WEB requests.
  standIn.script('config', answers.success('config', {
    txMatchRuleHolder: {
      lastModifiedTimestamp: 1,
      txMatchRules: [{
        type: 0, enabled: true, priority: 1,
        txMatchRule: {
          type: 0,
          txAutoDiscoveryRule: {
            autoDiscoveryConfigs: [{ txEntryPointType: 'NODEJS_WEB', discoveryEnabled: true, monitoringEnabled: true, httpAutoDiscovery: { useFullURI: true } }],
          },
        },
      }],
    },
  }));
  agent.updateConfig();
  await waitFor(() => harness.calls('agentInitialized').length === 1, 'the node registered');
  const probe = agent.startBusinessTransaction('NODEJS_WEB', '', '', REQUEST, true);
  if (!probe || probe.isExcluded) throw new Error(`the agent starts no transaction: ${JSON.stringify(probe)}`);
  agent.stopBusinessTransaction(probe.btGuid);
  const header = () => {
    const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', REQUEST, true);
    const call = agent.startExitCall(bt.btGuid, 'HTTP', 'HTTP', 'inventory', 'GET', '/stock', PROPERTIES, false);
    const text = agent.getCorrelationHeader(call);
    agent.stopExitCall(call);
    agent.stopBusinessTransaction(bt.btGuid);
    return text;
  };
  const registered = await registerBackends(agent, standIn, header);
  return { agent, registered };
}

async function main() {
  const standIn = await startControllerStandIn();
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-bench-'));
  try {
    const { agent, registered } = await initialisedAgent(standIn, logDir);
    const subjects = { baseline: operations(new NodeAgentBaseline()), agent: operations(agent) };
    const names = Object.keys(subjects.agent);
    const perCall = { baseline: {}, agent: {} };
    for (const name of names) {
      for (const which of ['baseline', 'agent']) perCall[which][name] = [];
    }
    // Warm-up, then rounds that alternate the two subjects.
    for (const which of ['baseline', 'agent']) for (const name of names) subjects[which][name].run(CALLS);
    for (let round = 0; round < ROUNDS; round++) {
      for (const name of names) {
        for (const which of ['baseline', 'agent']) {
          perCall[which][name].push(subjects[which][name].run(CALLS) / CALLS);
        }
      }
      // Completions and timers of the agent get their turn between rounds.
      await new Promise((resolve) => setImmediate(resolve));
    }
    console.log(`NodeAgent hot methods, ${ROUNDS} rounds of ${CALLS} calls, ns of JavaScript-thread ` +
      `${clock.kind === 'wall' ? 'WALL time' : 'CPU time'} per call, median [p25-p75]`);
    if (clock.note) console.log(`  note: ${clock.note}`);
    if (!registered) console.log('  note: the backend did not register: exit calls send "notxdetect=true"');
    console.log(`  ${'method'.padEnd(26)} ${'baseline'.padStart(18)} ${'agent'.padStart(20)} ${'agent work'.padStart(11)}`);
    for (const name of names) {
      const baseline = summary(perCall.baseline[name]);
      const subject = summary(perCall.agent[name]);
      console.log(`  ${name.padEnd(26)} ${formatSummary(baseline).padStart(18)} ${formatSummary(subject).padStart(20)} ` +
        `${(subject.median - baseline.median).toFixed(0).padStart(11)}  x_baseline ${(subject.median / baseline.median).toFixed(2)}`);
    }
  } finally {
    standIn.close();
    fs.rmSync(logDir, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
