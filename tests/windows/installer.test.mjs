// The Windows installer (NSIS) under Wine: a silent install puts the programs, shortcuts and keys
// in place, the installed client serves, /NOAUTOSTART leaves the logon start out, /SERVER= gives
// the logon start its server (which the client started at logon connects to), and a silent
// uninstall removes everything it installed but the user's logs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  repoDir, projectVersion as version, eventually, tempDir, removeTempDirs, request, startProgram, freePort, waitFor,
  LogWatch, uiLine,
} from '../lib/programs.mjs';
import {
  ensurePrefix, stopWine, startWin, runWine, wineserver, wineEnv, driveC, roleLog, findWindow, trayClass, winBin,
} from './lib.mjs';

const installDir = join(driveC, 'Program Files', 'VESK-Shell');
const menuDir = join(driveC, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'VESK Shell');
const shortcuts = ['VESK Shell Client.lnk', 'VESK Shell Server Console.lnk'];
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const uninstallKey = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VESK-Shell';

let setup, update;

// The values under a key as { name: data }, or null when the key is not there.
function regValues(key) {
  const r = runWine(['reg', 'query', key]);
  if (r.status !== 0) return null;
  const values = {};
  for (const [, name, data] of r.stdout.matchAll(/^ {4}(.+?) {4}REG_\w+ {4}(.*)$/gm)) values[name] = data.trim();
  return values;
}

const wine = (args) => runWine(args, { timeout: 120000 });

// Whatever a failed run left: the installed copy is taken away with its own uninstaller, and the
// logon start removed, so that no later Wine start in this prefix launches the client.
function cleanUp() {
  const uninstaller = join(installDir, 'uninstall.exe');
  if (existsSync(uninstaller)) wine([uninstaller, '/S']);
  wine(['reg', 'delete', runKey, '/v', 'VESK-Shell Client', '/f']);
  wineserver('-w');
}

const buildInstaller = (build) =>
  execFileSync(join(repoDir, 'packaging', 'windows', 'build-installer.sh'), [build, tempDir('vesk-setup-')], {
    encoding: 'utf8',
  }).trim();

before(() => {
  ensurePrefix();
  cleanUp();
  setup = buildInstaller(dirname(winBin));
  assert.match(setup, new RegExp(`/vesk-shell-setup-${version.replaceAll('.', '\\.')}\\.exe$`));
  // An update whose client.exe differs from the installed one (a byte past its end, which
  // Windows ignores), so that a file left unreplaced shows.
  const next = tempDir('vesk-next-build-');
  mkdirSync(join(next, 'bin'));
  writeFileSync(join(next, 'CMakeCache.txt'), `CMAKE_PROJECT_VERSION:STATIC=${version}\n`);
  copyFileSync(join(winBin, 'server.exe'), join(next, 'bin', 'server.exe'));
  writeFileSync(join(next, 'bin', 'client.exe'), Buffer.concat([readFileSync(join(winBin, 'client.exe')), Buffer.from([0])]));
  update = { setup: buildInstaller(next), client: readFileSync(join(next, 'bin', 'client.exe')) };
});
after(() => {
  cleanUp();
  stopWine();
  removeTempDirs();
});

test('a silent install puts programs, shortcuts and keys in place, the client serves through an update, and a silent uninstall quits it and takes everything away but the logs', async () => {
  const install = wine([setup, '/S']);
  assert.equal(install.status, 0, install.stderr);
  await eventually(() => assert.ok(existsSync(join(installDir, 'uninstall.exe'))), { timeout: 60000 });
  for (const f of ['server.exe', 'client.exe', 'uninstall.exe', 'LICENSE.txt']) assert.ok(existsSync(join(installDir, f)), f);
  assert.equal(readFileSync(join(installDir, 'LICENSE.txt'), 'utf8'), readFileSync(join(repoDir, 'LICENSE'), 'utf8'));
  for (const link of shortcuts) {
    const target = readFileSync(join(menuDir, link)).toString('latin1');
    assert.match(target, link.includes('Client') ? /client\.exe/ : /server\.exe/, link);
  }
  assert.equal(regValues(runKey)?.['VESK-Shell Client'], '"C:\\Program Files\\VESK-Shell\\client.exe" -tray');
  const entry = regValues(uninstallKey);
  assert.ok(entry, 'registered under Add/Remove Programs');
  assert.equal(entry.DisplayName, 'VESK Shell');
  assert.equal(entry.DisplayVersion, version);
  assert.equal(entry.InstallLocation, 'C:\\Program Files\\VESK-Shell');
  assert.equal(entry.QuietUninstallString, '"C:\\Program Files\\VESK-Shell\\uninstall.exe" /S');

  // The installed client (headless: no browser opens here; its tray icon is up all the same).
  const client = await startWin('client', { exe: join(installDir, 'client.exe') });
  const clientLog = roleLog('client');
  try {
    assert.equal(JSON.parse((await request('GET', `${client.base}/health`)).body).mode, 'client');
    await eventually(() => assert.ok(findWindow('', trayClass), 'tray window up'), { timeout: 30000 });

    // An update over the running client: its file is replaced and the running one keeps serving.
    const updated = wine([update.setup, '/S']);
    assert.equal(updated.status, 0, updated.stderr);
    await eventually(() => assert.ok(readFileSync(join(installDir, 'client.exe')).equals(update.client), 'client.exe replaced'), {
      timeout: 60000,
    });
    assert.equal(JSON.parse((await request('GET', `${client.base}/health`)).body).mode, 'client');

    // The uninstaller (which goes on from a copy of itself) makes the running client quit, as
    // its tray menu's 退出 does, and then takes everything away.
    assert.equal(wine([join(installDir, 'uninstall.exe'), '/S']).status, 0);
    assert.deepEqual(await client.exit, { code: 0, signal: null });
  } finally {
    await client.stop();
  }
  await eventually(
    () => {
      assert.ok(!existsSync(installDir), 'install folder removed');
      assert.ok(!existsSync(menuDir), 'Start-menu folder removed');
      assert.equal(regValues(runKey)?.['VESK-Shell Client'], undefined);
      assert.equal(regValues(uninstallKey), null);
    },
    { timeout: 60000 },
  );
  assert.ok(existsSync(clientLog), "the user's log stays");
});

test('/NOAUTOSTART installs without the logon start, and takes away one an earlier install made', async () => {
  assert.equal(wine([setup, '/S']).status, 0);
  await eventually(() => assert.ok(regValues(runKey)?.['VESK-Shell Client']), { timeout: 60000 });
  assert.equal(wine([setup, '/S', '/NOAUTOSTART']).status, 0);
  await eventually(() => assert.equal(regValues(runKey)?.['VESK-Shell Client'], undefined), { timeout: 60000 });
  assert.ok(regValues(uninstallKey), 'installed');
  assert.ok(existsSync(join(installDir, 'client.exe')));
});

test('/SERVER= gives the logon start -server: refused with a password or a quote before anything changes, kept by an update, and the client started at logon connects there', async () => {
  cleanUp();
  const runValue = () => regValues(runKey)?.['VESK-Shell Client'];
  const logonStart = (server) => `"C:\\Program Files\\VESK-Shell\\client.exe" -tray${server ? ` -server "${server}"` : ''}`;
  const refused = [
    'https://alice:s3cret@fleet.example',
    'alice:s3cret@127.0.0.1:8765',
    'HTTP://alice:@fleet.example',
    'http://fleet.example/"-no-browser',
  ];
  for (const address of refused) {
    assert.equal(wine([setup, '/S', `/SERVER=${address}`]).status, 2, address);
    assert.ok(!existsSync(installDir), `${address}: nothing installed`);
  }
  assert.equal(runValue(), undefined);
  assert.equal(regValues(uninstallKey), null);

  const port = await freePort(1);
  const server = await startProgram('server', { port, args: ['-no-browser', `-port=${port}`] });
  try {
    assert.equal(wine([setup, '/S', `/SERVER=${server.base}`]).status, 0);
    assert.equal(runValue(), logonStart(server.base));
    // Refused over an install, the update leaves it as it was: its files and its logon start.
    const original = readFileSync(join(installDir, 'client.exe'));
    assert.equal(wine([update.setup, '/S', '/SERVER=https://alice:s3cret@fleet.example']).status, 2);
    assert.ok(readFileSync(join(installDir, 'client.exe')).equals(original), 'client.exe left alone');
    assert.equal(runValue(), logonStart(server.base));
    // An update without /SERVER= keeps the fleet's server.
    assert.equal(wine([update.setup, '/S']).status, 0);
    assert.ok(readFileSync(join(installDir, 'client.exe')).equals(update.client), 'client.exe replaced');
    assert.equal(runValue(), logonStart(server.base));

    // A logon: wineboot starts what the Run key holds from its command line, as Windows does.
    // The client it starts inherits no pipe of ours, which would hold spawnSync until it ends.
    const log = new LogWatch(roleLog('client'));
    assert.equal(spawnSync('wine', ['wineboot'], { env: wineEnv(), stdio: 'ignore', timeout: 60000 }).status, 0);
    const ui = await waitFor(() => `the logon client's UI line:\n${log.text()}`, () => log.text().match(uiLine.client), 60000);
    const st = await waitFor('the logon client connected', async () => {
      const s = (await request('GET', `http://127.0.0.1:${ui[1]}/api/client/status`)).json;
      return s.state === 'connected' && s;
    }, 30000);
    assert.equal(st.server, server.base);
    const sessions = (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
    assert.deepEqual(sessions.map((s) => s.id), [st.session]);
  } finally {
    await server.stop();
  }
  // An empty /SERVER= takes the server off the logon start.
  assert.equal(wine([setup, '/S', '/SERVER=']).status, 0);
  assert.equal(runValue(), logonStart(null));
  cleanUp();
});
