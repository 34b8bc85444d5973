// Fixtures for the desktop tests: the client with its native window on the X display, a stand-in
// StatusNotifierWatcher on the session bus, D-Bus calls through the gdbus tool, X windows through
// xdotool and xwininfo. Run under Xvfb and a private session bus (README.md).
import { spawn, execFile } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';
import {
  binDir, repoDir, startProgram, request, tempDir, sleep, logMessages, freePort, waitFor as waitForValue,
} from '../lib/programs.mjs';

export { binDir, repoDir, request, tempDir, sleep, logMessages, freePort };
export const fakeWebkitDir = resolve(binDir, '..', 'fake-webkit');
export const screenshotDir = resolve(binDir, '..', 'screenshots');
export const title = 'VESK-Ставра1 · CLIENT';

const run = promisify(execFile);

export function requireDesktop() {
  const missing = ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS'].filter((v) => !process.env[v]);
  if (missing.length)
    throw new Error(`no ${missing.join(' and ')}: run under dbus-run-session and xvfb-run (tests/desktop/README.md)`);
}

// The client's environment: software rendering for the web engine, no accessibility bus, and no
// browser to open (an empty PATH) when it falls back.
export function desktopEnv(extra = {}) {
  return {
    PATH: tempDir('vesk-nobin-'),
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    ...extra,
  };
}

// Starts the client from a copy of its executable in a folder of its own (the web engine's
// "webview2-data" lands beside it). Options as startProgram's; by default the client runs with
// its window (no --no-browser) from the first of eight free ports.
export async function startClient(opts = {}) {
  const home = opts.home || tempDir('vesk-desk-');
  const exe = join(home, 'client');
  copyFileSync(join(binDir, 'client'), exe);
  const port = opts.port ?? (await freePort(8));
  const args = opts.args || [`--port=${port}`];
  const c = await startProgram('client', { ...opts, exe, port, args, env: desktopEnv(opts.env) });
  c.home = home;
  return c;
}

// waitFor with a longer bound: a web engine starting under Xvfb is slow on a busy machine.
export const waitFor = (what, fn, timeoutMs = 40000) => waitForValue(what, fn, timeoutMs);

// Every process under `pid` (its window's process and the web engine's under that), children
// before their own.
export function descendants(pid) {
  const out = [];
  let tasks = [];
  try {
    tasks = readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const t of tasks) {
    let children = '';
    try {
      children = readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8');
    } catch {}
    for (const c of children.split(' ').filter(Boolean).map(Number)) out.push(c, ...descendants(c));
  }
  return out;
}

// The names of every process under `pid`.
export function descendantNames(pid) {
  const names = [];
  for (const p of descendants(pid)) {
    try {
      names.push(readFileSync(`/proc/${p}/comm`, 'utf8').trim());
    } catch {}
  }
  return names.sort();
}

// Whether the client's web engine runs: its web process is there.
export const webEngineRuns = (client) => descendantNames(client.proc.pid).some((n) => n.startsWith('WebKitWebProces'));

// Whether a name is owned on the session bus (a tray item's connection still there).
export async function nameOnBus(name) {
  const reply = await dbusCall('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', name);
  return reply === '(true,)';
}

export async function trayStatus(client) {
  return (await request('GET', `${client.base}/api/tray/status`)).json;
}

export async function post(client, path) {
  return (await request('POST', `${client.base}${path}`)).json;
}

// ---- X windows ----

// The client's top-level window with the fixed title (its id), waiting for it to appear. Its
// process is the client's window process, started again at each show, so the window is a new one
// after every hide. The title is compared here: xdotool's own name match is loose.
export async function clientWindow(client) {
  const what = () => `the client window; log:\n${logMessages(client.cacheDir, 'client').join('\n')}`;
  return waitFor(what, async () => {
    const ids = [];
    for (const pid of [client.proc.pid, ...descendants(client.proc.pid)]) {
      try {
        const { stdout } = await run('xdotool', ['search', '--all', '--pid', String(pid), '--name', '.']);
        ids.push(...stdout.split('\n').filter(Boolean));
      } catch {} // none in that process
    }
    const named = [];
    for (const id of ids) {
      // GDK's short-lived helper windows may be gone between the search and this question.
      const name = await run('xdotool', ['getwindowname', id]).then((r) => r.stdout, () => null);
      if (name?.replace(/\n$/, '') === title) named.push(id);
    }
    return named.length === 1 ? named[0] : undefined;
  });
}

// Geometry and map state of a window as xwininfo reports them.
export async function windowInfo(id) {
  const { stdout } = await run('xwininfo', ['-id', id]);
  const num = (label) => Number(stdout.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return {
    title: stdout.match(/xwininfo: Window id: \S+ "(.*)"/)[1],
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: /Map State: IsViewable/.test(stdout),
  };
}

// Whether a window is there and mapped; false once it is destroyed.
export const isMapped = (id) => windowInfo(id).then((w) => w.mapped, () => false);

// Ids of the windows on screen (mapped, any process).
export async function visibleWindows() {
  try {
    const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '']);
    return stdout.split('\n').filter(Boolean).sort();
  } catch {
    return [];
  }
}

export const xdotool = (...args) => run('xdotool', args.map(String));

export async function screenshot(name) {
  mkdirSync(screenshotDir, { recursive: true });
  const file = join(screenshotDir, name);
  await run('import', ['-window', 'root', file]);
  return file;
}

// ---- D-Bus ----

// One method call with gdbus; the reply in GVariant text form.
export async function dbusCall(dest, path, method, ...args) {
  const { stdout } = await run('gdbus', [
    'call', '--session', '--dest', dest, '--object-path', path, '--method', method, '--', ...args.map(String),
  ]);
  return stdout.trim();
}

export const getAll = (dest, path, iface) => dbusCall(dest, path, 'org.freedesktop.DBus.Properties.GetAll', iface);

// The menu as GetLayout gives it: the root's children as { id, props } with props in text form.
export async function menuLayout(dest) {
  const text = await dbusCall(dest, '/MenuBar', 'com.canonical.dbusmenu.GetLayout', 0, -1, '[]');
  const items = [...text.matchAll(/<\((\d+), \{([^{}]*)\}, @av \[\]\)>/g)].map((m) => ({
    id: Number(m[1]),
    props: Object.fromEntries([...m[2].matchAll(/'([\w-]+)': <([^>]*)>/g)].map((p) => [p[1], p[2]])),
  }));
  return { revision: Number(text.match(/^\(uint32 (\d+)/)[1]), root: text.match(/^\(uint32 \d+, \((\d+),/)[1], items };
}

// The stand-in watcher (sni_watcher): owns org.kde.StatusNotifierWatcher until stopped; lines()
// are its reports ("owned", "registered SENDER SERVICE", "released").
export async function startWatcher() {
  const proc = spawn(join(binDir, 'sni_watcher'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const out = [];
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    const parts = buf.split('\n');
    buf = parts.pop();
    out.push(...parts);
  });
  const exit = new Promise((r) => proc.on('exit', r));
  const w = {
    lines: () => [...out],
    registrations: () => out.filter((l) => l.startsWith('registered ')).map((l) => l.split(' ').slice(1)),
    async until(what, pred) {
      return waitFor(what, () => pred(out));
    },
    async release() {
      const n = out.filter((l) => l === 'released').length;
      proc.stdin.write('release\n');
      await w.until('the name released', (o) => o.filter((l) => l === 'released').length > n);
    },
    async own() {
      const n = out.filter((l) => l === 'owned').length;
      proc.stdin.write('own\n');
      await w.until('the name owned', (o) => o.filter((l) => l === 'owned').length > n);
    },
    async stop() {
      proc.stdin.end();
      await exit;
    },
  };
  await w.until('the watcher name', (o) => o.includes('owned'));
  return w;
}

// dbus-monitor on the session bus with one match rule: text() is all it printed so far.
export function monitorBus(rule) {
  const proc = spawn('dbus-monitor', ['--session', rule], { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  proc.stdout.on('data', (d) => (text += d.toString('latin1')));
  return {
    text: () => text,
    // A monitor gives up its own name once it listens.
    ready: () => waitFor('dbus-monitor listening', () => text.includes('member=NameLost')),
    stop: () => proc.kill(),
  };
}

// Counts calls of one method on the session bus as they pass.
export function monitorCalls(member) {
  const monitor = monitorBus(`type='method_call',member='${member}'`);
  return {
    count: () => (monitor.text().match(new RegExp(`member=${member}\\b`, 'g')) || []).length,
    stop: monitor.stop,
  };
}

// ---- a system bus of the test's own, with logind on it ----

// A private bus daemon standing in for the system bus: { address, stop() }. The client finds it
// through DBUS_SYSTEM_BUS_ADDRESS.
export async function startSystemBus() {
  const socket = join(tempDir('vesk-sysbus-'), 'system_bus_socket');
  const proc = spawn('dbus-daemon', ['--session', `--address=unix:path=${socket}`, '--nofork', '--nopidfile'], {
    stdio: 'ignore',
  });
  const exit = new Promise((r) => proc.on('exit', r));
  await waitFor('the system bus socket', () => existsSync(socket));
  return {
    address: `unix:path=${socket}`,
    async stop() {
      proc.kill();
      await exit;
    },
  };
}

// The stand-in logind (login1_standin) on that bus: sleep() and wake() emit PrepareForSleep(true)
// and (false) and wait until it is out.
export async function startLogind(address) {
  const proc = spawn(join(binDir, 'login1_standin'), [], {
    env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const exit = new Promise((r) => proc.on('exit', r));
  const count = (line) => out.split('\n').filter((l) => l === line).length;
  const emit = async (command, line) => {
    const n = count(line);
    proc.stdin.write(`${command}\n`);
    await waitFor(`"${line}"`, () => count(line) > n);
  };
  await waitFor(() => `logind's name; output: ${out}`, () => count('owned') === 1);
  return {
    sleep: () => emit('sleep', 'emitted true'),
    wake: () => emit('wake', 'emitted false'),
    async stop() {
      proc.stdin.end();
      await exit;
    },
  };
}

// dbus-monitor on a bus by its address with one match rule, as monitorBus.
export function monitorAddress(address, rule) {
  const proc = spawn('dbus-monitor', ['--address', address, rule], { stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  proc.stdout.on('data', (d) => (text += d.toString('latin1')));
  return {
    text: () => text,
    ready: () => waitFor('dbus-monitor listening', () => text.includes('member=NameLost')),
    stop: () => proc.kill(),
  };
}
