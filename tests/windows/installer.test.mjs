// The Windows installer (NSIS) under Wine: a silent install puts the programs, shortcuts and keys
// in place, the installed client serves, /NOAUTOSTART leaves the logon start out, and a silent
// uninstall removes everything it installed but the user's logs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoDir, projectVersion as version, eventually } from '../lib/programs.mjs';
import {
  ensurePrefix, stopWine, startWin, request, driveC, wineEnv, tempDir, roleLog, findWindow, trayClass,
} from './lib.mjs';

const installDir = join(driveC, 'Program Files', 'VESK-Shell');
const menuDir = join(driveC, 'ProgramData', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'VESK Shell');
const shortcuts = ['VESK Shell Client.lnk', 'VESK Shell Server Console.lnk'];
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const uninstallKey = 'HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VESK-Shell';

let setup;

// The values under a key as { name: data }, or null when the key is not there.
function regValues(key) {
  const r = spawnSync('wine', ['reg', 'query', key], { env: wineEnv(), encoding: 'utf8', timeout: 60000 });
  if (r.status !== 0) return null;
  const values = {};
  for (const [, name, data] of r.stdout.matchAll(/^ {4}(.+?) {4}REG_\w+ {4}(.*)$/gm)) values[name] = data.trim();
  return values;
}

const wine = (args) => spawnSync('wine', args, { env: wineEnv(), encoding: 'utf8', timeout: 120000 });

// Whatever a failed run left: the installed copy is taken away with its own uninstaller, and the
// logon start removed, so that no later Wine start in this prefix launches the client.
function cleanUp() {
  const uninstaller = join(installDir, 'uninstall.exe');
  if (existsSync(uninstaller)) wine([uninstaller, '/S']);
  wine(['reg', 'delete', runKey, '/v', 'VESK-Shell Client', '/f']);
  spawnSync('wineserver', ['-w'], { env: wineEnv(), timeout: 60000 });
}

before(() => {
  ensurePrefix();
  cleanUp();
  const out = tempDir('vesk-setup-');
  setup = execFileSync(join(repoDir, 'packaging', 'windows', 'build-installer.sh'), [join(repoDir, 'build-windows'), out], {
    encoding: 'utf8',
  }).trim();
  assert.equal(setup, join(out, `vesk-shell-setup-${version}.exe`));
});
after(() => {
  cleanUp();
  stopWine();
});

test('a silent install puts programs, shortcuts and keys in place, the client serves through an update, and a silent uninstall quits it and takes everything away but the logs', async () => {
  const install = wine([setup, '/S']);
  assert.equal(install.status, 0, install.stderr);
  await eventually(() => assert.ok(existsSync(join(installDir, 'uninstall.exe'))), { timeout: 60000 });
  for (const exe of ['server.exe', 'client.exe', 'uninstall.exe']) assert.ok(existsSync(join(installDir, exe)), exe);
  for (const link of shortcuts) {
    const target = readFileSync(join(menuDir, link)).toString('latin1');
    assert.match(target, link.includes('Client') ? /client\.exe/ : /server\.exe/, link);
  }
  assert.equal(regValues(runKey)?.['VESK-Shell Client'], '"C:\\Program Files\\VESK-Shell\\client.exe"');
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

    // An update over the running client: the installer succeeds and the client keeps serving.
    const update = wine([setup, '/S']);
    assert.equal(update.status, 0, update.stderr);
    await eventually(() => assert.ok(existsSync(join(installDir, 'client.exe'))), { timeout: 60000 });
    assert.equal(JSON.parse((await request('GET', `${client.base}/health`)).body).mode, 'client');

    // The uninstaller makes the running client quit, as its tray menu's 退出 does.
    const uninstall = wine([join(installDir, 'uninstall.exe'), '/S']);
    assert.equal(uninstall.status, 0, uninstall.stderr);
    assert.deepEqual(await client.exit, { code: 0, signal: null });
  } finally {
    await client.stop();
  }
  assert.ok(existsSync(clientLog));
  await eventually(() => assert.ok(!existsSync(installDir), 'install folder removed'), { timeout: 60000 });
  assert.ok(!existsSync(menuDir), 'Start-menu folder removed');
  assert.equal(regValues(runKey)?.['VESK-Shell Client'], undefined);
  assert.equal(regValues(uninstallKey), null);
  assert.ok(existsSync(clientLog), "the user's log stays");
});

test('/NOAUTOSTART installs without the logon start', async () => {
  const install = wine([setup, '/S', '/NOAUTOSTART']);
  assert.equal(install.status, 0, install.stderr);
  await eventually(() => assert.ok(existsSync(join(installDir, 'uninstall.exe'))), { timeout: 60000 });
  assert.ok(regValues(uninstallKey), 'installed');
  assert.equal(regValues(runKey)?.['VESK-Shell Client'], undefined);
});
