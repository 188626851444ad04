// Reads one authorization call per line on stdin:
//   {"policies": {id: text}, "entities": [...], "principal", "action", "resource", "context"}
// and prints one answer per line: {"decision", "reason": [...], "errors": [...]}
// (ids sorted) or {"failure": [messages]}. A line {"parse": text} asks
// whether the text parses as a policy set: {"ok": bool}.
const readline = require('readline');
const cedar = require('@cedar-policy/cedar-wasm/nodejs');

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
const out = [];
rl.on('line', (line) => {
  if (!line.trim()) return;
  const c = JSON.parse(line);
  if (c.parse !== undefined) {
    // Syntax only: does the text parse as a policy set?
    const r = cedar.policySetTextToParts(c.parse);
    out.push(JSON.stringify({ ok: r.type === 'success' }));
    return;
  }
  const ans = cedar.isAuthorized({
    principal: c.principal,
    action: c.action,
    resource: c.resource,
    context: c.context,
    policies: { staticPolicies: c.policies },
    entities: c.entities,
  });
  if (ans.type !== 'success') {
    out.push(JSON.stringify({ failure: ans.errors.map((e) => e.message) }));
    return;
  }
  const d = ans.response.diagnostics;
  out.push(JSON.stringify({
    decision: ans.response.decision,
    reason: [...d.reason].sort(),
    errors: d.errors.map((e) => e.policyId).sort(),
  }));
});
rl.on('close', () => process.stdout.write(out.join('\n') + (out.length ? '\n' : '')));
