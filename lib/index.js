'use strict';
// The agent addon (zent_quabrine): { NodeAgent }. The profiling addon is
// require('zent-native/profiler'): it hooks the event loop and the garbage
// collector as it loads, so it is loaded only where it is asked for.
module.exports = require('./load').loadAddon('zent_quabrine');
