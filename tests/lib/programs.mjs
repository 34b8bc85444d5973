// What every Node suite (process, browser, desktop, Windows) uses: starting the real binaries with
// a private cache folder on free ports, waiting, HTTP to them, their log files, temporary folders.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname, basename } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import http from 'node:http';

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = resolve(here, '..', '..');
export const binDir = process.env.VESK_BIN_DIR || join(repoDir, 'build', 'bin');
// The CMake project's version, which the programs, packages and installer all carry.
export const projectVersion = readFileSync(join(repoDir, 'CMakeLists.txt'), 'utf8').match(
  /project\([^)]*VERSION\s+([0-9.]+)/,
)[1];
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const tempDirs = [];
// A new folder under the system's temporary folder; removeTempDirs() removes every one made so far.
export function tempDir(prefix = 'vesk-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

export function removeTempDirs() {
  for (const dir of tempDirs.splice(0)) rmSync(dir, { recursive: true, force: true });
}

// A port that was free a moment ago, with `count` free ports after it where possible.
export async function freePort(count = 1) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const base = 20000 + Math.floor(Math.random() * 40000);
    const held = [];
    let ok = true;
    for (let i = 0; i < count && ok; i++) {
      try {
        held.push(await listen(base + i));
      } catch {
        ok = false;
      }
    }
    await Promise.all(held.map((s) => new Promise((r) => s.close(r))));
    if (ok) return base;
  }
  throw new Error('no free port range found');
}

// Holds a port with a plain TCP listener on 127.0.0.1 (close it with .close()).
export function listen(port, onConnection) {
  return new Promise((resolveListen, reject) => {
    const srv = net.createServer(onConnection || ((s) => s.destroy()));
    srv.once('error', reject);
    srv.listen(port, '127.0.0.1', () => resolveListen(srv));
  });
}

// A file's text, or '' while it does not exist.
export function fileText(path) {
  return existsSync(path) ? readFileSync(path, 'utf8') : '';
}

// A file's non-empty lines, none while it does not exist.
export function fileLines(path) {
  return fileText(path).split('\n').filter(Boolean);
}

// Where a program logs: <cache root>/VESK-Shell/<role>.log.
export function logPath(cacheDir, role) {
  return join(cacheDir, 'VESK-Shell', `${role}.log`);
}

export function readLog(cacheDir, role) {
  return fileText(logPath(cacheDir, role));
}

// The message part of each line of a log's text (without the date and time prefix).
export const logTextMessages = (text) =>
  text
    .split('\n')
    .filter(Boolean)
    .map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));

// The same for a program's whole log file.
export function logMessages(cacheDir, role) {
  return logTextMessages(readLog(cacheDir, role));
}

// A log file read from the point where it stood when the watch began: earlier runs may have
// logged to the same file, and only the lines after that point count.
export class LogWatch {
  constructor(path) {
    this.path = path;
    this.start = existsSync(path) ? statSync(path).size : 0;
  }
  text() {
    return existsSync(this.path) ? readFileSync(this.path).subarray(this.start).toString('utf8') : '';
  }
  // The message part of each new line.
  messages() {
    return logTextMessages(this.text());
  }
}

// Sends a signal to a whole process group (a child spawned with detached: true leads its own);
// false when no process of the group is left. Signal 0 only asks whether one is.
export function signalGroup(pid, signal = 0) {
  try {
    process.kill(-pid, signal);
    return true;
  } catch {
    return false;
  }
}

// Keeps a started child's standard error and exit: { proc, exit, stderr, stop() } plus `extra`.
export function supervise(proc, extra = {}) {
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  proc.stdout.on('data', () => {});
  const exit = new Promise((r) => proc.on('exit', (code, signal) => r({ code, signal })));
  return {
    proc,
    exit,
    ...extra,
    get stderr() {
      return stderr;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exit;
    },
  };
}

// How a supervised child ended ({ code, signal }), or 'still running' when it has not within `ms`.
export function exitWithin(handle, ms) {
  return Promise.race([handle.exit, sleep(ms).then(() => 'still running')]);
}

export const uiLine = {
  server: /server shell ui: http:\/\/127\.0\.0\.1:(\d+)\//,
  client: /VESK-Ставра1 client ui: http:\/\/127\.0\.0\.1:(\d+)\//,
};

// The cache and configuration folders of a run, all inside `dir`.
export const privateFolders = (dir) => ({
  XDG_CACHE_HOME: dir,
  XDG_CONFIG_HOME: join(dir, 'config'),
  XDG_CONFIG_DIRS: join(dir, 'xdg'),
});

// Starts a program and waits for its UI log line, then for /health. By default that is
// build/bin/<role> with XDG_CACHE_HOME set to a private cache folder, which is also where its log
// lands, and the configuration folders (where the client remembers its server) inside it, so that
// no run sees another's settings or the machine's. Options:
//   args      the program's arguments (default ['--no-browser', '--port=<free>'])
//   exe       the program (default build/bin/<role>)
//   command   the whole command line, in place of exe and args
//   launcher  words put before the command line (['wine'] runs a Windows program)
//   env       variables merged over the environment (undefined removes one)
//   baseEnv   the environment env is merged over (default process.env with XDG_CACHE_HOME,
//             XDG_CONFIG_HOME <cacheDir>/config and XDG_CONFIG_DIRS <cacheDir>/xdg)
//   cacheDir  the private cache folder (default a new one; made only when baseEnv is not given)
//   logRoot   the cache root the log lands in (default cacheDir; without either, no log is
//             watched and waitForUi must be false)
//   port, cwd, waitForUi (default true), timeoutMs (for the UI line, default 10 s),
//   healthTimeoutMs (default 5 s).
// Returns { proc, port, base, cacheDir, log (a LogWatch of this run), exit, stderr, stop() }; port
// and base come from the UI line, so they are not there when waitForUi is false.
export async function startProgram(role, opts = {}) {
  const cacheDir = opts.cacheDir ?? (opts.baseEnv ? undefined : tempDir(`vesk-${role}-`));
  const port = opts.port ?? (await freePort(1));
  const args = opts.args ?? ['--no-browser', `--port=${port}`];
  const baseEnv = opts.baseEnv ?? { ...process.env, ...privateFolders(cacheDir) };
  const env = { ...baseEnv, ...(opts.env || {}) };
  const logRoot = opts.logRoot ?? cacheDir;
  if (logRoot === undefined && opts.waitForUi !== false) throw new Error(`no log to find the ${role} UI line in`);
  const log = logRoot === undefined ? undefined : new LogWatch(logPath(logRoot, role));
  const exe = opts.exe ?? join(binDir, role);
  const [file, ...argv] = [...(opts.launcher || []), ...(opts.command ?? [exe, ...args])];
  const proc = spawn(file, argv, { env, cwd: opts.cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  const handle = supervise(proc, { cacheDir, log });
  if (opts.waitForUi === false) return handle;
  const deadline = performance.now() + (opts.timeoutMs || 10000);
  while (performance.now() < deadline) {
    const m = log.text().match(uiLine[role]);
    if (m) {
      handle.port = Number(m[1]);
      handle.base = `http://127.0.0.1:${handle.port}`;
      await waitForHealth(handle.base, opts.healthTimeoutMs);
      return handle;
    }
    if (proc.exitCode !== null || proc.signalCode !== null) break;
    await sleep(20);
  }
  await handle.stop();
  throw new Error(`${basename(exe)} did not start; log:\n${fileText(log.path)}\nstderr:\n${handle.stderr}`);
}

// The client with nowhere to show itself: no browser can open (no display, nothing on PATH) and
// no tray can come up (no session bus). Options as startProgram's; env is merged over these.
export function startQuietClient(opts = {}) {
  const emptyBin = tempDir('vesk-nobin-');
  const quiet = {
    PATH: emptyBin,
    DISPLAY: undefined,
    WAYLAND_DISPLAY: undefined,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(emptyBin, 'no-bus')}`,
  };
  return startProgram('client', { ...opts, env: { ...quiet, ...(opts.env || {}) } });
}

// A node:http stand-in for a server that records every request ({method, url, body, headers});
// `answer(req, body)` gives {status, body} (or a promise of one), or nothing to leave the request
// hanging. With `open: true` the status and the start of a longer body go out, and the body never
// ends.
export async function fakeServer(answer, port = 0) {
  const requests = [];
  const srv = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', async () => {
      requests.push({ method: req.method, url: req.url, body, headers: req.headers });
      const a = await answer(req, body);
      if (!a) return;
      if (a.open) {
        res.writeHead(a.status, { 'Content-Type': 'application/json', 'Content-Length': '100000' });
        res.write(a.body ?? '');
        return;
      }
      res.writeHead(a.status, { 'Content-Type': 'application/json' });
      res.end(a.body ?? '');
    });
  });
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(port, '127.0.0.1', resolve);
  });
  const p = srv.address().port;
  return {
    requests,
    port: p,
    base: `http://127.0.0.1:${p}`,
    close() {
      srv.closeAllConnections();
      return new Promise((r) => srv.close(r));
    },
  };
}

// Waits for fn() to give a true value (what: a text, or a function giving one, for the error).
// Bounds are generous: the machine may be busy, and only the outcome is tested, never the speed.
export async function waitFor(what, fn, timeoutMs = 20000) {
  const deadline = performance.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await sleep(100);
  }
}

// Retries `check` (which throws an assertion error while not yet true) until it passes or the
// patience runs out; then the last assertion error is thrown. Patience is not a speed claim.
export async function eventually(check, { timeout = 12000, interval = 100 } = {}) {
  const deadline = performance.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (performance.now() > deadline) throw err;
      await sleep(interval);
    }
  }
}

export async function waitForHealth(base, timeoutMs = 5000) {
  const deadline = performance.now() + timeoutMs;
  while (performance.now() < deadline) {
    try {
      const r = await request('GET', `${base}/health`);
      if (r.status === 200) return;
    } catch {}
    await sleep(20);
  }
  throw new Error(`no /health answer from ${base}`);
}

// One HTTP request with node:http (no connection reuse). Returns
// { status, headers, body (string), raw (Buffer), json (parsed or undefined) }.
export function request(method, url, { headers = {}, body, timeoutMs = 15000 } = {}) {
  return new Promise((resolveReq, reject) => {
    const u = new URL(url);
    const req = http.request(
      { method, host: u.hostname, port: u.port, path: u.pathname + u.search, headers, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const raw = Buffer.concat(chunks);
          const text = raw.toString('utf8');
          let json;
          try {
            json = JSON.parse(text);
          } catch {}
          resolveReq({ status: res.statusCode, headers: res.headers, body: text, raw, json });
        });
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    if (body !== undefined) req.write(typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body));
    req.end();
  });
}

// Sends raw bytes on a fresh connection and collects everything until the peer closes or
// `waitMs` passes. Returns { text, closed, elapsedMs }.
export function rawExchange(port, bytes, waitMs = 2000) {
  return new Promise((resolveRaw) => {
    const started = performance.now();
    const sock = net.connect(port, '127.0.0.1');
    let text = '';
    let done = false;
    const finish = (closed) => {
      if (done) return;
      done = true;
      sock.destroy();
      resolveRaw({ text, closed, elapsedMs: performance.now() - started });
    };
    sock.on('data', (d) => (text += d.toString('latin1')));
    sock.on('close', () => finish(true));
    sock.on('error', () => finish(true));
    sock.on('connect', () => sock.write(bytes));
    setTimeout(() => finish(false), waitMs);
  });
}

// A Node script run as another user: nobody, through setpriv (needs root).
const spawnNodeAsNobody = (script, opts) =>
  spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script], {
    cwd: '/',
    stdio: ['ignore', 'pipe', 'inherit'],
    ...opts,
  });

// Runs a Node script as nobody to its end (or until timeoutMs, when given); its standard output.
export function runAsNobody(script, { timeoutMs } = {}) {
  return new Promise((resolveRun, reject) => {
    const proc = spawnNodeAsNobody(script, { timeout: timeoutMs });
    let out = '';
    proc.stdout.on('data', (d) => (out += d));
    proc.on('error', reject);
    proc.on('exit', () => resolveRun(out));
  });
}

// A program of nobody's on 127.0.0.1:port that answers "/health" as a client would and every
// other request with 200. Returns { requests() (the "METHOD path" lines it saw), stop() }.
export async function startForeignClient(port) {
  const script = `require('http').createServer((q, s) => {
    process.stdout.write(q.method + ' ' + q.url + '\\n');
    s.writeHead(200, { 'Content-Type': 'application/json' });
    s.end(q.url === '/health' ? '{"mode":"client","ok":true}' : '{"ok":true}');
  }).listen(${port}, '127.0.0.1', () => process.stdout.write('listening\\n'));`;
  const proc = spawnNodeAsNobody(script);
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  const gone = new Promise((r) => proc.on('exit', r));
  const stop = async () => {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
    await gone;
  };
  await waitFor(() => `a listener of nobody on ${port}: ${out}`, () => out.includes('listening\n') || proc.exitCode !== null, 10000);
  if (!out.includes('listening\n')) {
    await stop();
    throw new Error(`the foreign listener did not start: ${out}`);
  }
  return { requests: () => out.split('\n').filter((l) => l && l !== 'listening'), stop };
}
