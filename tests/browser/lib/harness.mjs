// Fixtures for the browser tests: the real `server` and `client` binaries on free ports with a
// private cache folder each, a fake `nvidia-smi`, Debian's chromium driven by playwright-core,
// and small polling helpers.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, existsSync, writeFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname, delimiter } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { freePort } from '../../process/lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoDir = resolve(here, '..', '..', '..');
export const binDir = resolve(process.env.VESK_BIN_DIR || join(repoDir, 'build', 'bin'));
export const screenshotDir = resolve(binDir, '..', 'screenshots');

export { freePort };
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const tempDirs = [];
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

export function removeTempDirs() {
  for (const dir of tempDirs.splice(0)) rmSync(dir, { recursive: true, force: true });
}

const uiLine = {
  server: /server shell ui: http:\/\/127\.0\.0\.1:(\d+)\//,
  client: /VESK-Ставра1 client ui: http:\/\/127\.0\.0\.1:(\d+)\//,
};

// PATH without any folder that holds an nvidia-smi, so that "no tool" really means no tool.
export function pathWithoutNvidiaSmi() {
  return (process.env.PATH || '/usr/bin:/bin')
    .split(delimiter)
    .filter((d) => d && !existsSync(join(d, 'nvidia-smi')))
    .join(delimiter);
}

// A folder holding a fake nvidia-smi that prints `lines` (CSV rows as the real tool writes them
// with --format=csv,noheader,nounits) and ends with `exitCode`.
export function fakeNvidiaSmi(lines, exitCode = 0) {
  const dir = tempDir('vesk-fake-smi-');
  const body = lines.map((l) => `printf '%s\\n' '${l.replace(/'/g, `'\\''`)}'`).join('\n');
  const script = join(dir, 'nvidia-smi');
  writeFileSync(script, `#!/bin/sh\n${body}\nexit ${exitCode}\n`);
  chmodSync(script, 0o755);
  return dir;
}

// Starts <binDir>/<role> headless on a free port with a fresh XDG_CACHE_HOME and waits for its
// UI log line. `env` is merged over the inherited environment (undefined removes a variable).
// Returns { base, port, cacheDir, logText(), stop() }.
export async function startProgram(role, { env = {} } = {}) {
  const cacheDir = tempDir(`vesk-${role}-`);
  const port = await freePort();
  const exe = join(binDir, role);
  if (!existsSync(exe)) throw new Error(`${exe} not found: build first (cmake --preset dev && cmake --build build)`);
  const fullEnv = { ...process.env, XDG_CACHE_HOME: cacheDir, ...env };
  for (const [key, value] of Object.entries(fullEnv)) if (value === undefined) delete fullEnv[key];
  const proc = spawn(exe, ['--no-browser', `--port=${port}`], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => proc.once('exit', r));
  const logFile = join(cacheDir, 'VESK-Shell', `${role}.log`);
  const logText = () => (existsSync(logFile) ? readFileSync(logFile, 'utf8') : '');
  const handle = {
    cacheDir,
    logText,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
  const deadline = Date.now() + 15000;
  while (Date.now() < deadline) {
    const m = logText().match(uiLine[role]);
    if (m) {
      handle.port = Number(m[1]);
      handle.base = `http://127.0.0.1:${handle.port}`;
      await waitForHttp(`${handle.base}/health`);
      return handle;
    }
    if (proc.exitCode !== null || proc.signalCode !== null) break;
    await sleep(25);
  }
  await handle.stop();
  throw new Error(`${role} did not come up; log:\n${logText()}\noutput:\n${output}`);
}

// The server as the page tests want it: no nvidia-smi unless a tool folder is given first on PATH,
// and the tool even where an NVIDIA management library would answer first.
export function startServer({ toolDir } = {}) {
  const path = pathWithoutNvidiaSmi();
  return startProgram('server', {
    env: { PATH: toolDir ? `${toolDir}${delimiter}${path}` : path, VESK_GPU_SOURCE: 'nvidia-smi' },
  });
}

// The client in headless mode with no session bus, so its tray never becomes ready.
export function startClient() {
  const noBus = tempDir('vesk-nobus-');
  return startProgram('client', {
    env: { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(noBus, 'none')}`, DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });
}

async function waitForHttp(url) {
  const deadline = Date.now() + 5000;
  for (;;) {
    try {
      const res = await fetch(url);
      await res.arrayBuffer();
      return;
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await sleep(25);
    }
  }
}

// JSON over HTTP from the test itself (no Origin header, like any local tool).
export async function api(base, method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { 'content-type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + path, init);
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {
    /* not JSON */
  }
  return { status: res.status, json, text };
}

export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
  });
}

// A fresh page that records every request it makes and every script error it raises.
export async function openPage(browser, { width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.requests = [];
  page.errors = [];
  page.on('request', (req) => page.requests.push(req.url()));
  page.on('pageerror', (err) => page.errors.push(err));
  return page;
}

// Retries `check` (which throws an assertion error while not yet true) until it passes or the
// patience runs out; then the last assertion error is thrown. Patience is not a speed claim.
export async function eventually(check, { timeout = 12000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() > deadline) throw err;
      await sleep(interval);
    }
  }
}

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export async function screenshot(page, name, opts = {}) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), ...opts });
}
