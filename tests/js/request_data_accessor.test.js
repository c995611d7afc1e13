'use strict';
// The request-data accessor over JavaScript request objects, called through
// the test module zent_binding_probe: one accessor answers a list of queries.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');

const addonDir = process.env.ZENT_ADDON_DIR || path.join(__dirname, '../../build/addons');
const probe = require(path.join(addonDir, 'zent_binding_probe.node'));

const request = (fields) => ({ headers: {}, ...fields });

test('accessor table: categories, names and parsing', () => {
  // [request, [category, name], expected map]
  const rows = [
    [request({ headers: { cookie: 'a=1; b=2' } }), ['COOKIES', ''], { a: '1', ' b': '2' }],
    [request({ headers: { cookie: 'a=1; b=2' } }), ['COOKIE', 'B'], { B: '' }],
    [request({ headers: { cookie: 'a=1; b=2' } }), ['COOKIE', 'A'], { A: '1' }],
    [request({ headers: { cookie: 'a=1;b=2' } }), ['COOKIE', 'B'], { B: '2' }],
    [request({ headers: { cookie: 'k=v=w;=v;novalue;;' } }), ['COOKIES', 'ignored'], { k: 'v=w', '': 'v' }],
    [request({ parsedParameterString: 'x=1&x=2&y' }), ['PARAMETERS', ''], { x: '2' }],
    [request({ parsedParameterString: 'x=1&x=2&y' }), ['PARAMETER', 'X'], { X: '1' }],
    [request({ parsedParameterString: 'x=1&x=2&y' }), ['PARAMETER', 'y'], { y: '' }],
    [request({}), ['PARAMETERS', ''], {}],
    [request({ headers: { host: 'alpha:8080' } }), ['REQUEST', 'HOSTNAME'], { HOSTNAME: 'alpha' }],
    [request({ headers: { host: 'alpha:8080' } }), ['REQUEST', 'Port'], { Port: '8080' }],
    [request({ headers: { host: 'alpha' } }), ['REQUEST', 'PORT'], { PORT: '' }],
    [request({ headers: { host: '::9' } }), ['REQUEST', 'hostname'], { hostname: '9' }],
    [request({}), ['REQUEST', 'hostname'], { hostname: '' }],
    [request({ parsedPathName: '/a/b', url: '/a/b?c=1', method: 'GET' }), ['REQUEST', 'PATH'], { PATH: '/a/b' }],
    [request({ parsedPathName: '/a/b', url: '/a/b?c=1', method: 'GET' }), ['REQUEST', 'url'], { url: '/a/b?c=1' }],
    [request({ method: 'POST' }), ['REQUEST', 'METHOD'], { METHOD: 'POST' }],
    [request({}), ['REQUEST', 'path'], { path: 'undefined' }],
    [request({ method: 42 }), ['REQUEST', 'method'], { method: '42' }],
    [request({ method: null }), ['REQUEST', 'method'], { method: 'null' }],
    [request({ headers: { 'x-id': 'h' }, 'x-id': 'p' }), ['REQUEST', 'X-Id'], { 'X-Id': 'h' }],
    [request({ 'x-id': 'p' }), ['REQUEST', 'X-Id'], { 'X-Id': 'p' }],
    [request({}), ['REQUEST', 'X-Id'], { 'X-Id': 'undefined' }],
    [request({ 'x-id': 'p' }), ['HEADER', 'X-Id'], { 'X-Id': 'undefined' }],
    [request({ headers: { 'x-id': 'h' } }), ['HEADER', 'X-ID'], { 'X-ID': 'h' }],
    [request({}), ['SESSION_ATTRIBUTE', 'user'], { user: '' }],
    [request({}), ['OTHER', 'user'], { user: '' }],
    [request({ headers: { a: '1', b: 'two' } }), ['HEADERS', ''], { a: '1', b: 'two' }],
    [{}, ['HEADERS', ''], {}],
    [{}, ['COOKIES', ''], {}],
    [{}, ['HEADER', 'x'], { x: 'undefined' }],
    [{}, ['COOKIE', 'x'], { x: '' }],
    // High bytes: names are lower-cased on ASCII letters only.
    [request({ headers: { 'x-ü': 'wert-é' } }), ['HEADER', 'X-ü'], { 'X-ü': 'wert-é' }],
    [request({ headers: { 'x-ü': 'wert-é' } }), ['HEADER', 'X-Ü'], { 'X-Ü': 'undefined' }],
    [request({ headers: { cookie: 'ä=1;Ä=2' } }), ['COOKIE', 'Ä'], { 'Ä': '2' }],
    [request({ headers: { cookie: 'ä=1;Ä=2' } }), ['COOKIES', ''], { 'ä': '1', 'Ä': '2' }],
  ];
  for (const [req, query, expected] of rows) {
    const { value, error } = probe.access(req, [query]);
    assert.equal(error, null, `${JSON.stringify(query)} over ${JSON.stringify(req)}`);
    assert.deepEqual(value[0], expected, `${JSON.stringify(query)} over ${JSON.stringify(req)}`);
  }
});

test('texts of any length and width are read whole', () => {
  // Around the first read's bound of 255 bytes and around 512, with
  // characters of one to four bytes, and one far beyond them; one accessor
  // reads them in turn.
  const values = ['x'.repeat(251) + '\u{1F600}', 'x'.repeat(252) + '\u{1F600}', 'y'.repeat(251), 'y'.repeat(252),
    'y'.repeat(255), 'y'.repeat(256), 'é'.repeat(126) + '€', 'é'.repeat(127) + '€', 'w'.repeat(300) + '\u0000cut',
    'x'.repeat(511) + '\u{1F600}', 'x'.repeat(509) + '\u{1F600}', 'é'.repeat(256), 'é'.repeat(300) + '€',
    'a'.repeat(512), 'b'.repeat(513), 'z'.repeat(100000), '', 'nul\u0000cut'];
  const headers = Object.fromEntries(values.map((v, i) => [`h${i}`, v]));
  const { value, error } = probe.access({ headers }, values.map((_, i) => ['HEADER', `h${i}`]));
  assert.equal(error, null);
  assert.deepEqual(value.map((m, i) => m[`h${i}`]), values.map((v) => v.split('\u0000')[0]));
});

test('failed reads: the error is pending and the answers stay maps', () => {
  // headers null: every header read fails.
  let outcome = probe.access({ headers: null, url: '/u' }, [['HEADER', 'x'], ['REQUEST', 'url'], ['HEADERS', '']]);
  assert.match(outcome.error, /null/);
  assert.deepEqual(outcome.value, [{ x: '' }, { url: '' }, {}]);

  // A header whose value is not a string: the headers read before it stay.
  outcome = probe.access(request({ headers: { a: '1', list: ['x', 'y'], c: '3' } }), [['HEADERS', '']]);
  assert.equal(outcome.error, 'A string was expected');
  assert.deepEqual(outcome.value, [{ a: '1' }]);

  // A throwing getter.
  const throwing = { get url() { throw new Error('no url'); }, headers: {} };
  outcome = probe.access(throwing, [['REQUEST', 'url']]);
  assert.equal(outcome.error, 'no url');
  assert.deepEqual(outcome.value, [{ url: '' }]);
});

test('each source is read once per accessor, however often it is asked for', () => {
  const reads = {};
  const counted = (target, name, value) => Object.defineProperty(target, name, {
    enumerable: true,
    get() { reads[name] = (reads[name] || 0) + 1; return value; },
  });
  const headers = {};
  counted(headers, 'host', 'alpha:8080');
  counted(headers, 'cookie', 'a=1;b=2');
  counted(headers, 'x-id', 'h');
  const req = {};
  counted(req, 'headers', headers);
  counted(req, 'parsedParameterString', 'p=1&q=2');
  counted(req, 'parsedPathName', '/path');
  counted(req, 'url', '/path?p=1');
  counted(req, 'method', 'GET');
  counted(req, 'user', 'u');
  const queries = [
    ['REQUEST', 'PATH'], ['REQUEST', 'path'], ['REQUEST', 'url'], ['REQUEST', 'URL'],
    ['REQUEST', 'METHOD'], ['REQUEST', 'method'], ['REQUEST', 'HOSTNAME'], ['REQUEST', 'PORT'],
    ['REQUEST', 'hostname'], ['HEADER', 'host'], ['HEADER', 'X-Id'], ['REQUEST', 'x-id'],
    ['REQUEST', 'user'], ['REQUEST', 'USER'],
    ['COOKIE', 'a'], ['COOKIE', 'B'], ['COOKIES', ''], ['COOKIES', ''], ['HEADER', 'cookie'],
    ['PARAMETER', 'p'], ['PARAMETER', 'Q'], ['PARAMETERS', ''], ['PARAMETERS', ''],
  ];
  const { value, error } = probe.access(req, queries);
  assert.equal(error, null);
  const cookies = { a: '1', b: '2' };
  const parameters = { p: '1', q: '2' };
  assert.deepEqual(value.map((m) => (Object.keys(m).length === 1 ? Object.values(m)[0] : m)), [
    '/path', '/path', '/path?p=1', '/path?p=1', 'GET', 'GET', 'alpha', '8080', 'alpha', 'alpha:8080', 'h', 'h',
    'u', 'u', '1', '2', cookies, cookies, 'a=1;b=2', '1', '2', parameters, parameters,
  ]);
  // The user property: one read of the header (missing), one of the request.
  assert.deepEqual(reads, {
    headers: 1, host: 1, cookie: 1, 'x-id': 1, parsedParameterString: 1, parsedPathName: 1, url: 1, method: 1, user: 1,
  });
});

test('single-value reads answer as the map reads, reading the request alike', () => {
  // Each request is made afresh per run, behind proxies that log every
  // property read (and every String conversion) in order.
  const logged = (log, label, target) => new Proxy(target, {
    get(object, property, receiver) {
      log.push(`${label}.${String(property)}`);
      return Reflect.get(object, property, receiver);
    },
  });
  const converted = (log, text) => ({ toString() { log.push(`toString ${text}`); return text; } });
  const makers = {
    full: (log) => logged(log, 'req', {
      parsedPathName: '/a/b', url: '/a/b?c=1', method: 'GET', parsedParameterString: 'p=1&Q=2', user: 'u',
      headers: logged(log, 'headers', { host: 'alpha:8080', cookie: 'a=1;B=2', 'x-id': 'h' }),
    }),
    empty: (log) => logged(log, 'req', {}),
    nonStrings: (log) => logged(log, 'req', {
      parsedPathName: 42, url: null, method: converted(log, 'PUT'), headers: logged(log, 'headers', { 'x-id': 7 }),
    }),
    arrays: (log) => logged(log, 'req', { parsedPathName: ['x', 'y'], url: true, method: undefined }),
    symbol: (log) => logged(log, 'req', { parsedPathName: Symbol('p'), url: '/u' }),
    throwing: (log) => logged(log, 'req', {
      get parsedPathName() { throw new Error('no path'); },
      url: '/u',
    }),
    long: (log) => logged(log, 'req', {
      parsedPathName: `/${'p'.repeat(100000)}`, url: `/ü/€/\u{1F600}/${'é'.repeat(300)}`, method: 'GE\u0000T',
    }),
    nullHeaders: (log) => logged(log, 'req', { headers: null, parsedPathName: '/n' }),
  };
  const queries = [
    ['REQUEST', 'PATH'], ['REQUEST', 'Path'], ['REQUEST', 'path'], ['REQUEST', 'URL'], ['REQUEST', 'url'],
    ['REQUEST', 'METHOD'], ['REQUEST', 'pathx'], ['REQUEST', 'pat'], ['REQUEST', 'user'], ['REQUEST', 'HOSTNAME'],
    ['REQUEST', 'x-id'], ['HEADER', 'X-Id'], ['HEADERS', ''], ['HEADERS', 'host'], ['COOKIE', 'b'], ['COOKIES', 'a'],
    ['COOKIES', 'b'], ['PARAMETER', 'q'], ['PARAMETERS', 'p'], ['SESSION_ATTRIBUTE', 'u'], ['OTHER', 'x'],
    ['request', 'path'],
  ];
  // The map read's answer as the single value it holds under the name.
  const asSingle = (map, [, name]) => (Object.hasOwn(map, name) ? { [name]: map[name] } : {});
  for (const [label, make] of Object.entries(makers)) {
    // Each query alone, then all of them through one accessor.
    for (const list of [...queries.map((q) => [q]), queries]) {
      const mapLog = [];
      const viaMap = probe.access(make(mapLog), list);
      const singleLog = [];
      const viaValue = probe.access(make(singleLog), list, true);
      const what = `${label}: ${JSON.stringify(list)}`;
      assert.equal(viaValue.error, viaMap.error, what);
      assert.deepEqual(viaValue.value, viaMap.value.map((map, i) => asSingle(map, list[i])), what);
      assert.deepEqual(singleLog, mapLog, what);
    }
  }
});
