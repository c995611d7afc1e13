'use strict';
// Brings a benchmark's agent to a service's steady state for exit calls: the
// controller stand-in registers every backend (ids from 40) and transaction
// (ids from 10) the agent asks it to, so that exit calls carry the full
// correlation header instead of "notxdetect=true" (what an exit call to a
// backend not registered yet sends).
const path = require('path');
const { answers } = require(path.join(__dirname, '../../tests/js/support/controller_stand_in'));

const NO_TRANSACTION_DETECTION = 'notxdetect=true';

// Resolves true once `header()` (an exit call's header, made anew at each
// call) is a full one, false when it is still not after `timeoutMs`.
async function registerBackends(agent, standIn, header, timeoutMs = 10000) {
  let backendId = 40;
  let transactionId = 10;
  standIn.script('objectRegistration', (record) => answers.success('objectRegistration', {
    btRegistrationAttempted: true,
    registeredBackends: (record.message.backendsToRegister || [])
      .map((b) => ({ ...b, parent: { ...(b.parent || {}), id: backendId++ } })),
    registeredTransactions: (record.message.transactionsToRegister || [])
      .map((t) => ({ ...t, parent: { parent: { parent: { parent: { id: transactionId++ } } } } })),
  }));
  const deadline = Date.now() + timeoutMs;
  let asked = 0;
  while (Date.now() < deadline) {
    const text = header();
    if (text && text !== NO_TRANSACTION_DETECTION) return true;
    if (Date.now() >= asked + 1000) {
      agent.registerObjects();
      asked = Date.now();
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  return false;
}

module.exports = { registerBackends, NO_TRANSACTION_DETECTION };
