// `make run`'s script: it prints both programs' addresses as they serve them, and stops both.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import {
  repoDir, binDir, tempDir, removeTempDirs, freePort, request, waitFor, eventually, signalGroup,
} from '../lib/programs.mjs';

after(removeTempDirs);

test('the run script prints the addresses the programs serve and stops both on Ctrl-C', async () => {
  const cacheDir = tempDir('vesk-run-');
  const port = await freePort(4);
  // The first port is taken, so the addresses must come from the programs, not from the flags.
  const blocker = (await import('node:net')).createServer().listen(port, '127.0.0.1');
  await new Promise((r) => blocker.once('listening', r));
  const script = spawn(join(repoDir, 'scripts', 'run.sh'), ['-no-browser', `-port=${port}`], {
    env: { ...process.env, XDG_CACHE_HOME: cacheDir, VESK_BIN_DIR: binDir },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true, // its own process group, as a terminal would give it
  });
  let out = '';
  script.stdout.on('data', (d) => (out += d));
  script.stderr.on('data', (d) => (out += d));
  const ended = new Promise((r) => script.on('exit', (code, signal) => r({ code, signal })));
  try {
    const lines = await waitFor(
      () => `both addresses; printed so far:\n${out}`,
      () => {
        const server = out.match(/^server console: (http:\/\/127\.0\.0\.1:(\d+)\/)$/m);
        const client = out.match(/^client page: +(http:\/\/127\.0\.0\.1:(\d+)\/)$/m);
        return server && client && { server, client };
      },
    );
    const serverPort = Number(lines.server[2]);
    assert.notEqual(serverPort, port, 'the taken port is skipped');
    assert.equal(JSON.parse((await request('GET', `${lines.server[1]}health`)).body).mode, 'server');
    assert.equal(JSON.parse((await request('GET', `${lines.client[1]}health`)).body).mode, 'client');
    assert.match(out, /Ctrl-C stops both/);

    process.kill(-script.pid, 'SIGINT');
    const { code, signal } = await ended;
    assert.ok(code !== 0 || signal, 'an interrupted run does not end as a success');
    for (const base of [lines.server[1], lines.client[1]])
      await eventually(async () => {
        await assert.rejects(request('GET', `${base}health`, { timeoutMs: 1000 }), `${base} still answers`);
      });
  } finally {
    blocker.close();
    signalGroup(script.pid, 'SIGKILL');
  }
});
