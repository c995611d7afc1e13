'use strict';
// What the agent's logging costs the service: agents made again and again
// with one logging configuration share their log file.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { NodeAgent } = require('./support/agent');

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
