// The server's API against the real binary: presence protocol, log ring, action stub, host
// figures checked against the OS, the report, and nvidia-smi played by a shell script.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, renameSync, readFileSync, realpathSync, statfsSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import os from 'node:os';
import { startProgram, request, tempDir, sleep } from '../lib/programs.mjs';

const S = '/api/presence/sessions';
const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;
const base36Id = /^[0-9a-z]{12}$/;
const JSON_TYPE = 'application/json; charset=utf-8';

async function call(srv, method, path, body) {
  return request(method, srv.base + path, body === undefined ? {} : { body });
}

// The messages of the ring, without their clock stamps.
async function ringMessages(srv) {
  const r = await call(srv, 'GET', '/api/server/logs');
  return r.json.lines.map((l) => l.slice(9));
}

async function sessionsById(srv) {
  const r = await call(srv, 'GET', S);
  return new Map(r.json.sessions.map((s) => [s.id, s]));
}

describe('presence protocol', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('starts with an empty table and ring, both as arrays', async () => {
    const logs = await call(srv, 'GET', '/api/server/logs');
    assert.equal(logs.body, '{"lines":[],"ok":true}\n');
    const list = await call(srv, 'GET', S);
    assert.equal(list.body, '{"ok":true,"sessions":[]}\n');
    assert.equal(list.headers['content-type'], JSON_TYPE);
  });

  it('creates with trimmed id and untouched name and kind, answering the record in field order', async () => {
    const r = await call(srv, 'POST', S, { id: '  trim-me \t', name: ' host ', kind: ' vesk-client ' });
    assert.equal(r.status, 200);
    assert.deepEqual(Object.keys(r.json), ['ok', 'session']);
    const s = r.json.session;
    assert.deepEqual(Object.keys(s), ['id', 'name', 'kind', 'created_at', 'last_seen']);
    assert.equal(s.id, 'trim-me');
    assert.equal(s.name, ' host ');
    assert.equal(s.kind, ' vesk-client ');
    assert.match(s.created_at, rfc3339);
    assert.equal(s.last_seen, s.created_at);
    assert.ok((await ringMessages(srv)).includes('[PRESENCE] session trim-me accepted'));
    assert.deepEqual((await sessionsById(srv)).get('trim-me'), s);
  });

  it('generates a 12-character base-36 id for a blank, missing or unreadable id', async () => {
    const bodies = [{ id: ' \t ' }, {}, '', 'not json', '[1,2]', '"text"', { id: 42, name: 'n', kind: 'k' }];
    for (const body of bodies) {
      const r = await call(srv, 'POST', S, body);
      assert.equal(r.status, 200, JSON.stringify(body));
      assert.equal(r.json.ok, true);
      assert.match(r.json.session.id, base36Id, JSON.stringify(body));
    }
  });

  it('counts only string members: a numeric name is empty, id and kind still count', async () => {
    const r = await call(srv, 'POST', S, { id: 'numname', name: 7, kind: 'k', extra: 'x' });
    assert.deepEqual([r.json.session.id, r.json.session.name, r.json.session.kind], ['numname', '', 'k']);
    const empty = await call(srv, 'POST', S, '');
    assert.deepEqual([empty.json.session.name, empty.json.session.kind], ['', '']);
  });

  it('reads only the first JSON value of the body', async () => {
    const r = await call(srv, 'POST', S, '{"id":"first","kind":"a"} {"id":"second"} trailing');
    assert.equal(r.json.session.id, 'first');
    assert.ok(!(await sessionsById(srv)).has('second'));
  });

  it('replaces a record created again under the same id', async () => {
    const a = await call(srv, 'POST', S, { id: 'dup', name: 'one' });
    await sleep(1100); // stamps have whole seconds
    const b = await call(srv, 'POST', S, { id: 'dup', name: 'two' });
    const list = (await call(srv, 'GET', S)).json.sessions.filter((s) => s.id === 'dup');
    assert.equal(list.length, 1);
    assert.equal(list[0].name, 'two');
    assert.notEqual(b.json.session.created_at, a.json.session.created_at);
    assert.equal(list[0].created_at, b.json.session.created_at);
  });

  it('accepts any number of sessions', async () => {
    for (const id of ['many-1', 'many-2', 'many-3']) assert.equal((await call(srv, 'POST', S, { id })).status, 200);
    const ids = await sessionsById(srv);
    for (const id of ['many-1', 'many-2', 'many-3']) assert.ok(ids.has(id));
  });

  it('renews a session on a heartbeat sent with any method, with or without a trailing slash', async () => {
    const created = (await call(srv, 'POST', S, { id: 'hb' })).json.session;
    await sleep(1100);
    for (const method of ['POST', 'GET', 'PUT', 'DELETE', 'PATCH']) {
      const r = await call(srv, method, `${S}/hb/heartbeat`);
      assert.equal(r.status, 200, method);
      assert.equal(r.body, '{"ok":true}\n', method);
    }
    assert.equal((await call(srv, 'POST', `${S}/hb/heartbeat/`)).body, '{"ok":true}\n');
    const s = (await sessionsById(srv)).get('hb');
    assert.ok(s, 'a DELETE heartbeat must not close the session');
    assert.equal(s.created_at, created.created_at);
    assert.ok(s.last_seen > created.last_seen);
  });

  it('answers a heartbeat for a closed id with ok false, for an unknown one with reason unknown, logging nothing', async () => {
    await call(srv, 'POST', S, { id: 'soon-gone' });
    assert.equal((await call(srv, 'DELETE', `${S}/soon-gone`)).body, '{"ok":true}\n');
    const before = await ringMessages(srv);
    for (const [id, body] of [['soon-gone', '{"ok":false,"reason":"closed"}\n'], ['never-was', '{"ok":false,"reason":"unknown"}\n']]) {
      const r = await call(srv, 'POST', `${S}/${id}/heartbeat`);
      assert.equal(r.status, 200);
      assert.equal(r.body, body, id);
    }
    assert.deepEqual(await ringMessages(srv), before);
    assert.ok(!(await sessionsById(srv)).has('soon-gone'));
  });

  it('closes by DELETE, logging "closed" also for unknown and empty ids', async () => {
    await call(srv, 'POST', S, { id: 'slash-close' });
    assert.equal((await call(srv, 'DELETE', `${S}/slash-close/`)).body, '{"ok":true}\n');
    assert.equal((await call(srv, 'DELETE', `${S}/nobody`)).body, '{"ok":true}\n');
    assert.equal((await call(srv, 'DELETE', `${S}/`)).body, '{"ok":true}\n');
    const ring = await ringMessages(srv);
    assert.deepEqual(ring.slice(-3), [
      '[PRESENCE] session slash-close closed',
      '[PRESENCE] session nobody closed',
      '[PRESENCE] session  closed',
    ]);
    assert.ok(!(await sessionsById(srv)).has('slash-close'));
  });

  it('matches "/heartbeat" case-sensitively: the capitalised ending is part of the id', async () => {
    assert.equal((await call(srv, 'POST', S, { id: 'cap/HEARTBEAT' })).status, 400, 'an id with a slash is refused');
    assert.equal((await call(srv, 'POST', `${S}/cap/HEARTBEAT`)).status, 405);
    assert.equal((await call(srv, 'DELETE', `${S}/cap/HEARTBEAT`)).body, '{"ok":true}\n');
    assert.ok(!(await sessionsById(srv)).has('cap/HEARTBEAT'));
    assert.equal((await ringMessages(srv)).at(-1), '[PRESENCE] session cap/HEARTBEAT closed');
  });

  it('takes the id from the decoded path', async () => {
    assert.equal((await call(srv, 'POST', S, { id: 'a:b@c' })).json.ok, true);
    assert.equal((await call(srv, 'PUT', `${S}/a%3Ab%40c/heartbeat`)).body, '{"ok":true}\n');
    assert.equal((await call(srv, 'DELETE', `${S}/a%3ab%40c`)).body, '{"ok":true}\n');
    assert.ok(!(await sessionsById(srv)).has('a:b@c'));
  });

  it('answers 405 {"ok":false} to every other method, changing nothing', async () => {
    await call(srv, 'POST', S, { id: 'keep' });
    const tableBefore = (await call(srv, 'GET', S)).json.sessions.length;
    const ringBefore = await ringMessages(srv);
    const cases = [
      ['PUT', S],
      ['DELETE', S],
      ['PATCH', S],
      ['OPTIONS', S],
      ['GET', `${S}/keep`],
      ['POST', `${S}/keep`],
      ['PUT', `${S}/keep`],
      ['GET', `${S}/`],
    ];
    for (const [method, path] of cases) {
      const r = await call(srv, method, path);
      assert.equal(r.status, 405, `${method} ${path}`);
      assert.equal(r.body, '{"ok":false}\n', `${method} ${path}`);
      assert.equal(r.headers['content-type'], JSON_TYPE);
    }
    const head = await call(srv, 'HEAD', S);
    assert.equal(head.status, 405);
    assert.equal((await call(srv, 'GET', S)).json.sessions.length, tableBefore);
    assert.deepEqual(await ringMessages(srv), ringBefore);
    assert.ok((await sessionsById(srv)).has('keep'));
  });

  it('refuses an id over 128 bytes, a kind over 64 or a name over 256 with 413 and an error, storing nothing', async () => {
    const cases = [
      { body: { id: 'i'.repeat(129), name: 'n', kind: 'k' }, error: 'session id is longer than 128 bytes' },
      { body: { id: 'cap-name', name: 'n'.repeat(257), kind: 'k' }, error: 'session name is longer than 256 bytes' },
      { body: { id: 'cap-kind', name: 'n', kind: 'k'.repeat(65) }, error: 'session kind is longer than 64 bytes' },
      // Bytes, not characters: 86 three-byte characters are 258 bytes.
      { body: { id: 'cap-utf8', name: '界'.repeat(86), kind: 'k' }, error: 'session name is longer than 256 bytes' },
    ];
    const tableBefore = (await call(srv, 'GET', S)).json.sessions.length;
    for (const c of cases) {
      const r = await call(srv, 'POST', S, c.body);
      assert.equal(r.status, 413, c.error);
      assert.equal(r.headers['content-type'], JSON_TYPE);
      assert.equal(r.body, JSON.stringify({ error: c.error, ok: false }) + '\n');
    }
    assert.equal((await call(srv, 'GET', S)).json.sessions.length, tableBefore);
    const ring = await ringMessages(srv);
    assert.ok(!ring.some((m) => m.includes('cap-') || m.includes('iiii')), 'nothing accepted, no value echoed');
    const full = { id: 'i'.repeat(128), name: '界'.repeat(85), kind: 'k'.repeat(64) };
    const ok = await call(srv, 'POST', S, full);
    assert.equal(ok.status, 200);
    assert.deepEqual(
      (({ id, name, kind }) => ({ id, name, kind }))(ok.json.session),
      full,
    );
    assert.ok((await sessionsById(srv)).has(full.id));
  });
});

describe('concurrent presence traffic', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('leaves the table and ring consistent', async () => {
    const ids = Array.from({ length: 20 }, (_, i) => `c${i}`);
    const created = await Promise.all(ids.map((id) => call(srv, 'POST', S, { id, kind: 'vesk-client' })));
    assert.ok(created.every((r) => r.status === 200 && r.json.ok));

    const odd = ids.filter((_, i) => i % 2 === 1);
    const even = ids.filter((_, i) => i % 2 === 0);
    const fresh = Array.from({ length: 10 }, (_, i) => `d${i}`);
    const [beats] = await Promise.all([
      Promise.all(odd.map((id) => call(srv, 'POST', `${S}/${id}/heartbeat`))),
      Promise.all(even.map((id) => call(srv, 'DELETE', `${S}/${id}`))),
      Promise.all(fresh.map((id) => call(srv, 'POST', S, { id }))),
      Promise.all(ids.map(() => call(srv, 'GET', S))),
    ]);
    assert.ok(beats.every((r) => r.json.ok === true));

    const table = [...(await sessionsById(srv)).keys()].sort();
    assert.deepEqual(table, [...odd, ...fresh].sort());
    const ring = await ringMessages(srv);
    assert.equal(ring.length, 40);
    assert.equal(ring.filter((m) => m.endsWith(' accepted')).length, 30);
    assert.deepEqual(ring.filter((m) => m.endsWith(' closed')).sort(), even.map((id) => `[PRESENCE] session ${id} closed`).sort());
  });
});

describe('log ring and action stub', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('records an action and carries nothing out', async () => {
    const r = await call(srv, 'POST', '/api/server/action', { action: 'start_all' });
    assert.equal(r.status, 200);
    assert.equal(r.body, '{"action":"start_all","ok":false,"result":"not_implemented"}\n');
    const blank = await call(srv, 'POST', '/api/server/action', { action: 5 });
    assert.equal(blank.body, '{"action":"","ok":false,"result":"not_implemented"}\n');
    const get = await call(srv, 'GET', '/api/server/action');
    assert.equal(get.status, 405);
    assert.equal(get.body, '{"ok":false}\n');
    const lines = (await call(srv, 'POST', '/api/server/logs')).json.lines;
    assert.equal(lines.length, 2);
    for (const l of lines) assert.match(l, /^\d\d:\d\d:\d\d /);
    assert.deepEqual(lines.map((l) => l.slice(9)), ['[ACTION] start_all -> not implemented', '[ACTION]  -> not implemented']);
  });
});

describe('log ring bound', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server');
  });
  after(() => srv.stop());

  it('keeps 300 lines, dropping the oldest on the 301st', async () => {
    for (let i = 0; i < 300; i++) await call(srv, 'POST', S, { id: `r${i}` });
    let ring = await ringMessages(srv);
    assert.equal(ring.length, 300);
    assert.equal(ring[0], '[PRESENCE] session r0 accepted');
    await call(srv, 'POST', S, { id: 'r300' });
    ring = await ringMessages(srv);
    assert.equal(ring.length, 300);
    assert.equal(ring[0], '[PRESENCE] session r1 accepted');
    assert.equal(ring.at(-1), '[PRESENCE] session r300 accepted');
  });
});

// /proc figures around a request, so that the server's reading lies between them.
function meminfo() {
  const text = readFileSync('/proc/meminfo', 'utf8');
  const kb = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { totalMb: kb('MemTotal') >> 10, availMb: kb('MemAvailable') >> 10 };
}
const uptimeSec = () => Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);

describe('host summary', () => {
  let srv;
  let cwd;
  before(async () => {
    cwd = tempDir('vesk-cwd-');
    srv = await startProgram('server', { cwd });
  });
  after(() => srv.stop());

  it('answers twelve keys in order with figures that agree with the OS', async () => {
    const m0 = meminfo();
    const up0 = uptimeSec();
    const fs0 = statfsSync(cwd);
    const r = await call(srv, 'GET', '/api/server/summary');
    const m1 = meminfo();
    const up1 = uptimeSec();
    const fs1 = statfsSync(cwd);

    assert.equal(r.status, 200);
    assert.equal(r.headers['content-type'], JSON_TYPE);
    assert.ok(r.body.startsWith('{"arch":'));
    const s = r.json;
    assert.deepEqual(Object.keys(s), [
      'arch', 'cpus', 'disk_free_gb', 'disk_path', 'hostname', 'memory_avail_mb',
      'memory_total_mb', 'memory_used_pct', 'ok', 'os', 'time', 'uptime_sec',
    ]);
    assert.equal(s.arch, { x64: 'amd64', arm64: 'arm64' }[process.arch]);
    assert.equal(s.os, 'linux');
    assert.equal(s.ok, true);
    assert.equal(s.cpus, os.availableParallelism());
    assert.equal(s.hostname, os.hostname());
    assert.equal(s.disk_path, realpathSync(cwd));
    assert.match(s.time, rfc3339);

    const gb = (st) => Math.floor((st.bavail * st.bsize) / 2 ** 30);
    assert.ok(s.disk_free_gb >= Math.min(gb(fs0), gb(fs1)) - 1 && s.disk_free_gb <= Math.max(gb(fs0), gb(fs1)) + 1,
      `disk_free_gb ${s.disk_free_gb} vs ${gb(fs0)}..${gb(fs1)}`);
    assert.equal(s.memory_total_mb, m0.totalMb);
    const slack = 256; // other processes allocate between the readings
    assert.ok(s.memory_avail_mb >= Math.min(m0.availMb, m1.availMb) - slack &&
      s.memory_avail_mb <= Math.max(m0.availMb, m1.availMb) + slack,
      `memory_avail_mb ${s.memory_avail_mb} vs ${m0.availMb}..${m1.availMb}`);
    assert.equal(s.memory_used_pct, Math.floor(((s.memory_total_mb - s.memory_avail_mb) * 100) / s.memory_total_mb));
    assert.ok(s.uptime_sec >= Math.floor(up0) - 1 && s.uptime_sec <= Math.floor(up1) + 1,
      `uptime_sec ${s.uptime_sec} vs ${up0}..${up1}`);
    for (const k of ['cpus', 'disk_free_gb', 'memory_avail_mb', 'memory_total_mb', 'memory_used_pct', 'uptime_sec'])
      assert.ok(Number.isInteger(s[k]), k);
  });

  it('answers every method alike', async () => {
    const r = await call(srv, 'DELETE', '/api/server/summary');
    assert.equal(r.status, 200);
    assert.equal(Object.keys(r.json).length, 12);
  });
});

const NVIDIA_ARGS = [
  '--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu',
  '--format=csv,noheader,nounits',
];

// An nvidia-smi stand-in: checks its two arguments, prints `out`, exits with `code`;
// `script` replaces the body for other behaviour.
function writeFakeTool(dir, { out = '', code = 0, script } = {}) {
  writeFileSync(join(dir, 'out.txt'), out);
  const body = script ?? `/bin/cat "${dir}/out.txt"\nexit ${code}`;
  const text = `#!/bin/sh
[ "$#" = 2 ] && [ "$1" = "${NVIDIA_ARGS[0]}" ] && [ "$2" = "${NVIDIA_ARGS[1]}" ] || exit 97
${body}
`;
  const tmp = join(dir, 'nvidia-smi.tmp');
  writeFileSync(tmp, text);
  chmodSync(tmp, 0o755);
  renameSync(tmp, join(dir, 'nvidia-smi'));
}

const gpu = (index, name, memory_mb, used_mb, util, temp) => ({ index, name, memory_mb, used_mb, util, temp, state: 'ONLINE' });
const NO_GPUS = '{"available":false,"gpus":[],"ok":true}\n';

// A server whose PATH starts with a folder holding a fake nvidia-smi (tests rewrite the tool).
async function startWithFakeTool() {
  const toolDir = tempDir('vesk-smi-');
  writeFakeTool(toolDir);
  // The tool even on a machine whose NVIDIA library would answer first.
  const srv = await startProgram('server', { env: { PATH: `${toolDir}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' } });
  return { srv, toolDir };
}

describe('GPU figures from nvidia-smi', () => {
  let srv;
  let toolDir;
  before(async () => {
    ({ srv, toolDir } = await startWithFakeTool());
  });
  after(() => srv.stop());

  const cases = [
    {
      name: 'two CRLF lines',
      out: '0, GPU A, 32768, 1024, 17, 45\r\n1, GPU B, 16384, 0, 0, 31\r\n',
      gpus: [gpu(0, 'GPU A', 32768, 1024, 17, 45), gpu(1, 'GPU B', 16384, 0, 0, 31)],
    },
    { name: 'empty output', out: '', gpus: [] },
    { name: 'blank lines', out: '\n\n0, A, 1, 2, 3, 4\n   \n\n1, B, 5, 6, 7, 8\n\n', gpus: [gpu(0, 'A', 1, 2, 3, 4), gpu(1, 'B', 5, 6, 7, 8)] },
    { name: 'non-numeric field', out: '0, A, 8192, 10, [N/A], 50\n', gpus: [gpu(0, 'A', 8192, 10, 0, 50)] },
    { name: '5 and 7 fields', out: '0, A, 1, 2, 3\n1, B, 1, 2, 3, 4, 5\n', gpus: [gpu(1, 'B', 1, 2, 3, 4)] },
    { name: 'comma in the name', out: '0, NVIDIA A100, PCIe, 40960, 12, 7, 33\n', gpus: [gpu(0, 'NVIDIA A100', 0, 40960, 12, 7)] },
    { name: 'signs', out: '+2, S, -5, +6, -0, +7\n', gpus: [gpu(2, 'S', -5, 6, 0, 7)] },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      writeFakeTool(toolDir, { out: c.out });
      const r = await call(srv, 'GET', '/api/server/gpus');
      assert.equal(r.status, 200);
      assert.ok(r.body.startsWith('{"available":true,"gpus":['));
      assert.deepEqual(r.json, { available: true, gpus: c.gpus, ok: true });
      for (const g of r.json.gpus) assert.deepEqual(Object.keys(g), Object.keys(gpu(0, '', 0, 0, 0, 0)));
    });
  }

  it('a non-zero exit gives available false whatever was printed', async () => {
    writeFakeTool(toolDir, { out: '0, A, 1, 2, 3, 4\n', code: 3 });
    assert.equal((await call(srv, 'POST', '/api/server/gpus')).body, NO_GPUS);
  });

  it('a run past the bound is killed and counts as failed, while other requests still answer', async () => {
    const pidFile = join(toolDir, 'sleeper.pid');
    writeFakeTool(toolDir, { script: `/bin/sleep 60 &\necho $! > "${pidFile}"\nwait` });
    const started = performance.now();
    let slowDone = false;
    const slow = call(srv, 'GET', '/api/server/gpus').finally(() => (slowDone = true));
    while (!existsSync(pidFile)) await sleep(20);
    const health = await call(srv, 'GET', '/health');
    assert.equal(health.status, 200);
    assert.equal(health.json.mode, 'server');
    assert.equal(slowDone, false, '/health waited for the hanging tool');
    const r = await slow;
    assert.equal(r.body, NO_GPUS);
    assert.ok(performance.now() - started >= 9000, 'answered before the bound');
    // The tool's own child went with it (its process group was killed).
    const pid = Number(readFileSync(pidFile, 'utf8'));
    let alive = true;
    for (let i = 0; i < 50 && alive; i++) {
      try {
        alive = !readFileSync(`/proc/${pid}/stat`, 'utf8').match(/^\d+ \(.*\) Z/);
      } catch {
        alive = false;
      }
      if (alive) await sleep(20);
    }
    assert.equal(alive, false);
  });
});

describe('nvidia-smi runs shared and bounded', () => {
  let srv;
  let toolDir;
  before(async () => {
    ({ srv, toolDir } = await startWithFakeTool());
  });
  after(() => srv.stop());

  const runs = () => (existsSync(join(toolDir, 'runs')) ? readFileSync(join(toolDir, 'runs'), 'utf8').split('\n').length - 1 : 0);

  it('requests arriving during a run share its answer; the next request runs the tool again', async () => {
    const release = join(toolDir, 'release');
    writeFakeTool(toolDir, {
      out: '0, GPU A, 32768, 1024, 17, 45\n',
      script: `echo run >> "${toolDir}/runs"\nwhile [ ! -e "${release}" ]; do sleep 0.05; done\n/bin/cat "${toolDir}/out.txt"`,
    });
    const first = call(srv, 'GET', '/api/server/gpus');
    while (runs() === 0) await sleep(20);
    const during = [
      ...Array.from({ length: 5 }, () => call(srv, 'GET', '/api/server/gpus')),
      call(srv, 'POST', '/api/server/gpus'),
      call(srv, 'GET', '/api/server/report'),
    ];
    await sleep(2000); // time for every request to reach the run in progress
    writeFileSync(release, '');
    const [answer, ...others] = await Promise.all([first, ...during]);
    assert.equal(runs(), 1);
    assert.deepEqual(answer.json, { available: true, gpus: [gpu(0, 'GPU A', 32768, 1024, 17, 45)], ok: true });
    const report = others.pop();
    for (const r of others) assert.equal(r.body, answer.body);
    assert.deepEqual(report.json.gpus, answer.json);
    assert.equal((await call(srv, 'GET', '/api/server/gpus')).body, answer.body);
    assert.equal(runs(), 2, 'no answer is kept after its run');
  });

  it('kills a tool printing without end at 1 MiB of output; memory stays near idle', async () => {
    const rssKiB = () => Number(readFileSync(`/proc/${srv.proc.pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]);
    writeFakeTool(toolDir, { out: '0, A, 1, 2, 3, 4\n' });
    await call(srv, 'GET', '/api/server/gpus');
    const idle = rssKiB();
    const pidFile = join(toolDir, 'yes.pid');
    // Valid rows without end: past the cap they must not be kept, parsed or answered.
    writeFakeTool(toolDir, { script: `yes "0, GPU A, 32768, 1024, 17, 45" &\necho $! > "${pidFile}"\nwait` });
    let peak = idle;
    for (let round = 0; round < 4; round++) {
      const started = performance.now();
      const answers = await Promise.all(Array.from({ length: 3 }, () => call(srv, 'GET', '/api/server/gpus')));
      for (const r of answers) assert.equal(r.body, NO_GPUS);
      assert.ok(performance.now() - started < 8000, 'killed at the cap, well before the 10 s bound');
      peak = Math.max(peak, rssKiB());
      // The writer the tool started went with it.
      const pid = Number(readFileSync(pidFile, 'utf8'));
      const alive = () => {
        try {
          return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
        } catch {
          return false;
        }
      };
      for (let i = 0; i < 100 && alive(); i++) await sleep(20);
      assert.equal(alive(), false);
    }
    // A sanitizer's allocator keeps freed memory in quarantine: the figure only means something without one.
    const sanitized = process.env.ASAN_OPTIONS !== undefined || process.env.VESK_SANITIZER !== undefined;
    if (!sanitized) assert.ok(peak - idle < 6 * 1024, `resident memory grew from ${idle} kB to ${peak} kB`);
  });
});

describe('nvidia-smi lookup', () => {
  // A tool in the server's current folder, reachable only through an empty or relative PATH entry.
  const cwd = tempDir('vesk-smi-cwd-');
  writeFakeTool(cwd, { out: '0, A, 1, 2, 3, 4\n' });
  const elsewhere = tempDir('vesk-smi-abs-');
  writeFakeTool(elsewhere, { out: '7, B, 1, 2, 3, 4\n' });
  const cases = [
    { path: `:${tempDir('vesk-nopath-')}`, index: null },
    { path: `${tempDir('vesk-nopath-')}::/bin`, index: null },
    { path: '.', index: null },
    { path: '../' + cwd.split('/').pop(), index: null },
    { path: `:.:${elsewhere}`, index: 7 },
  ];
  for (const c of cases) {
    it(`PATH=${c.path.replace(/\/tmp\/[^:]*/g, '<abs>')} ${c.index === null ? 'finds no tool' : 'finds the absolute one'}`, async () => {
      const srv = await startProgram('server', { cwd, env: { PATH: c.path, VESK_GPU_SOURCE: 'nvidia-smi' } });
      try {
        const r = await call(srv, 'GET', '/api/server/gpus');
        if (c.index === null) assert.equal(r.body, NO_GPUS);
        else assert.deepEqual(r.json.gpus.map((g) => g.index), [c.index]);
      } finally {
        await srv.stop();
      }
    });
  }
});

describe('without nvidia-smi', () => {
  let srv;
  before(async () => {
    srv = await startProgram('server', { env: { PATH: tempDir('vesk-nopath-'), VESK_GPU_SOURCE: 'nvidia-smi' } });
  });
  after(() => srv.stop());

  it('says the tool is not available', async () => {
    const r = await call(srv, 'GET', '/api/server/gpus');
    assert.equal(r.status, 200);
    assert.equal(r.body, NO_GPUS);
  });

  it('still reports, with its five keys in order', async () => {
    await call(srv, 'POST', S, { id: 'rep', name: 'n', kind: 'k' });
    for (const method of ['GET', 'POST']) {
      const r = await call(srv, method, '/api/server/report');
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], JSON_TYPE);
      assert.equal(r.headers['content-disposition'], undefined);
      assert.ok(r.body.endsWith('}\n') && !r.body.slice(0, -1).includes('\n'));
      const rep = r.json;
      assert.deepEqual(Object.keys(rep), ['generated_at', 'gpus', 'host', 'ok', 'sessions']);
      assert.match(rep.generated_at, rfc3339);
      assert.deepEqual(rep.gpus, { available: false, gpus: [], ok: true });
      assert.equal(Object.keys(rep.host).length, 12);
      assert.ok(rep.host.time >= rep.generated_at);
      assert.equal(rep.ok, true);
      assert.deepEqual(rep.sessions.map((s) => s.id), ['rep']);
    }
    await call(srv, 'DELETE', `${S}/rep`);
    assert.deepEqual((await call(srv, 'GET', '/api/server/report')).json.sessions, []);
  });
});
