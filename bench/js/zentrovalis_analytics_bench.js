'use strict';
// recordTransaction of a typical transaction object (two exit calls, HTTP
// data, user data) beside JSON.stringify(obj, null, 3) of the same object,
// the nearest thing Node.js itself does: both turn the object into an
// indented JSON text. The queue is reported (outside the timing) after each
// round so that the recorder never runs into its bound.
// Usage: node bench/js/zentrovalis_analytics_bench.js [rounds]
const path = require('path');
const { performance } = require('perf_hooks');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const z = require(path.join(addonDir, 'zentrovalis.node'));

const CALLS_PER_ROUND = 2000;

const typical = {
  eventTimestamp: '2024-05-01T09:03:07.250000Z',
  requestGUID: '6f1c2a7e-1b2c-4d5e-8f90-a1b2c3d4e5f6',
  transactionId: 4101,
  transactionName: '/checkout',
  clientRequestGUID: 'c0ffee00-0000-4000-8000-000000000001',
  requestExperience: 'SLOW',
  transactionTime: 1234,
  entryPoint: true,
  exitCalls: [
    { exitCallType: 'HTTP', avgResponseTimeMillis: 120, numberOfCalls: 1, numberOfErrors: 0, toEntityId: '77',
      toEntityType: 'APPLICATION_COMPONENT' },
    { exitCallType: 'DB', avgResponseTimeMillis: 45, numberOfCalls: 2, numberOfErrors: 1 },
  ],
  httpData: {
    url: 'http://shop.example/checkout?step=2',
    principal: 'alice',
    sessionId: 's-42',
    cookies: [{ name: 'JSESSIONID', value: 'abc' }],
    headers: [{ name: 'Accept', value: 'text/html' }, { name: 'User-Agent', value: 'bench/1.0' }],
    parameters: [{ name: 'step', value: '2' }, { name: 'q', value: 'café' }],
  },
  userData: [{ name: 'count', value: 5 }, { name: 'ratio', value: 1.5 }, { name: 'vip', value: true }],
};

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function perCallMicros(fn) {
  const start = performance.now();
  for (let i = 0; i < CALLS_PER_ROUND; i++) fn();
  return ((performance.now() - start) * 1000) / CALLS_PER_ROUND;
}

function main() {
  const rounds = Math.max(1, Number(process.argv[2]) || 20);
  let reportedBytes = 0;
  z.initAnalytics({ applicationId: '12', applicationName: 'Shop', tierId: '34', tierName: 'web', nodeId: '56',
    nodeName: 'node-1' }, (batch) => { reportedBytes += batch.length; });
  z.enableAnalytics(true);
  let sink = 0;
  const stringify = [];
  const record = [];
  for (let i = 0; i < rounds; i++) {
    stringify.push(perCallMicros(() => { sink += JSON.stringify(typical, null, 3).length; }));
    record.push(perCallMicros(() => z.recordTransaction(typical)));
    z.reportTransactions();
  }
  const baseline = median(stringify);
  const subject = median(record);
  console.log(`zentrovalis analytics recorder, ${rounds} rounds of ${CALLS_PER_ROUND} calls, medians; node ${process.version}`);
  console.log('one typical transaction object');
  console.log(`  ${'JSON.stringify(obj, null, 3)'.padEnd(44)} ${baseline.toFixed(2).padStart(10)} us  (baseline)`);
  console.log(`  ${'recordTransaction(obj)'.padEnd(44)} ${subject.toFixed(2).padStart(10)} us  ` +
    `x_baseline ${(subject / baseline).toFixed(2)} (lower is better)`);
  return sink + reportedBytes;
}

main();
