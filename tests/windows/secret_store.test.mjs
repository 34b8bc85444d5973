// The frame's secret store on Windows, the Credential Manager, under Wine, through the secret store
// tool (secret_store_tool.cpp): what one run of it stores, a later run must find.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { ensurePrefix, stopWine, runWine, helpersDir } from './lib.mjs';

const tool = join(helpersDir, 'vesk-secretstore.exe');
const hex = (s) => Buffer.from(s, 'utf8').toString('hex');

const used = new Set();
const keyOf = (part) => {
  const key = `https://proxy.example:8443 ${part} #${process.pid}`;
  used.add(key);
  return key;
};

// Steps in one run of the tool: { store: [key, secret] }, { load: key }, { remove: key }. The
// lines it prints, one a step, and its status.
function run(steps) {
  const args = steps.flatMap((s) =>
    s.store ? ['store', hex(s.store[0]), hex(`VESK Shell: server password for ${s.store[0]}`), hex(s.store[1])]
    : s.load !== undefined ? ['load', hex(s.load)]
    : ['remove', hex(s.remove)]);
  const r = runWine([tool, ...args]);
  return { status: r.status, lines: (r.stdout || '').trim().split(/\r?\n/) };
}

// What each step gives: "ok", an error's text, or for a load the secret (null when none).
function outcomes(steps) {
  const r = run(steps);
  assert.equal(r.lines.length, steps.length, `one line a step: ${r.lines.join(' | ')}`);
  return r.lines.map((line) => {
    const m = line.match(/^found=1 secret=([0-9a-f]*)$/);
    if (m) return Buffer.from(m[1], 'hex').toString('utf8');
    return line === 'found=0' ? null : line;
  });
}

before(() => {
  if (!existsSync(tool)) throw new Error(`${tool} missing: build the Linux tree's windows_test_secret_store`);
  ensurePrefix();
});
after(() => {
  if (used.size) run([...used].map((key) => ({ remove: key })));
  stopWine();
});

describe('the Credential Manager as the secret store', () => {
  test('stores, replaces and removes; a missing key or a second removal is no failure', () => {
    const key = keyOf('alice');
    assert.deepEqual(outcomes([{ load: key }, { store: [key, 'first'] }]), [null, 'ok']);
    // Another run finds what this one stored, and replaces it.
    assert.deepEqual(outcomes([{ load: key }, { store: [key, 'second'] }, { load: key }]), ['first', 'ok', 'second']);
    assert.deepEqual(outcomes([{ remove: key }]), ['ok']);
    assert.deepEqual(outcomes([{ load: key }, { remove: key }]), [null, 'ok']);
  });

  test('keys that differ only in case, by a suffix or by an escape-like text do not meet', () => {
    // The Credential Manager ignores case in its names; the store must not.
    const keys = ['Alice', 'alice', 'ALICE', 'alice2', 'alic', 'alice A', 'alice %41', 'alice%20', 'alice '].map(keyOf);
    const secrets = keys.map((_, i) => `secret ${i}`);
    assert.deepEqual(outcomes(keys.map((key, i) => ({ store: [key, secrets[i]] }))), keys.map(() => 'ok'));
    assert.deepEqual(outcomes(keys.map((key) => ({ load: key }))), secrets);
    assert.deepEqual(outcomes([{ remove: keys[0] }, ...keys.map((key) => ({ load: key }))]), ['ok', null, ...secrets.slice(1)]);
  });

  test('secrets come back byte for byte', () => {
    const secrets = ['p@ss:word', 'user:pa@ss@host:443', 'ünïcødé 密码 🔑', '  spaces  ', 'tab\tline\r\nbreak', 'z'.repeat(2560)];
    const keys = secrets.map((_, i) => keyOf(`bytes ${i}`));
    assert.deepEqual(outcomes(keys.map((key, i) => ({ store: [key, secrets[i]] }))), keys.map(() => 'ok'));
    assert.deepEqual(outcomes(keys.map((key) => ({ load: key }))), secrets);
  });

  test('what it cannot keep is refused, saying why', () => {
    const r = run([{ store: ['', 'x'] }, { store: [keyOf('long'), 'z'.repeat(2561)] }, { load: '' }]);
    assert.equal(r.status, 1);
    assert.equal(r.lines.length, 3, r.lines.join(' | '));
    assert.match(r.lines[0], /^error=the secret's key is empty$/);
    assert.match(r.lines[1], /^error=the secret is longer than the Credential Manager holds \(2560 bytes\)$/);
    assert.match(r.lines[2], /^error=the secret's key is empty$/);
  });
});
