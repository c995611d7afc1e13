// A JavaScript agent's use of both addons, typed: the package's own names
// resolve through its exports to its declarations. Compiled with
// tsc --noEmit by tests/js/declarations.test.js; not run.
import * as http from 'http';
import { NodeAgent, type NodeAgentDelegate, type TransactionHandle } from 'zent-native';
import * as profiler from 'zent-native/profiler';

const CORRELATION_HEADER = 'zent-correlation';
const PERIODIC = [
  'updateConfig', 'registerObjects', 'registerMetrics', 'rollupAndSendMetrics', 'processAndSendEventData',
  'processAndSendSnapshots', 'sendAnalyticsData', 'btPurgeChecker',
] as const;

const agent = new NodeAgent(JSON.stringify({
  logfiles: [{ root_directory: '/tmp/agent-logs', filename: 'agent_%N.log', level: 'INFO' }],
}));
const delegate: NodeAgentDelegate = {
  controllerInfo: {
    host: 'controller.example.com', port: 443, ssl: true, accountName: 'acme', accountKey: 'key',
    nativeHTTPClient: { enabled: true },
  },
  analyticsInfo: { host: '127.0.0.1', port: 9090 },
  agentInitialized: () => agent.log(2, 'node registered'),
  businessTransactionDropped: (guid: string) => agent.log(3, `dropped ${guid}`),
};
agent.initializeNodeAgent(delegate, { appName: 'shop', tierName: 'web', nodeName: 'web-1', agentType: 'NODEJS_APP_AGENT' });
agent.start([{ name: 'version', value: 3 }], JSON.stringify({ dataFilters: [] }));
const timer = setInterval(() => PERIODIC.forEach((job) => agent[job]()), 10000);
const delay: number = agent.getInitialMetricDataRequestDelay();

// One transaction per request, with an exit call that sends the correlation
// header downstream.
http.createServer((req, res) => {
  const incoming = req.headers[CORRELATION_HEADER];
  const started = agent.startBusinessTransaction('NODEJS_WEB', '', typeof incoming === 'string' ? incoming : '', req, true);
  if (started === undefined || started.isExcluded) {
    res.end();
    return;
  }
  const txn: TransactionHandle = started.btGuid;
  const names: [string, string, boolean] = [started.name, started.guid, started.eumEnabled];
  const exitCall = agent.startExitCall(txn, 'HTTP', 'HTTP', '', 'READ', 'GET /stock',
    [{ property: 'HOST', value: 'inventory' }, { property: 'PORT', value: 8080 }], false);
  const headers = exitCall ? { [CORRELATION_HEADER]: agent.getCorrelationHeader(exitCall) } : {};
  http.get({ host: 'inventory', port: 8080, path: '/stock', headers }, (stock) => {
    stock.resume();
    if (exitCall) {
      if (stock.statusCode !== 200) agent.addHttpErrorToExitCall(exitCall, 'HTTPError', 'not found', stock.statusCode ?? 0);
      agent.stopExitCall(exitCall);
    }
    const fields: Record<string, string> | undefined = agent.getEumCookieFields(txn, true);
    res.end(JSON.stringify({ names, fields }));
    agent.stopBusinessTransaction(txn);
  });
}).listen(3000);

const metric = agent.addCustomMetric('Custom Metrics|orders', 0, 0, 0, 0);
agent.reportMetric(metric, 1);
agent.addEvent('INFO', 'CUSTOM', 'started', { service: 'shop' });

// The profiling addon.
profiler.afterGC((type: profiler.GcType, flags, used: number) => agent.log(1, `${type} ${flags} ${used}`));
profiler.startV8Profiler();
profiler.stopV8Profiler((children, hits, name) => name === '(idle)', (kept, hits, name, resource, line) => {
  agent.log(0, `${name} ${resource}:${line} ${hits} ${kept}`);
});
const loop: profiler.EventLoopInfo = profiler.getEventLoopInfo();
const cpu: number | undefined = profiler.cpuTime();
profiler.getV8HeapSnapshot(['IncomingMessage'], (error, json) => {
  const entries: profiler.HeapSummaryEntry[] = JSON.parse(json);
  agent.log(1, `${entries.length} types, ${loop[0]} turns, ${cpu ?? 0} us, ${delay} ms`);
});
profiler.initAnalytics({
  applicationId: 5, applicationName: 'shop', tierId: 3, tierName: 'web', nodeId: 42, nodeName: 'web-1',
}, (batch: string) => agent.log(1, batch));
profiler.enableAnalytics(true);
profiler.recordTransaction({
  requestExperience: 'NORMAL', clientRequestGUID: '', transactionName: '/orders', requestGUID: 'guid',
  eventTimestamp: Date.now(), entryPoint: true, transactionTime: 12, transactionId: 100,
  exitCalls: [{ exitCallType: 'HTTP', avgResponseTimeMillis: 3, numberOfCalls: 1, numberOfErrors: 0, toEntityId: 7, toEntityType: 'BACKEND' }],
  httpData: { url: '/orders/17', headers: [{ name: 'accept', value: '*/*' }] },
  userData: [{ name: 'items', value: 2 }],
});
profiler.reportTransactions();
clearInterval(timer);
