#pragma once

#include <nan.h>

namespace zent {
namespace profiler {

// The analytics recorder: the JavaScript agent describes each finished
// transaction as a plain object; the recorder renders it as the agent
// library's analytics event, queues the text and hands the queue to a report
// function on request. Until `initAnalytics` the other three do nothing; a
// first argument of undefined or null to `initAnalytics` or
// `recordTransaction` does nothing either.

// Signature: initAnalytics(identity: {applicationId, applicationName, tierId,
//   tierName, nodeId, nodeName}, report: (batch: string) => void): undefined
// Starts a fresh recorder (disabled, empty queue) in place of any earlier one.
NAN_METHOD(InitAnalytics);

// Signature: enableAnalytics(flag): undefined
// Recording is on only while the last flag given was the value true.
NAN_METHOD(EnableAnalytics);

// Signature: recordTransaction(transaction: object): undefined
// Applies no sensitive-data filter: the JavaScript agent filters the values
// it puts into the object. While recording is disabled the object is not read
// at all. One object's lists (exitCalls, userData and the five of httpData)
// hold at most 10000 elements together, holes included, and its texts at
// most the queue's bound (4 MiB) in UTF-8 bytes together: beyond either, the
// call throws a RangeError and queues nothing.
NAN_METHOD(RecordTransaction);

// Signature: reportTransactions(): undefined
// Calls the report function with the batch text "[" e1 ", " e2 ... "]" when
// events are queued. A report value that is not a function throws a
// TypeError and the events stay queued; when the report function throws, the
// events go back in front of the queue and the exception reaches the caller.
NAN_METHOD(ReportTransactions);

}  // namespace profiler
}  // namespace zent
