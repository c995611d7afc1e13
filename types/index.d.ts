// The agent addon (zent_quabrine): `require('zent-native')` gives
// `{ NodeAgent }`, the native agent that the JavaScript agent drives.
//
// How a NodeAgent answers bad input, for every method:
// - A wrong number of arguments, or an argument of the wrong kind where the
//   method checks it, throws an Error "assertion (<condition>) failed:
//   <text>" and changes nothing.
// - An argument that must be a string, number or boolean and is not throws
//   Node-API's Error ("A string was expected", "A number was expected",
//   "A boolean was expected"); a value that is no handle where a handle is
//   read throws "Invalid argument". Nothing of the call takes effect.
// - A handle the agent no longer holds (its transaction or exit call stopped,
//   dropped or from before a re-registration) is no error: the call does
//   nothing, or answers as for nothing (an empty text, false, undefined).
// - Before `initializeNodeAgent` the methods marked "Needs an initialised
//   agent" throw "NodeAgent is not initialized"; the others answer as for an
//   unknown handle and the periodic jobs do nothing.
// - The agent never lets a native failure through as a crash: an unexpected
//   one throws "unknown native exception".

declare const transactionHandle: unique symbol;
declare const exitCallHandle: unique symbol;
declare const metricHandle: unique symbol;

/** A started business transaction (an opaque external value): passed back as `txn`. */
export interface TransactionHandle {
  readonly [transactionHandle]: true;
}

/** A started exit call (an opaque external value): passed back as `exitCall`. */
export interface ExitCallHandle {
  readonly [exitCallHandle]: true;
}

/** A custom metric (an opaque external value), as `addCustomMetric` and `addMetric` answer. */
export interface MetricHandle {
  readonly [metricHandle]: true;
}

/** Log levels: 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL. */
export type LogLevel = 0 | 1 | 2 | 3 | 4 | 5;

/** The controller: where the agent registers and uploads. */
export interface ControllerInfo {
  host: string;
  /** Any value that converts to a number. */
  port: number | string;
  ssl: boolean;
  accountName: string;
  accountKey: string;
  /** The agent's own HTTP client instead of the delegate's `sendRequest`. */
  nativeHTTPClient?: {
    enabled?: boolean;
    /** Extra trusted certificates (PEM file) for TLS to the controller. */
    certificateFile?: string;
    /** Extra trusted certificates (hashed directory). */
    certificateDir?: string;
  };
  /** A proxy for the native client; taken when both hostName and port are given. */
  proxy?: {
    hostName?: string;
    port?: number;
    /** Used only together with password. */
    userName?: string;
    password?: string;
  };
}

/** The analytics endpoint that analytics events go to (plain HTTP). */
export interface AnalyticsInfo {
  host: string;
  port: number;
}

/** One request the agent asks the host to send (the host HTTP road). */
export interface AgentHttpRequest {
  /** Where it goes: the controller, or the analytics endpoint. */
  readonly type: 'CONTROLLER' | 'ANALYTICS' | 'NONE';
  readonly method: string;
  readonly path: string;
  readonly contentType: string;
  /** The body (a Buffer). */
  readonly postData: Uint8Array;
  /**
   * Completes the request once (later calls are ignored): a status of 0 or
   * 100-999 and the response body as a Buffer; throws on anything else.
   */
  onComplete(status: 'SUCCESS' | 'ERROR' | 'ABORTED', statusCode: number, body: Uint8Array): void;
}

/** What `sendRequest` returns: `abort` cancels the request (it then completes as ABORTED). */
export interface PendingHttpRequest {
  abort?(): void;
}

/**
 * The JavaScript side of the agent, given to `initializeNodeAgent` and kept
 * as `jsDelegate`. Every callback is optional; one that throws is logged
 * and the agent carries on.
 */
export interface NodeAgentDelegate {
  controllerInfo: ControllerInfo;
  analyticsInfo: AnalyticsInfo;
  /** Sends an agent request with the host's HTTP stack (not used on the native road). */
  sendRequest?(request: AgentHttpRequest): PendingHttpRequest | undefined;
  /** The node is registered: the first configuration answer arrived. */
  agentInitialized?(): void;
  /** The controller ordered a new registration: transactions in flight are forgotten. */
  agentReset?(): void;
  /** The controller turned the agent off. */
  agentDisabled?(): void;
  /** The controller's clock differs from this host's by this many milliseconds. */
  timeSkewChanged?(timeSkew: number): void;
  /** The controller asks for a process snapshot (CPU profile): start one. */
  startProcessSnapshot?(): void;
  /** A transaction was purged as too old; its GUID. */
  businessTransactionDropped?(guid: string): void;
}

/** Who this node is. */
export interface AppAgentInfo {
  appName: string;
  tierName: string;
  nodeName: string;
  agentType: string;
  /** Reuse a node name from a pool (needs reuseNodePrefix). */
  reuseNode?: boolean;
  reuseNodePrefix?: string;
  uniqueHostId?: string;
}

/** A name and a value; values other than strings are converted with String(). */
export interface NameValue {
  name: string;
  value: unknown;
}

/**
 * An incoming request as the naming rules, EUM rules and data gatherers read
 * it (an http.IncomingMessage fits); every property is read at most once
 * per call, through getters too.
 */
export interface IncomingRequest {
  url?: string;
  method?: string;
  /** The URL's path, without the query. */
  parsedPathName?: string;
  /** The URL's query, without the "?". */
  parsedParameterString?: string;
  headers?: { [name: string]: string | string[] | undefined };
}

/** A started transaction. */
export interface StartedTransaction {
  isExcluded: false;
  /** Its name: the one given, or the one the naming rules gave. */
  name: string;
  /** Its GUID (the request GUID in snapshots and analytics). */
  guid: string;
  /** The handle to pass as `txn`. */
  btGuid: TransactionHandle;
  /** Whether EUM applies: read its fields with `getEumCookieFields`. */
  eumEnabled: boolean;
}

/** A transaction the rules exclude: nothing was started. */
export interface ExcludedTransaction {
  isExcluded: true;
}

/** A stack trace as the error methods take it; elements that are not objects are skipped. */
export interface StackTrace {
  elements: Array<{ klass: string; method: string; fileName: string; lineNumber?: number }>;
}

/** One identifying property of an exit call's backend, e.g. { property: 'HOST', value: 'db1' }. */
export interface IdentifyingProperty {
  property: unknown;
  value: unknown;
}

/** A process snapshot as the profiling JavaScript agent builds it from a CPU profile. */
export interface ProcessSnapshot {
  [field: string]: unknown;
}

/** A transaction snapshot's call graph, as the JavaScript agent builds it. */
export interface TransactionSnapshot {
  [field: string]: unknown;
}

export declare class NodeAgent {
  /**
   * A new agent with its logging configuration, a JSON text: "logfiles"
   * sinks with root_directory, filename pattern, level, max_size and
   * max_files, or outputType "console" ("{}" for the defaults). Anything
   * but a string throws. Without `new` it constructs all the same.
   */
  constructor(logConfiguration: string);

  /** Connects the agent to the controller with the delegate and this node's identity; once only, else throws "NodeAgent is already initialized". */
  initializeNodeAgent(delegate: NodeAgentDelegate, appAgentInfo: AppAgentInfo): void;
  /** Gives node metadata and sensitive-data filters (a JSON text) before the registration; refused with a warning after it. Needs an initialised agent. */
  start(metadata: NameValue[], sensitiveDataFilters?: string): void;
  /** Writes a line to the agent's log on the host's channel (or the one given); an unknown level logs nothing. */
  log(level: LogLevel, message: unknown, channel?: string): void;
  /** Marks a reused node historical at the controller (waits for the exchange); nothing is stopped. Needs an initialised agent. */
  shutDown(): void;
  /** Milliseconds to the next whole minute, when the metric roll-up is due. Needs an initialised agent. */
  getInitialMetricDataRequestDelay(): number;

  /** Periodic job: polls the controller's configuration (the first answer registers the node). */
  updateConfig(): void;
  /** Periodic job: registers new transactions and backends with the controller. */
  registerObjects(): void;
  /** Periodic job: registers new metrics with the controller. */
  registerMetrics(): void;
  /** Periodic job: rolls up the metrics recorded since the last roll-up and uploads them. */
  rollupAndSendMetrics(): void;
  /** Periodic job: uploads the agent events added since the last upload. */
  processAndSendEventData(): void;
  /** Periodic job: ages incomplete snapshots and uploads the queued transaction and process snapshots. */
  processAndSendSnapshots(): void;
  /** Periodic job: uploads the top summary statistics. */
  processAndSendTopSummaryStats(): void;
  /** Periodic job: uploads the queued analytics events to the analytics endpoint. */
  sendAnalyticsData(): void;
  /** Periodic job (every minute): advances every transaction's periodic snapshot timer. */
  updatePeriodicSnapshotTimers(): void;
  /** Periodic job: the overflow handlers (metrics, transactions, snapshots, backends) report. */
  reportOverflows(): void;
  /** Periodic job: the runtime-statistics step of every transaction. */
  aggregateRuntimeStatistics(): void;
  /** Periodic job: sends the log-file archive the controller asked for, once it is ready. */
  uploadLogfiles(): void;
  /** Periodic job: drops transactions that started too long ago (each one to the delegate's businessTransactionDropped). */
  btPurgeChecker(): void;
  /** Starts a process snapshot window: transactions count their requests until the next `addProcessSnapshot`. */
  startProcessSnapshot(): void;

  /**
   * Starts a business transaction for an incoming request: with an empty
   * name the naming rules name it; the correlation header continues an
   * upstream transaction. Undefined before initialisation or when the agent
   * starts nothing (an unknown name, limits).
   */
  startBusinessTransaction(
    entryPointType: string,
    name: string,
    correlationHeader: string,
    request: IncomingRequest,
    isHttpRequest: boolean,
  ): StartedTransaction | ExcludedTransaction | undefined;
  /** Ends a transaction: its metrics, snapshot and analytics event are recorded. */
  stopBusinessTransaction(txn: TransactionHandle): void;
  /** The transaction's GUID; empty for an unknown handle. */
  getBusinessTransactionGuid(txn: TransactionHandle): string;
  /** The transaction's registered id (its low 32 bits); 0 while unregistered or unknown. */
  getBusinessTransactionId(txn: TransactionHandle): number;
  /** The EUM cookie fields of a transaction with EUM enabled (short or long names); undefined when there are none. */
  getEumCookieFields(txn: TransactionHandle, shortForm: boolean): Record<string, string> | undefined;
  /** Adds user data to the transaction's analytics event (numbers cut to integers); anything but an array adds nothing. */
  addAnalyticsUserData(txn: TransactionHandle, userData: NameValue[]): void;

  /**
   * Starts an exit call of a transaction to a backend named by its type,
   * subtype, name and identifying properties; category and command describe
   * the call (for a database, the SQL). Undefined when the agent starts
   * none. Throws when an identifying property is not an object.
   */
  startExitCall(
    txn: TransactionHandle,
    exitType: string,
    exitSubType: string,
    backendName: string,
    category: string,
    command: string,
    identifyingProperties: IdentifyingProperty[],
    useBackendConfig: boolean,
  ): ExitCallHandle | undefined;
  /** Ends an exit call and records its time. */
  stopExitCall(exitCall: ExitCallHandle): void;
  /** The correlation header to send with the exit call's request downstream ("notxdetect=true" before initialisation). */
  getCorrelationHeader(exitCall: ExitCallHandle): string;
  /** Keeps the exit call's backend from being resolved to a downstream tier. */
  disableResolutionForExitCall(exitCall: ExitCallHandle): void;

  /** Reports an error on a transaction: name, message, an HTTP status or 0, and an optional stack trace. */
  addErrorToTransaction(txn: TransactionHandle, name: string, message: string, errorCode: number, stackTrace?: StackTrace): void;
  /** Reports an error on an exit call. */
  addErrorToExitCall(exitCall: ExitCallHandle, name: string, message: string): void;
  /** Reports an HTTP error status on an exit call. */
  addHttpErrorToExitCall(exitCall: ExitCallHandle, name: string, message: string, statusCode: number): void;
  /** Reports an error with its stack trace (and an optional status) on an exit call. */
  addErrorWithStackTraceToExitCall(exitCall: ExitCallHandle, message: string, stackTrace: StackTrace, statusCode?: number): void;

  /**
   * Creates a custom metric: name, aggregator, time roll-up, cluster
   * roll-up and hole handling as their numeric values (settings that are
   * not numbers count as 0). A refused metric still gets a handle that
   * reports nowhere. Needs an initialised agent.
   */
  addCustomMetric(name: string, aggregatorType: number, timeRollup: number, clusterRollup: number, holeHandling: number): MetricHandle;
  /** As addCustomMetric, but every setting must be a number. Needs an initialised agent. */
  addMetric(name: string, aggregatorType: number, timeRollup: number, clusterRollup: number, holeHandling: number): MetricHandle;
  /** Reports a value of a custom metric (an integer). Needs an initialised agent. */
  reportMetric(metric: MetricHandle, value: number): void;
  /** Adds an agent event (severity, type, summary and its string-valued details), sent with the next event upload. Needs an initialised agent. */
  addEvent(severity: string, type: string, summary: string, details: Record<string, unknown>): void;

  /** Whether the agent wants a snapshot of this transaction (false for an unknown handle). */
  isSnapshotRequired(txn: TransactionHandle): boolean;
  /** Asks for a snapshot of this transaction (for example after an error). */
  setSnapshotRequired(txn: TransactionHandle): void;
  /** Sets the URL, method and status of the transaction's snapshot. */
  setHttpParamsInTransactionSnapshot(txn: TransactionHandle, url: string, method: string, statusCode: number): void;
  /** Gives the transaction's snapshot the request data its data gatherers collect. */
  addHttpDataToTransactionSnapshot(txn: TransactionHandle, request: IncomingRequest): void;
  /** Gives the transaction's snapshot its call graph and snapshot user data ({ userData: NameValue[] }). */
  addTransactionSnapshot(txn: TransactionHandle, transactionSnapshot: TransactionSnapshot, snapshotData?: { userData?: NameValue[] }): void;
  /** Links the transaction's snapshot to a process snapshot by the latter's GUID. */
  addProcessSnapshotGuid(txn: TransactionHandle, snapshotGuid: string): void;
  /** Queues a finished process snapshot for upload and ends the process snapshot window. Needs an initialised agent. */
  addProcessSnapshot(compressedProcessSnapshot: ProcessSnapshot): void;
  /** A process snapshot the controller's user asked for; undefined when none is pending. Needs an initialised agent. */
  getUserProcessSnapshotRequest(): { snapshotRequestID: number; captureTime: number } | undefined;
  /** Whether the controller turned instance tracking on. Needs an initialised agent. */
  getInstanceTrackingConfig(): { enabled: boolean };
  /** Gives the host's instance counts per class (type 2 marks tracked ones). Needs an initialised agent. */
  addInstanceData(instanceCounts: { instances: Array<{ type: number; count: number; size: number; name: string }> }): void;
}
