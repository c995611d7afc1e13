'use strict';
// What one startBusinessTransaction costs the JavaScript thread when the
// controller's naming rules backtrack on the request's path: 100, 500 and
// 2,000 custom rules whose regular expressions ("^/(a+)+<i>$") each search
// a path of 8 KiB ("/", then "a" up to a few bytes short, then "!" and the
// call's number) until they give up, before the discovery rule that names
// the request by its path.
// Each path is new (and too long to be remembered), so every call runs the
// rules. Figures are JavaScript-thread CPU time per call (through the
// bench-only baseline addon's threadCpuNs(); wall time, with a note, when
// it is not built), the median over the calls with its quartiles
// [p25-p75].
//
//   node bench/js/naming_budget_bench.js [calls] [--compare=DIR]
//
// ZENT_ADDON_DIR names the addons' directory (default build/addons).
// --compare=DIR runs the addons of DIR ("before") beside those ("after"),
// alternating rule counts between them, and prints before, after and
// after/before. Each measurement runs in a process of its own (one agent
// addon per process); everything talks to loopback only.
const { spawnSync } = require('child_process');
const path = require('path');
const { threadClock, summary, formatSummary } = require('./bench_clock');

const harnessDir = path.join(__dirname, '../../tests/js/support');
const defaultAddonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const RULE_COUNTS = [100, 500, 2000];
const PATH_BYTES = 8 * 1024;

function namingRules(count) {
  const custom = [];
  for (let i = 0; i < count; i++) {
    custom.push({
      type: 0 /* TX_MATCH_RULE */, enabled: true, priority: count - i,
      txMatchRule: {
        type: 1 /* CUSTOM */,
        txCustomRule: {
          type: 0 /* INCLUDE */, txEntryPointType: 'NODEJS_WEB',
          matchConditions: [{ type: 0 /* HTTP */, httpMatch: { uri: { type: 4 /* MATCHES_REGEX */, matchStrings: [`^/(a+)+${i}$`] } } }],
        },
      },
    });
  }
  custom.push({
    type: 0, enabled: true, priority: 0,
    txMatchRule: {
      type: 0 /* AUTOMATIC_DISCOVERY */,
      txAutoDiscoveryRule: {
        autoDiscoveryConfigs: [{ txEntryPointType: 'NODEJS_WEB', discoveryEnabled: true, monitoringEnabled: true, httpAutoDiscovery: { useFullURI: true } }],
      },
    },
  });
  return { lastModifiedTimestamp: 1, txMatchRules: custom };
}

// The n-th path: 8 KiB, told apart by the digits at its end.
function pathOf(n) {
  const tail = `!${n}`;
  return '/' + 'a'.repeat(PATH_BYTES - 1 - tail.length) + tail;
}

// In a process of its own: ns per call of `calls` calls with `count` rules.
async function child(addonDir, count, calls) {
  const { startControllerStandIn, answers } = require(path.join(harnessDir, 'controller_stand_in'));
  const { startMonitoredAgent } = require(path.join(harnessDir, 'monitored_agent'));
  const clock = threadClock([addonDir]);
  const standIn = await startControllerStandIn();
  standIn.script('config', answers.success('config', { txMatchRuleHolder: namingRules(count) }));
  try {
    const { agent } = await startMonitoredAgent(standIn, { addonDir });
    const request = (p) => ({ url: p, method: 'GET', parsedPathName: p, headers: { host: 'shop.example:8080' } });
    const run = (n) => {
      const p = pathOf(n);
      const started = agent.startBusinessTransaction('NODEJS_WEB', '', '', request(p), false);
      if (!started || started.name !== p) throw new Error(`request ${n} was not named by its path`);
      agent.stopBusinessTransaction(started.btGuid);
    };
    run(0);  // warm-up
    const ns = [];
    for (let n = 1; n <= calls; n++) {
      const t0 = clock.now();
      run(n);
      ns.push(clock.now() - t0);
    }
    return { ns, note: clock.note };
  } finally {
    await standIn.close();
  }
}

function measure(addonDir, count, calls) {
  const result = spawnSync(process.execPath, [__filename, '--child', addonDir, String(count), String(calls)],
    { encoding: 'utf8', maxBuffer: 1 << 24 });
  if (result.status !== 0) throw new Error(`measurement with ${count} rules failed:\n${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

function main() {
  const args = process.argv.slice(2);
  const compare = (args.find((a) => a.startsWith('--compare=')) || '').slice('--compare='.length);
  const calls = Number(args.find((a) => /^\d+$/.test(a)) || 7);
  const dirs = compare ? [['before', path.resolve(compare)], ['after', path.resolve(defaultAddonDir)]]
    : [['this build', path.resolve(defaultAddonDir)]];
  const ms = (s) => formatSummary({ median: s.median / 1e6, p25: s.p25 / 1e6, p75: s.p75 / 1e6 }, 2);
  console.log(`startBusinessTransaction, ${PATH_BYTES}-byte path, backtracking rules; ${calls} calls each; ` +
    'ms of JavaScript-thread CPU per call, median [p25-p75]');
  for (const count of RULE_COUNTS) {
    const figures = dirs.map(([label, dir]) => {
      const { ns, note } = measure(dir, count, calls);
      if (note) console.log(`(${label}) ${note}`);
      return [label, summary(ns)];
    });
    const cells = figures.map(([label, s]) => `${label} ${ms(s)}`);
    if (figures.length === 2) cells.push(`after/before ${(figures[1][1].median / figures[0][1].median).toFixed(4)}`);
    console.log(`${String(count).padStart(5)} rules: ${cells.join('   ')}`);
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], Number(process.argv[4]), Number(process.argv[5])).then(
    (r) => { console.log(JSON.stringify(r)); process.exit(0); },
    (e) => { console.error(e.stack); process.exit(1); });
} else {
  main();
}
