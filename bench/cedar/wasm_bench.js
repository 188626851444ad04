// Times the reference engine's isAuthorized for python_bench.py, one
// measurement per line read on stdin:
//   {"file": PATH, "mode": "same" | "new", "seconds": S, "max_calls": N}
// and answers {"us": mean microseconds per call, "calls": N, "answer": ...}.
// "same" repeats the call written by cedar-bench; "new" gives every call a
// policy text never seen before (an annotation with a fresh number put in
// front of the first policy). Each call starts from the JSON text, as ours does.
const fs = require('fs');
const readline = require('readline');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const texts = new Map();
let fresh = 0;

function load(path) {
  if (!texts.has(path)) {
    const text = fs.readFileSync(path, 'utf8').trim();
    const at = text.indexOf('":"', text.indexOf('"staticPolicies":{')) + 3;
    texts.set(path, [text.slice(0, at), text.slice(at)]);
  }
  return texts.get(path);
}

function measure({file, mode, seconds, max_calls}) {
  const [head, tail] = load(file);
  const call = mode === 'new' ? () => head + '@nonce(\\"' + (++fresh) + '\\") ' + tail : () => head + tail;
  let ans = cedar.isAuthorized(JSON.parse(call()));
  let calls = 0;
  const t0 = process.hrtime.bigint();
  let elapsed = 0;
  while (elapsed < seconds && calls < max_calls) {
    ans = cedar.isAuthorized(JSON.parse(call()));
    ++calls;
    elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  }
  const r = ans.type === 'success' ? ans.response : ans;
  return {us: elapsed * 1e6 / calls, calls, answer: r};
}

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  if (line.trim()) process.stdout.write(JSON.stringify(measure(JSON.parse(line))) + '\n');
});
