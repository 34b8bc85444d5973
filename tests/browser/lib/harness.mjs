// Fixtures for the browser tests: the real `server` and `client` binaries started by the shared
// start-up (tests/lib/programs.mjs: free ports, a private cache folder each), a fake
// `nvidia-smi`, Debian's chromium driven by playwright-core; the shared helpers the page tests
// use are passed on from here.
import { writeFileSync, chmodSync, existsSync, mkdirSync } from 'node:fs';
import { join, resolve, delimiter } from 'node:path';
import { chromium } from 'playwright-core';
import {
  repoDir, binDir, freePort, sleep, tempDir, removeTempDirs, eventually, startProgram as startBinary, startQuietClient,
} from '../../lib/programs.mjs';

export { repoDir, binDir, freePort, sleep, tempDir, removeTempDirs, eventually };
export const screenshotDir = resolve(binDir, '..', 'screenshots');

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

// The shared start-up (--no-browser on a free port, a private cache folder) with a longer bound
// for the UI line: the browser shares the machine. `env` is merged over the inherited environment
// (undefined removes a variable).
const uiTimeoutMs = 15000;
export function startProgram(role, { env = {} } = {}) {
  return startBinary(role, { env, timeoutMs: uiTimeoutMs });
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
  return startQuietClient({ timeoutMs: uiTimeoutMs });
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

// `env`, when given, is merged over the inherited environment of the browser (e.g. a HOME whose
// NSS database trusts a test authority).
export function launchBrowser(extraArgs = [], { env } = {}) {
  return chromium.launch({
    executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium',
    env: env ? { ...process.env, ...env } : undefined,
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

export function text(page, selector) {
  return page.locator(selector).textContent();
}

export async function screenshot(page, name, opts = {}) {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`), ...opts });
}
