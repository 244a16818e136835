// Runs programs on @ethereumjs/evm (Cancun) the way the engine's tests and
// benchmark run them: the code sits at account 0x..c0de, is called from
// 0x..5e4d with the given input and gas, caller, callee and precompiles warm,
// under the rules of Cancun or of the hardfork a case names.
//
//   node evmjs_runner.cjs NODE_PREFIX diff CASES.json   -> results as JSON
//   node evmjs_runner.cjs NODE_PREFIX bench CODEHEX [INPUTHEX [GAS [RUNS]]]
//
// NODE_PREFIX is the folder npm installed the packages into. Nothing here
// touches the network.
'use strict';
const path = require('path');
const fs = require('fs');
const { createRequire } = require('module');

const [prefix, mode, ...rest] = process.argv.slice(2);
const req = createRequire(path.join(path.resolve(prefix), 'runner.cjs'));
const { createEVM } = req('@ethereumjs/evm');
const { Common, Hardfork, Mainnet } = req('@ethereumjs/common');
const { Address, hexToBytes, bytesToHex, setLengthLeft, bigIntToBytes, bytesToBigInt } = req('@ethereumjs/util');

const CONTRACT = new Address(hexToBytes('0x' + '0'.repeat(36) + 'c0de'));
const CALLER = new Address(hexToBytes('0x' + '0'.repeat(36) + '5e4d'));

function fromHex(h) {
  return hexToBytes('0x' + (h || ''));
}

async function runOne(code, input, gas, withStorage, hardfork) {
  const common = new Common({ chain: Mainnet, hardfork: hardfork || Hardfork.Cancun });
  const evm = await createEVM({ common });
  await evm.stateManager.putCode(CONTRACT, code);
  evm.journal.addAlwaysWarmAddress(CALLER.toString());
  evm.journal.addAlwaysWarmAddress(CONTRACT.toString());
  for (let i = 1; i <= 10; i++) evm.journal.addAlwaysWarmAddress('0x' + i.toString(16).padStart(40, '0'));
  const keys = new Set();
  if (withStorage) {
    evm.events.on('step', (step, resolve) => {
      if (step.opcode.name === 'SSTORE' && step.address.equals(CONTRACT)) keys.add(step.stack[step.stack.length - 1]);
      if (resolve) resolve();
    });
  }
  const start = process.hrtime.bigint();
  const res = await evm.runCall({ to: CONTRACT, caller: CALLER, origin: CALLER, data: input, gasLimit: gas, value: 0n });
  const ns = process.hrtime.bigint() - start;
  const r = res.execResult;
  const err = r.exceptionError ? r.exceptionError.error : null;
  const out = {
    status: err === null ? 0 : err === 'revert' ? 2 : 1,
    error: err,
    gas_used: r.executionGasUsed.toString(),
    output: bytesToHex(r.returnValue).slice(2),
    storage: {},
    ns: Number(ns),
  };
  for (const k of keys) {
    const v = bytesToBigInt(await evm.stateManager.getStorage(CONTRACT, setLengthLeft(bigIntToBytes(k), 32)));
    if (v !== 0n) out.storage[k.toString(16).padStart(64, '0')] = v.toString(16).padStart(64, '0');
  }
  return out;
}

async function main() {
  if (mode === 'diff') {
    const cases = JSON.parse(fs.readFileSync(rest[0], 'utf8'));
    const results = [];
    for (const c of cases) results.push(await runOne(fromHex(c.code), fromHex(c.input), BigInt(c.gas), true, c.hardfork));
    process.stdout.write(JSON.stringify(results));
  } else if (mode === 'bench') {
    const code = fromHex(rest[0]);
    const input = fromHex(rest[1] || '');
    const gas = BigInt(rest[2] || '100000000');
    const runs = Number(rest[3] || '10');
    const first = await runOne(code, input, gas, false);
    let total = 0;
    for (let i = 0; i < runs; i++) total += (await runOne(code, input, gas, false)).ns;
    console.log(`status: ${first.status}`);
    console.log(`gas_used: ${first.gas_used}`);
    console.log(`output: ${first.output}`);
    console.log(`ns_per_run: ${Math.round(runs ? total / runs : 0)}`);
  } else {
    console.error('usage: evmjs_runner.cjs NODE_PREFIX diff CASES.json | bench CODEHEX [INPUTHEX [GAS [RUNS]]]');
    process.exit(2);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
