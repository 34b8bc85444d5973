// GPU figures under hostile conditions, against the real server: a device call that never answers
// (the stand-in library of tests/nvml, told to hang), a library start that fails for a reason that
// passes, and a tool that prints far more rows than any machine has GPUs.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, renameSync, existsSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startProgram, request, tempDir, logMessages, binDir, waitFor, sleep, fileLines } from '../lib/programs.mjs';

const fakeNvmlDir = resolve(binDir, '..', 'fake-nvml');
const NO_GPUS = '{"available":false,"gpus":[],"ok":true}\n';
const MiB = 1024 * 1024;
const BOUND_MS = 10000; // the server's bound on a reading
const MAX_ROWS = 64;

const TOOL_OUT = '0, Tool GPU, 8192, 512, 5, 40\n';
const TOOL_ANSWER =
  '{"available":true,"gpus":[{"index":0,"name":"Tool GPU","memory_mb":8192,"used_mb":512,"util":5,"temp":40,"state":"ONLINE"}],"ok":true}\n';
const LIB_DEVICES = `GPU A|${8 * 1024 * MiB}|${512 * MiB}|5|40`;
const LIB_ANSWER =
  '{"available":true,"gpus":[{"index":0,"name":"GPU A","memory_mb":8192,"used_mb":512,"util":5,"temp":40,"state":"ONLINE"}],"ok":true}\n';

const servers = [];
after(async () => {
  await Promise.all(servers.map((s) => s.srv.stop()));
});

// A folder with an nvidia-smi printing out.txt and noting its runs.
function fakeToolDir(out) {
  const dir = tempDir('vesk-smi-');
  writeFileSync(join(dir, 'out.txt'), out);
  const tmp = join(dir, 'nvidia-smi.tmp');
  writeFileSync(tmp, `#!/bin/sh\necho run >> "${dir}/runs"\nexec /bin/cat "${dir}/out.txt"\n`);
  chmodSync(tmp, 0o755);
  renameSync(tmp, join(dir, 'nvidia-smi'));
  return dir;
}

async function startServer({ toolOut = TOOL_OUT, devices = LIB_DEVICES, env = {} } = {}) {
  const dir = fakeToolDir(toolOut);
  const files = { devices: join(dir, 'devices'), calls: join(dir, 'calls'), hang: join(dir, 'hang'), init: join(dir, 'init') };
  writeFileSync(files.devices, devices);
  writeFileSync(files.init, '0');
  const srv = await startProgram('server', {
    env: {
      PATH: `${dir}:${process.env.PATH}`,
      LD_LIBRARY_PATH: fakeNvmlDir,
      VESK_GPU_SOURCE: '',
      FAKE_NVML_DEVICES: `@${files.devices}`,
      FAKE_NVML_CALLS: files.calls,
      FAKE_NVML_HANG: files.hang,
      FAKE_NVML_INIT: `@${files.init}`,
      ...env,
    },
  });
  const s = {
    srv,
    files,
    calls: (name) => fileLines(files.calls).filter((c) => c === name).length,
    toolRuns: () => fileLines(join(dir, 'runs')).length,
    sourceLines: () => logMessages(srv.cacheDir, 'server').filter((m) => m.startsWith('gpu source:')),
    get: (path) => request('GET', `${srv.base}${path}`, { timeoutMs: 60000 }),
  };
  servers.push(s);
  return s;
}

const samples = (text, name) => text.split('\n').filter((l) => l.startsWith(`${name} `) || l.startsWith(`${name}{`));

describe('GPU figures under hostile conditions', { concurrency: true }, () => {
  it('a device call that hangs holds no request past the bound, and starts no second reading', async () => {
    assert.ok(existsSync(join(fakeNvmlDir, 'libnvidia-ml.so.1')), `no stand-in library in ${fakeNvmlDir}`);
    const s = await startServer();
    assert.equal((await s.get('/api/server/gpus')).body, LIB_ANSWER);
    assert.deepEqual(s.sourceLines(), ['gpu source: nvml']);

    writeFileSync(s.files.hang, '');
    const readingsBefore = s.calls('nvmlDeviceGetCount_v2');
    const namesBefore = s.calls('nvmlDeviceGetName');
    const first = s.get('/api/server/gpus');
    await waitFor('the reading to reach the hanging call', () => s.calls('nvmlDeviceGetName') > namesBefore);
    // While it hangs, a crowd of GPU, report and metrics requests waits on it...
    const crowd = [];
    for (let i = 0; i < 40; i++) crowd.push(s.get('/api/server/gpus'));
    const report = s.get('/api/server/report');
    const metrics = s.get('/metrics');
    // ...and the rest of the server still answers.
    let firstDone = false;
    first.then(() => (firstDone = true));
    const summary = await s.get('/api/server/summary');
    assert.equal(summary.status, 200);
    assert.equal(summary.json.ok, true);
    assert.equal(firstDone, false, 'the summary answered only after the GPU reading gave up');

    // At the bound, every waiter gets "available": false.
    for (const r of [await first, ...(await Promise.all(crowd))]) {
      assert.equal(r.status, 200);
      assert.equal(r.body, NO_GPUS);
    }
    assert.deepEqual((await report).json.gpus, JSON.parse(NO_GPUS));
    assert.deepEqual(samples((await metrics).body, 'vesk_gpu_available'), ['vesk_gpu_available 0']);

    // Past the bound, with the call still stuck, requests answer at once instead of piling up.
    const t0 = performance.now();
    for (let i = 0; i < 5; i++) assert.equal((await s.get('/api/server/gpus')).body, NO_GPUS);
    assert.ok(performance.now() - t0 < BOUND_MS / 2, 'the late requests waited for the stuck reading');
    assert.ok(existsSync(s.files.hang));
    // One reading was started for all of them, and none beside it.
    assert.equal(s.calls('nvmlDeviceGetCount_v2') - readingsBefore, 1);

    // Once the call returns, the next request reads again.
    rmSync(s.files.hang);
    await waitFor('a fresh reading', async () => (await s.get('/api/server/gpus')).body === LIB_ANSWER);
    assert.deepEqual(s.sourceLines(), ['gpu source: nvml']);
  });

  it('a library start that failed for a reason that may pass is tried again a minute later', async () => {
    const s = await startServer();
    writeFileSync(s.files.init, '9'); // driver not loaded
    const started = performance.now();
    assert.equal((await s.get('/api/server/gpus')).body, TOOL_ANSWER);
    assert.deepEqual(s.sourceLines(), ['gpu source: nvidia-smi (nvmlInit_v2: stand-in driver not loaded)']);
    // The driver comes up; within the minute requests keep the tool and leave the library alone.
    writeFileSync(s.files.init, '0');
    for (let i = 0; i < 3; i++) {
      assert.equal((await s.get('/api/server/gpus')).body, TOOL_ANSWER);
      await sleep(500);
    }
    assert.equal(s.calls('nvmlInit_v2'), 1);
    await sleep(Math.max(0, started + 60000 - performance.now()));
    // The first request after it sets the retry off; the library takes over and says so once.
    const answer = await waitFor(
      'the library to take over',
      async () => {
        const body = (await s.get('/api/server/gpus')).body;
        return body === LIB_ANSWER && body;
      },
      30000,
    );
    assert.equal(answer, LIB_ANSWER);
    assert.equal(s.calls('nvmlInit_v2'), 2);
    assert.deepEqual(s.sourceLines(), [
      'gpu source: nvidia-smi (nvmlInit_v2: stand-in driver not loaded)',
      'gpu source: nvml',
    ]);
    const runs = s.toolRuns();
    assert.equal((await s.get('/api/server/gpus')).body, LIB_ANSWER);
    assert.equal(s.toolRuns(), runs);
  });

  it('a tool printing 100,000 rows gives 64, and /metrics answers them', async () => {
    // Distinct rows first, then short ones, to stay under the tool's 1 MiB output cap.
    let out = '';
    for (let i = 0; i < 100; i++) out += `${i}, GPU ${i}, 1024, 512, 50, ${30 + i}\n`;
    out += ',,,,,\n'.repeat(100000 - 100);
    assert.ok(out.length < MiB);
    const s = await startServer({ toolOut: out, env: { VESK_GPU_SOURCE: 'nvidia-smi' } });
    const gpus = await s.get('/api/server/gpus');
    assert.equal(gpus.json.available, true);
    assert.equal(gpus.json.gpus.length, MAX_ROWS);
    assert.deepEqual(
      gpus.json.gpus.map((g) => g.index),
      [...Array(MAX_ROWS).keys()],
    );
    const metrics = await s.get('/metrics');
    assert.equal(metrics.status, 200);
    assert.deepEqual(samples(metrics.body, 'vesk_gpu_available'), ['vesk_gpu_available 1']);
    const temps = samples(metrics.body, 'vesk_gpu_temperature_celsius');
    assert.equal(temps.length, MAX_ROWS);
    assert.equal(temps[MAX_ROWS - 1], `vesk_gpu_temperature_celsius{index="63",name="GPU 63"} ${30 + 63}`);
  });
});
