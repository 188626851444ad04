// Times the reference engine's isAuthorized on a call written by cedar-bench:
//   node wasm_bench.js FILE.wasm.json
const fs = require('fs');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const call = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
// Include the conversion from JSON text, as our function takes text too.
const text = JSON.stringify(call);
let ans = cedar.isAuthorized(JSON.parse(text));
let rounds = 0;
const t0 = process.hrtime.bigint();
let elapsed = 0;
while (elapsed < 1.0) {
  ans = cedar.isAuthorized(JSON.parse(text));
  ++rounds;
  elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
}
const r = ans.type === 'success' ? ans.response : ans;
console.log(`cedar-wasm isAuthorized, ${process.argv[2].split('/').pop()}: ${(elapsed * 1e6 / rounds).toFixed(1)} us/call -> ${JSON.stringify(r).slice(0, 80)}`);
