'use strict';
// The sample service end to end, in a small configuration: the demo run by
// scripts/demo.sh with a few hundred requests must report every kind of data
// at the controller stand-in, with the controller's figures equal to the
// agent's, and exit 0.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { execFile } = require('child_process');
const { loadQuabrine, missingMethods } = require('./support/monitored_agent');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const { NodeAgent } = loadQuabrine(addonDir);
const missing = missingMethods(NodeAgent, ['initializeNodeAgent', 'startBusinessTransaction', 'startExitCall',
  'getCorrelationHeader', 'addErrorToTransaction', 'addEvent']);

function runDemo(env) {
  return new Promise((resolve) => {
    execFile(process.execPath, [path.join(__dirname, '../../examples/demo.js')],
      { env: { ...process.env, ZENT_ADDON_DIR: addonDir, ZENT_DEMO_CORE: '0', ...env }, timeout: 240000,
        maxBuffer: 16 << 20 },
      (error, stdout, stderr) => resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr }));
  });
}

// Each road, then each road with a re-registration ordered every few
// configuration answers while the load runs (transactions, exit calls and
// errors in flight across each one).
const RUNS = [
  { road: 'host' },
  { road: 'native' },
  { road: 'host', reRegisterEvery: 3 },
  { road: 'native', reRegisterEvery: 3 },
];

for (const { road, reRegisterEvery } of RUNS) {
  const what = `${road} road${reRegisterEvery ? `, a re-registration every ${reRegisterEvery} configuration answers` : ''}`;
  test(`the sample reports every kind of data (${what})`,
    { skip: missing.length ? `NodeAgent lacks ${missing.join(', ')}` : false, timeout: 300000 }, async () => {
      const { code, stdout, stderr } = await runDemo({
        ZENT_DEMO_REQUESTS: '300', ZENT_DEMO_ROAD: road, ZENT_DEMO_REREGISTER_EVERY: String(reRegisterEvery || 0),
      });
      assert.equal(code, 0, `${stdout}\n${stderr}`);
      for (const title of ['registration', 'named transactions', 'backends', 'metric uploads', 'events', 'snapshots',
        'analytics events', 'log files', 'figures']) {
        assert.match(stdout, new RegExp(`\\[ok\\] ${title}`), stdout);
      }
      assert.doesNotMatch(stdout, /\[MISSING\]/);
      if (reRegisterEvery) {
        const resets = Number((/agentReset (\d+)/.exec(stdout) || [])[1]);
        assert.ok(resets >= 1, `the re-registration orders reached the agent: ${stdout}`);
        assert.match(stdout, /not compared: \d+ re-registrations were ordered/);
      } else {
        // Every request of the load reached the controller in the metrics,
        // the analytics events and the snapshots of its failures (a quarter
        // of the 300 requests are checkouts, and every third of those fails).
        for (const line of [
          'Application Summary "Calls per Minute" summed: 300 = 300 transactions of the load',
          '"Calls per Minute" summed over the named transactions: 300 = 300 transactions of the load',
          'analytics events: 300 = 300 transactions of the load',
          '"HTTP Error Codes per Minute" summed: 25 = 25 failed transactions of the load',
          'transaction snapshots: 25 = 25 transactions of the load marked for a snapshot',
        ]) {
          assert.ok(stdout.includes(line), `${line}\n${stdout}`);
        }
      }
      // Metadata and filters went in before the registration: none refused.
      const logDir = stdout.match(/the agent's log files: (\S+)/)[1];
      const logs = fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('');
      const refused = logs.split('\n')
        .filter((line) => /Cannot set agent (metadata|sensitive data filters)|Error initializing sensitive data/.test(line));
      fs.rmSync(logDir, { recursive: true, force: true });
      assert.deepEqual(refused, []);
    });
}

// The report fails once a request reached the stand-in that it could not
// take: here one without the account's credentials and one whose body does
// not decode.
test('a request the stand-in could not take fails the sample\'s report', async () => {
  const http = require('http');
  const { expectedAuthorization } = require('./support/controller_stand_in');
  const { startSampleController, receivedReport } = require('../../examples/sample/sample_controller');
  const controller = await startSampleController();
  const post = (requestPath, headers, body) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: controller.port, method: 'POST', path: requestPath, headers },
      (res) => res.resume().on('end', () => resolve(res.statusCode)));
    req.on('error', reject);
    req.end(body);
  });
  const title = 'requests the stand-in could not take';
  try {
    assert.equal(receivedReport(controller).find((s) => s.title === title), undefined);
    const auth = expectedAuthorization(controller.accountName, controller.accountKey);
    assert.equal(await post('/controller/instance/0/metrics_PB_2', {}, Buffer.alloc(0)), 401);
    await post('/controller/instance/0/events_PB_2', { Authorization: auth }, Buffer.from([0xff, 0xff]));
    const section = receivedReport(controller).find((s) => s.title === title);
    assert.equal(section.ok, false);
    assert.equal(section.final, true);
    assert.equal(section.lines[0], '2 requests');
    assert.match(section.lines[1], /^POST \/controller\/instance\/0\/metrics_PB_2: unauthorized$/);
    assert.match(section.lines[2], /^POST \/controller\/instance\/0\/events_PB_2: \S/);
  } finally {
    await controller.close();
  }
});
