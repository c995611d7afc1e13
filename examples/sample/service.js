'use strict';
// The sample service: a small order API on loopback with three routes, and a
// second local HTTP service (inventory) that it calls.
//   GET /orders/<id>    looks the order's stock up at the inventory service
//                       (an HTTP exit call, the correlation header sent along)
//   GET /reports/daily  runs a query on the stand-in database (a DB exit call)
//   POST /checkout/<id> fails with 500 for every third order (errors)
const http = require('http');
const { CORRELATION_HEADER } = require('./js_agent');

// The stand-in database: an in-memory table, answered after a short delay.
const orders = Array.from({ length: 500 }, (_, i) => ({ id: i, customer: `customer-${i % 37}`, total: 10 + (i * 7) % 90 }));
const DATABASE = { type: 'DB', subtype: 'SQL', backend: '', category: 'READ' };
const DB_PROPERTIES = [
  { property: 'HOST', value: '127.0.0.1' }, { property: 'PORT', value: '5432' },
  { property: 'DATABASE', value: 'orders' }, { property: 'VENDOR', value: 'SAMPLEDB' },
];

function queryDatabase(sql) {
  return new Promise((resolve) => {
    setTimeout(() => {
      const byCustomer = new Map();
      for (const o of orders) byCustomer.set(o.customer, (byCustomer.get(o.customer) || 0) + o.total);
      resolve({ sql, rows: [...byCustomer.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5) });
    }, 1 + Math.floor(Math.random() * 3));
  });
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function getJson(port, urlPath, headers) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`inventory answered ${res.statusCode}`));
        return resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
      });
    });
    req.on('error', reject);
  });
}

async function startInventory() {
  const inventory = { headersSeen: 0, requests: 0, lastHeader: '' };
  inventory.server = http.createServer((req, res) => {
    inventory.requests++;
    const header = req.headers[CORRELATION_HEADER];
    if (header) {
      inventory.headersSeen++;
      inventory.lastHeader = header;
    }
    const sku = req.url.split('/').pop();
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ sku, stock: (sku.length * 13) % 40 }));
  });
  inventory.port = await listen(inventory.server);
  return inventory;
}

async function startSampleService(jsAgent) {
  const inventory = await startInventory();
  const send = (res, code, body) => {
    res.statusCode = code;
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(body));
  };
  const routes = async (req, res, txn) => {
    const [, first, second] = req.url.split('/');
    if (req.method === 'GET' && first === 'orders') {
      const sku = `sku-${Number(second) % 211}`;
      const stock = await jsAgent.exitCall(txn, {
        type: 'HTTP', subtype: 'HTTP', category: 'READ', command: `GET /stock/${sku}`,
        properties: [{ property: 'HOST', value: '127.0.0.1' }, { property: 'PORT', value: String(inventory.port) }],
      }, (header) => getJson(inventory.port, `/stock/${sku}`, header ? { [CORRELATION_HEADER]: header } : {}));
      return send(res, 200, { order: Number(second), stock });
    }
    if (req.method === 'GET' && first === 'reports') {
      const sql = 'SELECT customer, SUM(total) FROM orders GROUP BY customer ORDER BY 2 DESC LIMIT 5';
      const result = await jsAgent.exitCall(txn, { ...DATABASE, command: sql, properties: DB_PROPERTIES },
        () => queryDatabase(sql));
      return send(res, 200, result);
    }
    if (req.method === 'POST' && first === 'checkout') {
      if (Number(second) % 3 === 0) {
        const error = new Error(`payment declined for order ${second}`);
        error.name = 'PaymentDeclined';
        res.zentError = error;
        return send(res, 500, { error: error.message });
      }
      return send(res, 200, { checkedOut: Number(second) });
    }
    return send(res, 404, { error: 'no such route' });
  };
  const server = http.createServer(jsAgent.monitor((req, res, txn) => {
    req.resume();
    routes(req, res, txn).catch((error) => {
      res.zentError = error;
      send(res, 500, { error: error.message });
    });
  }));
  server.keepAliveTimeout = 30000;
  const port = await listen(server);
  return {
    port,
    inventory,
    close() {
      for (const s of [server, inventory.server]) {
        s.closeAllConnections();
        s.close();
      }
    },
  };
}

module.exports = { startSampleService };
