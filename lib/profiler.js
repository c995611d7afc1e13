'use strict';
// The profiling addon (zentrovalis): heap snapshots and summaries, object
// tracking, CPU profiles, GC and event-loop timing, process CPU time and the
// analytics recorder. Main thread only.
module.exports = require('./load').loadAddon('zentrovalis');
