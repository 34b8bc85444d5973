// client.exe under Wine and Xvfb: its tray icon and menu, the window control against real
// top-level windows, the browser hand-off through stand-in rundll32.exe and msedge.exe, the
// single-instance hand-over, the WebView2 runtime check and its fallback, a session with
// server.exe, and the tray's failure text without a display.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { hostname, userInfo } from 'node:os';
import { join, dirname } from 'node:path';
import {
  ensurePrefix, stopWine, startWin, runWine, helper, helperWindow, queryWindow, postToTray, helpersDir, winBin, winPath,
  driveC, roleLog, trayClass, hex16, findWindow, standInTaskbar,
} from './lib.mjs';
import {
  request, freePort, sleep, tempDir, waitFor, LogWatch, fileLines, exitWithin, runAsNobody, startForeignClient,
} from '../lib/programs.mjs';

const WM_CLOSE = 0x10;
const WM_COMMAND = 0x111;
const TRAY_CALLBACK = 0x8001;
const [WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP] = [0x202, 0x203, 0x205];
const MENU_CLASS = '#32768';

// Stand-in browsers record their command lines in a file of the test's.
function browserRecord() {
  const file = join(tempDir('vesk-win-rec-'), 'record.txt');
  return {
    env: { VESK_FAKE_RECORD: winPath(file), WINEPATH: winPath(helpersDir) },
    lines: () => fileLines(file),
  };
}

const rundll32Line = (port) =>
  `rundll32.exe ${winPath(join(helpersDir, 'rundll32.exe'))} url.dll,FileProtocolHandler http://127.0.0.1:${port}/`;

const post = async (client, path) => (await request('POST', `${client.base}${path}`)).body;
const trayStatus = async (client) => (await request('GET', `${client.base}/api/tray/status`)).json;

async function startTrayClient(env, opts = {}) {
  const client = await startWin('client', { env, ...opts });
  await waitFor('the tray icon', async () => (await trayStatus(client)).ready);
  return client;
}

// A folder (or file) inside the prefix's drive C:, removed again by the returned function.
function onDriveC(winRelative, { file = false } = {}) {
  const p = join(driveC, ...winRelative.split('\\'));
  mkdirSync(file ? dirname(p) : p, { recursive: true });
  if (file) writeFileSync(p, 'not a folder');
  return () => rmSync(p, { recursive: true, force: true });
}

before(() => ensurePrefix());
after(() => stopWine());

describe('client.exe in the tray, headless', () => {
  const rec = browserRecord();
  let client;
  before(async () => {
    client = await startTrayClient(rec.env);
  });
  after(() => client?.stop());

  test('logs the start lines, the cache folder from %LocalAppData%, and the tray icon', () => {
    assert.deepEqual(client.log.messages(), [
      'VESK-Ставра1 client starting',
      `cache=C:\\users\\${userInfo().username}\\AppData\\Local exe-mode=true`,
      `VESK-Ставра1 client ui: http://127.0.0.1:${client.port}/`,
      'tray icon running',
    ]);
  });

  test('tray status: up, no error, no native window', async () => {
    const r = await request('POST', `${client.base}/api/tray/status`);
    assert.equal(r.body, '{"error":"","ok":true,"ready":true,"visible":false,"window":false}\n');
    assert.equal((await request('GET', `${client.base}/api/client/status`)).json.tray_ready, true);
  });

  test('the shell announcing a new taskbar ("TaskbarCreated") brings a lost icon back', async () => {
    const tray = findWindow('VESK Client Shell', trayClass);
    const icon = (op) => helper(['notify', op, tray, '1']).status === 0;
    assert.ok(icon('modify'), 'the icon is there');
    assert.ok(icon('delete'));
    assert.ok(!icon('modify'), 'the icon is gone, as after a crash of the shell');
    assert.equal(helper(['broadcast', 'TaskbarCreated']).status, 0);
    await waitFor('the icon back', () => icon('modify'));
    const r = await request('POST', `${client.base}/api/tray/status`);
    assert.deepEqual([r.json.ready, r.json.error], [true, '']);
  });

  test('its own hidden tray window is no UI window: minimize finds none, show opens the browser', async () => {
    const before = rec.lines().length;
    assert.equal(await post(client, '/api/tray/minimize'), '{"ok":false}\n');
    assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n');
    await waitFor('the browser', () => rec.lines().length > before);
    assert.deepEqual(rec.lines().slice(before), [rundll32Line(client.port)]);
    assert.deepEqual(queryWindow('VESK Client Shell', trayClass), { found: true, visible: false, iconic: false });
  });

  test('Edge is preferred: a folder named msedge.exe is passed over, the second path started as an app window', async () => {
    const undo = [
      onDriveC('Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe'),
      onDriveC('Program Files\\Microsoft\\Edge\\Application'),
    ];
    try {
      copyFileSync(join(helpersDir, 'msedge.exe'), join(driveC, 'Program Files', 'Microsoft', 'Edge', 'Application', 'msedge.exe'));
      const before = rec.lines().length;
      assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n');
      await waitFor('the browser', () => rec.lines().length > before);
      assert.deepEqual(rec.lines().slice(before), [
        `msedge.exe "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe" --app=http://127.0.0.1:${client.port}/ --window-size=1200,820`,
      ]);
    } finally {
      undo.forEach((u) => u());
    }
  });

  test('with Edge at both fixed paths, the first (Program Files (x86)) is started', async () => {
    const folders = ['Program Files (x86)', 'Program Files'].map((top) => `${top}\\Microsoft\\Edge\\Application`);
    const undo = folders.map((f) => onDriveC(f));
    try {
      for (const f of folders) copyFileSync(join(helpersDir, 'msedge.exe'), join(driveC, ...f.split('\\'), 'msedge.exe'));
      const before = rec.lines().length;
      assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n');
      await waitFor('the browser', () => rec.lines().length > before);
      assert.deepEqual(rec.lines().slice(before), [
        `msedge.exe "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe" --app=http://127.0.0.1:${client.port}/ --window-size=1200,820`,
      ]);
    } finally {
      undo.forEach((u) => u());
    }
  });

  test('a window whose title holds the searched text in any case is the UI window', async () => {
    const title = 'Ёлка · vEsK cLiEnT sHeLl · Ω';
    const win = await helperWindow(title, 'show');
    const before = rec.lines().length;
    try {
      const steps = [
        { name: 'status', expect: true },
        { name: 'route minimize', act: async () => assert.equal(await post(client, '/api/tray/minimize'), '{"ok":true}\n'), expect: false },
        { name: 'route show', act: async () => assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n'), expect: true },
        { name: 'menu command hide', act: () => assert.ok(postToTray(WM_COMMAND, 1002)), expect: false },
        { name: 'menu command open', act: () => assert.ok(postToTray(WM_COMMAND, 1001)), expect: true },
        { name: 'menu command hide again', act: () => assert.ok(postToTray(WM_COMMAND, 1002)), expect: false },
        { name: 'left click on the icon', act: () => assert.ok(postToTray(TRAY_CALLBACK, 0, WM_LBUTTONUP)), expect: true },
        { name: 'menu command hide once more', act: () => assert.ok(postToTray(WM_COMMAND, 1002)), expect: false },
        { name: 'double click on the icon', act: () => assert.ok(postToTray(TRAY_CALLBACK, 0, WM_LBUTTONDBLCLK)), expect: true },
      ];
      for (const s of steps) {
        await s.act?.();
        await waitFor(`${s.name}: visible ${s.expect}`, () => queryWindow(title).visible === s.expect, 10000);
        const st = await trayStatus(client);
        assert.deepEqual([st.visible, st.window], [s.expect, false], s.name);
      }
      assert.equal(rec.lines().length, before, 'no browser while a UI window exists');
    } finally {
      await win.stop();
    }
  });

  test('show restores a minimized UI window', async () => {
    const title = 'VESK Client Shell — minimized';
    const win = await helperWindow(title, 'minimize');
    try {
      assert.equal(queryWindow(title).iconic, true);
      assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n');
      await waitFor('restored', () => {
        const q = queryWindow(title);
        return q.visible && !q.iconic;
      });
    } finally {
      await win.stop();
    }
  });

  test("another program's window of exactly the tray's title is found, only its own is passed over", async () => {
    const win = await helperWindow('VESK Client Shell', 'show');
    try {
      assert.equal(await post(client, '/api/tray/minimize'), '{"ok":true}\n');
      await waitFor('hidden', () => !helper(['query', hex16('VESKTestWindow'), '-']).stdout.includes('visible=1'));
      assert.deepEqual(queryWindow('VESK Client Shell', trayClass), { found: true, visible: false, iconic: false });
    } finally {
      await win.stop();
    }
  });

  test("the page's own title does not match: show opens the browser and leaves that window alone", async () => {
    const title = 'VESK-Ставра1 · CLIENT';
    const win = await helperWindow(title, 'show');
    try {
      const before = rec.lines().length;
      assert.equal(await post(client, '/api/tray/minimize'), '{"ok":false}\n');
      assert.equal(await post(client, '/api/tray/show'), '{"ok":true}\n');
      await waitFor('the browser', () => rec.lines().length > before);
      assert.equal(queryWindow(title).visible, true);
    } finally {
      await win.stop();
    }
  });

  test('a right click opens the menu at the cursor; Escape closes it and nothing happens', async () => {
    const before = rec.lines().length;
    assert.ok(postToTray(TRAY_CALLBACK, 0, WM_RBUTTONUP));
    await waitFor('the menu', () => queryWindow(null, MENU_CLASS).visible);
    spawnSync('xdotool', ['key', 'Escape']);
    await waitFor('the menu to close', () => !queryWindow(null, MENU_CLASS).found);
    await sleep(500);
    assert.equal(rec.lines().length, before);
    assert.equal((await trayStatus(client)).ready, true);
  });

  test('a second start hands over to this client: it shows the UI (here: the browser) and the second ends at once, logging nothing', async () => {
    const before = rec.lines().length;
    const log = new LogWatch(roleLog('client'));
    const r = runWine([join(winBin, 'client.exe'), `--port=${client.port}`], { env: rec.env });
    assert.equal(r.status, 0);
    await waitFor('the browser', () => rec.lines().length > before);
    assert.deepEqual(rec.lines().slice(before), [rundll32Line(client.port)]);
    assert.equal(log.text(), '');
  });
});

// Each ending under a taskbar of the test's own, whose record shows the icon added and taken away
// again: one left behind would stay in the notification area until the mouse passes over it.
describe('client.exe tray endings', () => {
  let taskbar;
  before(async () => {
    taskbar = await standInTaskbar();
  });
  after(() => taskbar?.stop());
  const iconsGone = () => assert.deepEqual(taskbar.icons(), [], taskbar.lines().join('\n'));

  const ends = [
    {
      name: 'menu item 退出 chosen with the keyboard ends the process with status 0',
      act: async () => {
        assert.ok(postToTray(TRAY_CALLBACK, 0, WM_RBUTTONUP));
        await waitFor('the menu', () => queryWindow(null, MENU_CLASS).visible);
        spawnSync('xdotool', ['key', 'Up', 'Return']); // the last item
      },
    },
    { name: 'menu command 1003 ends the process at once with status 0', act: () => assert.ok(postToTray(WM_COMMAND, 1003)) },
  ];
  for (const e of ends) {
    test(`${e.name}, its icon taken away`, async () => {
      const client = await startTrayClient(browserRecord().env);
      try {
        assert.equal(taskbar.icons().length, 1, taskbar.lines().join('\n'));
        await e.act();
        const exit = await exitWithin(client, 20000);
        assert.deepEqual(exit, { code: 0, signal: null });
        assert.ok(!queryWindow(null, trayClass).found);
        iconsGone();
      } finally {
        await client.stop();
      }
    });
  }

  test('the tray window closed from outside: it is gone with its icon, the process runs on and ready stays true', async () => {
    const client = await startTrayClient(browserRecord().env);
    try {
      assert.ok(postToTray(WM_CLOSE));
      await waitFor('the tray window to go', () => !queryWindow(null, trayClass).found);
      iconsGone();
      const st = await trayStatus(client);
      assert.deepEqual([st.ready, st.error], [true, '']);
      assert.equal(client.proc.exitCode, null);
    } finally {
      await client.stop();
    }
  });
});

describe('client.exe with server.exe', () => {
  let server, client;
  before(async () => {
    server = await startWin('server');
    client = await startWin('client', { env: browserRecord().env });
  });
  after(async () => {
    await client?.stop();
    await server?.stop();
  });

  test('connect opens a session that the server lists; heartbeats renew last_seen on both sides', async () => {
    const reply = (await request('POST', `${client.base}/api/client/connect`, { body: { server: `127.0.0.1:${server.port}` } })).json;
    assert.equal(reply.ok, true, reply.error);
    const id = reply.session;
    assert.match(id, /^client-\d{8}-\d{6}-[0-9a-hjkmnp-tv-z]{13}$/);
    const sessions = async () => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
    const listed = (await sessions()).find((s) => s.id === id);
    assert.deepEqual({ kind: listed.kind, name: listed.name.toLowerCase() }, { kind: 'vesk-client', name: hostname().toLowerCase() });
    await waitFor('a heartbeat', async () => {
      const st = (await request('GET', `${client.base}/api/client/status`)).json;
      const rec = (await sessions()).find((s) => s.id === id);
      return st.state === 'connected' && st.last_seen !== st.created_at && rec.last_seen !== rec.created_at;
    });
    const off = (await request('POST', `${client.base}/api/client/disconnect`)).json;
    assert.equal(off.ok, true);
    assert.deepEqual(await sessions(), []);
  });
});

test("another user's program answering as a client on the probed port is passed over without being asked", {
  skip: process.getuid() !== 0 && 'needs root to run a listener as another user',
}, async () => {
  const base = await freePort(8);
  const foreign = await startForeignClient(base);
  try {
    const rec = browserRecord();
    const client = await startWin('client', { args: [`--port=${base}`], env: rec.env });
    await client.stop();
    assert.equal(client.port, base + 1);
    assert.deepEqual(foreign.requests(), []);
  } finally {
    await foreign.stop();
  }
});

describe('client.exe with a window: the WebView2 runtime check', () => {
  const runtime = 'Program Files\\Microsoft\\EdgeWebView\\Application';
  const runtimeX86 = 'Program Files (x86)\\Microsoft\\EdgeWebView\\Application';
  const cases = [
    { name: 'no runtime folder', setup: () => () => {}, lines: ['webview2 runtime not found; browser fallback'], data: false },
    {
      name: 'a file named like the runtime folder does not count',
      setup: () => onDriveC(runtimeX86, { file: true }),
      lines: ['webview2 runtime not found; browser fallback'],
      data: false,
    },
    {
      name: 'a version folder without the runtime library (an install not finished) does not count',
      setup: () => {
        onDriveC(`${runtime}\\120.0.2210.91\\EBWebView\\x64`);
        return onDriveC(runtime);
      },
      lines: ['webview2 runtime not found; browser fallback'],
      data: false,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: ${c.lines.at(-1)}`, async () => {
      const undo = c.setup();
      const home = tempDir('vesk-win-home-');
      copyFileSync(join(winBin, 'client.exe'), join(home, 'client.exe'));
      const rec = browserRecord();
      const port = await freePort(8);
      const client = await startWin('client', { exe: join(home, 'client.exe'), args: [`--port=${port}`], env: rec.env });
      try {
        await waitFor('the tray icon', async () => (await trayStatus(client)).ready);
        assert.deepEqual(client.log.messages().slice(3), [...c.lines, 'tray icon running']);
        assert.equal(existsSync(join(home, 'webview2-data')), c.data);
        await waitFor('the browser fallback', () => rec.lines().length > 0);
        assert.deepEqual(rec.lines(), [rundll32Line(client.port)]);
      } finally {
        await client.stop();
        undo();
      }
    });
  }
});

describe('client.exe without a display', () => {
  before(() => stopWine());
  after(() => stopWine());

  test('the tray window cannot be created: the error text in the status and the log, hiding refused', async () => {
    const client = await startWin('client', { env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined } });
    try {
      const st = await waitFor('the tray error', async () => {
        const s = await trayStatus(client);
        return s.error ? s : null;
      });
      const m = st.error.match(/^create: (.+)$/);
      assert.ok(m, st.error);
      assert.equal(st.ready, false);
      assert.ok(client.log.messages().includes(`create tray window: ${m[1]}`), client.log.text());
      assert.equal(await post(client, '/api/tray/minimize'), '{"ok":false,"reason":"tray_not_ready"}\n');
    } finally {
      await client.stop();
    }
  });
});

describe('client.exe serves its own user only', () => {
  // Wine names no owner for any socket: the host's tables tell who made the connection.
  test("another user's request gets 403, ours the answer", {
    skip: process.getuid() !== 0 && 'needs root to run a request as another user',
  }, async () => {
    const client = await startWin('client');
    try {
      const script = `require('http').get('${client.base}/api/client/status', (res) => {
        res.resume();
        process.stdout.write(String(res.statusCode));
      }).on('error', (e) => process.stdout.write(e.code));`;
      assert.equal(await runAsNobody(script, { timeoutMs: 30000 }), '403');
      assert.equal((await request('GET', `${client.base}/api/client/status`)).status, 200);
    } finally {
      await client.stop();
    }
  });
});
