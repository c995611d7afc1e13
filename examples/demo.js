'use strict';
// Sample workload with the addons loaded. Grows as the addons are built.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const buildDir = process.env.ZENT_BUILD_DIR || path.join(__dirname, '..', 'build');
const core = path.join(buildDir, 'examples', 'core_demo');
if (fs.existsSync(core)) {
  process.stdout.write(execFileSync(core, { encoding: 'utf8' }));
}
