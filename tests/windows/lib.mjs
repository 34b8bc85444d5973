// What is Windows-specific in the Wine tests: one Wine prefix under build-windows, made once and
// reused; the programs started through wine with the shared start-up (../lib/programs.mjs) and
// their logs in the prefix's %LocalAppData%; the cross-built helper (helper.cpp) for windows,
// messages and stand-in tools.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { userInfo } from 'node:os';
import { repoDir, logPath, startProgram, supervise, waitFor, tempDir, fileLines } from '../lib/programs.mjs';

export const winBin = process.env.VESK_WIN_BIN_DIR || join(repoDir, 'build-windows', 'bin');
export const helpersDir = process.env.VESK_WIN_HELPERS || join(repoDir, 'build', 'tests', 'windows', 'helpers');
export const prefix = resolve(winBin, '..', 'wineprefix');
export const driveC = join(prefix, 'drive_c');
export const localAppData = join(driveC, 'users', userInfo().username, 'AppData', 'Local');
// Where client.exe remembers its server (%AppData%\VESK-Shell\client.json).
export const clientSettings = join(driveC, 'users', userInfo().username, 'AppData', 'Roaming', 'VESK-Shell', 'client.json');
export const trayClass = 'VESKClientTrayWindow';

// A Unix path as Wine's drive Z: names it.
export const winPath = (p) => 'Z:' + resolve(p).replaceAll('/', '\\');

// A text as hexadecimal UTF-16 units, the helper's form for titles and class names.
export const hex16 = (s) => [...Array(s.length).keys()].map((i) => s.charCodeAt(i).toString(16).padStart(4, '0')).join('');

// Wine's environment: our prefix, no debug chatter, no Mono or Gecko installer. `extra` adds
// variables; an undefined value removes one.
export function wineEnv(extra = {}) {
  const env = { ...process.env, WINEPREFIX: prefix, WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// Runs wine with these arguments to its end: spawnSync's answer (text output).
export function runWine(args, { env, timeout = 60000 } = {}) {
  return spawnSync('wine', args, { env: wineEnv(env), encoding: 'utf8', timeout });
}

// Runs wineserver with one flag (-k ends the prefix's processes, -w waits until they are gone).
export function wineserver(flag, timeout = 60000) {
  spawnSync('wineserver', [flag], { env: wineEnv(), timeout });
}

// Makes the prefix on first use (slow once), then reuses it. A logon start left by an installer
// test that was killed midway is taken out first: Wine would start that client with the prefix.
export function ensurePrefix() {
  for (const exe of ['server.exe', 'client.exe'])
    if (!existsSync(join(winBin, exe))) throw new Error(`${join(winBin, exe)} missing: run make windows`);
  if (!existsSync(join(helpersDir, 'vesk-winhelper.exe'))) throw new Error(`test helper missing in ${helpersDir}`);
  const userReg = join(prefix, 'user.reg');
  if (existsSync(userReg) && readFileSync(userReg, 'utf8').includes('"VESK-Shell Client"')) {
    runWine(['reg', 'delete', 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run', '/v', 'VESK-Shell Client', '/f']);
    wineserver('-k');
  }
  if (existsSync(join(prefix, 'system.reg')) && existsSync(join(driveC, 'windows', 'system32'))) return;
  const r = spawnSync('wineboot', ['-i'], { env: wineEnv(), stdio: 'ignore', timeout: 600000 });
  if (r.status !== 0) throw new Error(`wineboot -i failed (${r.status})`);
  wineserver('-w', 120000);
}

// Ends every process of the prefix (ours only) and the Wine server with them.
export function stopWine() {
  wineserver('-k');
  wineserver('-w');
}

// Where a program's log lands: by default in the prefix's %LocalAppData%.
export const roleLog = (role, cacheRoot = localAppData) => logPath(cacheRoot, role);

// Starts a program under Wine: `wine <exe> <args>`, with startProgram's options and result, save
// that env goes over wineEnv(), exe defaults to build-windows/bin/<role>.exe, command is the whole
// wine argument list (for the helper's run), and logRoot (the cache folder the log lands in)
// defaults to the prefix's %LocalAppData%. Wine starts slowly: the bounds are longer.
// A client starts without the server an earlier test left remembered, unless keepSettings.
export function startWin(role, opts = {}) {
  if (role === 'client' && !opts.keepSettings) rmSync(clientSettings, { force: true });
  return startProgram(role, {
    timeoutMs: 60000,
    healthTimeoutMs: 20000,
    ...opts,
    launcher: ['wine'],
    exe: opts.exe ?? join(winBin, `${role}.exe`),
    baseEnv: wineEnv(opts.env),
    env: {},
    logRoot: opts.logRoot ?? localAppData,
  });
}

// Runs the helper to its end: { status, stdout }.
export function helper(args, env = {}) {
  const r = runWine([join(helpersDir, 'vesk-winhelper.exe'), ...args], { env });
  return { status: r.status, stdout: r.stdout || '' };
}

// Starts the helper with these arguments for as long as the test needs it: it prints its window's
// handle, then runs until stopped. { hwnd, stop() }.
async function startHelper(args, what) {
  const proc = spawn('wine', [join(helpersDir, 'vesk-winhelper.exe'), ...args], {
    env: wineEnv(),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const helperProc = supervise(proc);
  let out = '';
  proc.stdout.on('data', (d) => (out += d));
  await waitFor(() => `${what}: ${out}`, () => /hwnd=/.test(out) || proc.exitCode !== null, 30000);
  const m = out.match(/hwnd=([0-9a-f]+)/);
  if (!m) throw new Error(`${what} did not come up: ${out}`);
  return { hwnd: m[1], stop: helperProc.stop };
}

// A top-level window of the helper's, titled `title`, shown, hidden or minimized; with the icon
// group 1 of the program `iconFrom` (a Windows path) when given.
export async function helperWindow(title, how = 'show', iconFrom = null) {
  const extra = iconFrom ? [iconFrom] : [];
  const { stop } = await startHelper(['window', hex16(title), how, ...extra], 'the helper window');
  return { stop };
}

// A taskbar of the test's own, which the programs' notify-icon calls reach instead of Wine's: it
// accepts or refuses every add (after delayMs). { lines() (its record), icons() (the icons it
// holds, "<hwnd> <id>"), stop() }.
export async function standInTaskbar(mode = 'accept', delayMs = 0) {
  const file = join(tempDir('vesk-win-taskbar-'), 'taskbar.txt');
  const args = ['taskbar', mode, winPath(file), ...(delayMs ? [String(delayMs)] : [])];
  const { stop } = await startHelper(args, 'the stand-in taskbar');
  const lines = () => fileLines(file);
  const icons = () => {
    const held = new Set();
    for (const [op, hwnd, id, ok] of lines().map((l) => l.split(' '))) {
      if (ok !== 'yes') continue;
      if (op === 'add') held.add(`${hwnd} ${id}`);
      if (op === 'delete') held.delete(`${hwnd} ${id}`);
    }
    return [...held];
  };
  return { lines, icons, stop };
}

// What the system says of the first window with that title (and class): { found, visible, iconic }.
export function queryWindow(title, cls = null) {
  const r = helper(['query', cls ? hex16(cls) : '-', title ? hex16(title) : '-']);
  const m = r.stdout.match(/found=(\d) visible=(\d) iconic=(\d)/);
  if (!m) throw new Error(`query failed: ${r.status} ${r.stdout}`);
  return { found: m[1] === '1', visible: m[2] === '1', iconic: m[3] === '1' };
}

// Posts a message to the client's tray window; false when there is none.
export function postToTray(message, wParam = 0, lParam = 0) {
  return helper(['post', hex16(trayClass), String(message), String(wParam), String(lParam)]).status === 0;
}

const fromHex16 = (h) => (h === '-' ? '' : String.fromCharCode(...(h.match(/.{4}/g) || []).map((u) => parseInt(u, 16))));

function parseInfo(stdout) {
  const m = stdout.match(
    /found=1 hwnd=([0-9a-f]+) visible=(\d) iconic=(\d) rect=(-?\d+) (-?\d+) (-?\d+) (-?\d+) client=(\d+) (\d+) style=([0-9a-f]+) title=(\S+) class=(\S+) focus=([0-9a-f]+) xwindow=([0-9a-f]+)/,
  );
  if (!m) return { found: false };
  return {
    found: true,
    hwnd: m[1],
    visible: m[2] === '1',
    iconic: m[3] === '1',
    rect: m.slice(4, 8).map(Number),
    client: m.slice(8, 10).map(Number),
    style: parseInt(m[10], 16),
    title: fromHex16(m[11]),
    cls: fromHex16(m[12]),
    focus: m[13],
    xwindow: m[14],
  };
}

// The handle (lower-case hexadecimal) of the first top-level window with that title (and class), or null.
export function findWindow(title, cls = null) {
  const m = helper(['query', cls ? hex16(cls) : '-', title ? hex16(title) : '-']).stdout.match(/found=1 .*hwnd=([0-9a-f]+)/);
  return m ? m[1] : null;
}

// What the system says of the window with that handle: { found, hwnd, visible, iconic, rect: [l, t, r, b]
// on the screen, client: [w, h], style, title, cls, focus: its thread's focus window,
// xwindow: the X11 window Wine shows it in }.
export const windowInfo = (hwnd) => parseInfo(helper(['info', hwnd]).stdout);

// The same for the first child of that class, its rect in the parent's client coordinates.
export const childWindowInfo = (hwnd, cls) => parseInfo(helper(['child', hwnd, hex16(cls)]).stdout);

export const postToWindow = (hwnd, message, wParam = 0, lParam = 0) =>
  helper(['posthwnd', hwnd, String(message), String(wParam), String(lParam)]).status === 0;

export const resizeWindow = (hwnd, width, height) => helper(['resize', hwnd, String(width), String(height)]).status === 0;

export const moveWindow = (hwnd, x, y) => helper(['move', hwnd, String(x), String(y)]).status === 0;

// The primary screen's DPI and its work area ([left, top, right, bottom]), as a program aware of
// each screen's scale sees them.
export function screenScale() {
  const m = helper(['dpi']).stdout.match(/primary=(\d+) .* work=(-?\d+) (-?\d+) (-?\d+) (-?\d+)/);
  return m ? { dpi: Number(m[1]), work: m.slice(2, 6).map(Number) } : { dpi: 0, work: [] };
}

// The icons Wine gives the window's X11 window, as the window manager sees them: { 'WxH': pixels }.
export function x11Icons(hwnd) {
  const { xwindow } = windowInfo(hwnd);
  const r = spawnSync('xprop', ['-id', `0x${xwindow}`, '-notype', '-f', '_NET_WM_ICON', '32c', ' $0+\n', '_NET_WM_ICON'], {
    encoding: 'utf8',
  });
  const values = (r.stdout.match(/_NET_WM_ICON (.*)/)?.[1] || '').split(', ').filter(Boolean).map(Number);
  const icons = {};
  for (let i = 0; i + 2 <= values.length; ) {
    const [w, h] = values.slice(i, i + 2);
    icons[`${w}x${h}`] = values.slice(i + 2, i + 2 + w * h).join(',');
    i += 2 + w * h;
  }
  return icons;
}

// The cross-built store tool: 'add', 'remove' or 'has' the authority in the machine root store.
export function certStore(action, der) {
  return runWine([join(helpersDir, 'vesk-certstore.exe'), action, winPath(der)]).status;
}
