// The client's tray icon hosted by tray software from Debian rather than our stand-in:
// status-notifier-watcher owns the watcher name and gtk-sni-tray-standalone draws a bar along the
// top of the screen. Real mouse clicks on the bar's icon and keys in its menu drive the client.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { startProgram, supervise } from '../lib/programs.mjs';
import {
  requireDesktop, startClient, waitFor, trayStatus, post, clientWindow, windowInfo, xdotool, screenshot, dbusCall,
  monitorBus, repoDir, isMapped, request,
} from './lib.mjs';

const run = promisify(execFile);
requireDesktop();

const shown = { error: '', ok: true, ready: true, visible: true, window: true };
const hidden = { ...shown, visible: false };
const watcherName = 'org.kde.StatusNotifierWatcher';

const busCall = (method, ...args) => dbusCall('org.freedesktop.DBus', '/org/freedesktop/DBus', `org.freedesktop.DBus.${method}`, ...args);
const hasOwner = async (name) => (await busCall('NameHasOwner', name)) === '(true,)';
const ownerPid = async (name) => Number((await busCall('GetConnectionUnixProcessID', name)).match(/uint32 (\d+)/)[1]);
const watcherProp = (prop) =>
  dbusCall(watcherName, '/StatusNotifierWatcher', 'org.freedesktop.DBus.Properties.Get', watcherName, prop);

// The bar is a GTK program: no accessibility bus for it, as for the client.
function startTool(cmd, args = []) {
  const env = { ...process.env, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11' };
  return supervise(spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
}

// gtk-sni-tray's windows on screen of one _NET_WM_WINDOW_TYPE (DOCK: the bar, POPUP_MENU: a menu).
async function trayWindows(type) {
  let ids = [];
  try {
    ids = (await xdotool('search', '--onlyvisible', '--classname', 'gtk-sni-tray-standalone')).stdout.split('\n').filter(Boolean);
  } catch {
    return []; // none on screen
  }
  const found = [];
  for (const id of ids) {
    const { stdout } = await run('xprop', ['-id', id, '_NET_WM_WINDOW_TYPE']);
    if (stdout.includes(`_NET_WM_WINDOW_TYPE_${type}`)) found.push(id);
  }
  return found;
}

// One area of the screen as 8-bit RGB bytes.
async function grab({ x, y, width, height }) {
  const { stdout } = await run('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '-depth', '8', 'rgb:-'], {
    encoding: 'buffer', maxBuffer: 64 << 20,
  });
  return stdout;
}

// The smallest box (screen coordinates) around the pixels of `area` that differ from `empty`.
function changedBox(area, empty, now) {
  let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
  for (let i = 0; i < area.width * area.height; i++) {
    if (now[3 * i] === empty[3 * i] && now[3 * i + 1] === empty[3 * i + 1] && now[3 * i + 2] === empty[3 * i + 2]) continue;
    const x = i % area.width, y = Math.floor(i / area.width);
    x0 = Math.min(x0, x); y0 = Math.min(y0, y); x1 = Math.max(x1, x); y1 = Math.max(y1, y);
  }
  if (x1 < 0) return undefined;
  return { x: area.x + x0, y: area.y + y0, width: x1 - x0 + 1, height: y1 - y0 + 1 };
}

// RGB bytes of a width × height image averaged over an n × n grid of cells.
function pooled(rgb, width, height, n) {
  const sums = new Array(n * n * 3).fill(0);
  const counts = new Array(n * n).fill(0);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const cell = Math.floor((y * n) / height) * n + Math.floor((x * n) / width);
      counts[cell]++;
      for (let c = 0; c < 3; c++) sums[3 * cell + c] += rgb[3 * (y * width + x) + c];
    }
  }
  return sums.map((s, i) => s / counts[Math.floor(i / 3)]);
}

// The ids of menu items clicked on the bus so far (Event or EventGroup, as dbus-monitor prints them).
function monitorMenuClicks() {
  const monitor = monitorBus("type='method_call',interface='com.canonical.dbusmenu'");
  return {
    ready: monitor.ready,
    clicks: () => [...monitor.text().matchAll(/int32 (\d+)\s+string "clicked"/g)].map((m) => Number(m[1])),
    stop: monitor.stop,
  };
}

describe('the icon in gtk-sni-tray, with status-notifier-watcher', () => {
  let watcher;
  let tray;
  let bar;
  let emptyBar;
  let monitor;
  let client;
  let win;
  let icon;

  before(async () => {
    // Our stand-in must not hold the name: then the item would go to it instead.
    assert.equal(await hasOwner(watcherName), false, `${watcherName} is already owned on this bus`);
    watcher = startTool('status-notifier-watcher');
    await waitFor(() => `the watcher name; stderr:\n${watcher.stderr}`, () => hasOwner(watcherName));
    assert.equal(await ownerPid(watcherName), watcher.proc.pid);
    tray = startTool('gtk-sni-tray-standalone');
    const barId = await waitFor(() => `the tray bar; stderr:\n${tray.stderr}`, async () => (await trayWindows('DOCK'))[0]);
    await waitFor('the tray registered as host', async () =>
      (await watcherProp('IsStatusNotifierHostRegistered')) === '(<true>,)');
    bar = await windowInfo(barId);
    emptyBar = await grab(bar);
    monitor = monitorMenuClicks();
    await monitor.ready();
    client = await startClient();
    win = await clientWindow(client);
    await waitFor('the tray', async () => (await trayStatus(client)).ready);
  });

  after(async () => {
    await client?.stop();
    monitor?.stop();
    await tray?.stop();
    await watcher?.stop();
    // The next test file may start our stand-in watcher on the same bus.
    await waitFor('the watcher name released', async () => !(await hasOwner(watcherName)));
  });

  // Right click on the icon, keys in the menu gtk-sni-tray opens, and the item that reached the client.
  async function pickFromMenu(keys, id) {
    const seen = monitor.clicks().length;
    await xdotool('mousemove', icon.x + icon.width / 2, icon.y + icon.height / 2);
    await xdotool('click', 3);
    await waitFor("gtk-sni-tray's menu", async () => (await trayWindows('POPUP_MENU')).length === 1);
    await xdotool('key', ...keys, 'Return');
    await waitFor('the menu closed', async () => (await trayWindows('POPUP_MENU')).length === 0);
    await waitFor(`a click on item ${id}`, () => monitor.clicks().length > seen);
    assert.deepEqual(monitor.clicks().slice(seen), [id]);
  }

  test('the watcher lists the item and the bar draws our emblem (screenshot in build/screenshots/client-sni-tray.png)', async () => {
    const items = await waitFor('the item listed', async () => {
      const names = [...(await watcherProp('RegisteredStatusNotifierItems')).matchAll(/'([^']+)'/g)].map((m) => m[1]);
      return names.length ? names : undefined;
    });
    assert.equal(items.length, 1, items.join(' '));
    assert.equal(await ownerPid(items[0]), client.proc.pid);

    icon = await waitFor('the icon drawn in the bar', async () => {
      const box = changedBox(bar, emptyBar, await grab(bar));
      return box && box.width === box.height && box.width >= 16 ? box : undefined;
    });
    await screenshot('client-sni-tray.png');
    // The tray's own drawing of our pixmap next to ImageMagick's scaling of the PNG, both averaged
    // over a 6 × 6 grid so that the two scalers' edges do not count: same colours, same way up.
    const drawn = await grab(icon);
    const png = (await run('convert', ['web/icon.png', '-resize', `${icon.width}x${icon.height}!`, '-depth', '8', 'rgb:-'], {
      encoding: 'buffer', cwd: repoDir,
    })).stdout;
    const a = pooled(drawn, icon.width, icon.height, 6);
    const b = pooled(png, icon.width, icon.height, 6);
    const diff = a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0) / a.length;
    assert.ok(diff < 3, `the drawn icon differs from web/icon.png by ${diff.toFixed(2)} per channel (${JSON.stringify(icon)})`);
  });

  const hideWays = {
    'the minimize route': async () => assert.deepEqual(await post(client, '/api/tray/minimize'), { ok: true }),
    "隐藏窗口 in the tray's menu": () => pickFromMenu(['Down', 'Down'], 1002),
  };
  const showWays = {
    'a left click on the icon': async () => {
      await xdotool('mousemove', icon.x + icon.width / 2, icon.y + icon.height / 2);
      await xdotool('click', 1);
    },
    "打开客户端 in the tray's menu": () => pickFromMenu(['Down'], 1001),
  };
  for (const [hide, show] of [
    ['the minimize route', 'a left click on the icon'],
    ["隐藏窗口 in the tray's menu", "打开客户端 in the tray's menu"],
  ]) {
    test(`hidden by ${hide}, back by ${show}`, async () => {
      assert.ok(icon, 'the icon was found in the bar');
      const geometry = await windowInfo(win);
      await hideWays[hide]();
      await waitFor('the window hidden', async () => !(await isMapped(win)));
      assert.deepEqual(await trayStatus(client), hidden);
      await showWays[show]();
      win = await clientWindow(client); // a new window: hidden, the old one went with its process
      await waitFor('the window shown', () => isMapped(win));
      assert.deepEqual(await trayStatus(client), shown);
      assert.deepEqual(await windowInfo(win), geometry);
    });
  }

  test('connected, the bar draws the icon again with the badge in its corner and the rest as it was (screenshot in build/screenshots/client-sni-tray-connected.png)', async () => {
    assert.ok(icon, 'the icon was found in the bar');
    const server = await startProgram('server');
    try {
      const n = 6;
      const before = pooled(await grab(icon), icon.width, icon.height, n);
      const reply = (await request('POST', `${client.base}/api/client/connect`, { body: { server: server.base } })).json;
      assert.equal(reply.ok, true, reply.error);
      // The badge's middle lies in cell (4, 4) of a 6 × 6 grid: green there once the bar has
      // read the new pixmaps.
      const rgb = (cells, x, y) => cells.slice(3 * (y * n + x), 3 * (y * n + x) + 3);
      const now = await waitFor('the badge drawn', async () => {
        const cells = pooled(await grab(icon), icon.width, icon.height, n);
        const [r, g, b] = rgb(cells, 4, 4);
        return g > r + 40 && g > b + 40 ? cells : undefined;
      });
      await screenshot('client-sni-tray-connected.png');
      // Away from the corner the emblem is drawn as before.
      for (let y = 0; y < 3; y++)
        for (let x = 0; x < 3; x++) {
          if (x === 2 && y === 2) continue;
          const d = rgb(now, x, y).reduce((sum, v, i) => sum + Math.abs(v - rgb(before, x, y)[i]), 0) / 3;
          assert.ok(d < 3, `cell ${x},${y} changed by ${d.toFixed(2)}`);
        }
    } finally {
      await request('POST', `${client.base}/api/client/disconnect`).catch(() => {});
      await server.stop();
    }
  });

  test("退出 in the tray's menu ends the client with status 0", async () => {
    assert.ok(icon, 'the icon was found in the bar');
    await pickFromMenu(['Up'], 1003);
    assert.deepEqual(await client.exit, { code: 0, signal: null });
  });
});
