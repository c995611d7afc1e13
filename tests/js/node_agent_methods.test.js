'use strict';
// The transaction, exit-call, error, metric and event methods of NodeAgent
// before initialisation: their argument checks and conversions, and what
// they answer without an agent.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const { NodeAgent } = require(path.join(addonDir, 'zent_quabrine.node'));

const QUIET = JSON.stringify({ logfiles: [{ outputType: 'console', level: 'FATAL' }] });
const NOT_INITIALIZED = 'NodeAgent is not initialized';
const EXTERNAL = 'assertion (valueType0 == napi_external) failed: Expected an external value.';
const A_STRING = 'A string was expected';
const A_NUMBER = 'A number was expected';
const A_BOOLEAN = 'A boolean was expected';
const AN_EXTERNAL = 'Invalid argument';

test('checks and conversions before initialisation, then the answer for an unknown handle', () => {
  const agent = new NodeAgent(QUIET);
  // A handle-like external: the module's own handles come only from an
  // initialised agent, so one made by a probe module stands in.
  const external = makeExternal();
  const startArgs = ['NODEJS_WEB', '', '', {}, true];
  const exitArgs = [external, 'HTTP', 'HTTP', 'backend', 'GET', '/x', [{ property: 'HOST', value: 'h' }], false];
  // [call, expected: { throws: message } or { returns: value }]
  const rows = [
    // startBusinessTransaction
    [() => agent.startBusinessTransaction(...startArgs.slice(0, 4)), { throws: 'assertion (argc == 5) failed: Error: entrypointType, optionalName, correlation header, request and isHttpRequest must be specified' }],
    [() => agent.startBusinessTransaction(...startArgs, 'extra'), { throws: 'assertion (argc == 5) failed: Error: entrypointType, optionalName, correlation header, request and isHttpRequest must be specified' }],
    [() => agent.startBusinessTransaction(...startArgs), { returns: undefined }],
    [() => agent.startBusinessTransaction(undefined, undefined, undefined, 'not an object', 'not a boolean'), { returns: undefined }],
    [() => agent.startBusinessTransaction({ toString() { throw new Error('no text'); } }, '', '', {}, true), { throws: 'no text' }],
    // stopBusinessTransaction
    [() => agent.stopBusinessTransaction(), { throws: 'assertion (argc == 1) failed: Error: btGuid must be specified' }],
    [() => agent.stopBusinessTransaction({}), { throws: EXTERNAL }],
    [() => agent.stopBusinessTransaction(external), { returns: undefined }],
    [() => agent.btPurgeChecker(), { returns: undefined }],
    // startExitCall
    [() => agent.startExitCall(...exitArgs.slice(0, 7)), { throws: 'assertion (argc == 8) failed: Error: txn, exitType, exitSubType, backendName, category, command, identifyingProperties and useBackendConfig must be specified' }],
    [() => agent.startExitCall('txn', ...exitArgs.slice(1)), { throws: EXTERNAL }],
    [() => agent.startExitCall(...exitArgs.slice(0, 6), { property: 'HOST' }, false), { throws: 'assertion (isArg5Array == true) failed: Error: properties must be an Array!' }],
    [() => agent.startExitCall(...exitArgs.slice(0, 6), ['HOST'], false), { throws: 'assertion (elementType == napi_object) failed: properties value must be object' }],
    [() => agent.startExitCall(...exitArgs.slice(0, 7), 'false'), { throws: A_BOOLEAN }],
    [() => agent.startExitCall(external, undefined, 5, null, 1, 2, [], true), { returns: undefined }],
    [() => agent.startExitCall(...exitArgs), { returns: undefined }],
    // stopExitCall, getCorrelationHeader, disableResolutionForExitCall
    [() => agent.stopExitCall(), { throws: 'assertion (argc == 1) failed: Error: exit call id must be specified' }],
    [() => agent.stopExitCall(5), { throws: EXTERNAL }],
    [() => agent.stopExitCall(external), { returns: undefined }],
    [() => agent.getCorrelationHeader(external, 2), { throws: 'assertion (argc == 1) failed: Error: exit call id must be specified' }],
    [() => agent.getCorrelationHeader('x'), { throws: AN_EXTERNAL }],
    [() => agent.getCorrelationHeader(external), { returns: 'notxdetect=true' }],
    [() => agent.disableResolutionForExitCall(), { throws: 'assertion (argc == 1) failed: Error: exit call id must be specified' }],
    [() => agent.disableResolutionForExitCall({}), { throws: AN_EXTERNAL }],
    [() => agent.disableResolutionForExitCall(external), { returns: undefined }],
    // identity
    [() => agent.getBusinessTransactionGuid(), { throws: 'assertion (argc == 1) failed: Error: transaction context must be specified' }],
    [() => agent.getBusinessTransactionGuid(external), { returns: '' }],
    [() => agent.getBusinessTransactionId(external, 1), { throws: 'assertion (argc == 1) failed: Error: txn must be specified' }],
    [() => agent.getBusinessTransactionId(external), { returns: 0 }],
    [() => agent.getEumCookieFields(external), { throws: 'assertion (argc == 2) failed: Error: transaction context and shortForm must be specified' }],
    [() => agent.getEumCookieFields(external, 1), { throws: A_BOOLEAN }],
    [() => agent.getEumCookieFields(external, true), { returns: undefined }],
    // errors
    [() => agent.addErrorToTransaction(external, 'n', 'm'), { throws: 'assertion (argc >= 4 && argc <= 5) failed: Error: Transaction guid, error name, error message, errorCode, and optional stack trace expected' }],
    [() => agent.addErrorToTransaction(external, 'n', 'm', 500, {}, 6), { throws: 'assertion (argc >= 4 && argc <= 5) failed: Error: Transaction guid, error name, error message, errorCode, and optional stack trace expected' }],
    [() => agent.addErrorToTransaction(external, 'n', 7, 500), { throws: A_STRING }],
    [() => agent.addErrorToTransaction(external, 'n', 'm', 'x', 'trace'), { throws: 'Expected stack trace as Object for optional fifth argument' }],
    [() => agent.addErrorToTransaction(external, 'n', 'm', 'x', { elements: [{ klass: 'K', method: 'm', fileName: 1 }] }), { throws: A_STRING }],
    [() => agent.addErrorToTransaction(external, 'n', 'm', 'x', { elements: [5, { klass: 'K', method: 'm', fileName: 'f', lineNumber: 'x' }] }), { returns: undefined }],
    [() => agent.addErrorToTransaction(external, 'n', 'm', 500), { returns: undefined }],
    [() => agent.addErrorToExitCall(external, 'n'), { throws: 'assertion (argc == 3) failed: Error: ExitCall guid, error name and error message expected' }],
    [() => agent.addErrorToExitCall(external, 'n', 'm'), { returns: undefined }],
    [() => agent.addHttpErrorToExitCall(external, 'n', 'm'), { throws: 'assertion (argc == 4) failed: Error: ExitCall guid, error name, error message and error code expected' }],
    [() => agent.addHttpErrorToExitCall(external, 'n', 'm', '404'), { returns: undefined }],
    [() => agent.addErrorWithStackTraceToExitCall(external, 'm'), { throws: 'assertion (argc >= 3 && argc <= 4) failed: Error: ExitCall guid, error message, and stack trace data expected with optional status code' }],
    [() => agent.addErrorWithStackTraceToExitCall(external, 'm', null), { throws: 'Object expected as third parameter' }],
    [() => agent.addErrorWithStackTraceToExitCall(external, 'm', {}, 500), { returns: undefined }],
    // analytics user data
    [() => agent.addAnalyticsUserData(external), { throws: 'assertion (argc == 2) failed: Error: txn, userData must be specified' }],
    [() => agent.addAnalyticsUserData(5, []), { throws: EXTERNAL }],
    [() => agent.addAnalyticsUserData(external, 'data'), { throws: 'assertion (valueType1 == napi_object) failed: userData must be an Object!' }],
    [() => agent.addAnalyticsUserData(external, [{ name: 'n', value: 1 }]), { returns: undefined }],
    // transaction snapshots
    [() => agent.isSnapshotRequired(), { throws: 'assertion (argc == 1) failed: Error: btGuid must be specified' }],
    [() => agent.isSnapshotRequired(external), { returns: false }],
    [() => agent.setSnapshotRequired(external, 2), { throws: 'assertion (argc == 1) failed: Error: btGuid must be specified' }],
    [() => agent.setSnapshotRequired(external), { returns: undefined }],
    [() => agent.setHttpParamsInTransactionSnapshot(external, '/u', 'GET'), { throws: 'assertion (argc == 4) failed: Error: txn, url, method and statusCode must be specified' }],
    [() => agent.setHttpParamsInTransactionSnapshot(external, '/u', 'GET', '200'), { returns: undefined }],
    [() => agent.addHttpDataToTransactionSnapshot(external), { throws: 'assertion (argc == 2) failed: Error: txn and request must be specified' }],
    [() => agent.addHttpDataToTransactionSnapshot(external, 'no object'), { returns: undefined }],
    [() => agent.addTransactionSnapshot(external, {}), { throws: 'assertion (argc == 3) failed: Error: txn, transactionSnapshot and snapshotData must be specified' }],
    [() => agent.addTransactionSnapshot(external, 'snapshot', {}), { throws: 'assertion (valueType1 == napi_object) failed: TransactionSnapshot must be an object' }],
    [() => agent.addTransactionSnapshot(external, {}, undefined), { returns: undefined }],
    // process snapshots and instance tracking
    [() => agent.addProcessSnapshotGuid(external), { throws: 'assertion (argc == 2) failed: Error: txn and snapshotGuid must be specified' }],
    [() => agent.addProcessSnapshotGuid(external, { toString() { throw new Error('no guid'); } }), { throws: 'no guid' }],
    [() => agent.addProcessSnapshotGuid(external, 'g'), { returns: undefined }],
    [() => agent.addProcessSnapshot(), { throws: 'assertion (argc == 1) failed: Error: compressedProcessSnapshot must be specified' }],
    [() => agent.addProcessSnapshot('snapshot'), { throws: 'assertion (valueType0 == napi_object) failed: compressedProcessSnapshot must be object' }],
    [() => agent.addProcessSnapshot({}), { throws: NOT_INITIALIZED }],
    [() => agent.getUserProcessSnapshotRequest(), { throws: NOT_INITIALIZED }],
    [() => agent.getInstanceTrackingConfig(), { throws: NOT_INITIALIZED }],
    [() => agent.addInstanceData({}, 1), { throws: 'assertion (argc == 1) failed: Error: instanceCounts must be specified' }],
    [() => agent.addInstanceData(null), { throws: 'assertion ((instanceCountsValueType != napi_undefined && instanceCountsValueType != napi_null && instanceCountsValueType == napi_object)) failed: Error: instanceCounts must be an Object!' }],
    [() => agent.addInstanceData({ instances: 5 }), { throws: 'assertion (instanceCountsObjectType == napi_object) failed: Error: instances must be an Object!' }],
    [() => agent.addInstanceData({ instances: [] }), { throws: NOT_INITIALIZED }],
    // metrics and events need the agent, after their checks
    [() => agent.addCustomMetric('m', 1, 1, 1), { throws: 'assertion (argc == 5) failed: Error: name, aggregatorType, timeRollup, clusterRollup and holeHandling must be specified' }],
    [() => agent.addCustomMetric('m', '1', 1, 1, 1), { throws: NOT_INITIALIZED }],
    [() => agent.addCustomMetric(5, 1, 1, 1, 1), { throws: A_STRING }],
    [() => agent.addMetric('m', '1', 1, 1, 1), { throws: A_NUMBER }],
    [() => agent.addMetric('m', 1, 1, 1, 1), { throws: NOT_INITIALIZED }],
    [() => agent.reportMetric(external), { throws: 'assertion (argc == 2) failed: Error: metricId and value must be specified' }],
    [() => agent.reportMetric(external, '5'), { throws: A_NUMBER }],
    [() => agent.reportMetric(external, 5.5), { throws: NOT_INITIALIZED }],
    [() => agent.addEvent('INFO', 'AGENT_EVENT', 's'), { throws: 'assertion (argc == 4) failed: Error: severity, type and summary must be specified' }],
    [() => agent.addEvent('INFO', 'AGENT_EVENT', 's', null), { throws: 'assertion ((detailsValueType != napi_undefined && detailsValueType != napi_null && detailsValueType == napi_object)) failed: Error: details must be an Object!' }],
    [() => agent.addEvent('INFO', 'AGENT_EVENT', 's', 'text'), { throws: 'assertion ((detailsValueType != napi_undefined && detailsValueType != napi_null && detailsValueType == napi_object)) failed: Error: details must be an Object!' }],
    [() => agent.addEvent('INFO', 'AGENT_EVENT', 's', []), { throws: NOT_INITIALIZED }],
  ];
  for (const [call, expected] of rows) {
    if ('throws' in expected) {
      assert.throws(call, { message: expected.throws }, call.toString());
    } else {
      assert.deepEqual(call(), expected.returns, call.toString());
    }
  }
});

test('a method called on an object that is no NodeAgent is refused before it runs', () => {
  const agent = new NodeAgent(QUIET);
  for (const receiver of [{}, Object.create(NodeAgent.prototype), null]) {
    assert.throws(() => NodeAgent.prototype.getCorrelationHeader.call(receiver, makeExternal()), { message: 'Illegal invocation' });
  }
  // With two agents in the environment each still finds its own object.
  const second = new NodeAgent(QUIET);
  assert.equal(agent.getBusinessTransactionId(makeExternal()), 0);
  assert.equal(second.getBusinessTransactionId(makeExternal()), 0);
});

// An external value that no agent issued.
function makeExternal() {
  return require(path.join(addonDir, 'zent_external_probe.node')).external(0x5eed);
}
