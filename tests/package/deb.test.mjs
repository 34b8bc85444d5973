// The Debian package as a user gets it: what lintian, desktop-file-validate and systemd say of it,
// what it declares, and both programs run from the package unpacked into a temporary root.
// `make package` (scripts/package.sh) builds it first; the machine's own packages are not touched.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { repoDir, projectVersion as version, tempDir, removeTempDirs, startProgram, request, eventually } from '../lib/programs.mjs';

const packageDir = process.env.VESK_PACKAGE_DIR || join(repoDir, 'build-package');
const deb = join(packageDir, `vesk-shell_${version}_amd64.deb`);
const root = tempDir('vesk-deb-root-');
execFileSync('dpkg-deb', ['-x', deb, root]);
const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();

after(removeTempDirs);

const run = (cmd, args, env = process.env) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', env });
  return { code: r.status, out: `${r.stdout}${r.stderr}` };
};

test('lintian finds no error in the package', () => {
  const r = run('lintian', ['--fail-on', 'error', '--display-level', '>=warning', deb]);
  assert.equal(r.code, 0, r.out);
});

test('the package holds the programs, unit, entries, icons, pages and copyright under their names', () => {
  const files = [
    'usr/bin/vesk-server',
    'usr/bin/vesk-client',
    'usr/lib/systemd/user/vesk-server.service',
    'usr/share/applications/vesk-client.desktop',
    'etc/xdg/autostart/vesk-client.desktop',
    'etc/xdg/VESK-Shell/client.conf',
    'usr/share/man/man1/vesk-server.1.gz',
    'usr/share/man/man1/vesk-client.1.gz',
    'usr/share/doc/vesk-shell/copyright',
    'usr/share/doc/vesk-shell/examples/nginx/vesk-server.conf',
  ];
  for (const f of files) assert.ok(existsSync(join(root, f)), f);
  // Our own files are under the project's licence.
  const copyright = readFileSync(join(root, 'usr/share/doc/vesk-shell/copyright'), 'utf8');
  assert.match(copyright, /^Files: \*\nCopyright: .+\nLicense: Apache-2\.0$/m);
  // One image per size of the icon group, each of its size.
  const ico = readFileSync(join(repoDir, 'packaging', 'vesk.ico'));
  const sizes = Array.from({ length: ico.readUInt16LE(4) }, (_, i) => ico[6 + 16 * i] || 256);
  assert.deepEqual(
    readdirSync(join(root, 'usr/share/icons/hicolor')).sort(),
    sizes.map((s) => `${s}x${s}`).sort(),
  );
  for (const s of sizes) {
    const png = readFileSync(join(root, `usr/share/icons/hicolor/${s}x${s}/apps/vesk-shell.png`));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [s, s], `${s}x${s}`);
  }
  const conffiles = execFileSync('dpkg-deb', ['-I', deb, 'conffiles'], { encoding: 'utf8' });
  assert.deepEqual(conffiles.trim().split('\n').sort(), ['/etc/xdg/VESK-Shell/client.conf', '/etc/xdg/autostart/vesk-client.desktop']);
  // The administrator's server is set by removing the comment: as shipped, no server is named.
  assert.doesNotMatch(readFileSync(join(root, 'etc/xdg/VESK-Shell/client.conf'), 'utf8'), /^\s*server\s*=/m);
});

test('dependencies are declared honestly: linked libraries required, the desktop ones recommended, no NVIDIA tools', () => {
  assert.equal(field('Version'), version);
  const depends = field('Depends');
  assert.match(depends, /^libc6 \(>= [0-9.]+\)/);
  for (const lib of ['libgtk-3-0', 'libwebkit2gtk-4.1-0', 'libsecret-1-0']) {
    assert.ok(!depends.includes(lib), `${lib} must not be required`);
    assert.ok(field('Recommends').split(/,\s*/).includes(lib), lib);
  }
  for (const relation of ['Pre-Depends', 'Depends', 'Recommends', 'Suggests']) assert.doesNotMatch(field(relation), /nvidia/i);
});

test('both desktop entries validate and start the installed client by its full path, at login in the tray', () => {
  const entries = [
    ['usr/share/applications/vesk-client.desktop', /^Exec=\/usr\/bin\/vesk-client$/m],
    ['etc/xdg/autostart/vesk-client.desktop', /^Exec=\/usr\/bin\/vesk-client -tray$/m],
  ];
  for (const [entry, exec] of entries) {
    const path = join(root, entry);
    const r = run('desktop-file-validate', [path]);
    assert.equal(r.code, 0, `${entry}: ${r.out}`);
    const text = readFileSync(path, 'utf8');
    assert.match(text, exec, entry);
    assert.match(text, /^Icon=vesk-shell$/m, entry);
  }
});

const systemdAnalyze = spawnSync('systemd-analyze', ['--version']).status === 0;

test('systemd accepts the user unit, which runs the server without a browser and restarts it on failure', {
  skip: !systemdAnalyze && 'systemd-analyze is not installed here',
}, () => {
  const unit = readFileSync(join(root, 'usr/lib/systemd/user/vesk-server.service'), 'utf8');
  assert.match(unit, /^ExecStart=\/usr\/bin\/vesk-server -no-browser$/m);
  assert.match(unit, /^Restart=on-failure$/m);
  assert.match(unit, /^WantedBy=default\.target$/m);
  // Verified as a user unit, with the command pointed at the unpacked program (nothing is
  // installed on this machine) and a private runtime folder for the user manager's checks.
  const dir = tempDir('vesk-unit-');
  const runtime = join(dir, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const copy = join(dir, 'vesk-server.service');
  writeFileSync(copy, unit.replace('/usr/bin/vesk-server', join(root, 'usr/bin/vesk-server')));
  const r = run('systemd-analyze', ['verify', '--user', '--man=no', copy], { ...process.env, XDG_RUNTIME_DIR: runtime });
  assert.equal(r.code, 0, r.out);
});

test('the manual pages render and name every option the programs accept', () => {
  for (const program of ['vesk-server', 'vesk-client']) {
    const page = run('man', ['-l', '-Tascii', join(root, `usr/share/man/man1/${program}.1.gz`)], {
      ...process.env,
      MANWIDTH: '100',
    });
    assert.equal(page.code, 0, page.out);
    const text = page.out.replace(/.\x08/g, ''); // without the overstrike of bold and underline
    assert.match(text, new RegExp(`${program} - the VESK Shell`));
    assert.ok(text.includes(version), 'the page carries the version');
    const usage = run(join(root, 'usr/bin', program), ['-h']);
    assert.equal(usage.code, 0, usage.out);
    assert.ok(usage.out.startsWith(`Usage of ${join(root, 'usr/bin', program)}:`), usage.out);
    for (const [, option] of usage.out.matchAll(/^ {2}-(\S+)/gm)) assert.ok(text.includes(`-${option}`), `${program}: -${option}`);
  }
});

test('both programs run from the unpacked package and the client holds a session with the server', async () => {
  const cacheDir = tempDir('vesk-deb-cache-');
  const server = await startProgram('server', { exe: join(root, 'usr/bin/vesk-server'), cacheDir });
  const client = await startProgram('client', { exe: join(root, 'usr/bin/vesk-client'), cacheDir });
  try {
    assert.equal(JSON.parse((await request('GET', `${server.base}/health`)).body).mode, 'server');
    assert.equal(JSON.parse((await request('GET', `${client.base}/health`)).body).mode, 'client');
    const connect = await request('POST', `${client.base}/api/client/connect`, {
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ server: server.base }),
    });
    assert.equal(JSON.parse(connect.body).ok, true, connect.body);
    await eventually(async () => {
      const list = JSON.parse((await request('GET', `${server.base}/api/presence/sessions`)).body);
      assert.equal(list.sessions.length, 1);
      assert.equal(list.sessions[0].kind, 'vesk-client');
    });
  } finally {
    await client.stop();
    await server.stop();
  }
});
