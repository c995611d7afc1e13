// The profiling addon (zentrovalis): `require('zent-native/profiler')`.
//
// Its state (event-loop hooks, GC hook, CPU profiler, analytics recorder) is
// process-wide and belongs to the main thread: loading it in a worker throws
// "zentrovalis can only be loaded on the main thread". The functions check
// their arguments loosely: a callback that is not a function makes the call
// do nothing (takeHeapSnapshot still takes its snapshot). An exception
// thrown by a callback reaches the caller of the function that called it.

/** Wall-clock time in microseconds since 1970-01-01 UTC. */
export declare function time(): number;

/** CPU time of the whole process (user and system, all threads) in microseconds; undefined when the system cannot tell. */
export declare function cpuTime(): number | undefined;

/** The kind of a finished garbage collection, as afterGC reports it. */
export type GcType = 'kGCTypeScavenge' | 'kGCTypeMarkSweepCompact' | 'kGCTypeAll' | 'Other';

/** Calls fn after every garbage collection, on a later turn of the event loop, with its kind, flags and the used heap size in bytes; a later call replaces fn. */
export declare function afterGC(fn: (type: GcType, flags: 'kNoGCCallbackFlags' | 'Other', usedHeapSize: number) => void): void;

/** Starts a CPU profile of the main thread. */
export declare function startV8Profiler(): void;

/**
 * Stops the CPU profile and walks its top-down tree breadth first: `skip`
 * prunes a node when it answers truthy (its children take its place; a
 * skip that throws keeps the node), and `emit` gets each kept node with the
 * number of kept nodes under it, enough to rebuild the pruned tree. Without
 * two functions the profile is discarded unwalked.
 */
export declare function stopV8Profiler(
  skip?: (childrenCount: number, hitCount: number, functionName: string, resourceName: string, line: number) => unknown,
  emit?: (keptCount: number, hitCount: number, functionName: string, resourceName: string, line: number) => void,
): void;

/**
 * Event-loop timing since the last reset, in whole milliseconds: 0 turns,
 * 1 smallest lag, 2 largest lag, 3 sum of lags, 4 sum of the check phase's
 * lag beyond the prepare phase's. All wrap at 2^32.
 */
export interface EventLoopInfo {
  0: number;
  1: number;
  2: number;
  3: number;
  4: number;
}

/** The event-loop counters (see EventLoopInfo). */
export declare function getEventLoopInfo(): EventLoopInfo;

/** Sets the event-loop counters to zero. */
export declare function resetEventLoopInfo(): void;

/** One line of a heap summary: a type of object, its count and shallow size in bytes; CUSTOM for the names asked for. */
export interface HeapSummaryEntry {
  name: string;
  size: number;
  count: number;
  type: 'SYSTEM' | 'CUSTOM';
}

/**
 * Takes a heap snapshot and calls back, before returning, with a JSON array
 * of HeapSummaryEntry: the largest types, and the names asked for in
 * customNames (holes ask for nothing). More than 10000 names throw a
 * RangeError and take no snapshot.
 */
export declare function getV8HeapSnapshot(customNames: readonly unknown[] | undefined, callback: (error: null, json: string) => void): void;

/** Takes a heap snapshot and streams its JSON to chunk, 16 KiB at a time, while chunk answers truthy. */
export declare function takeHeapSnapshot(chunk: (chunk: string) => unknown): void;

/** Whether heap-object tracking is available: always true. */
export declare function isObjectTrackingSupported(): true;

/** Starts tracking heap object allocations. */
export declare function startTrackingHeapObjects(): void;

/** Stops tracking heap object allocations. */
export declare function stopTrackingHeapObjects(): void;

/** The node an analytics event belongs to; values are converted with String(). */
export interface AnalyticsIdentity {
  applicationId: unknown;
  applicationName: unknown;
  tierId: unknown;
  tierName: unknown;
  nodeId: unknown;
  nodeName: unknown;
}

/** A list of names and values; undefined and null elements are skipped, a later name replaces an earlier value. */
export type AnalyticsNameValues = ReadonlyArray<{ name: unknown; value: unknown } | null | undefined>;

/** One exit call of a recorded transaction. */
export interface AnalyticsExitCall {
  exitCallType: unknown;
  avgResponseTimeMillis: number;
  numberOfCalls: number;
  numberOfErrors: number;
  toEntityId: unknown;
  toEntityType: unknown;
}

/**
 * A finished transaction as the recorder renders it into an analytics
 * event. Texts are converted with String(), numbers with ToUint32 (anything
 * else counts as 0); lists that are not arrays count as empty. No
 * sensitive-data filter is applied: filter the values first.
 */
export interface AnalyticsTransaction {
  requestExperience: unknown;
  clientRequestGUID: unknown;
  transactionName: unknown;
  requestGUID: unknown;
  eventTimestamp: unknown;
  entryPoint: unknown;
  transactionTime: number;
  transactionId: number;
  exitCalls?: ReadonlyArray<AnalyticsExitCall>;
  httpData?: {
    sessionObjects?: AnalyticsNameValues;
    uriPathSegments?: AnalyticsNameValues;
    parameters?: AnalyticsNameValues;
    headers?: AnalyticsNameValues;
    cookies?: AnalyticsNameValues;
    sessionId?: unknown;
    principal?: unknown;
    url?: unknown;
  } | null;
  /** Integers, other numbers and booleans keep their kind; anything else is its text. */
  userData?: AnalyticsNameValues;
}

/** Starts a fresh analytics recorder (disabled, empty) for the node, with the function that receives its batches; null or undefined does nothing. */
export declare function initAnalytics(identity: AnalyticsIdentity | null | undefined, report: (batch: string) => void): void;

/** Turns recording on (only for the value true) or off. */
export declare function enableAnalytics(flag: boolean): void;

/** Queues the transaction's analytics event while recording is on; null or undefined does nothing. */
export declare function recordTransaction(transaction: AnalyticsTransaction | null | undefined): void;

/**
 * Hands the queued events to the report function as one JSON array text.
 * Throws a TypeError when report is not a function, a RangeError when the
 * batch is too long for a string; when report throws, the events go back to
 * the queue and its exception reaches the caller.
 */
export declare function reportTransactions(): void;
