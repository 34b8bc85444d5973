// What unsent answers and a full session table cost the server. Readers that send a request and
// never read pin the answer they were given: the logs (a ring of the largest lines a caller can
// make), the session list right after a change (a heartbeat before each request, so each reader
// may get a new answer) and the report, at 100,000 sessions; the figure is the peak resident
// memory above what the server held before the readers came (VmHWM, reset through clear_refs).
// Then the table at its caps: every field as long as allowed and full of characters the writer
// escapes into six bytes, measured at a smaller count and scaled to the table's 250,000.
import net from 'node:net';
import { readFileSync, writeFileSync } from 'node:fs';
import { load } from '../lib/load.mjs';

const READERS = 100;
const SESSIONS = 100000;
const TABLE_CAP = 250000;

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)[1]);
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}

// Resets the peak to the present; false where the kernel does not allow it.
function resetPeak(pid) {
  try {
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    return true;
  } catch {
    return false;
  }
}

async function settle(pid, sleep) {
  let last = status(pid).rss;
  for (let i = 0; i < 60; i++) {
    await sleep(250);
    const now = status(pid).rss;
    if (i >= 3 && Math.abs(now - last) < 512) return;
    last = now;
  }
}

function stalledReader(port, path) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('error', reject);
    sock.once('connect', () => {
      sock.pause();
      sock.on('error', () => {});
      sock.write(`GET ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
      resolve(sock);
    });
  });
}

export async function run(ctx) {
  const { record, fmt, say, sleep, startProgram, stop, get, quick } = ctx;
  const sessions = quick ? 10000 : SESSIONS;
  const mb = (kib) => kib / 1024;

  // ---- readers that never read ---------------------------------------------------------------
  const srv = await startProgram('server');
  try {
    const pid = srv.proc.pid;
    say(`answers_memory: creating ${sessions.toLocaleString('en-US')} sessions`);
    const failed = await load(srv.port, sessions, 16, (i) => ({
      method: 'POST', path: '/api/presence/sessions',
      body: { id: `client-20250301-${String(i).padStart(6, '0')}`, name: `workstation-${i}.example.org`, kind: 'vesk-client' },
    }));
    if (failed) say(`answers_memory: ${failed} creates refused`);
    // Last, so that the creates' own lines do not push them out of the ring.
    await load(srv.port, 300, 8, (i) => ({ method: 'POST', path: '/api/server/action', body: { action: `${i}`.padEnd(256, '<') } }));
    const canReset = resetPeak(pid);
    const cases = [
      { what: 'the logs (300 lines of 256 escaped characters)', path: '/api/server/logs' },
      { what: `the session list after a change (a heartbeat before each reader), ${sessions.toLocaleString('en-US')} sessions`, path: '/api/presence/sessions', change: true },
      { what: `the report, ${sessions.toLocaleString('en-US')} sessions`, path: '/api/server/report' },
    ];
    for (const c of cases) {
      const answer = await get(srv.port, c.path, { timeoutMs: 30000 });
      await settle(pid, sleep);
      const idle = status(pid).rss;
      if (canReset) resetPeak(pid);
      const socks = [];
      let refused = 0;
      for (let i = 0; i < READERS; i++) {
        if (c.change) {
          const beat = await get(srv.port, `/api/presence/sessions/client-20250301-${String((i * 7919) % sessions).padStart(6, '0')}/heartbeat`, { method: 'POST' });
          if (beat.status !== 200) refused++;
        }
        socks.push(await stalledReader(srv.port, c.path));
      }
      await settle(pid, sleep);
      const s = status(pid);
      const peak = canReset ? s.peak : s.rss;
      for (const sock of socks) sock.destroy();
      const grew = mb(peak - idle);
      record({ group: 'memory', name: `server ${canReset ? 'peak' : 'resident'} memory above idle with ${READERS} readers that never read ${c.what}; answer ${fmt(answer.body.length / 1048576)} MB (idle ${fmt(mb(idle))} MB)${refused ? `, ${refused} heartbeats refused` : ''}`,
        value: grew, unit: 'MB', target: '≤ 64 MB', ratio: grew / 64, pass: grew <= 64 });
      await sleep(500);
    }
  } finally {
    await stop(srv.proc);
  }

  // ---- the table at its caps ---------------------------------------------------------------
  const measured = quick ? 5000 : 20000;
  const full = await startProgram('server');
  try {
    const pid = full.proc.pid;
    await settle(pid, sleep);
    const idle = status(pid).rss;
    // Ids may hold only letters, digits and - _ . : @, so the id is long but not escaped; name and
    // kind are six bytes a character in every encoded record.
    const name = '<'.repeat(256);
    const kind = '\u0001'.repeat(64);
    const failed = await load(full.port, measured, 16, (i) => ({
      method: 'POST', path: '/api/presence/sessions',
      body: { id: `${String(i).padStart(8, '0')}`.padEnd(128, '@'), name, kind },
    }));
    await settle(pid, sleep);
    const table = status(pid).rss - idle;
    await get(full.port, '/api/presence/sessions', { timeoutMs: 60000 });
    await settle(pid, sleep);
    const withList = status(pid).rss - idle;
    const scale = (kib) => (mb(kib) * TABLE_CAP) / (measured - failed);
    record({ group: 'memory', name: `server memory for ${TABLE_CAP.toLocaleString('en-US')} sessions at their caps (id 128 bytes, name 256 × '<', kind 64 × U+0001: six bytes each once encoded), scaled from ${(measured - failed).toLocaleString('en-US')} measured (${fmt(mb(table))} MB)`,
      value: scale(table), unit: 'MB', target: '' });
    record({ group: 'memory', name: `the same with one list answer built (${fmt(mb(withList))} MB measured, scaled)`,
      value: scale(withList), unit: 'MB', target: '' });
  } finally {
    await stop(full.proc);
  }
}
