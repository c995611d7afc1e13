'use strict';
// The misuse run: a seeded random driver calls every NodeAgent method with
// hostile arguments, before initialisation, initialised, after a
// re-registration and after shutDown (support/misuse_driver.js). It runs in a
// process of its own: the process must neither crash nor hang, and every call
// must return or throw an Error with a message. The seed is printed; replay a
// failure with ZENT_MISUSE_SEED=<seed>. ZENT_MISUSE_CALLS sets the number of
// calls (default 100000).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { execFile } = require('child_process');

const seed = process.env.ZENT_MISUSE_SEED !== undefined
  ? Number(process.env.ZENT_MISUSE_SEED) >>> 0
  : Math.floor(Math.random() * 2 ** 32);
const calls = Number(process.env.ZENT_MISUSE_CALLS) || 100000;
// A hang is a failure too: the driver is ended after this long.
const TIME_LIMIT_MS = 8 * 60 * 1000;

test(`every NodeAgent method survives ${calls} hostile calls (seed ${seed})`, { timeout: TIME_LIMIT_MS + 60000 }, async () => {
  const driver = path.join(__dirname, 'support', 'misuse_driver.js');
  const outcome = await new Promise((resolve) => {
    // Under AddressSanitizer freed memory waits in a quarantine before reuse:
    // a small one keeps the driver's growth check meaningful.
    const env = { ...process.env };
    if (env.ASAN_OPTIONS !== undefined) env.ASAN_OPTIONS = `${env.ASAN_OPTIONS}:quarantine_size_mb=16`;
    execFile(process.execPath, ['--expose-gc', driver, String(seed), String(calls)],
      { env, timeout: TIME_LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: 64 << 20 },
      (error, stdout, stderr) => resolve({ error, stdout, stderr }));
  });
  const { error, stdout, stderr } = outcome;
  const detail = `seed ${seed} (replay: ZENT_MISUSE_SEED=${seed})\n${stdout.slice(-4000)}\n${stderr.slice(-4000)}`;
  assert.equal(error, null, `the misuse driver failed: ${error && (error.killed ? 'killed after the time limit' :
    `exit ${error.code ?? ''} signal ${error.signal ?? ''}`)}\n${detail}`);
  assert.match(stdout, /misuse: \d+ calls over \d+ methods/, detail);
  console.log(stdout.trim());
});

test('start reads a bounded part of a metadata array that claims four billion entries', async () => {
  const fs = require('fs');
  const os = require('os');
  const { startControllerStandIn } = require('./support/controller_stand_in');
  const { startMonitoredAgent, missingMethods, loadQuabrine } = require('./support/monitored_agent');
  if (missingMethods(loadQuabrine().NodeAgent, ['initializeNodeAgent']).length) return;
  const standIn = await startControllerStandIn();
  const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-misuse-start-'));
  try {
    const { agent } = await startMonitoredAgent(standIn, { logDir, register: false });
    const metadata = [{ name: 'first', value: 'kept' }];
    metadata.length = 2 ** 32 - 1;
    assert.equal(agent.start(metadata), undefined);
    const logged = fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('');
    assert.match(logged, /Agent metadata has 4294967295 entries; only the first 1000 are read/);
  } finally {
    await standIn.close();
    fs.rmSync(logDir, { recursive: true, force: true });
  }
});
