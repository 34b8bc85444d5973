// The client as a Linux desktop program: its native window on an X display, its tray item with
// a stand-in StatusNotifierWatcher on a private session bus, hiding and showing, closing, the
// tray's menu, its retries without a watcher, and the fallbacks when no web view can be made.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  binDir, fakeWebkitDir, title, requireDesktop, startClient, startWatcher, monitorCalls, waitFor, trayStatus,
  post, clientWindow, windowInfo, visibleWindows, xdotool, screenshot, dbusCall, getAll, menuLayout,
  logMessages, sleep, freePort, tempDir, repoDir, webEngineRuns, nameOnBus, descendants, descendantNames, isMapped,
} from './lib.mjs';

const run = promisify(execFile);
requireDesktop();

const shown = { error: '', ok: true, ready: true, visible: true, window: true };
const hidden = { ...shown, visible: false };

async function rootSize() {
  const { stdout } = await run('xwininfo', ['-root']);
  return { width: Number(stdout.match(/Width: (\d+)/)[1]), height: Number(stdout.match(/Height: (\d+)/)[1]) };
}

// The item's bus name: the one it registered under.
const busName = (watcher) => watcher.registrations().at(-1)[1];

const menuEvent = (watcher, id) =>
  dbusCall(busName(watcher), '/MenuBar', 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', 0);

describe('the native window with a tray', () => {
  let watcher;
  let client;
  let win;
  before(async () => {
    watcher = await startWatcher();
    client = await startClient();
    win = await clientWindow(client);
    await waitFor('the tray', async () => (await trayStatus(client)).ready);
  });
  after(async () => {
    await client?.stop();
    await watcher?.stop();
  });

  test('opens with the fixed title, 1180 × 840 centred on the screen, and logs its start', async () => {
    const screen = await rootSize();
    assert.deepEqual(await windowInfo(win), {
      title,
      x: Math.floor((screen.width - 1180) / 2),
      y: Math.floor((screen.height - 840) / 2),
      width: 1180,
      height: 840,
      mapped: true,
    });
    const lines = logMessages(client.cacheDir, 'client');
    assert.ok(lines.includes('tray icon running'), lines.join('\n'));
    const start = lines.filter((l) => l !== 'tray icon running');
    assert.match(start[4], /^native window hwnd=[0-9a-f]+$/);
    assert.deepEqual(start, [
      'VESK-Ставра1 client starting',
      `cache=${client.cacheDir} exe-mode=false`,
      `VESK-Ставра1 client ui: ${client.base}/`,
      'creating native webview2 window',
      start[4],
      'native webview running',
    ]);
  });

  test('shows the page (screenshot in build/screenshots/client-native.png)', async () => {
    await sleep(3000); // the page loads and its splash fades
    const file = await screenshot('client-native.png');
    const { x, y } = await windowInfo(win);
    const { stdout } = await run('convert', [file, '-crop', `1180x840+${x}+${y}`, '-format', '%[fx:standard_deviation]', 'info:']);
    assert.ok(Number(stdout) > 0.02, `the window area is one flat colour (deviation ${stdout})`);
    assert.equal((await windowInfo(win)).title, title, 'the page title does not replace the caption');
  });

  test('registers its item with the watcher under its own bus name', async () => {
    const regs = watcher.registrations();
    assert.equal(regs.length, 1);
    const [sender, service] = regs[0];
    assert.match(sender, /^:\d+\.\d+$/);
    assert.equal(service, sender);
    assert.deepEqual(await trayStatus(client), shown);
  });

  test('the item and its menu carry their fixed properties and the emblem', async () => {
    const item = await getAll(busName(watcher), '/StatusNotifierItem', 'org.kde.StatusNotifierItem');
    for (const part of [
      "'Category': <'ApplicationStatus'>",
      "'Title': <'VESK Client Shell'>",
      "'Status': <'Active'>",
      "'ToolTip': <('', @a(iiay) [], 'VESK Client Shell', 'VESK Client Shell · 双击打开')>",
      "'ItemIsMenu': <false>",
      "'Menu': <objectpath '/MenuBar'>",
    ]) {
      assert.ok(item.includes(part), `${part} in ${item.slice(0, 400)}`);
    }
    const pixmaps = [...item.matchAll(/\((\d+), (\d+), \[(?:byte )?([^\]]*)\]\)/g)].map((m) => {
      const bytes = m[3].split(', ').map(Number);
      const alphas = bytes.filter((_, i) => i % 4 === 0);
      return [Number(m[1]), Number(m[2]), bytes.length, alphas.every((a) => a === 0xff), bytes];
    });
    // The emblem has no transparency: every pixel's first byte (alpha, ARGB in network order) is opaque.
    assert.deepEqual(pixmaps.map((p) => p.slice(0, 4)), [16, 24, 32, 48, 64].map((s) => [s, s, s * s * 4, true]));
    // Red, green and blue follow in that order: their means match the PNG's scaled by ImageMagick.
    const png = (await run('convert', ['web/icon.png', '-resize', '64x64!', '-depth', '8', 'rgb:-'], {
      encoding: 'buffer', cwd: repoDir,
    })).stdout;
    const mean = (bytes, offset, step) => {
      let sum = 0;
      for (let i = offset; i < bytes.length; i += step) sum += bytes[i];
      return sum / (bytes.length / step);
    };
    const ours = pixmaps.at(-1)[4];
    for (const [channel, i] of [['red', 0], ['green', 1], ['blue', 2]]) {
      const d = Math.abs(mean(ours, i + 1, 4) - mean(png, i, 3));
      assert.ok(d < 4, `${channel} mean differs by ${d.toFixed(1)}`);
    }

    assert.equal(
      await getAll(busName(watcher), '/MenuBar', 'com.canonical.dbusmenu'),
      "({'Version': <uint32 3>, 'TextDirection': <'ltr'>, 'Status': <'normal'>, 'IconThemePath': <@as []>},)",
    );
  });

  test('the menu holds 打开客户端, 隐藏窗口, a separator and 退出', async () => {
    const layout = await menuLayout(busName(watcher));
    assert.equal(layout.root, '0');
    assert.deepEqual(
      layout.items.map((i) => [i.id, i.props.type ?? "'standard'", i.props.label ?? null]),
      [
        [1001, "'standard'", "'打开客户端'"],
        [1002, "'standard'", "'隐藏窗口'"],
        [1, "'separator'", null],
        [1003, "'standard'", "'退出'"],
      ],
    );
  });

  test('a right click and the developer-tools keys open nothing', async () => {
    const before = await visibleWindows();
    await xdotool('mousemove', '--window', win, 600, 400);
    await xdotool('click', 3);
    await xdotool('key', '--window', win, 'F12');
    await xdotool('key', '--window', win, 'ctrl+shift+i');
    await sleep(1500);
    assert.deepEqual(await visibleWindows(), before);
  });

  const hideWays = {
    'the minimize route': async () => assert.deepEqual(await post(client, '/api/tray/minimize'), { ok: true }),
    'the menu item 隐藏窗口': () => menuEvent(watcher, 1002),
    // With the icon up, the close box hides the window to the tray instead of ending the client.
    'a close request (the close box)': () => run(join(binDir, 'x_close'), [win]),
  };
  const showWays = {
    'the show route': async () => assert.deepEqual(await post(client, '/api/tray/show'), { ok: true }),
    'a click on the icon (Activate)': () =>
      dbusCall(busName(watcher), '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', 0, 0),
    'the menu item 打开客户端': () => menuEvent(watcher, 1001),
    'a second start of the client, which hands over and ends': async () => {
      const second = await startClient({ port: client.port, waitForUi: false });
      assert.deepEqual(await second.exit, { code: 0, signal: null });
    },
  };
  const cases = [
    ['the minimize route', 'the show route'],
    ['the menu item 隐藏窗口', 'a click on the icon (Activate)'],
    ['the minimize route', 'the menu item 打开客户端'],
    ['the menu item 隐藏窗口', 'a second start of the client, which hands over and ends'],
    ['a close request (the close box)', 'a click on the icon (Activate)'],
  ];
  for (const [hide, show] of cases) {
    test(`hidden by ${hide}, back by ${show}; hidden, the window's process and the web engine's end, and the next one stands by`, async () => {
      const geometry = await windowInfo(win);
      await hideWays[hide]();
      await waitFor('the window hidden', async () => !(await isMapped(win)));
      assert.deepEqual(await trayStatus(client), hidden);
      await waitFor('only a window process standing by', () => descendantNames(client.proc.pid).join() === 'vesk-window');
      // The client itself never loads the toolkit or the engine.
      assert.doesNotMatch(readFileSync(`/proc/${client.proc.pid}/maps`, 'utf8'), /libgtk-3|libwebkit2gtk/);
      await showWays[show]();
      win = await clientWindow(client);
      await waitFor('the window shown', () => isMapped(win));
      assert.deepEqual(await trayStatus(client), shown);
      assert.deepEqual(await windowInfo(win), geometry);
      assert.deepEqual(descendantNames(client.proc.pid).filter((n) => !n.startsWith('WebKit')), ['vesk-window']);
      await waitFor('the web engine back', () => webEngineRuns(client));
    });
  }

  test('shown again, the page is back as it was (screenshot in build/screenshots/client-native-again.png)', async () => {
    await sleep(1500); // the page loads; shown again, it has no splash to fade
    const file = await screenshot('client-native-again.png');
    const { x, y } = await windowInfo(win);
    const { stdout } = await run('convert', [file, '-crop', `1180x840+${x}+${y}`, '-format', '%[fx:standard_deviation]', 'info:']);
    assert.ok(Number(stdout) > 0.02, `the window area is one flat colour (deviation ${stdout})`);
    const first = join(file, '..', 'client-native.png');
    const { stderr } = await run('compare', ['-metric', 'AE', '-fuzz', '10%', first, file, 'null:']).catch((e) => e);
    assert.ok(Number(stderr) < 1180 * 840 * 0.05, `${stderr} pixels differ from the first showing`);
  });

  test('the watcher leaving and coming back gets the item again', async () => {
    await watcher.release();
    await watcher.own();
    await watcher.until('a second registration', () => watcher.registrations().length === 2);
    assert.deepEqual(await trayStatus(client), shown);
  });

  test('退出 in the menu ends the process at once with status 0, and the item leaves the bus', async () => {
    const item = busName(watcher);
    await menuEvent(watcher, 1003).catch(() => {}); // the process may end before it answers
    assert.deepEqual(await client.exit, { code: 0, signal: null });
    await waitFor('the item gone', async () => !(await nameOnBus(item)));
  });
});

describe('under a window manager', () => {
  test('the whole window, frame included, is 1180 × 840 and centred', async () => {
    const wm = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
    const client = await startClient();
    try {
      const win = await clientWindow(client);
      const frame = await waitFor('the frame', async () => {
        const { stdout } = await run('xprop', ['-id', win, '_NET_FRAME_EXTENTS']);
        const m = stdout.match(/= (\d+), (\d+), (\d+), (\d+)/);
        return m && m.slice(1).map(Number);
      });
      const [left, right, top, bottom] = frame;
      assert.ok(top > 0, `a title bar (${frame})`);
      const screen = await rootSize();
      const want = {
        x: Math.floor((screen.width - 1180) / 2), y: Math.floor((screen.height - 840) / 2), width: 1180, height: 840,
      };
      await waitFor('the window fitted to its frame', async () => {
        const w = await windowInfo(win);
        const whole = { x: w.x - left, y: w.y - top, width: w.width + left + right, height: w.height + top + bottom };
        return JSON.stringify(whole) === JSON.stringify(want);
      });
    } finally {
      await client.stop();
      wm.kill();
      await new Promise((r) => wm.once('exit', r));
    }
  });
});

describe('closing the window', () => {
  // With no tray icon there is nothing to hide to: any close ends the client. With the icon up, a
  // close request hides (above); a window destroyed from outside still ends the client, and its
  // item leaves the bus with it.
  const ways = [
    ['a close request (WM_DELETE_WINDOW, the close box)', (id) => run(join(binDir, 'x_close'), [id]), false],
    ['the window destroyed from outside', (id) => xdotool('windowclose', id), false],
    ['the window destroyed from outside', (id) => xdotool('windowclose', id), true],
  ];
  for (const [name, close, withTray] of ways) {
    test(`by ${name}, ${withTray ? 'the icon up' : 'no tray icon'}: the client ends with status 0`, async () => {
      const watcher = withTray ? await startWatcher() : null;
      const client = await startClient();
      try {
        const win = await clientWindow(client);
        if (watcher) await waitFor('the tray', async () => (await trayStatus(client)).ready);
        await close(win);
        assert.deepEqual(await client.exit, { code: 0, signal: null });
        if (watcher) await waitFor('the item gone', async () => !(await nameOnBus(busName(watcher))));
      } finally {
        await client.stop();
        await watcher?.stop();
      }
    });
  }
});

describe("the window's process ending by itself", () => {
  // The window lives in a process of its own; should it crash or be killed, the client goes on
  // as after a close: hidden to the tray while the icon is up (and shown again by a new process),
  // ended with status 0 without it. The log says how the process ended.
  for (const withTray of [true, false]) {
    test(`${withTray ? 'the icon up: hidden, and shown again' : 'no tray icon: the client ends with status 0'}`, async () => {
      const watcher = withTray ? await startWatcher() : null;
      const client = await startClient();
      try {
        const win = await clientWindow(client);
        if (watcher) await waitFor('the tray', async () => (await trayStatus(client)).ready);
        const host = descendants(client.proc.pid)[0];
        assert.equal(readFileSync(`/proc/${host}/comm`, 'utf8').trim(), 'vesk-window');
        process.kill(host, 'SIGKILL');
        await waitFor('the line of its end', () => logMessages(client.cacheDir, 'client').includes('window process ended: killed by signal 9'));
        if (!watcher) {
          assert.deepEqual(await client.exit, { code: 0, signal: null });
          return;
        }
        await waitFor('the window gone', async () => !(await isMapped(win)));
        assert.deepEqual(await trayStatus(client), hidden);
        assert.deepEqual(await post(client, '/api/tray/show'), { ok: true });
        await waitFor('a new window shown', async () => isMapped(await clientWindow(client)));
        assert.deepEqual(await trayStatus(client), shown);
      } finally {
        await client.stop();
        await watcher?.stop();
      }
    });
  }
});

describe('started in the tray (-tray)', () => {
  test('the icon and no window: no web engine until the first show, which opens the window with the page', async () => {
    const watcher = await startWatcher();
    const port = await freePort(8);
    const client = await startClient({ port, args: ['-tray', `--port=${port}`] });
    try {
      await waitFor('the tray', async () => (await trayStatus(client)).ready);
      assert.deepEqual(await trayStatus(client), hidden);
      await sleep(1000);
      const titles = await Promise.all((await visibleWindows()).map((id) => windowInfo(id).then((w) => w.title, () => null)));
      assert.ok(!titles.includes(title), titles.join(', '));
      assert.deepEqual(descendantNames(client.proc.pid), ['vesk-window'], 'a window process standing by, no more');
      await dbusCall(busName(watcher), '/StatusNotifierItem', 'org.kde.StatusNotifierItem.Activate', 0, 0);
      const win = await clientWindow(client);
      await waitFor('the window shown', async () => (await windowInfo(win)).mapped);
      assert.deepEqual(await trayStatus(client), shown);
      await waitFor('the web engine', () => webEngineRuns(client));
    } finally {
      await client.stop();
      await watcher.stop();
    }
  });

  test('with no panel to take the icon, the window opens once the tries are over', async () => {
    const port = await freePort(8);
    const client = await startClient({ port, args: ['--tray', `--port=${port}`] });
    try {
      await waitFor('the tray failure', () => logMessages(client.cacheDir, 'client').some((l) => l.startsWith('shell notify icon: ')));
      const win = await clientWindow(client);
      await waitFor('the window shown', async () => (await windowInfo(win)).mapped);
      const st = await trayStatus(client);
      assert.deepEqual([st.ready, st.window, st.visible], [false, true, true]);
    } finally {
      await client.stop();
    }
  });
});

describe('the tray without a watcher', () => {
  // [name, environment, the error's cause, whether a bus is there to monitor, whether GLib is loaded]
  const cases = [
    ['no watcher on the bus', {}, /^GDBus\.Error:org\.freedesktop\.DBus\.Error\.ServiceUnknown: .*org\.kde\.StatusNotifierWatcher/, true, true],
    ['a session bus that cannot be reached', { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/vesk-bus' }, /^Could not connect: /, false, true],
    [
      'no way to a session bus at all',
      // No system bus either, where the machine has one: the wake watch would load GLib for it.
      { DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: tempDir('vesk-runtime-'), DBUS_SYSTEM_BUS_ADDRESS: '' },
      /^Cannot autolaunch D-Bus without X11 \$DISPLAY$/,
      false,
      false,
    ],
  ];
  for (const [name, env, cause, hasBus, glib] of cases) {
    test(`${name}: six tries, then the error${hasBus ? '; a watcher that starts later gets the item' : ''}`, async () => {
      const monitor = monitorCalls('RegisterStatusNotifierItem');
      await sleep(500); // the monitor is listening
      const port = await freePort(8);
      const client = await startClient({ port, args: ['--no-browser', `--port=${port}`], env });
      try {
        const line = await waitFor('the tray failure', () =>
          logMessages(client.cacheDir, 'client').find((l) => l.startsWith('shell notify icon: ')),
        );
        const error = line.slice('shell notify icon: '.length);
        assert.match(error, cause);
        assert.equal(monitor.count(), hasBus ? 6 : 0);
        assert.deepEqual(await trayStatus(client), {
          error: `notify result=0 err=${error}`, ok: true, ready: false, visible: false, window: false,
        });
        assert.deepEqual(await post(client, '/api/tray/minimize'), { ok: false, reason: 'tray_not_ready' });
        // With no way to a bus, GLib's libraries (most of a headless client's memory) stay unloaded.
        const maps = readFileSync(`/proc/${client.proc.pid}/maps`, 'utf8');
        assert.equal(/libgio-2\.0/.test(maps), glib);
        if (!hasBus) return;

        const watcher = await startWatcher();
        try {
          await watcher.until('the item registered', () => watcher.registrations().length === 1);
          await waitFor('the tray ready', async () => (await trayStatus(client)).ready);
          assert.equal((await trayStatus(client)).error, '');
          assert.deepEqual(await post(client, '/api/tray/minimize'), { ok: false }, 'ready, but no window to hide');
        } finally {
          await watcher.stop();
        }
      } finally {
        monitor.stop();
        await client.stop();
      }
    });
  }
});

test('a session bus that comes up during the tries is found and used', async () => {
  const runtime = tempDir('vesk-runtime-');
  const port = await freePort(8);
  const env = { DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: runtime };
  const client = await startClient({ port, args: ['--no-browser', `--port=${port}`], env });
  await sleep(1000); // a try or two find nothing
  const bus = spawn('dbus-daemon', ['--session', `--address=unix:path=${join(runtime, 'bus')}`, '--nofork', '--nopidfile'], {
    stdio: 'ignore',
  });
  try {
    const line = await waitFor('the tray failure', () =>
      logMessages(client.cacheDir, 'client').find((l) => l.startsWith('shell notify icon: ')),
    );
    // The new bus was reached: no watcher runs on it.
    assert.match(line, /ServiceUnknown: .*org\.kde\.StatusNotifierWatcher/);
  } finally {
    bus.kill();
    await client.stop();
  }
});

describe('no web view: the browser fallback', () => {
  const fallback = 'webview2 runtime not found; browser fallback';
  const cases = [
    ['no display', { DISPLAY: undefined, WAYLAND_DISPLAY: undefined }, [fallback]],
    ['a WebKitGTK that does not load', { LD_LIBRARY_PATH: fakeWebkitDir }, [fallback]],
    [
      'a display that cannot be opened',
      { DISPLAY: ':9999' },
      // The window's process says why on its error output, which is the client's log.
      ['creating native webview2 window', 'window process: cannot open the display', 'webview2 unavailable; opening browser fallback'],
    ],
  ];
  for (const [name, env, lines] of cases) {
    test(`${name}: ${lines.at(-1)}`, async () => {
      const client = await startClient({ env });
      try {
        await waitFor('the fallback line', () => logMessages(client.cacheDir, 'client').length >= 3 + lines.length);
        await sleep(300); // nothing else follows
        assert.deepEqual(logMessages(client.cacheDir, 'client').slice(3).filter((l) => l !== 'tray icon running'), lines);
        const st = await trayStatus(client);
        assert.equal(st.window, false);
        assert.equal(st.visible, false);
      } finally {
        await client.stop();
      }
    });
  }
});

describe("the web engine's data folder", () => {
  // Always the cache folder on Linux: beside a program in /usr/bin, or started by its bare name,
  // "beside" would be whatever folder the user's terminal stands in.
  const cases = [
    ['in the cache folder, nothing beside the program', () => {}],
    ['in the cache folder, though a webview2-data folder is beside the program', (home) => mkdirSync(join(home, 'webview2-data'))],
  ];
  for (const [name, prepare] of cases) {
    test(name, async () => {
      const home = tempDir('vesk-desk-');
      prepare(home);
      const had = existsSync(join(home, 'webview2-data'));
      const client = await startClient({ home });
      try {
        await clientWindow(client);
        await waitFor('the web engine cache', () => existsSync(join(client.cacheDir, 'VESK-Shell', 'WebView2', 'WebKitCache')));
        assert.equal(existsSync(join(home, 'webview2-data')), had);
        if (had) assert.deepEqual(readdirSync(join(home, 'webview2-data')), []);
      } finally {
        await client.stop();
      }
    });
  }
});
