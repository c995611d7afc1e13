'use strict';
// The JavaScript delegate object that initializeNodeAgent and the host HTTP
// road call, journaling every callback, with misbehaviours as options:
//   missing:     callback names left off the object
//   nonFunction: callback names set to a number
//   throwing:    callback names that throw after journaling
//   callIn:      { name: function } run inside the callback (with its this
//                and arguments), e.g. to call back into the agent
//   send:        how sendRequest behaves: 'http' (default: performs the
//                request with Node's http module against the connection
//                records), 'undefined' (returns undefined), 'noAbort'
//                (returns {}), 'throw', 'completeAtOnce' (calls onComplete
//                with options.answer before returning), 'hold' (returns an
//                abort object and leaves completing to the test; with
//                options.completeOnAbort abort calls onComplete "ABORTED"
//                with the body "aborted by host"),
//                'missing' (no sendRequest at all)
const http = require('http');

const CALLBACKS = [
  'timeSkewChanged', 'agentInitialized', 'startProcessSnapshot', 'agentReset', 'agentDisabled',
  'businessTransactionDropped',
];

const EMPTY = Buffer.alloc(0);

// Performs a JSHttpRequest with Node's http module; resolves nothing, reports
// through onComplete. Returns the abort object.
function performRequest(request, delegate, journal) {
  const controller = request.type === 'CONTROLLER';
  const target = controller ? delegate.controllerInfo : delegate.analyticsInfo;
  const body = request.postData;
  const headers = {
    'Content-Type': request.contentType,
    'Content-Length': body.length,
    Accept: controller ? 'application/x-protobuf' : 'application/json',
  };
  if (controller) {
    const user = `corvanthine-agent@${target.accountName}`;
    headers.Authorization = `Basic ${Buffer.from(`${user}:${target.accountKey}`).toString('base64')}`;
  }
  let done = false;
  const finish = (status, code, data) => {
    if (done) return;
    done = true;
    journal.push({ name: 'completed', args: [status, code] });
    request.onComplete(status, code, data);
  };
  const req = http.request(
    { host: target.host, port: target.port, method: request.method, path: request.path, headers },
    (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode === 200) finish('SUCCESS', 200, Buffer.concat(chunks));
        else finish('ERROR', res.statusCode, EMPTY);
      });
    },
  );
  req.on('error', () => finish('ERROR', 0, EMPTY));
  req.end(body);
  return {
    abort() {
      journal.push({ name: 'abort', args: [] });
      finish('ABORTED', 0, EMPTY);
      req.destroy();
    },
  };
}

function makeDelegate(options = {}) {
  const {
    missing = [], nonFunction = [], throwing = [], callIn = {}, send = 'http',
    answer = ['SUCCESS', 200, EMPTY], completeOnAbort = false,
  } = options;
  const journal = [];
  const requests = [];
  const delegate = {
    controllerInfo: options.controllerInfo || { host: '127.0.0.1', port: 1, ssl: false, accountName: 'acme',
      accountKey: 'k' },
    analyticsInfo: options.analyticsInfo || { host: '127.0.0.1', port: 1 },
  };
  for (const name of CALLBACKS) {
    if (missing.includes(name)) continue;
    if (nonFunction.includes(name)) {
      delegate[name] = 42;
      continue;
    }
    delegate[name] = function callback(...args) {
      journal.push({ name, args, self: this });
      if (callIn[name]) callIn[name].apply(this, args);
      if (throwing.includes(name)) throw new Error(`${name} failed`);
    };
  }
  if (send !== 'missing') {
    delegate.sendRequest = function sendRequest(request) {
      journal.push({ name: 'sendRequest', args: [request], self: this });
      requests.push(request);
      switch (send) {
        case 'undefined':
          return undefined;
        case 'noAbort':
          return {};
        case 'throw':
          throw new Error('sendRequest failed');
        case 'completeAtOnce':
          request.onComplete(...answer);
          return { abort() { journal.push({ name: 'abort', args: [] }); } };
        case 'hold':
          return {
            abort() {
              journal.push({ name: 'abort', args: [] });
              if (completeOnAbort) request.onComplete('ABORTED', 0, Buffer.from('aborted by host'));
            },
          };
        default:
          return performRequest(request, this, journal);
      }
    };
  }
  const calls = (name) => journal.filter((e) => e.name === name);
  return { delegate, journal, requests, calls };
}

module.exports = { makeDelegate, CALLBACKS };
