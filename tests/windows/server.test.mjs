// server.exe under Wine: its routes answered to Linux, host figures that agree with this
// machine, GPU rows from a stand-in nvidia-smi.exe on the search path, the command line read as
// UTF-16, and the log file in %LocalAppData%\VESK-Shell, shared between two running servers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, statfsSync } from 'node:fs';
import { hostname, availableParallelism, tmpdir } from 'node:os';
import { join } from 'node:path';
import { ensurePrefix, stopWine, startWin, runWine, helpersDir, winBin, winPath, roleLog } from './lib.mjs';
import { request, freePort, tempDir, LogWatch, waitFor } from '../lib/programs.mjs';

const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;

function meminfoMiB(key) {
  const m = readFileSync('/proc/meminfo', 'utf8').match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'));
  return Math.floor(Number(m[1]) / 1024);
}

before(() => ensurePrefix());
after(() => stopWine());

describe('server.exe serving', () => {
  let srv;
  const cwd = process.cwd();
  before(async () => {
    srv = await startWin('server', { env: { WINEPATH: winPath(helpersDir) } });
  });
  after(() => srv?.stop());

  test('health answers from Linux with mode "server"', async () => {
    const r = await request('GET', `${srv.base}/health`);
    assert.equal(r.status, 200);
    assert.match(r.body, /^\{"mode":"server","ok":true,"real":false,"shell":true,"time":"[^"]+"\}\n$/);
    assert.match(r.json.time, rfc3339);
  });

  test('summary: twelve keys, os "windows", figures that agree with this machine', async () => {
    const s = (await request('GET', `${srv.base}/api/server/summary`)).json;
    assert.deepEqual(Object.keys(s), [
      'arch', 'cpus', 'disk_free_gb', 'disk_path', 'hostname', 'memory_avail_mb', 'memory_total_mb',
      'memory_used_pct', 'ok', 'os', 'time', 'uptime_sec',
    ]);
    assert.equal(s.os, 'windows');
    assert.equal(s.arch, 'amd64');
    assert.equal(s.ok, true);
    assert.equal(s.hostname.toLowerCase(), hostname().toLowerCase());
    assert.equal(s.cpus, availableParallelism());
    assert.equal(s.disk_path, winPath(cwd));
    const fs = statfsSync(cwd);
    assert.ok(Math.abs(s.disk_free_gb - Math.floor((fs.bavail * fs.bsize) / 2 ** 30)) <= 1, `disk ${s.disk_free_gb}`);
    const total = meminfoMiB('MemTotal');
    assert.ok(Math.abs(s.memory_total_mb - total) <= total * 0.01, `memory ${s.memory_total_mb} vs ${total}`);
    assert.ok(s.memory_avail_mb > 0 && s.memory_avail_mb <= s.memory_total_mb);
    assert.equal(s.memory_used_pct, Math.floor(((s.memory_total_mb - s.memory_avail_mb) * 100) / s.memory_total_mb));
    const uptime = Number(readFileSync('/proc/uptime', 'utf8').split(' ')[0]);
    assert.ok(Math.abs(s.uptime_sec - uptime) < 60, `uptime ${s.uptime_sec} vs ${uptime}`);
    assert.match(s.time, rfc3339);
  });

  test('GPU rows come from nvidia-smi.exe found on the search path', async () => {
    const r = await request('GET', `${srv.base}/api/server/gpus`);
    assert.equal(
      r.body,
      '{"available":true,"gpus":[' +
        '{"index":0,"name":"GPU A","memory_mb":32768,"used_mb":1024,"util":17,"temp":45,"state":"ONLINE"},' +
        '{"index":1,"name":"GPU B","memory_mb":16384,"used_mb":0,"util":0,"temp":31,"state":"ONLINE"}],"ok":true}\n',
    );
  });

  test('the report embeds the same GPU rows and host object', async () => {
    const r = (await request('GET', `${srv.base}/api/server/report`)).json;
    assert.equal(r.ok, true);
    assert.equal(JSON.stringify(r).includes('"GPU B"'), true);
  });
});

// The stand-in tools still running, by their Windows path in the process list.
const runningSmi = () =>
  readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .some((d) => {
      try {
        return readFileSync(`/proc/${d}/cmdline`, 'latin1').toLowerCase().includes('nvidia-smi.exe');
      } catch {
        return false;
      }
    });

describe('server.exe GPU failures', () => {
  const fake = { WINEPATH: winPath(helpersDir) };
  const cases = [
    { name: 'no tool on the search path', env: { WINEPATH: undefined } },
    { name: 'the tool ends with a non-zero status', env: { ...fake, VESK_FAKE_SMI_EXIT: '4' } },
    { name: 'the tool runs past the 10 s bound and is stopped', env: { ...fake, VESK_FAKE_SMI_SLEEP: '120000' } },
    {
      name: 'what the tool starts at once is stopped with it',
      env: { ...fake, VESK_FAKE_SMI_CHILD: '1', VESK_FAKE_SMI_SLEEP: '120000' },
    },
    // Without the 1 MiB cap this too would end only at the 10 s bound.
    { name: 'the tool prints without end and is stopped at 1 MiB', env: { ...fake, VESK_FAKE_SMI_FLOOD: '1' }, withinMs: 8000 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const srv = await startWin('server', { env: c.env });
      try {
        const started = performance.now();
        const r = await request('GET', `${srv.base}/api/server/gpus`, { timeoutMs: 60000 });
        assert.equal(r.body, '{"available":false,"gpus":[],"ok":true}\n');
        if (c.withinMs) assert.ok(performance.now() - started < c.withinMs, 'stopped well before the bound');
        // Wine ends the killed processes a moment after the kill returns.
        await waitFor('every stand-in tool to end', () => !runningSmi(), 5000);
      } finally {
        await srv.stop();
      }
    });
  }
});

describe('server.exe log file and command line', () => {
  test('logs into %LocalAppData%\\VESK-Shell\\server.log, two running servers appending to it', async () => {
    const first = await startWin('server');
    const log = first.log;
    let second;
    try {
      second = await startWin('server');
      const lines = log.messages();
      assert.deepEqual(lines, [
        'VESK server shell starting',
        `server shell ui: http://127.0.0.1:${first.port}/`,
        'VESK server shell starting',
        `server shell ui: http://127.0.0.1:${second.port}/`,
      ]);
      assert.match(log.text(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d VESK server shell starting\n/);
    } finally {
      await second?.stop();
      await first.stop();
    }
  });

  test('without %LocalAppData% the log goes to the temporary folder', async () => {
    const temp = tempDir('vesk-win-temp-');
    const port = await freePort();
    const srv = await startWin('server', {
      logRoot: temp,
      command: [
        join(helpersDir, 'vesk-winhelper.exe'), 'run', winPath(tmpdir()), 'LocalAppData=', `TMP=${winPath(temp)}`,
        `TEMP=${winPath(temp)}`, '--', winPath(join(winBin, 'server.exe')), '--no-browser', `--port=${port}`,
      ],
    });
    try {
      assert.equal(srv.port, port);
      assert.deepEqual(srv.log.messages(), ['VESK server shell starting', `server shell ui: http://127.0.0.1:${port}/`]);
    } finally {
      await srv.stop();
    }
  });

  test('reads its command line as UTF-16: a bad flag is named exactly, exit status 2', () => {
    const cases = [
      { args: ['--héllo-Ставра'], status: 2, stderr: 'flag provided but not defined: -héllo-Ставра' },
      { args: ['-h'], status: 0, stderr: 'Usage of ' },
      { args: ['--port=x'], status: 2, stderr: 'invalid value "x" for flag -port' },
    ];
    for (const c of cases) {
      const log = new LogWatch(roleLog('server'));
      const r = runWine([join(winBin, 'server.exe'), ...c.args]);
      assert.equal(r.status, c.status, c.args[0]);
      assert.ok(r.stderr.includes(c.stderr), `${c.args[0]}: ${r.stderr}`);
      assert.equal(log.text(), '', 'nothing logged');
    }
  });
});
