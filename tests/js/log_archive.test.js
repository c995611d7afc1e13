'use strict';
// The log-archive operation of a whole agent against the controller stand-in:
// a log root larger than the archive budget is archived off the JavaScript
// thread, newest files first and within the budget; the controller repeating
// the operation gets one archive; an archive still waiting when the process
// exits is removed.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { monitorEventLoopDelay } = require('perf_hooks');
const { makeDelegate } = require('./support/delegate');
const { startControllerStandIn, answers } = require('./support/controller_stand_in');
const { waitFor } = require('./support/zentrovalis');
const { APP, newAgent, removeLogDirs } = require('./support/agent');

const BUDGET = 32 * 1048576; // the operations manager's default budget
// The longest the JavaScript thread may be held while the archive is built
// and sent. Building it on that thread took about 2 s for this log root.
const STALL_LIMIT_MS = 1000;

const logsOperation = (id) => ({
  appAgentOperationInfo: { newOperations: [{ operationName: 'OPERATION_APP_AGENT_LOGS', parent: { id } }] },
});

// Log lines with trace ids: they compress about as well as real ones.
function logText(size, seed) {
  const words = ['GET', '/orders', 'took', 'ms', 'status', 'user', 'cart', 'WARN', 'INFO', 'DEBUG', 'retry', 'db'];
  let state = seed * 2654435761 >>> 0;
  const next = () => {
    state = (state * 1103515245 + 12345) >>> 0;
    return state;
  };
  const lines = [];
  let length = 0;
  while (length < size) {
    const line = `2026-12-17T10:${next() % 60}:${next() % 60}.${next() % 1000} ${words[next() % words.length]} ` +
      `${words[next() % words.length]} trace=${next().toString(16)}${next().toString(16)}${next().toString(16)}` +
      `${next().toString(16)} value=${next() % 100000}\n`;
    lines.push(line);
    length += line.length;
  }
  return lines.join('').slice(0, size);
}

// The archive of a multipart upload body, listed by unzip: [{ name, size }].
function listUploadedArchive(body, dir) {
  const start = body.indexOf('\r\n\r\n') + 4;
  const end = body.lastIndexOf('\r\n--');
  const file = path.join(dir, `uploaded-${process.pid}.zip`);
  fs.writeFileSync(file, body.subarray(start, end));
  const listing = execFileSync('unzip', ['-l', file], { encoding: 'utf8' });
  fs.rmSync(file);
  return listing.split('\n')
    .map((line) => /^\s*(\d+)\s+\S+\s+\S+\s+(\S.*)$/.exec(line))
    .filter(Boolean)
    .map(([, size, name]) => ({ name, size: Number(size) }));
}

let standIn;
test.beforeEach(async () => {
  standIn = await startControllerStandIn({ accountName: 'acme', accountKey: 'k3y' });
});
test.afterEach(async () => standIn.close());
test.after(removeLogDirs);

test('a 50 MB log root: archived off the JavaScript thread within the budget, newest first, once', async (t) => {
  const { agent, log, dir } = newAgent();
  const files = 50;
  const now = Date.now() / 1000;
  for (let i = 0; i < files; i++) {
    const file = path.join(dir, `app-${String(i).padStart(2, '0')}.log`);
    fs.writeFileSync(file, logText(1048576, i + 1));
    fs.utimesSync(file, now - (files - i) * 60, now - (files - i) * 60); // app-49.log is the newest
  }
  agent.initializeNodeAgent(makeDelegate({
    controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo(),
  }).delegate, APP);
  agent.updateConfig();
  await waitFor(() => /Initial config update completed/.test(log()), 'the registration');

  // From now on every answer repeats the operation, as a controller does
  // until it has seen the operation's final status.
  standIn.script('config', answers.success('config', logsOperation(77)));
  const delay = monitorEventLoopDelay({ resolution: 10 });
  delay.enable();
  const rssBefore = process.memoryUsage().rss;
  let rssPeak = rssBefore;
  agent.updateConfig();
  let checks = 0;
  let stallMs;
  try {
    await waitFor(() => {
      rssPeak = Math.max(rssPeak, process.memoryUsage().rss);
      if (++checks % 10 === 0) agent.updateConfig(); // the operation again
      agent.uploadLogfiles();
      return standIn.requestsOf('fileUpload').length === 1;
    }, 'the log upload', 120000);
  } finally {
    delay.disable();
    rssPeak = Math.max(rssPeak, process.memoryUsage().rss);
    stallMs = delay.max / 1e6;
    t.diagnostic(`longest stall ${stallMs.toFixed(1)} ms, RSS +${((rssPeak - rssBefore) / 1048576).toFixed(1)} MB`);
  }
  assert.ok(stallMs < STALL_LIMIT_MS, `the JavaScript thread was held ${stallMs} ms`);

  const [upload] = standIn.requestsOf('fileUpload');
  const entries = listUploadedArchive(upload.body, os.tmpdir());
  const names = entries.map((e) => e.name);
  const base = path.basename(dir);
  assert.ok(entries.reduce((sum, e) => sum + e.size, 0) <= BUDGET, 'the budget holds');
  assert.ok(upload.body.length <= BUDGET, 'so does the body');
  assert.ok(names.includes(`${base}/app-49.log`), 'the newest file is in');
  assert.ok(!names.includes(`${base}/app-00.log`), 'the oldest file is out');
  assert.ok(names.includes('left-out-files.txt'));
  assert.match(log(),
    /\| WARN\|agent\| Log file archive leaves out \d+ files \(\d+ bytes\) beyond its budget of 33554432 bytes: .*app-00\.log/);

  // The operation keeps coming after the upload: every repeat is known, and
  // no second archive is built.
  await waitFor(() => /Completed log upload request 77/.test(log()), 'the upload outcome');
  const count = (pattern) => (log().match(pattern) || []).length;
  const handled = count(/Handling log file upload operation 77/g);
  const known = count(/Log upload operation 77 is already known/g);
  for (let i = 0; i < 3; i++) {
    const polls = standIn.requestsOf('config').length;
    agent.updateConfig();
    await standIn.waitFor(polls + 1, 'config');
    await waitFor(() => count(/Handling log file upload operation 77/g) > handled + i, 'the answer handled');
    agent.uploadLogfiles();
  }
  assert.equal(count(/Log upload operation 77 is already known/g) - known,
    count(/Handling log file upload operation 77/g) - handled);
  assert.equal(count(/Added log upload request 77/g), 1);
  assert.equal(standIn.requestsOf('fileUpload').length, 1);
  const reported = standIn.requestsOf('config').flatMap((r) => r.message.appAgentOperationStatus || []);
  assert.deepEqual(reported.filter((p) => p.value !== 'IN_PROGRESS'), [{ name: '77', value: 'SUCCESSFUL' }]);
});

test('an archive still waiting when the process exits is removed', () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-exit-'));
  const support = path.join(__dirname, 'support');
  const child = `
    const fs = require('fs');
    const os = require('os');
    const path = require('path');
    const { startControllerStandIn, answers } = require(${JSON.stringify(path.join(support, 'controller_stand_in'))});
    const { makeDelegate } = require(${JSON.stringify(path.join(support, 'delegate'))});
    const { APP, newAgent } = require(${JSON.stringify(path.join(support, 'agent'))});
    const waiting = () => fs.readdirSync(os.tmpdir()).filter((d) => d.startsWith('zent-logs-'))
      .some((d) => fs.readdirSync(path.join(os.tmpdir(), d)).some((f) => /^tmp-.*\\.zip$/.test(f)));
    (async () => {
      const standIn = await startControllerStandIn();
      standIn.script('config', answers.success('config', ${JSON.stringify(logsOperation(5))}));
      const { agent } = newAgent();
      agent.initializeNodeAgent(makeDelegate({
        controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo(),
      }).delegate, APP);
      agent.updateConfig();
      const check = () => {
        if (!waiting()) return setTimeout(check, 10);
        console.log('archive waiting');
        process.exit(0);
      };
      check();
    })();
  `;
  try {
    const result = spawnSync(process.execPath, ['-e', child], {
      env: { ...process.env, TMPDIR: tmp }, encoding: 'utf8', timeout: 60000,
    });
    assert.equal(result.status, 0, result.stderr);
    assert.match(result.stdout, /archive waiting/);
    assert.deepEqual(fs.readdirSync(tmp).filter((d) => d.startsWith('zent-logs-')), []);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

// A child process runs an agent in a worker. Once the archive is being
// written, every log file is swapped for a FIFO; then the agent's state ends,
// by a re-registration or by the worker's termination, both of which destroy
// the archive's builder on the worker's thread. The child prints whether that
// ended promptly, releases the FIFOs if it did not, and prints the agent's
// lines about the archive.
for (const ending of ['re-registration', 'termination']) {
  test(`log files swapped for FIFOs while the archive is written do not hold up the worker's ${ending}`, () => {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-fifo-'));
    const support = path.join(__dirname, 'support');
    const child = `
      const crypto = require('crypto');
      const fs = require('fs');
      const os = require('os');
      const path = require('path');
      const { execFileSync } = require('child_process');
      const { Worker } = require('worker_threads');
      const { startControllerStandIn, answers } = require(${JSON.stringify(path.join(support, 'controller_stand_in'))});
      const { APP, modulePath } = require(${JSON.stringify(path.join(support, 'agent'))});
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      (async () => {
        const standIn = await startControllerStandIn();
        let reregister = false;
        standIn.script('config', () => answers.success('config',
          reregister ? { reRegisterAppAgent: true } : ${JSON.stringify(logsOperation(5))}));
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'logs-'));
        const fifos = fs.mkdtempSync(path.join(os.tmpdir(), 'fifos-'));
        const names = [0, 1, 2, 3, 4].map((i) => 'app-' + i + '.log');
        // Files that do not compress: writing them takes a while.
        for (const name of names) fs.writeFileSync(path.join(dir, name), crypto.randomBytes(6 << 20));
        execFileSync('mkfifo', names.map((name) => path.join(fifos, name)));
        const log = () => {
          try { return fs.readFileSync(path.join(dir, 'agent.log'), 'utf8'); } catch { return ''; }
        };

        const worker = new Worker(\`
          const { parentPort, workerData } = require('worker_threads');
          const { NodeAgent } = require(workerData.modulePath);
          const { makeDelegate } = require(workerData.delegatePath);
          const agent = new NodeAgent(JSON.stringify(
            { logfiles: [{ root_directory: workerData.dir, filename: 'agent.log', level: 'DEBUG' }] }));
          const { delegate } = makeDelegate({
            controllerInfo: workerData.controllerInfo, analyticsInfo: workerData.analyticsInfo,
            // Told once the call that reset the state has returned.
            callIn: { agentReset() { setTimeout(() => parentPort.postMessage('reset'), 0); } },
          });
          agent.initializeNodeAgent(delegate, workerData.app);
          agent.updateConfig();
          parentPort.on('message', () => agent.updateConfig());
        \`, { eval: true, workerData: {
          modulePath, delegatePath: ${JSON.stringify(path.join(support, 'delegate'))}, dir, app: APP,
          controllerInfo: standIn.controllerInfo(), analyticsInfo: standIn.analyticsInfo() } });

        const writing = () => fs.readdirSync(os.tmpdir()).filter((d) => d.startsWith('zent-logs-')).some((d) => {
          try { return fs.readdirSync(path.join(os.tmpdir(), d)).some((f) => /^tmp-.*\\.zip\\./.test(f)); } catch { return false; }
        });
        const deadline = Date.now() + 120000;
        while (!writing()) {
          if (Date.now() > deadline) throw new Error('no archive was written');
          await sleep(1);
        }
        for (const name of names) fs.renameSync(path.join(fifos, name), path.join(dir, name));
        // Until the build has ended, or reads a FIFO: then a writer that stays
        // silent keeps it in read().
        const writers = [];
        const openWriter = (name) => {
          try { return fs.openSync(path.join(dir, name), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK); } catch { return -1; }
        };
        const ended = /Failed to write log file archive|Failed to build log file archive|Added log upload request/;
        while (!writers.length && !ended.test(log()) && Date.now() < deadline) {
          for (const name of names) {
            const fd = openWriter(name);
            if (fd >= 0) writers.push(fd);
          }
          await sleep(1);
        }

        let done;
        if (${JSON.stringify(ending)} === 'termination') {
          done = worker.terminate();
        } else {
          reregister = true;
          done = new Promise((resolve) => worker.once('message', resolve));
          worker.postMessage('update');
        }
        let settled = false;
        done.then(() => { settled = true; });
        const late = new Promise((resolve) => setTimeout(resolve, 15000, 'not within 15 s').unref());
        const outcome = await Promise.race([done.then(() => 'promptly'), late]);
        console.log(${JSON.stringify(ending)} + ' ended ' + outcome);
        // Releases a build blocked on a FIFO, so that the process can end.
        for (const fd of writers) fs.closeSync(fd);
        for (const until = Date.now() + 20000; !settled && Date.now() < until; await sleep(10)) {
          for (const name of names) {
            const fd = openWriter(name);
            if (fd >= 0) fs.closeSync(fd);
          }
        }
        await worker.terminate();
        console.log(log().split('\\n').filter((line) => /log file archive/.test(line)).join('\\n'));
        await standIn.close();
      })().catch((e) => {
        console.error(e);
        process.exit(1);
      });
    `;
    try {
      const result = spawnSync(process.execPath, ['-e', child], {
        env: { ...process.env, TMPDIR: tmp }, encoding: 'utf8', timeout: 240000,
      });
      assert.match(result.stdout, new RegExp(`${ending} ended promptly`), result.stdout + result.stderr);
      assert.equal(result.status, 0, result.stderr);
      assert.match(result.stdout, /\| WARN\|agent\| Failed to add file \S+\/app-\d\.log to log file archive: /);
      assert.match(result.stdout, /\| WARN\|agent\| Failed to write log file archive: /);
    } finally {
      fs.rmSync(tmp, { recursive: true, force: true });
    }
  });
}
