'use strict';
// The zent_quabrine module under test, and NodeAgents that log into files of
// their own for the suites that drive a whole agent.
const fs = require('fs');
const os = require('os');
const path = require('path');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../../build/addons');
const modulePath = path.join(addonDir, 'zent_quabrine.node');
const { NodeAgent } = require(modulePath);

// The agent's identity as the tests give it.
const APP = { appName: 'shop', tierName: 'web', nodeName: 'node-1', agentType: 'NODEJS' };
// controllerInfo fields that choose the native road.
const NATIVE = { nativeHTTPClient: { enabled: true } };

const logDirs = [];
// A NodeAgent logging every channel but "protobuf" at TRACE (or the level
// given) into a file of its own; log() reads what it wrote so far.
function newAgent(level = 'TRACE') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-agent-'));
  logDirs.push(dir);
  const configuration = JSON.stringify({ logfiles: [{ root_directory: dir, filename: 'agent.log', level }] });
  const agent = new NodeAgent(configuration);
  const log = () => {
    try {
      return fs.readFileSync(path.join(dir, 'agent.log'), 'utf8');
    } catch {
      return '';
    }
  };
  return { agent, log, dir };
}

// Removes the log directories made so far (the files stay open in the
// agents, which live as long as the process).
function removeLogDirs() {
  while (logDirs.length) fs.rmSync(logDirs.pop(), { recursive: true, force: true });
}

module.exports = { NodeAgent, addonDir, modulePath, APP, NATIVE, newAgent, removeLogDirs };
