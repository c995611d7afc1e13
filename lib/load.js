'use strict';
// Loads one of the package's addons from its addons/ folder, where the
// package's install step put it.
const path = require('path');

const addonDir = path.join(__dirname, '..', 'addons');

function loadAddon(name) {
  const file = path.join(addonDir, `${name}.node`);
  try {
    return require(file);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    throw new Error(`zent-native: ${file} is missing: the package's install step did not build it. ` +
      'Run "npm rebuild zent-native" and read what it says (npm 11 runs the step only where the project ' +
      'allows it: "npm install-scripts approve zent-native")', { cause: error });
  }
}

module.exports = { loadAddon };
