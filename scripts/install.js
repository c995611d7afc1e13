'use strict';
// The package's install step: builds the two addons from the package's own
// sources with the system's toolchain (CMake, only the two addon targets)
// into addons/, unless they are there already for this Node.js. Every tool
// and Debian package the build needs is checked first, and what is missing
// is named with the Debian package that brings it. Nothing is downloaded.
//
// In a source checkout (the repository, with its tests) nothing is done:
// scripts/build.sh builds there.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const packageDir = path.resolve(__dirname, '..');
const addonDir = path.join(packageDir, 'addons');
const buildDir = path.join(packageDir, 'build');
const ADDONS = ['zent_quabrine', 'zentrovalis'];
// Written beside the addons: the Node.js ABI they were built for (the
// profiling addon is built against one Node.js's V8).
const STAMP = 'build-info.json';
const MIN_CMAKE = [3, 24];
// The libraries' development packages (scripts/setup.sh installs the same,
// with the test and benchmark ones).
const DEBIAN_DEV_PACKAGES = [
  'libboost-dev', 'libboost-log-dev', 'libboost-filesystem-dev', 'libboost-thread-dev', 'libboost-system-dev',
  'libboost-date-time-dev', 'libboost-chrono-dev', 'libboost-iostreams-dev', 'libboost-regex-dev',
  'libprotobuf-dev', 'libcpprest-dev', 'libssl-dev', 'libjsoncpp-dev', 'libzip-dev', 'zlib1g-dev',
];
const NODE_HEADER_DIRS = ['/usr/include/node', '/usr/local/include/node'];
// The flags of CI's plain build: line tables only, so that a build of the
// same sources at another path reuses what ccache holds.
const BUILD_FLAGS = '-O2 -g1 -DNDEBUG';

const say = (line) => console.log(`zent-native: ${line}`);

function fail(lines) {
  for (const line of [].concat(lines)) console.error(`zent-native: ${line}`);
  process.exit(1);
}

// The path of an executable found on PATH (or given with a slash), or null.
function findProgram(name) {
  const candidates = name.includes('/')
    ? [name]
    : (process.env.PATH || '').split(path.delimiter).filter(Boolean).map((dir) => path.join(dir, name));
  for (const candidate of candidates) {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not there
    }
  }
  return null;
}

function firstProgram(names) {
  for (const name of names) {
    const found = name && findProgram(name);
    if (found) return found;
  }
  return null;
}

function run(program, args, options = {}) {
  return spawnSync(program, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...options });
}

function addonsPresent() {
  if (!ADDONS.every((name) => fs.existsSync(path.join(addonDir, `${name}.node`)))) return false;
  try {
    const stamp = JSON.parse(fs.readFileSync(path.join(addonDir, STAMP), 'utf8'));
    return stamp.modules === process.versions.modules;
  } catch {
    // Put there by hand, without a stamp: taken as they are.
    return true;
  }
}

// What the build needs and this machine lacks, one line each.
function missingPrerequisites() {
  const missing = [];
  const cmake = findProgram('cmake');
  if (!cmake) {
    missing.push(`cmake ${MIN_CMAKE.join('.')} or newer (Debian package cmake)`);
  } else {
    const version = /cmake version (\d+)\.(\d+)/.exec(run(cmake, ['--version']).stdout || '');
    const [major, minor] = version ? [Number(version[1]), Number(version[2])] : [0, 0];
    if (major < MIN_CMAKE[0] || (major === MIN_CMAKE[0] && minor < MIN_CMAKE[1])) {
      missing.push(`cmake ${MIN_CMAKE.join('.')} or newer, found ${version ? `${major}.${minor}` : 'an unknown version'} ` +
        `at ${cmake} (Debian package cmake)`);
    }
  }
  if (!firstProgram([process.env.CXX, 'c++', 'g++', 'clang++'])) missing.push('a C++ compiler: c++ or g++ (Debian package g++)');
  if (!firstProgram([process.env.CC, 'cc', 'gcc', 'clang'])) missing.push('a C compiler: cc or gcc (Debian package gcc)');
  if (!firstProgram(['ninja', 'make'])) missing.push('make or ninja (Debian package make or ninja-build)');
  if (!findProgram('pkg-config')) missing.push('pkg-config (Debian package pkg-config)');
  if (!findProgram('protoc')) missing.push('protoc, the protobuf compiler (Debian package protobuf-compiler)');

  const headerDir = NODE_HEADER_DIRS.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!headerDir) {
    missing.push(`the Node.js headers: node_api.h in ${NODE_HEADER_DIRS.join(' or ')} (Debian package libnode-dev, ` +
      'or the nodejs package of the distribution that installed this Node.js)');
  } else {
    let abi = null;
    try {
      abi = (/#define NODE_MODULE_VERSION (\d+)/.exec(fs.readFileSync(path.join(headerDir, 'node_version.h'), 'utf8')) || [])[1];
    } catch {
      // read as unknown
    }
    if (abi !== process.versions.modules) {
      missing.push(`the headers of this Node.js (${process.version}, ABI ${process.versions.modules}): ${headerDir} ` +
        `holds ${abi ? `ABI ${abi}` : 'headers of an unknown version'}`);
    }
  }

  // Debian's package database, where there is one.
  const dpkgQuery = findProgram('dpkg-query');
  if (dpkgQuery) {
    const result = run(dpkgQuery, ['-W', '-f=${Package} ${Status}\n', ...DEBIAN_DEV_PACKAGES]);
    const installed = new Set((result.stdout || '').split('\n')
      .map((line) => line.trim().split(/\s+/))
      .filter((words) => words.slice(-3).join(' ') === 'install ok installed')
      .map((words) => words[0].replace(/:.*$/, '')));
    const absent = DEBIAN_DEV_PACKAGES.filter((name) => !installed.has(name));
    if (absent.length) missing.push(`the Debian packages ${absent.join(' ')}`);
  }
  return missing;
}

function build() {
  const cmake = findProgram('cmake');
  const ninja = findProgram('ninja');
  fs.rmSync(buildDir, { recursive: true, force: true });
  fs.mkdirSync(buildDir, { recursive: true });
  const logFile = path.join(packageDir, 'build.log');
  const configure = [
    '-S', packageDir, '-B', buildDir, ...(ninja ? ['-G', 'Ninja'] : []),
    '-DCMAKE_BUILD_TYPE=RelWithDebInfo', `-DCMAKE_C_FLAGS_RELWITHDEBINFO=${BUILD_FLAGS}`,
    `-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${BUILD_FLAGS}`, '-DZENT_BUILD_ADDONS=ON', '-DZENT_BUILD_PROFILER=ON',
    '-DZENT_BUILD_TESTS=OFF', '-DZENT_BUILD_BENCH=OFF', '-DZENT_BUILD_EXAMPLES=OFF',
  ];
  const jobs = String(Number(process.env.CMAKE_BUILD_PARALLEL_LEVEL) || os.availableParallelism());
  const steps = [
    ['configure', configure],
    ['build', ['--build', buildDir, '-j', jobs, '--target', ...ADDONS]],
  ];
  let log = '';
  for (const [step, args] of steps) {
    const result = run(cmake, args, { cwd: packageDir });
    log += `$ cmake ${args.join(' ')}\n${result.stdout || ''}${result.stderr || ''}`;
    if (result.status !== 0) {
      fs.writeFileSync(logFile, log);
      const output = `${result.stdout || ''}${result.stderr || ''}`.split('\n');
      const errors = output.filter((line) => /error|Error|Could NOT find|not found/.test(line)).slice(0, 40);
      fail([`the addons' ${step} failed${result.error ? ` (${result.error.message})` : ''}; the full log is ${logFile}`,
        ...(errors.length ? errors : output.slice(-40))]);
    }
  }
  fs.mkdirSync(addonDir, { recursive: true });
  for (const name of ADDONS) {
    fs.copyFileSync(path.join(buildDir, 'addons', `${name}.node`), path.join(addonDir, `${name}.node`));
  }
  fs.writeFileSync(path.join(addonDir, STAMP),
    `${JSON.stringify({ node: process.version, modules: process.versions.modules, flags: BUILD_FLAGS })}\n`);
  // Only the two addons are kept: the build tree holds the agent library's
  // objects and archives, hundreds of megabytes.
  fs.rmSync(buildDir, { recursive: true, force: true });
}

function main() {
  if (fs.existsSync(path.join(packageDir, 'tests', 'CMakeLists.txt'))) {
    say('a source checkout: nothing to install (scripts/build.sh builds the addons here)');
    return;
  }
  if (addonsPresent()) {
    say(`the addons are present in ${addonDir}`);
    return;
  }
  const missing = missingPrerequisites();
  if (missing.length) {
    fail(['cannot build the addons: this machine lacks', ...missing.map((m) => `  - ${m}`),
      'On Debian: apt-get install cmake g++ make pkg-config protobuf-compiler ' +
        `${DEBIAN_DEV_PACKAGES.join(' ')}, then install this package again.`]);
  }
  const started = Date.now();
  say('building the addons (CMake, the system toolchain) ...');
  build();
  say(`built ${ADDONS.map((name) => `${name}.node`).join(' and ')} in ${((Date.now() - started) / 1000).toFixed(0)} s`);
}

main();
