'use strict';
// The npm package as a JavaScript agent's developer gets it: packed from the
// tree, installed from the tarball alone (offline) into an empty project,
// where its install step builds the two addons with the system's toolchain;
// then require('zent-native') and require('zent-native/profiler') give them.
// Also what the tarball holds, and what the install step says on a machine
// that lacks the tools.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');

const ROOT = path.join(__dirname, '../..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zent-package-'));
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

const npm = (args, cwd) => execFileSync('npm', args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

// Packed once for all tests.
const pack = JSON.parse(npm(['pack', '--json', '--pack-destination', work], ROOT))[0];
const tarball = path.join(work, pack.filename);
const packedFiles = pack.files.map((f) => f.path);

test('the tarball holds the addons\' sources, the entry points and the declarations, and no tests', () => {
  for (const file of ['package.json', 'lib/index.js', 'lib/profiler.js', 'types/index.d.ts', 'types/profiler.d.ts',
    'scripts/install.js', 'CMakeLists.txt', 'cmake/NodeAddon.cmake', 'protos/CMakeLists.txt', 'src/CMakeLists.txt',
    'binding/quabrine.cc', 'profiler/zentrovalis.cc', 'node_modules/nan/nan.h']) {
    assert.ok(packedFiles.includes(file), `${file} is in the tarball`);
  }
  assert.ok(packedFiles.some((f) => f.startsWith('protos/') && f.endsWith('.proto')));
  const allowed = /^(package\.json|README\.md|CMakeLists\.txt|scripts\/install\.js|(lib|types|cmake|protos|src|binding|profiler|addons|node_modules\/nan)\/.+)$/;
  assert.deepEqual(packedFiles.filter((f) => !allowed.test(f)), []);
  assert.deepEqual(packedFiles.filter((f) => /(^|\/)(tests?|bench|examples)\/|_test\.cc$/.test(f) &&
    !f.startsWith('node_modules/')), []);
});

test('installed offline from the tarball, the package builds its addons and both entries load',
  { timeout: 40 * 60 * 1000 }, (t) => {
    const project = path.join(work, 'project');
    fs.mkdirSync(project);
    // npm runs a dependency's install step where the project allows it
    // (npm 11's allowScripts, which names a tarball by its file: path;
    // earlier versions run it anyway).
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({
      name: 'agent-project', version: '1.0.0', private: true,
      allowScripts: { 'zent-native': true, [`file:${tarball}`]: true },
    }));
    const started = Date.now();
    npm(['install', '--offline', '--no-audit', '--no-fund', tarball], project);
    t.diagnostic(`npm install of the tarball (addon build included): ${((Date.now() - started) / 1000).toFixed(1)} s`);

    const installed = path.join(project, 'node_modules', 'zent-native');
    // Only the two addons are kept of the build.
    assert.deepEqual(fs.readdirSync(path.join(installed, 'addons')).sort(),
      ['build-info.json', 'zent_quabrine.node', 'zentrovalis.node']);
    assert.equal(fs.existsSync(path.join(installed, 'build')), false);

    const script = `
      const { NodeAgent } = require('zent-native');
      const profiler = require('zent-native/profiler');
      const agent = new NodeAgent(JSON.stringify({ logfiles: [{ outputType: 'console', level: 'FATAL' }] }));
      let thrown = null;
      try { agent.getInitialMetricDataRequestDelay(); } catch (error) { thrown = error.message; }
      console.log(JSON.stringify({
        agentFile: require.resolve('zent-native'),
        profilerFile: require.resolve('zent-native/profiler'),
        started: agent.startBusinessTransaction('NODEJS_WEB', '', '', {}, true) ?? null,
        thrown,
        cpuTime: profiler.cpuTime(),
        tracking: profiler.isObjectTrackingSupported(),
      }));`;
    const result = JSON.parse(execFileSync(process.execPath, ['-e', script], { cwd: project, encoding: 'utf8' }));
    assert.equal(result.agentFile, path.join(installed, 'lib', 'index.js'));
    assert.equal(result.profilerFile, path.join(installed, 'lib', 'profiler.js'));
    // Before initializeNodeAgent a transaction is refused and the metric
    // delay throws.
    assert.equal(result.started, null);
    assert.equal(result.thrown, 'NodeAgent is not initialized');
    assert.ok(result.cpuTime > 0);
    assert.equal(result.tracking, true);
  });

test('on a machine without the tools the install step names each one with its Debian package and builds nothing', () => {
  const unpacked = path.join(work, 'unpacked');
  fs.mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', tarball, '-C', unpacked]);
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  // Debian's package database with everything but libcpprest-dev.
  fs.writeFileSync(path.join(bin, 'dpkg-query'), [
    '#!/bin/sh',
    'for a in "$@"; do case "$a" in -*|libcpprest-dev) ;; *) echo "$a install ok installed";; esac; done',
  ].join('\n'), { mode: 0o755 });
  const packageDir = path.join(unpacked, 'package');
  const run = spawnSync(path.join(bin, 'node'), [path.join(packageDir, 'scripts', 'install.js')],
    { env: { PATH: bin, HOME: work }, encoding: 'utf8' });
  assert.equal(run.status, 1, run.stdout + run.stderr);
  for (const expected of [/cmake 3\.24 or newer \(Debian package cmake\)/, /a C\+\+ compiler: .*\(Debian package g\+\+\)/,
    /a C compiler/, /make or ninja/, /pkg-config \(Debian package pkg-config\)/,
    /protoc.*\(Debian package protobuf-compiler\)/, /the Debian packages libcpprest-dev$/m]) {
    assert.match(run.stderr, expected);
  }
  assert.equal(fs.existsSync(path.join(packageDir, 'addons')), false);
  assert.equal(fs.existsSync(path.join(packageDir, 'build')), false);
  // Without its addons the package says how to get them.
  assert.throws(() => require(packageDir), /zent_quabrine\.node is missing: .*npm rebuild zent-native/);
  assert.throws(() => require(path.join(packageDir, 'lib', 'profiler.js')), /zentrovalis\.node is missing/);
});
