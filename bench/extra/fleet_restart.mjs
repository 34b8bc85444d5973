// A fleet of real headless clients (BENCH_FLEET, 200) on one release server, which is killed and
// started again on the same port 8 s later: how long until every client is listed again, and
// the most creates the server took in any one second of that return (the clients' backoff must
// spread them). Creates are counted from the server's log ring ("[PRESENCE] session <id>
// accepted", stamped to the second), read every second so that none drops out of its 300 lines.
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';

const DOWN_MS = 8000;
const HEARTBEAT_MS = 5000;
// Clients take ports from here up, each a range of 20 of its own (they search 20 from their
// base), below the ephemeral range the server's and the bench's other ports come from.
const CLIENT_PORTS = 20000;

function logText(file) {
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// The port the server logged at its latest start ("server shell ui: http://127.0.0.1:P/").
function servedPort(log) {
  const all = [...log.matchAll(/server shell ui: http:\/\/127\.0\.0\.1:(\d+)\//g)];
  return all.length ? Number(all[all.length - 1][1]) : undefined;
}

async function listed(get, port) {
  try {
    const r = await get(port, '/api/presence/sessions', { timeoutMs: 5000 });
    return r.status === 200 ? JSON.parse(r.body).sessions.map((s) => s.id) : null;
  } catch {
    return null;
  }
}

// The log ring's lines since `seen` began, given a newer read of the ring: `seen` keeps every
// line read so far; the new read overlaps its tail unless more than 300 lines came between.
function merge(seen, ring) {
  if (!seen.length) return seen.push(...ring), true;
  for (let k = Math.min(seen.length, ring.length); k > 0; k--) {
    let same = true;
    for (let i = 0; i < k && same; i++) same = seen[seen.length - k + i] === ring[i];
    if (same) return seen.push(...ring.slice(k)), true;
  }
  seen.push(...ring);
  return !ring.length;
}

export async function run(ctx) {
  const { record, fmt, say, sleep, get, freePort, binDir, work, quick } = ctx;
  const fleet = Number(process.env.BENCH_FLEET || (quick ? 50 : 200));
  if (!(fleet > 0)) throw new Error(`BENCH_FLEET=${process.env.BENCH_FLEET}: not a number of clients`);
  const dir = join(work, 'fleet');
  rmSync(dir, { recursive: true, force: true });
  const serverCache = join(dir, 'server-cache');
  mkdirSync(serverCache, { recursive: true });
  const serverLog = join(serverCache, 'VESK-Shell', 'server.log');
  // No display or session bus: headless clients, no tray.
  const env = { ...process.env };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) delete env[k];

  const procs = new Set();
  const killAll = () => {
    for (const p of procs) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
  };
  process.on('exit', killAll);
  const spawnTracked = (exe, args, extra) => {
    const p = spawn(exe, args, { env: { ...env, ...extra }, stdio: 'ignore' });
    procs.add(p);
    p.gone = new Promise((r) => p.once('exit', r));
    p.once('exit', () => procs.delete(p));
    return p;
  };
  const startServer = async (port) => {
    const before = logText(serverLog).length;
    const p = spawnTracked(join(binDir, 'server'), ['-no-browser', '-port', String(port)], { XDG_CACHE_HOME: serverCache });
    for (const deadline = Date.now() + 10000; ; await sleep(10)) {
      const got = servedPort(logText(serverLog).slice(before));
      if (got !== undefined) return { proc: p, port: got };
      if (p.exitCode !== null || Date.now() > deadline) throw new Error(`the server did not start: ${logText(serverLog).slice(before)}`);
    }
  };

  let server;
  try {
    server = await startServer(await freePort());
    const port = server.port;
    say(`fleet: ${fleet} clients on the server at 127.0.0.1:${port}`);
    for (let i = 0; i < fleet; i++) {
      const home = join(dir, `client-${i}`);
      mkdirSync(join(home, 'config'), { recursive: true });
      mkdirSync(join(home, 'cache'), { recursive: true });
      spawnTracked(join(binDir, 'client'), ['-no-browser', '-port', String(CLIENT_PORTS + 20 * i), '-server', `http://127.0.0.1:${port}`],
        { XDG_CONFIG_HOME: join(home, 'config'), XDG_CACHE_HOME: join(home, 'cache') });
      // Spread over one heartbeat period, as a fleet's machines start at unrelated times.
      await sleep(HEARTBEAT_MS / fleet);
    }
    let ids = [];
    for (const deadline = Date.now() + 60000 + fleet * 100; ids.length < fleet; await sleep(250)) {
      ids = (await listed(get, port)) ?? [];
      if (Date.now() > deadline) throw new Error(`only ${ids.length} of ${fleet} clients listed before the restart`);
    }
    const fleetIds = new Set(ids);
    if (fleetIds.size !== fleet) throw new Error(`${fleet} clients listed under ${fleetIds.size} ids`);
    const running = [...procs].filter((p) => p !== server.proc && p.exitCode === null).length;
    if (running !== fleet) throw new Error(`${fleet - running} clients ended`);

    server.proc.kill('SIGKILL');
    await server.proc.gone;
    await sleep(DOWN_MS);
    const restarted = Date.now();
    server = await startServer(port);
    if (server.port !== port) throw new Error(`the server came back on ${server.port}, not ${port}`);

    // Until every client is listed again: the list every 250 ms, the log ring every second.
    const ring = [];
    let lost = false;
    let back;
    let lastRing = 0;
    for (const deadline = restarted + 120000; ; await sleep(250)) {
      if (Date.now() - lastRing >= 1000) {
        lastRing = Date.now();
        const r = await get(server.port, '/api/server/logs', { timeoutMs: 5000 });
        if (!merge(ring, JSON.parse(r.body).lines)) lost = true;
      }
      const now = await listed(get, server.port);
      if (now && [...fleetIds].every((id) => now.includes(id))) {
        back = (Date.now() - restarted) / 1000;
        break;
      }
      if (Date.now() > deadline) break;
    }
    const r = await get(server.port, '/api/server/logs', { timeoutMs: 5000 });
    if (!merge(ring, JSON.parse(r.body).lines)) lost = true;

    // Creates per stamped second.
    const perSecond = new Map();
    let creates = 0;
    for (const line of ring) {
      const m = /^(\d\d:\d\d:\d\d) \[PRESENCE\] session (\S+) accepted$/.exec(line);
      if (!m) continue;
      creates++;
      perSecond.set(m[1], (perSecond.get(m[1]) ?? 0) + 1);
    }
    const seconds = [...perSecond.keys()].sort();
    const peak = Math.max(0, ...perSecond.values());
    const peakAt = seconds.find((s) => perSecond.get(s) === peak);
    const limit = fleet / 4;
    say(`fleet: creates per second after the restart: ${seconds.map((s) => `${s} ${perSecond.get(s)}`).join(', ')}`);
    const note = lost ? '; the log ring overflowed between reads, so some creates may be missing' : '';
    record({ group: 'fleet', name: `${fleet} real clients, server killed and back after ${DOWN_MS / 1000} s: from the restart until all ${fleet} are listed again`,
      value: back ?? Infinity, unit: 's', target: '< 60 s', ratio: (back ?? Infinity) / 60, pass: back !== undefined && back < 60 });
    record({ group: 'fleet', name: `${fleet} real clients after that restart: the most creates in one second (${creates} creates over ${seconds.length} s, the peak at ${peakAt ?? '-'}${note})`,
      value: peak, unit: 'creates', target: `≤ ${fmt(limit)} (25 % of the fleet)`, ratio: peak / limit,
      pass: !lost && creates >= fleet && peak <= limit });
  } finally {
    killAll();
    await Promise.all([...procs].map((p) => p.gone));
    process.off('exit', killAll);
    rmSync(dir, { recursive: true, force: true });
  }
}
