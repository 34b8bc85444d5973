// client.exe's own window on a stand-in WebView2 runtime (webview2_standin.cpp, built as
// EmbeddedBrowserWebView.dll and put into a runtime folder of the prefix): the window itself,
// what the client asks of the runtime (the stand-in's record), the data folder, the choice of
// the runtime folder, the fallback when the runtime fails, the tray's hide and show with what the
// view gives back while hidden, closing to the tray, the start in the tray, the size by the
// screen's scale, and the end.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { userInfo } from 'node:os';
import { join, resolve } from 'node:path';
import {
  ensurePrefix, stopWine, startWin, runWine, helpersDir, winBin, winPath, driveC, findWindow, windowInfo, childWindowInfo,
  postToWindow, postToTray, resizeWindow, moveWindow, helperWindow, x11Icons, standInTaskbar, screenScale,
} from './lib.mjs';
import { request, freePort, sleep, waitFor, tempDir, fileLines, exitWithin } from '../lib/programs.mjs';

const CAPTION = 'VESK-Ставра1 · CLIENT';
const WEB_VIEW_CLASS = 'VESKStandInWebView2';
const WS_OVERLAPPEDWINDOW = 0x00cf0000;
const WM_CLOSE = 0x10;
const WM_COMMAND = 0x111;
const WM_SYSCOMMAND = 0x112;
const SC_CLOSE = 0xf060;
const TRAY_CALLBACK = 0x8001;
const WM_LBUTTONUP = 0x202;
const IID_3 = 'a0d6df20-3b92-416d-aa0c-437a9c727857';
const IID_19 = '6921f954-79b0-437f-a997-c85811897c68';
const X86 = 'Program Files (x86)\\Microsoft\\EdgeWebView\\Application';
const X64 = 'Program Files\\Microsoft\\EdgeWebView\\Application';
const PER_USER = `users\\${userInfo().username}\\AppData\\Local\\Microsoft\\EdgeWebView\\Application`;
const dllIn = (top, version) => `C:\\${top}\\${version}\\EBWebView\\x64\\EmbeddedBrowserWebView.dll`;
const cacheFolder = `C:\\users\\${userInfo().username}\\AppData\\Local\\VESK-Shell`;

// Runtime version folders on drive C: { top, version, dll (default true), fail (a failure mode
// for that copy alone) }; returns the function that removes them again.
function installRuntimes(folders) {
  for (const f of folders) {
    const x64 = join(driveC, ...f.top.split('\\'), f.version, 'EBWebView', 'x64');
    mkdirSync(x64, { recursive: true });
    if (f.dll !== false) copyFileSync(join(helpersDir, 'EmbeddedBrowserWebView.dll'), join(x64, 'EmbeddedBrowserWebView.dll'));
    if (f.fail) writeFileSync(join(x64, 'vesk-fail.txt'), f.fail);
  }
  return removeRuntimes;
}

// client.exe copied into a folder of its own and started with a window (no --no-browser), the
// stand-in's record and the stand-in browsers' record in files of the test's. Options: env,
// command (the whole wine command line, to start it some other way), home (the folder to use),
// args (more arguments after the port).
async function startWindowClient(opts = {}) {
  const home = opts.home ?? tempDir('vesk-win-home-');
  if (!existsSync(join(home, 'client.exe'))) copyFileSync(join(winBin, 'client.exe'), join(home, 'client.exe'));
  const files = tempDir('vesk-win-rec-');
  const runtimeRecord = join(files, 'webview2.txt');
  const browserRecord = join(files, 'browser.txt');
  const port = await freePort(8);
  const client = await startWin('client', {
    exe: join(home, 'client.exe'),
    command: opts.command?.(home, port),
    args: [`--port=${port}`, ...(opts.args ?? [])],
    env: {
      VESK_WEBVIEW2_RECORD: winPath(runtimeRecord),
      VESK_FAKE_RECORD: winPath(browserRecord),
      WINEPATH: winPath(helpersDir),
      ...opts.env,
    },
  });
  return {
    client,
    home,
    port: client.port,
    record: () => fileLines(runtimeRecord),
    browser: () => fileLines(browserRecord),
    messages: () => client.log.messages().slice(3),
  };
}

// Waits for the window (or the fallback): the handle from the log line, or null.
async function nativeWindow(c) {
  await waitFor('the native window or the fallback', () =>
    c.messages().some((m) => m === 'native webview running' || m.startsWith('webview2 ')),
  30000);
  const line = c.messages().find((m) => m.startsWith('native window hwnd='));
  return line ? line.slice('native window hwnd='.length) : null;
}

const trayStatus = async (c) => (await request('GET', `http://127.0.0.1:${c.port}/api/tray/status`)).json;
// What the window and tray report: [window, visible].
const shownState = async (c) => {
  const st = await trayStatus(c);
  return [st.window, st.visible];
};
const post = async (c, path) => (await request('POST', `http://127.0.0.1:${c.port}${path}`)).body;
const lastOf = (record, prefix) => record.filter((l) => l.startsWith(prefix)).at(-1);
// The record's lines about the view's rest: painting, suspension, memory.
const restLines = (record) => record.filter((l) => /^(visible |suspend|resume|memory target )/.test(l));
const HIDDEN = ['visible 0', 'suspend', 'memory target low'];
const SHOWN = ['memory target normal', 'resume', 'visible 1'];

// Runs `act` and waits until the window's visibility is `visible`; the rest lines it made.
async function showOrHide(c, hwnd, act, visible, what) {
  const before = c.record().length;
  await act();
  await waitFor(`${what}: visible ${visible}`, () => windowInfo(hwnd).visible === visible, 10000);
  return restLines(c.record().slice(before));
}
// The data folder handed to the runtime, either slash counting as a separator; it has to be
// absolute, since the runtime takes a relative one from the program's folder, not the current one.
const dataFolder = (record) => lastOf(record, 'environment folder=')?.slice('environment folder='.length).replaceAll('/', '\\').replace(/\\$/, '');

// The runtime's registration as its installer writes it (the registry's 32-bit view).
const CLIENT_STATE = 'Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}';
const MACHINE_KEY = `HKLM\\${CLIENT_STATE}`;
const USER_KEY = `HKCU\\${CLIENT_STATE}`;
const register = (key, folder) => {
  const r = runWine(['reg', 'add', key, '/v', 'EBWebView', '/d', folder, '/f', '/reg:32']);
  assert.equal(r.status, 0, r.stderr);
};

// Runtime folders and registrations left by an interrupted run would change what every later start finds.
const removeRuntimes = () => {
  [X86, X64, PER_USER].forEach((top) => rmSync(join(driveC, ...top.split('\\')), { recursive: true, force: true }));
  for (const key of [MACHINE_KEY, USER_KEY]) runWine(['reg', 'delete', key, '/f', '/reg:32']);
};

before(() => {
  ensurePrefix();
  removeRuntimes();
});
after(() => stopWine());

// Without a window manager on the test display Wine leaves the caption bar undrawn; drawing it
// itself ("Decorated" off) makes the screenshot show what Windows shows.
const wineDecorations = (on) =>
  runWine(on ? ['reg', 'delete', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Decorated', '/f']
    : ['reg', 'add', 'HKCU\\Software\\Wine\\X11 Driver', '/v', 'Decorated', '/d', 'N', '/f']);

describe('client.exe with its own window on the stand-in runtime', () => {
  let undo, c, hwnd;
  before(async () => {
    wineDecorations(false);
    undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
    c = await startWindowClient();
    hwnd = await nativeWindow(c);
    await waitFor('the tray icon', async () => (await trayStatus(c)).ready);
  });
  after(async () => {
    await c?.client.stop();
    undo?.();
    wineDecorations(true);
  });

  test('logs the window lines in order, the tray icon after the handle', () => {
    const messages = c.messages();
    assert.deepEqual(
      messages.filter((m) => m !== 'tray icon running'),
      ['creating native webview2 window', `native window hwnd=${hwnd}`, 'native webview running'],
    );
    assert.match(hwnd, /^[0-9a-f]+$/);
    assert.ok(messages.indexOf('tray icon running') > messages.indexOf(`native window hwnd=${hwnd}`), messages.join('\n'));
  });

  test("the logged handle is the window with the caption: an overlapped window of 1180 × 840 at (370, 120) with the program's icon", async () => {
    assert.equal(findWindow(CAPTION), hwnd);
    const w = windowInfo(hwnd);
    assert.deepEqual(
      { found: w.found, visible: w.visible, iconic: w.iconic, title: w.title, rect: w.rect },
      { found: true, visible: true, iconic: false, title: CAPTION, rect: [370, 120, 1550, 960] },
    );
    assert.equal(w.style & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW, w.style.toString(16));
    // The icons as the window manager gets them, against a window given icon group 1 of client.exe.
    const reference = await helperWindow('reference icon', 'show', winPath(join(c.home, 'client.exe')));
    try {
      const expected = x11Icons(findWindow('reference icon'));
      assert.deepEqual(Object.keys(expected).sort(), ['16x16', '32x32']);
      assert.deepEqual(x11Icons(hwnd), expected);
    } finally {
      await reference.stop();
    }
  });

  test('the runtime is asked in order: environment with the data folder beside the program, a controller in the window, settings, the UI address', () => {
    const record = c.record();
    assert.deepEqual(record.filter((l) => l.startsWith('unexpected') || l.startsWith('no interface') || l.startsWith('stand-in')), []);
    assert.deepEqual(record.slice(0, 3), [
      `runtime ${dllIn(X86, '120.0.2210.91')}`,
      lastOf(record, 'environment folder='),
      `controller parent=${hwnd}`,
    ]);
    assert.equal(dataFolder(record), `${winPath(c.home)}\\webview2-data`);
    assert.ok(existsSync(join(c.home, 'webview2-data')));
    const navigations = record.filter((l) => l.startsWith('navigate'));
    assert.deepEqual(navigations, [`navigate http://127.0.0.1:${c.port}/`]);
    // No default context menu and no developer tools, set before the page loads.
    const before = record.slice(0, record.indexOf(navigations[0]));
    assert.equal(lastOf(before, 'settings contextmenus '), 'settings contextmenus 0');
    assert.equal(lastOf(before, 'settings devtools '), 'settings devtools 0');
    assert.ok(!record.includes('devtools opened'));
    assert.notEqual(lastOf(record, 'visible '), 'visible 0');
  });

  test('the window on screen (screenshot in build-windows/screenshots/client-windows.png)', async () => {
    const [l, t, r, b] = windowInfo(hwnd).rect;
    const dir = resolve(winBin, '..', 'screenshots');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'client-windows.png');
    await sleep(500);  // the stand-in paints after the navigation
    const shot = spawnSync('import', ['-window', 'root', '-crop', `${r - l}x${b - t}+${l}+${t}`, '+repage', file]);
    assert.equal(shot.status, 0, String(shot.stderr));
    assert.ok(existsSync(file));
  });

  test('the web view fills the client area, follows its size and is told where the window moved', async () => {
    const check = (what) => {
      const w = windowInfo(hwnd);
      const view = childWindowInfo(hwnd, WEB_VIEW_CLASS);
      assert.deepEqual(
        { visible: view.visible, rect: view.rect, bounds: lastOf(c.record(), 'bounds ') },
        { visible: true, rect: [0, 0, ...w.client], bounds: `bounds 0 0 ${w.client.join(' ')}` },
        what,
      );
    };
    check('as created');
    assert.ok(resizeWindow(hwnd, 900, 700));
    await waitFor('the new size', () => windowInfo(hwnd).rect.join(' ') === '370 120 1270 820');
    await waitFor('the web view to follow', () => lastOf(c.record(), 'bounds ') === `bounds 0 0 ${windowInfo(hwnd).client.join(' ')}`);
    check('after resizing');
    const moved = () => c.record().filter((l) => l === 'parent moved').length;
    const before = moved();
    assert.ok(moveWindow(hwnd, 300, 100));
    await waitFor('the new place', () => windowInfo(hwnd).rect.join(' ') === '300 100 1200 800');
    await waitFor('the web view told of the move', () => moved() > before);
    check('after moving');
  });

  test('focus moves into the web view when the window is activated', async () => {
    const focusLines = () => c.record().filter((l) => l.startsWith('focus ')).length;
    assert.ok(c.record().includes('focus programmatic'), c.record().join('\n'));
    const webView = childWindowInfo(hwnd, WEB_VIEW_CLASS).hwnd;
    // Another window takes the activation; bringing ours back to the front moves the focus again.
    const other = await helperWindow('another program', 'show');
    try {
      await waitFor('the window to lose the activation', () => windowInfo(hwnd).focus !== webView);
      const before = focusLines();
      assert.equal(await post(c, '/api/tray/show'), '{"ok":true}\n');
      await waitFor('a new focus request', () => focusLines() > before);
      await waitFor('the focus in the web view', () => windowInfo(hwnd).focus === webView);
    } finally {
      await other.stop();
    }
  });

  test('tray hide and show act on this window; hidden, the view stops painting, is suspended and asks for little memory', async () => {
    const steps = [
      { path: '/api/tray/minimize', visible: false, view: HIDDEN },
      { path: '/api/tray/show', visible: true, view: SHOWN },
    ];
    for (const s of steps) {
      const act = async () => assert.equal(await post(c, s.path), '{"ok":true}\n', s.path);
      const lines = await showOrHide(c, hwnd, act, s.visible, s.path);
      assert.deepEqual(lines, s.view, s.path);
      assert.deepEqual(await shownState(c), [true, s.visible], s.path);
    }
    assert.deepEqual(c.browser(), [], 'no browser while the window exists');
  });

  test('closing the window while the tray icon is up hides it: the client runs on, and the tray brings it back', async () => {
    const rounds = [
      { close: 'the close message', message: [WM_CLOSE], show: 'menu command 打开客户端', tray: [WM_COMMAND, 1001] },
      {
        close: 'the close box',
        message: [WM_SYSCOMMAND, SC_CLOSE],
        show: 'a click on the icon',
        tray: [TRAY_CALLBACK, 0, WM_LBUTTONUP],
      },
    ];
    for (const r of rounds) {
      const close = () => assert.ok(postToWindow(hwnd, ...r.message));
      assert.deepEqual(await showOrHide(c, hwnd, close, false, r.close), HIDDEN, r.close);
      assert.deepEqual(await shownState(c), [true, false], r.close);
      assert.equal(c.client.proc.exitCode, null, r.close);
      assert.deepEqual(await showOrHide(c, hwnd, () => assert.ok(postToTray(...r.tray)), true, r.show), SHOWN, r.show);
      assert.deepEqual(await shownState(c), [true, true], r.show);
    }
    assert.equal(findWindow(CAPTION), hwnd, 'the same window throughout');
    assert.deepEqual(c.record().filter((l) => l.startsWith('unexpected') || l.startsWith('suspend refused')), []);
  });
});

// A program folder that refuses new entries, also for root (where the mode bits do not count);
// false when this file system cannot do that.
function refuseEntries(dir) {
  chmodSync(dir, 0o555);
  if (process.getuid() !== 0) return true;
  return spawnSync('chattr', ['+i', dir]).status === 0;
}

function allowEntries(dir) {
  if (process.getuid() === 0) spawnSync('chattr', ['-i', dir]);
  chmodSync(dir, 0o755);
}

describe('client.exe: the web engine data folder', () => {
  const cases = [
    {
      name: 'a read-only program folder: "WebView2" in the cache folder',
      setup(home) {
        copyFileSync(join(winBin, 'client.exe'), join(home, 'client.exe'));
        if (!refuseEntries(home)) return 'this file system cannot refuse entries to root';
        return () => allowEntries(home);
      },
      folder: () => `${cacheFolder}\\WebView2`,
    },
    {
      name: 'a file named webview2-data beside the program: "WebView2" in the cache folder',
      setup: (home) => writeFileSync(join(home, 'webview2-data'), 'not a folder'),
      folder: () => `${cacheFolder}\\WebView2`,
    },
    {
      // Wine shows a folder open to everyone as a DACL that lets Everyone write.
      name: 'a webview2-data beside the program that others can write: "WebView2" in the cache folder',
      setup(home) {
        mkdirSync(join(home, 'webview2-data'));
        chmodSync(join(home, 'webview2-data'), 0o777);
      },
      folder: () => `${cacheFolder}\\WebView2`,
      created: (home) => readdirSync(join(home, 'webview2-data')).length === 0,
    },
    {
      name: 'a webview2-data beside the program that links elsewhere: "WebView2" in the cache folder',
      setup(home) {
        const planted = tempDir('vesk-win-planted-');
        symlinkSync(planted, join(home, 'webview2-data'));
      },
      folder: () => `${cacheFolder}\\WebView2`,
    },
    {
      name: 'started by its bare name through the search path: webview2-data in the current folder',
      cwd: tempDir('vesk-win-cwd-'),
      command(home, port) {
        return [join(helpersDir, 'vesk-winhelper.exe'), 'run', winPath(this.cwd), '--', 'client.exe', `--port=${port}`];
      },
      env: (home) => ({ WINEPATH: `${winPath(home)};${winPath(helpersDir)}` }),
      folder() {
        return `${winPath(this.cwd)}\\webview2-data`;
      },
      created(home) {
        return existsSync(join(this.cwd, 'webview2-data')) && !existsSync(join(home, 'webview2-data'));
      },
    },
  ];
  for (const k of cases) {
    test(k.name, async (t) => {
      const undo = installRuntimes([{ top: X64, version: '120.0.2210.91' }]);
      const home = tempDir('vesk-win-home-');
      const restore = k.setup?.(home);
      if (typeof restore === 'string') {
        undo();
        return t.skip(restore);
      }
      let c;
      try {
        c = await startWindowClient({ home, command: k.command?.bind(k), env: k.env?.(home) });
        assert.ok(await nativeWindow(c), c.messages().join('\n'));
        assert.equal(dataFolder(c.record()), k.folder());
        if (k.created) assert.ok(k.created.call(k, home));
      } finally {
        await c?.client.stop();
        if (typeof restore === 'function') restore();
        undo();
      }
    });
  }
});

describe('client.exe: which runtime', () => {
  const machine = (folder) => ({ key: MACHINE_KEY, folder });
  const user = (folder) => ({ key: USER_KEY, folder });
  const inC = (top, version) => `C:\\${top}\\${version}`;
  const cases = [
    {
      name: 'the newest version folder that holds the runtime, by version number',
      folders: [
        { top: X86, version: '99.0.1150.30', fail: 'environment' },
        { top: X86, version: '120.0.2210.91' },
        { top: X86, version: '121.0.2277.83', dll: false },
      ],
      runtime: dllIn(X86, '120.0.2210.91'),
    },
    {
      name: 'Program Files (x86) before Program Files',
      folders: [
        { top: X86, version: '110.0.1587.41' },
        { top: X64, version: '120.0.2210.91', fail: 'environment' },
      ],
      runtime: dllIn(X86, '110.0.1587.41'),
    },
    {
      name: 'Program Files when Program Files (x86) holds no runtime',
      folders: [
        { top: X86, version: '120.0.2210.91', dll: false },
        { top: X64, version: '119.0.2151.58' },
      ],
      runtime: dllIn(X64, '119.0.2151.58'),
    },
    {
      name: 'the version registered machine-wide, though a newer folder is there',
      folders: [
        { top: X86, version: '120.0.2210.91' },
        { top: X86, version: '121.0.2277.83', fail: 'environment' },
      ],
      registered: [machine(inC(X86, '120.0.2210.91'))],
      runtime: dllIn(X86, '120.0.2210.91'),
    },
    {
      name: "a per-user install, in the user's local application data",
      folders: [{ top: PER_USER, version: '118.0.2088.46' }],
      registered: [user(inC(PER_USER, '118.0.2088.46'))],
      runtime: dllIn(PER_USER, '118.0.2088.46'),
    },
    {
      name: 'machine-wide before per-user',
      folders: [
        { top: X64, version: '119.0.2151.58' },
        { top: PER_USER, version: '118.0.2088.46', fail: 'environment' },
      ],
      registered: [machine(inC(X64, '119.0.2151.58')), user(inC(PER_USER, '118.0.2088.46'))],
      runtime: dllIn(X64, '119.0.2151.58'),
    },
    {
      // Wine's Z: is the host's root: the same files, reached from another drive.
      name: 'a runtime registered on another drive',
      folders: [{ top: PER_USER, version: '118.0.2088.46' }],
      registered: [user(winPath(join(driveC, ...PER_USER.split('\\'), '118.0.2088.46')))],
      runtime: `${winPath(join(driveC, ...PER_USER.split('\\'), '118.0.2088.46'))}\\EBWebView\\x64\\EmbeddedBrowserWebView.dll`,
    },
    {
      name: 'a registered version whose folder an update is still filling: the newest complete folder',
      folders: [
        { top: X86, version: '121.0.2277.83', dll: false },
        { top: X86, version: '120.0.2210.91' },
      ],
      registered: [machine(inC(X86, '121.0.2277.83'))],
      runtime: dllIn(X86, '120.0.2210.91'),
    },
    {
      name: 'runtimes older than 86.0.616.0 are refused: no runtime, the browser',
      folders: [
        { top: X86, version: '85.0.564.68' },
        { top: PER_USER, version: '86.0.615.3' },
      ],
      registered: [machine(inC(X86, '85.0.564.68')), user(inC(PER_USER, '86.0.615.3'))],
      runtime: null,
    },
  ];
  for (const k of cases) {
    test(k.name, async () => {
      const undo = installRuntimes(k.folders);
      for (const r of k.registered ?? []) register(r.key, r.folder);
      let c;
      try {
        c = await startWindowClient();
        const hwnd = await nativeWindow(c);
        const loaded = c.record().filter((l) => l.startsWith('runtime '));
        if (k.runtime === null) {
          assert.equal(hwnd, null);
          assert.deepEqual(loaded, []);
          assert.deepEqual(c.messages().filter((m) => m.startsWith('webview2 ')), ['webview2 runtime not found; browser fallback']);
        } else {
          assert.deepEqual(loaded, [`runtime ${k.runtime}`]);
          assert.ok(hwnd, c.messages().join('\n'));
        }
      } finally {
        await c?.client.stop();
        undo();
      }
    });
  }
});

describe('client.exe: a runtime that fails falls back to the browser', () => {
  const cases = [
    { fail: 'entry', last: 'environment entry fails' },
    { fail: 'environment', last: 'environment fails' },
    { fail: 'controller', last: 'controller fails' },
  ];
  for (const k of cases) {
    test(`failing at the ${k.fail}: the fallback line, the browser, and no window left`, async () => {
      const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
      let c;
      try {
        c = await startWindowClient({ env: { VESK_WEBVIEW2_FAIL: k.fail } });
        assert.equal(await nativeWindow(c), null);
        await waitFor('the tray icon', async () => (await trayStatus(c)).ready);
        assert.deepEqual(c.messages().filter((m) => m !== 'tray icon running'), [
          'creating native webview2 window',
          'webview2 unavailable; opening browser fallback',
        ]);
        assert.ok(c.record().includes(k.last), c.record().join('\n'));
        await waitFor('the browser fallback', () => c.browser().length > 0);
        assert.deepEqual(c.browser(), [
          `rundll32.exe ${winPath(join(helpersDir, 'rundll32.exe'))} url.dll,FileProtocolHandler http://127.0.0.1:${c.port}/`,
        ]);
        assert.equal(findWindow(CAPTION), null);
        assert.equal(findWindow(null, WEB_VIEW_CLASS), null);
        const st = await trayStatus(c);
        assert.deepEqual([st.window, st.ready], [false, true]);
      } finally {
        await c?.client.stop();
        undo();
      }
    });
  }
});

describe('client.exe: a runtime that never answers', () => {
  test('the window closed while the engine starts ends the client with status 0, and no browser opens', async () => {
    const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
    let c;
    try {
      c = await startWindowClient({ env: { VESK_WEBVIEW2_FAIL: 'silent' } });
      const hwnd = await waitFor('the window', () => findWindow(CAPTION));
      assert.ok(postToWindow(hwnd, WM_CLOSE));
      const exit = await exitWithin(c.client, 30000);
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.ok(c.record().includes('environment never answers'), c.record().join('\n'));
      assert.deepEqual(c.browser(), []);
      assert.ok(!c.messages().includes('webview2 unavailable; opening browser fallback'), c.messages().join('\n'));
    } finally {
      await c?.client.stop();
      undo();
    }
  });

  test('after 30 s without an answer: the fallback line, the browser, and no window left', async () => {
    const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
    let c;
    try {
      c = await startWindowClient({ env: { VESK_WEBVIEW2_FAIL: 'silent' } });
      await waitFor('the window', () => findWindow(CAPTION));
      await waitFor('the fallback', () => c.messages().includes('webview2 unavailable; opening browser fallback'), 60000);
      await waitFor('the browser fallback', () => c.browser().length > 0);
      assert.equal(findWindow(CAPTION), null);
      assert.equal((await trayStatus(c)).window, false);
    } finally {
      await c?.client.stop();
      undo();
    }
  });
});

describe('client.exe: closing the window with no tray icon to hide to ends the client, and no icon is left', () => {
  // Taskbars of the test's own: one that refuses the icon (closed once it has refused), one still
  // adding it when the window closes (the icon comes up after the close was decided, and must go
  // with the client).
  // A third has the icon taken away with the tray's own window, closed by another program.
  const refused = (taskbar) => taskbar.lines().some((l) => l.startsWith('add '));
  const iconTakenAway = async (taskbar, c) => {
    await waitFor('the tray icon', async () => (await trayStatus(c)).ready);
    assert.ok(postToTray(WM_CLOSE));
    await waitFor('the icon gone', () => taskbar.icons().length === 0 && taskbar.lines().some((l) => l.startsWith('delete ')));
    return true;
  };
  const cases = [
    { name: 'a shell that refuses the icon', taskbar: ['refuse'], closeWhen: refused, added: false, ready: false },
    {
      name: 'a shell still adding the icon when the window closes',
      taskbar: ['accept', 5000], closeWhen: () => true, added: true, ready: false,
    },
    { name: "the tray's own window closed from outside", taskbar: ['accept'], closeWhen: iconTakenAway, added: true, ready: true },
  ];
  for (const k of cases) {
    test(`${k.name}: status 0, the icon's adds all undone`, async () => {
      const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
      const taskbar = await standInTaskbar(...k.taskbar);
      let c;
      try {
        c = await startWindowClient();
        const hwnd = await nativeWindow(c);
        assert.ok(hwnd, c.messages().join('\n'));
        await waitFor('the moment to close', () => k.closeWhen(taskbar, c));
        assert.equal((await trayStatus(c)).ready, k.ready);
        assert.ok(postToWindow(hwnd, WM_CLOSE));
        assert.deepEqual(await exitWithin(c.client, 30000), { code: 0, signal: null });
        assert.equal(taskbar.lines().some((l) => l.startsWith('add ') && l.endsWith(' yes')), k.added, taskbar.lines().join('\n'));
        assert.deepEqual(taskbar.icons(), [], taskbar.lines().join('\n'));
        assert.deepEqual(c.browser(), []);
      } finally {
        await c?.client.stop();
        await taskbar.stop();
        undo();
      }
    });
  }
});

describe('client.exe -tray: the window made hidden with its view at rest, shown by the first show', () => {
  const shows = [
    { name: 'POST /api/tray/show', act: async (c) => assert.equal(await post(c, '/api/tray/show'), '{"ok":true}\n') },
    { name: 'menu command 打开客户端', act: () => assert.ok(postToTray(WM_COMMAND, 1001)) },
    { name: 'a click on the icon', act: () => assert.ok(postToTray(TRAY_CALLBACK, 0, WM_LBUTTONUP)) },
    {
      name: 'a second start',
      act: (c) => {
        const second = runWine([join(c.home, 'client.exe'), `--port=${c.port}`], { env: { WINEPATH: winPath(helpersDir) } });
        assert.equal(second.status, 0);
      },
    },
  ];
  for (const s of shows) {
    test(`${s.name} shows it`, async () => {
      const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
      let c;
      try {
        c = await startWindowClient({ args: ['-tray'] });
        const hwnd = await nativeWindow(c);
        assert.ok(hwnd, c.messages().join('\n'));
        await waitFor('the tray icon', async () => (await trayStatus(c)).ready);
        assert.equal(findWindow(CAPTION), hwnd);
        assert.equal(windowInfo(hwnd).visible, false);
        assert.deepEqual(await shownState(c), [true, false]);
        // The page is asked for before the view rests, so that it is there at the first show.
        const record = c.record();
        assert.deepEqual(restLines(record), ['visible 0', ...HIDDEN], record.join('\n'));
        assert.ok(record.indexOf(`navigate http://127.0.0.1:${c.port}/`) < record.indexOf('suspend'), record.join('\n'));
        assert.deepEqual(await showOrHide(c, hwnd, () => s.act(c), true, s.name), SHOWN);
        assert.deepEqual(await shownState(c), [true, true]);
        assert.deepEqual(c.browser(), [], 'no browser while the window exists');
      } finally {
        await c?.client.stop();
        undo();
      }
    });
  }
});

describe('client.exe: a runtime without the newer interfaces hides and shows all the same', () => {
  // VESK_WEBVIEW2_NEWEST: the newest ICoreWebView2 version the stand-in answers for.
  const cases = [
    { newest: '3', hidden: ['visible 0', 'suspend'], shown: ['resume', 'visible 1'], missing: [IID_19] },
    { newest: '2', hidden: ['visible 0'], shown: ['visible 1'], missing: [IID_3, IID_19] },
  ];
  for (const k of cases) {
    test(`up to ICoreWebView2_${k.newest}: ${k.hidden.join(', ')} when hidden, ${k.shown.join(', ')} when shown`, async () => {
      const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
      let c;
      try {
        c = await startWindowClient({ env: { VESK_WEBVIEW2_NEWEST: k.newest } });
        const hwnd = await nativeWindow(c);
        await waitFor('the tray icon', async () => (await trayStatus(c)).ready);
        assert.deepEqual(await showOrHide(c, hwnd, () => assert.ok(postToWindow(hwnd, WM_CLOSE)), false, 'closed'), k.hidden);
        assert.deepEqual(await showOrHide(c, hwnd, () => post(c, '/api/tray/show'), true, 'shown'), k.shown);
        const record = c.record();
        const refused = new Set(record.filter((l) => l.startsWith('no interface ')));
        assert.deepEqual([...refused].sort(), k.missing.map((iid) => `no interface ICoreWebView2 ${iid}`).sort());
        assert.deepEqual(record.filter((l) => l.startsWith('unexpected')), []);
      } finally {
        await c?.client.stop();
        undo();
      }
    });
  }
});

describe("client.exe: the window's size by the primary screen's scale", () => {
  // Wine takes the scale from LogPixels in HKCU\Control Panel\Desktop, read by each new process.
  const desktopKey = 'HKCU\\Control Panel\\Desktop';
  const setLogPixels = (dpi) =>
    dpi === undefined
      ? runWine(['reg', 'delete', desktopKey, '/v', 'LogPixels', '/f'])
      : runWine(['reg', 'add', desktopKey, '/v', 'LogPixels', '/t', 'REG_DWORD', '/d', String(dpi), '/f']);
  // 1180 × 840 at 96 dpi scaled, centred on the 1920 × 1080 screen (whose work area is all of it
  // here, with no task bar); at 144 dpi the scaled height is more than the screen's, so the window
  // is as tall as the work area and starts at its top, the caption on screen.
  const cases = [
    { dpi: 120, size: [1475, 1050], origin: [222, 15] },
    { dpi: 144, size: [1770, 1080], origin: [75, 0] },
  ];
  for (const k of cases) {
    const asked = `${k.size.join(' × ')} at (${k.origin.join(', ')})`;
    test(`at ${k.dpi} dpi: ${asked}, inside the work area, the web view filling it`, async (t) => {
      setLogPixels(k.dpi);
      const undo = installRuntimes([{ top: X86, version: '120.0.2210.91' }]);
      let c;
      try {
        const screen = screenScale();
        if (screen.dpi !== k.dpi) return t.skip(`this Wine does not take LogPixels ${k.dpi}`);
        assert.deepEqual(screen.work, [0, 0, 1920, 1080], 'the whole screen is the work area');
        c = await startWindowClient();
        const hwnd = await nativeWindow(c);
        const w = windowInfo(hwnd);
        const [x, y] = k.origin;
        const [width, height] = k.size;
        assert.deepEqual(w.rect, [x, y, x + width, y + height]);
        assert.equal(lastOf(c.record(), 'bounds '), `bounds 0 0 ${w.client.join(' ')}`);
      } finally {
        await c?.client.stop();
        undo();
        setLogPixels(undefined);
      }
    });
  }
});
