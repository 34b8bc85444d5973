// Where the log goes: the user's cache folder, the per-user folder in the temporary folder when
// there is none, and — when that folder is not safely ours or cannot be written — beside the
// client's executable (the server then logs to standard error only).
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import {
  chmodSync, chownSync, copyFileSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, rmSync, symlinkSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';
import { binDir, fileText, freePort, logTextMessages, startProgram, tempDir, waitFor, waitForHealth } from '../lib/programs.mjs';

const uid = process.getuid();
const asRoot = uid === 0;

const startLines = {
  client: (root, port) => [
    'VESK-Ставра1 client starting',
    `cache=${root} exe-mode=true`,
    `VESK-Ставра1 client ui: http://127.0.0.1:${port}/`,
  ],
  server: (root, port) => ['VESK server shell starting', `server shell ui: http://127.0.0.1:${port}/`],
};

describe('cache folder and log file', () => {
  // The client runs from a folder of its own, so that a log beside it can be seen.
  let exeDir;
  before(() => {
    exeDir = tempDir('vesk-exe-');
    copyFileSync(join(binDir, 'client'), join(exeDir, 'client'));
    chmodSync(join(exeDir, 'client'), 0o755);
  });

  // setup(tmp, cache) prepares the folders and gives the environment; root(tmp, cache) is the
  // folder the cache line names (TMPDIR by default); logDir(tmp, cache) is where the log must
  // land, null for the fallbacks: beside the client, on the server's standard error.
  const noCache = (tmp) => ({ TMPDIR: tmp, XDG_CACHE_HOME: undefined, HOME: undefined });
  const own = (tmp) => join(tmp, `VESK-Shell-${uid}`);
  const cases = [
    {
      name: 'without XDG_CACHE_HOME and HOME, a folder of our own in TMPDIR, made 0700',
      roles: ['client', 'server'],
      setup: noCache,
      logDir: own,
    },
    {
      name: 'that folder held by another user is not used',
      roles: ['client', 'server'],
      setup: (tmp) => {
        mkdirSync(own(tmp), { mode: 0o777 });
        chmodSync(own(tmp), 0o777);
        chownSync(own(tmp), 65534, 65534);
        return noCache(tmp);
      },
      needsRoot: true,
      logDir: null,
    },
    {
      name: 'that folder writable by others is not used',
      roles: ['client'],
      setup: (tmp) => {
        mkdirSync(own(tmp));
        chmodSync(own(tmp), 0o777);
        return noCache(tmp);
      },
      logDir: null,
    },
    {
      name: 'that folder as a link to a folder of ours is not used',
      roles: ['client'],
      setup: (tmp) => {
        mkdirSync(join(tmp, 'elsewhere'), { mode: 0o700 });
        symlinkSync(join(tmp, 'elsewhere'), own(tmp));
        return noCache(tmp);
      },
      logDir: null,
    },
    {
      name: 'a cache folder that cannot be made is passed over',
      roles: ['client', 'server'],
      setup: (tmp, cache) => {
        writeFileSync(cache, 'a file, not a folder');
        return { XDG_CACHE_HOME: cache };
      },
      root: (tmp, cache) => cache,
      logDir: null,
    },
    {
      name: 'a log planted as a link is not followed',
      roles: ['client', 'server'],
      setup: (tmp, cache) => {
        mkdirSync(join(cache, 'VESK-Shell'), { recursive: true });
        writeFileSync(join(tmp, 'victim'), 'untouched\n');
        for (const role of ['client', 'server']) symlinkSync(join(tmp, 'victim'), join(cache, 'VESK-Shell', `${role}.log`));
        return { XDG_CACHE_HOME: cache };
      },
      root: (tmp, cache) => cache,
      logDir: null,
      after: (tmp) => assert.equal(readFileSync(join(tmp, 'victim'), 'utf8'), 'untouched\n'),
    },
  ];

  for (const c of cases) {
    for (const role of c.roles) {
      test(`${role}: ${c.name}`, { skip: c.needsRoot && !asRoot && 'needs root to plant another user\'s folder' }, async () => {
        const tmp = tempDir('vesk-tmp-');
        const cache = join(tmp, 'cache');
        const env = { ...process.env, ...c.setup(tmp, cache) };
        for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
        const before = existsSync(own(tmp)) ? lstatSync(own(tmp)) : null;
        rmSync(join(exeDir, 'client.log'), { force: true });

        const port = await freePort(1);
        const exe = role === 'client' ? join(exeDir, 'client') : join(binDir, 'server');
        const prog = await startProgram(role, { exe, port, baseEnv: env, waitForUi: false });
        try {
          await waitForHealth(`http://127.0.0.1:${port}`, 10000);
          // Without a log file the lines stay on standard error; the client tries beside itself first.
          const logDir = c.logDir ? c.logDir(tmp, cache) : role === 'client' ? exeDir : null;
          const logFile = logDir && join(logDir, `${role}.log`);
          const read = () => (!logFile ? prog.stderr : fileText(logFile));
          const root = c.root ? c.root(tmp, cache) : tmp;
          const want = startLines[role](root, port);
          await waitFor(`the ${role} start lines`, () => logTextMessages(read()).length >= want.length, 5000);
          assert.deepEqual(logTextMessages(read()), want);
          if (c.logDir) {
            const st = lstatSync(logDir);
            assert.ok(st.isDirectory());
            assert.equal(st.mode & 0o777, 0o700);
          }
          if (before) {
            // A folder that is not ours is left as it was, and nothing is put into it.
            const after = lstatSync(own(tmp));
            assert.deepEqual([after.mode, after.uid], [before.mode, before.uid]);
            assert.deepEqual(readdirSync(own(tmp)), []);
          }
          c.after?.(tmp);
        } finally {
          await prog.stop();
        }
      });
    }
  }
});

describe('modes of what the programs make', () => {
  // Started through a shell with the usual umask, which would leave 0755 folders and 0644 files.
  const startUnder022 = (role, cacheDir) =>
    startProgram(role, { launcher: ['/bin/sh', '-c', 'umask 022 && exec "$0" "$@"'], cacheDir });
  const mode = (p) => lstatSync(p).mode & 0o777;

  test('missing cache folders are made 0700 and the logs 0600; a folder already there keeps its mode', async () => {
    const tmp = tempDir('vesk-modes-');
    const made = join(tmp, 'made', 'deeper', 'cache');
    const there = join(tmp, 'there');
    mkdirSync(there, { mode: 0o755 });
    chmodSync(there, 0o755);
    for (const [root, role] of [
      [made, 'client'],
      [made, 'server'],
      [there, 'client'],
    ]) {
      // Started once its UI line is in the log, so the folders and the log are there.
      const prog = await startUnder022(role, root);
      await prog.stop();
    }
    for (const dir of [join(tmp, 'made'), join(tmp, 'made', 'deeper'), made, join(made, 'VESK-Shell'), join(there, 'VESK-Shell')])
      assert.equal(mode(dir).toString(8), '700', dir);
    assert.equal(mode(there).toString(8), '755', 'left as it was');
    for (const log of [join(made, 'VESK-Shell', 'client.log'), join(made, 'VESK-Shell', 'server.log'), join(there, 'VESK-Shell', 'client.log')])
      assert.equal(mode(log).toString(8), '600', log);
  });
});
