'use strict';
// What the agent's logging costs the service and where its lines go: agents
// made again and again with one logging configuration share their log file,
// and what the protobuf runtime says about an answer stays in the agent's
// log, off the service's standard error.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFile } = require('child_process');
const { NodeAgent, addonDir, modulePath } = require('./support/agent');

const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

test('agents made with one logging configuration share one log file', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-shared-log-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const configuration = JSON.stringify({
    logfiles: [{ root_directory: dir, filename: 'agent_%N.log', level: 'INFO', max_size: 5000000, max_files: 4 }],
  });
  // The first one opens the file.
  const agents = [new NodeAgent(configuration)];
  const before = openDescriptors();
  const costs = [];
  for (let i = 0; i < 1000; i++) {
    const start = process.hrtime.bigint();
    agents.push(new NodeAgent(configuration));
    costs.push(Number(process.hrtime.bigint() - start));
  }
  const after = openDescriptors();
  assert.ok(after <= before + 1, `descriptors ${before} before, ${after} after 1000 agents`);
  // The last constructions cost what the first did: a generous bound, far
  // below the growth of one file and one directory scan per agent.
  const first = median(costs.slice(0, 100));
  const last = median(costs.slice(-100));
  assert.ok(last <= first * 5, `median construction ${first} ns for the first 100, ${last} ns for the last 100`);
  agents[0].log(2, 'from the first agent');
  agents.at(-1).log(2, 'from the last agent');
  const text = fs.readdirSync(dir).map((name) => fs.readFileSync(path.join(dir, name), 'utf8')).join('');
  for (const line of ['from the first agent', 'from the last agent']) {
    assert.equal(text.split(`|NodeJSAgent| ${line}\n`).length - 1, 1, line);
  }
  assert.equal(text.split('| Logging initialized\n').length - 1, 1001);
});

function runChild(script) {
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', script], { timeout: 60000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr });
    });
  });
}

test('an answer the protobuf runtime refuses is logged by the agent, not on standard error', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-pb-log-'));
  try {
    const script = `
      const fs = require('fs');
      const path = require('path');
      const { startControllerStandIn, answers } = require(${JSON.stringify(path.join(__dirname, 'support/controller_stand_in'))});
      const { startMonitoredAgent, waitUntil } = require(${JSON.stringify(path.join(__dirname, 'support/monitored_agent'))});
      const addonDir = ${JSON.stringify(path.dirname(modulePath))};
      (async () => {
        for (const road of ['host', 'native']) {
          const standIn = await startControllerStandIn();
          const logDir = path.join(${JSON.stringify(dir)}, road);
          fs.mkdirSync(logDir);
          const { agent } = await startMonitoredAgent(standIn, { addonDir, road, logDir });
          // An empty 200: the answer lacks its required controller clock.
          standIn.script('metricData', answers.body(''));
          const log = () => fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('');
          for (let i = 1; i <= 3; i++) {
            agent.rollupAndSendMetrics();
            await waitUntil(() => log().split('request error {http status 200}').length > i, 15000, 'the error line');
          }
          await standIn.close();
        }
        process.exit(0);
      })().catch((e) => { console.log(e.stack); process.exit(1); });
    `;
    const { code, stdout, stderr } = await runChild(script);
    assert.equal(code, 0, stdout + stderr);
    assert.equal(stderr, '');
    // The host road hands the empty body to the parser (the native client
    // already refuses the answer).
    const hostDir = path.join(dir, 'host');
    const text = fs.readdirSync(hostDir).map((f) => fs.readFileSync(path.join(hostDir, f), 'utf8')).join('');
    assert.match(text, / WARN\|agent\| Metric data response did not parse: .*missing required fields: controllerTimestamp/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("one agent's logging configuration that fails turns off only that agent's logging", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-bad-log-'));
  try {
    fs.mkdirSync(path.join(dir, 'real'));
    fs.symlinkSync(path.join(dir, 'real'), path.join(dir, 'link'));
    const script = `
      const path = require('path');
      const { NodeAgent } = require(${JSON.stringify(modulePath)});
      const dir = ${JSON.stringify(dir)};
      const sink = (name) => JSON.stringify({ logfiles: [{ root_directory: path.join(dir, name), filename: 'agent.log' }] });
      const earlier = new NodeAgent(sink('earlier'));
      const failed = [new NodeAgent('{"logfiles": ['), new NodeAgent(sink('link'))];
      const later = new NodeAgent(sink('later'));
      for (const agent of failed) agent.log(5, 'from an agent whose configuration failed');
      earlier.log(5, 'from the agent made before');
      later.log(5, 'from the agent made after');
    `;
    const { code, stdout, stderr } = await runChild(script);
    assert.equal(code, 0, stdout + stderr);
    const lines = stderr.split('\n').filter(Boolean);
    assert.equal(lines.length, 2, stderr);
    assert.match(lines[0], /^Zentrovalis: Error initializing Logging\. Disabling logging: /);
    assert.match(lines[1], /^Zentrovalis: Error initializing Logging\. Disabling logging: .*is a symbolic link/);
    const read = (name) => fs.readFileSync(path.join(dir, name, 'agent.log'), 'utf8');
    assert.match(read('earlier'), /\|NodeJSAgent\| from the agent made before\n/);
    assert.match(read('later'), /\|NodeJSAgent\| from the agent made after\n/);
    assert.deepEqual(fs.readdirSync(path.join(dir, 'real')), []);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a huge log message does not stay allocated after the call', () => {
  const { nativeHeapInUse } = require(path.join(addonDir, 'zent_external_probe.node'));
  // No sink, and TRACE below the default level: the message is read, not written.
  const agent = new NodeAgent(JSON.stringify({ logfiles: [] }));
  agent.log(0, 'an ordinary message');
  const huge = 'x'.repeat(64 << 20);
  const before = nativeHeapInUse();
  agent.log(0, huge);
  const grown = nativeHeapInUse() - before;
  assert.ok(grown < 8 << 20, `the native heap in use grew by ${grown} bytes`);
});
