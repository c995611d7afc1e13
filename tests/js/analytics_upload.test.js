'use strict';
// The analytics upload on the host road: the delegate reads each batch from
// the agent's own buffer, later batches are written into the buffers of
// those whose Buffers were collected, and every batch still reaches the
// analytics sink whole; a postData Buffer the delegate keeps keeps its bytes,
// also through the end of a worker's environment. Queued events outlive a
// re-registration, and shutDown sends them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { startControllerStandIn, answers } = require('./support/controller_stand_in');
const { gatheringConfiguration, startMonitoredAgent, waitUntil } = require('./support/monitored_agent');

const settle = () => new Promise((resolve) => setImmediate(resolve));

const ordersRequest = (i) => ({
  url: `/orders/${i}`, method: 'GET', parsedPathName: `/orders/${i}`, parsedParameterString: '',
  headers: { host: 'shop:80' },
});

test('analytics batches arrive whole while their buffers are reused; a kept postData keeps its bytes', async () => {
  const standIn = await startControllerStandIn();
  try {
    standIn.script('config', answers.success('config', gatheringConfiguration(0)));
    const { agent, delegate } = await startMonitoredAgent(standIn);
    const send = delegate.sendRequest;
    // The first batch's Buffer is kept; of the others only a copy.
    let kept = null;
    const sent = [];
    delegate.sendRequest = function sendRequest(request) {
      if (request.type === 'ANALYTICS') {
        const body = request.postData;
        if (kept === null) kept = body;
        sent.push(Buffer.from(body));
      }
      return send.call(this, request);
    };

    const rounds = [];
    for (let round = 0; round < 6; round++) {
      const guids = [];
      // Batches of different sizes and texts, one URL parameter growing.
      for (let i = 0; i < 5 + 7 * ((round * 5) % 6); i++) {
        const query = `p1a=${String(round).repeat(1 + i * 3)}`;
        const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', {
          url: `/orders/${round}/${i}?${query}`, method: 'GET', parsedPathName: `/orders/${round}/${i}`,
          parsedParameterString: query, headers: { host: 'shop:80' },
        }, true);
        guids.push(bt.guid);
        agent.stopBusinessTransaction(bt.btGuid);
      }
      rounds.push(guids);
      agent.sendAnalyticsData();
      await waitUntil(() => standIn.requestsOf('analytics').length > round, 10000, `upload ${round}`);
      // The delegate is done with the request: its Buffer (unless kept) is
      // collected and the agent may write the next batch into its memory.
      if (global.gc) global.gc();
      await settle();
      await settle();
    }

    const uploads = standIn.requestsOf('analytics');
    assert.equal(uploads.length, rounds.length);
    uploads.forEach((upload, round) => {
      assert.ok(upload.body.equals(sent[round]), `upload ${round} is the body the delegate read`);
      const events = JSON.parse(upload.body.toString());
      assert.deepEqual(events.map((e) => e.requestGUID), rounds[round], `upload ${round}`);
      assert.deepEqual(events.map((e) => e.segments[0].httpData.parameters.p1a),
        rounds[round].map((_, i) => String(round).repeat(1 + i * 3)), `upload ${round}`);
    });
    assert.ok(kept.equals(sent[0]), 'the kept Buffer still holds the first batch');
  } finally {
    await standIn.close();
  }
});

test('a worker ended while its delegate keeps an analytics postData leaves the process clean', async () => {
  const standIn = await startControllerStandIn();
  try {
    standIn.script('config', answers.success('config', gatheringConfiguration(0)));
    const workerData = {
      support: path.join(__dirname, 'support/monitored_agent'),
      controllerInfo: standIn.controllerInfo(),
      analyticsInfo: standIn.analyticsInfo(),
    };
    // The worker keeps the Buffer of its upload and is ended as soon as the
    // delegate has it: the Buffer outlives the agent and goes with the
    // environment.
    const worker = `
      const { workerData, parentPort } = require('worker_threads');
      const { startMonitoredAgent } = require(workerData.support);
      (async () => {
        const standIn = { controllerInfo: () => workerData.controllerInfo, analyticsInfo: () => workerData.analyticsInfo };
        const { agent, delegate } = await startMonitoredAgent(standIn);
        const send = delegate.sendRequest;
        delegate.sendRequest = function sendRequest(request) {
          if (request.type === 'ANALYTICS') {
            globalThis.kept = request.postData;
            parentPort.postMessage(globalThis.kept.length);
          }
          return send.call(this, request);
        };
        for (let i = 0; i < 20; i++) {
          const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', { url: '/orders/' + i, method: 'GET',
            parsedPathName: '/orders/' + i, parsedParameterString: '', headers: { host: 'shop:80' } }, true);
          agent.stopBusinessTransaction(bt.btGuid);
        }
        agent.sendAnalyticsData();
      })();
    `;
    const script = `
      const { Worker } = require('worker_threads');
      const worker = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: ${JSON.stringify(workerData)} });
      worker.once('message', (length) => {
        process.stdout.write('lent ' + (length > 0) + ';');
        worker.terminate();
      });
      worker.on('error', (e) => process.stdout.write('error ' + e.message));
      worker.on('exit', () => process.stdout.write('worker ended'));
    `;
    const { code, stdout, stderr } = await new Promise((resolve) => {
      const child = spawn(process.execPath, ['--expose-gc', '-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (d) => { out += d; });
      child.stderr.on('data', (d) => { err += d; });
      const killer = setTimeout(() => child.kill('SIGKILL'), 60000);
      child.on('exit', (exitCode, signal) => {
        clearTimeout(killer);
        resolve({ code: exitCode ?? signal, stdout: out, stderr: err });
      });
    });
    assert.equal(code, 0, stderr);
    assert.equal(stdout, 'lent true;worker ended');
  } finally {
    await standIn.close();
  }
});

test('events queued before a re-registration, and those of transactions that end after it, reach the sink', async () => {
  const standIn = await startControllerStandIn();
  try {
    standIn.script('config', answers.success('config', gatheringConfiguration(0)));
    const { agent, calls } = await startMonitoredAgent(standIn);
    const running = Array.from({ length: 5 }, (_, i) => agent.startBusinessTransaction('NODEJS_WEB', '', '',
      ordersRequest(`running-${i}`), true));
    const finished = [];
    for (let i = 0; i < 50; i++) {
      const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', ordersRequest(i), true);
      finished.push(bt.guid);
      agent.stopBusinessTransaction(bt.btGuid);
    }

    standIn.script('config', answers.success('config', { reRegisterAppAgent: true }),
      answers.success('config', gatheringConfiguration(0)));
    agent.updateConfig();
    await waitUntil(() => calls('agentReset').length === 1, 10000, 'agentReset');
    // They end in the state they began in.
    for (const bt of running) agent.stopBusinessTransaction(bt.btGuid);
    agent.sendAnalyticsData();  // not before the node has registered again
    agent.updateConfig();
    await waitUntil(() => calls('agentInitialized').length === 2, 10000, 'the registration after the order');
    assert.equal(standIn.requestsOf('analytics').length, 0);

    agent.sendAnalyticsData();
    await waitUntil(() => standIn.requestsOf('analytics').length === 1, 10000, 'the analytics upload');
    const events = JSON.parse(standIn.requestsOf('analytics')[0].body.toString());
    assert.deepEqual(events.map((e) => e.requestGUID), [...finished, ...running.map((bt) => bt.guid)]);
  } finally {
    await standIn.close();
  }
});

for (const road of ['host', 'native']) {
  test(`shutDown sends the queued events before the process exits (${road} road)`, async () => {
    const standIn = await startControllerStandIn();
    const logDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-shutdown-'));
    try {
      standIn.script('config', answers.success('config', gatheringConfiguration(0)));
      const workerData = {
        support: path.join(__dirname, 'support/monitored_agent'),
        controllerInfo: standIn.controllerInfo(),
        analyticsInfo: standIn.analyticsInfo(),
      };
      // The child exits as soon as shutDown returns: only a send that is
      // over by then reaches the stand-in, here.
      const script = `
        const data = ${JSON.stringify(workerData)};
        const { startMonitoredAgent } = require(data.support);
        const standIn = {
          controllerInfo: (extra) => ({ ...data.controllerInfo, ...extra }), analyticsInfo: () => data.analyticsInfo,
        };
        (async () => {
          const { agent } = await startMonitoredAgent(standIn, { road: ${JSON.stringify(road)}, logLevel: 'INFO',
            logDir: ${JSON.stringify(logDir)} });
          const guids = [];
          for (let i = 0; i < 50; i++) {
            const bt = agent.startBusinessTransaction('NODEJS_WEB', '', '', { url: '/orders/' + i, method: 'GET',
              parsedPathName: '/orders/' + i, parsedParameterString: '', headers: { host: 'shop:80' } }, true);
            guids.push(bt.guid);
            agent.stopBusinessTransaction(bt.btGuid);
          }
          agent.shutDown();
          process.stdout.write(JSON.stringify(guids));
          process.exit(0);
        })();
      `;
      const { code, stdout, stderr } = await new Promise((resolve) => {
        const child = spawn(process.execPath, ['-e', script], { stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { err += d; });
        const killer = setTimeout(() => child.kill('SIGKILL'), 60000);
        child.on('exit', (exitCode, signal) => {
          clearTimeout(killer);
          resolve({ code: exitCode ?? signal, stdout: out, stderr: err });
        });
      });
      assert.equal(code, 0, stderr);
      const uploads = standIn.requestsOf('analytics');
      assert.equal(uploads.length, 1);
      assert.deepEqual(JSON.parse(uploads[0].body.toString()).map((e) => e.requestGUID), JSON.parse(stdout));
      const log = fs.readdirSync(logDir).map((f) => fs.readFileSync(path.join(logDir, f), 'utf8')).join('');
      assert.match(log, /\| INFO\|agent\| Sending 50 queued analytics events at shutdown/);
    } finally {
      await standIn.close();
      fs.rmSync(logDir, { recursive: true, force: true });
    }
  });
}
