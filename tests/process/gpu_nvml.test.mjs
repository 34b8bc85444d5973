// GPU figures from NVIDIA's management library, played by the stand-in of tests/nvml (built into
// <build>/fake-nvml beside <build>/bin, found through LD_LIBRARY_PATH), and the fall-back to
// nvidia-smi, played by a shell script that records its runs.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, renameSync, existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { startProgram, request, tempDir, logMessages, binDir, fileLines } from '../lib/programs.mjs';

const fakeNvmlDir = resolve(binDir, '..', 'fake-nvml');
const NO_GPUS = '{"available":false,"gpus":[],"ok":true}\n';
const TOOL_OUT = '0, Tool GPU, 8192, 512, 5, 40\n';
const TOOL_ANSWER =
  '{"available":true,"gpus":[{"index":0,"name":"Tool GPU","memory_mb":8192,"used_mb":512,"util":5,"temp":40,"state":"ONLINE"}],"ok":true}\n';
const row = (index, name, memory_mb, used_mb, util, temp) =>
  `{"index":${index},"name":"${name}","memory_mb":${memory_mb},"used_mb":${used_mb},"util":${util},"temp":${temp},"state":"ONLINE"}`;
const answer = (...rows) => `{"available":true,"gpus":[${rows.join(',')}],"ok":true}\n`;
const MiB = 1024 * 1024;

// A machine with NVIDIA's own library would load it where the stand-in is left out.
function systemHasNvml() {
  for (const ldconfig of ['/sbin/ldconfig', '/usr/sbin/ldconfig']) {
    try {
      return execFileSync(ldconfig, ['-p'], { encoding: 'utf8' }).includes('libnvidia-ml.so.1');
    } catch {}
  }
  return false;
}

// A folder with an nvidia-smi that checks its arguments, notes each run in `runs` and prints TOOL_OUT.
function fakeToolDir() {
  const dir = tempDir('vesk-smi-');
  writeFileSync(join(dir, 'out.txt'), TOOL_OUT);
  const tmp = join(dir, 'nvidia-smi.tmp');
  writeFileSync(tmp, `#!/bin/sh
[ "$#" = 2 ] && [ "$1" = "--query-gpu=index,name,memory.total,memory.used,utilization.gpu,temperature.gpu" ] && [ "$2" = "--format=csv,noheader,nounits" ] || exit 97
echo run >> "${dir}/runs"
/bin/cat "${dir}/out.txt"
`);
  chmodSync(tmp, 0o755);
  renameSync(tmp, join(dir, 'nvidia-smi'));
  return dir;
}

// A server with the fake tool first on PATH and, unless lib is false, the stand-in library;
// `devices` is the stand-in's device list, kept in a file that tests may rewrite.
async function startServer({ lib = true, devices = '', env = {} } = {}) {
  const toolDir = fakeToolDir();
  const devicesFile = join(toolDir, 'devices');
  writeFileSync(devicesFile, devices);
  const callsFile = join(toolDir, 'calls');
  const srv = await startProgram('server', {
    env: {
      PATH: `${toolDir}:${process.env.PATH}`,
      LD_LIBRARY_PATH: lib ? fakeNvmlDir : '',
      VESK_GPU_SOURCE: '',
      FAKE_NVML_DEVICES: `@${devicesFile}`,
      FAKE_NVML_CALLS: callsFile,
      ...env,
    },
  });
  return {
    srv,
    setDevices: (text) => writeFileSync(devicesFile, text),
    toolRuns: () => fileLines(join(toolDir, 'runs')).length,
    calls: () => fileLines(callsFile),
    sourceLines: () => logMessages(srv.cacheDir, 'server').filter((m) => m.startsWith('gpu source:')),
    gpus: () => request('GET', `${srv.base}/api/server/gpus`),
  };
}

describe('GPU figures from the management library', () => {
  let s;
  before(async () => {
    assert.ok(existsSync(join(fakeNvmlDir, 'libnvidia-ml.so.1')), `no stand-in library in ${fakeNvmlDir}`);
    s = await startServer();
  });
  after(() => s.srv.stop());

  // Device fields: name|total bytes|used bytes|util|temp; "!" fails that call, a device "!" its handle.
  const cases = [
    {
      name: 'two GPUs, memory in whole MiB rounded down',
      devices: `GPU A|${32 * 1024 * MiB}|${1024 * MiB - 1}|17|45;GPU B|${16 * 1024 * MiB + MiB - 1}|0|0|31`,
      body: answer(row(0, 'GPU A', 32768, 1023, 17, 45), row(1, 'GPU B', 16384, 0, 0, 31)),
    },
    {
      name: 'a failing call gives 0, or an empty name, for its figures alone',
      devices: `!|${2 * MiB}|${MiB}|3|4;A|!|${MiB}|5|6;B|${MiB}|0|!|7;C|${MiB}|0|8|!`,
      body: answer(row(0, '', 2, 1, 3, 4), row(1, 'A', 0, 0, 5, 6), row(2, 'B', 1, 0, 0, 7), row(3, 'C', 1, 0, 8, 0)),
    },
    {
      name: 'a device whose handle fails keeps its place with every figure 0',
      devices: `A|${MiB}|0|1|2;!;C|${3 * MiB}|${MiB}|9|50`,
      body: answer(row(0, 'A', 1, 0, 1, 2), row(1, '', 0, 0, 0, 0), row(2, 'C', 3, 1, 9, 50)),
    },
    {
      name: 'the name is read trimmed, as the tool\'s fields are',
      devices: `  Tesla  T4 \t|${15 * 1024 * MiB}|0|0|29`,
      body: answer(row(0, 'Tesla  T4', 15360, 0, 0, 29)),
    },
    // nvidia-smi fails with "No devices were found": the same answer as its failing run.
    { name: 'no device', devices: '', body: NO_GPUS },
    { name: 'a count failing after start', devices: '!', body: NO_GPUS },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      s.setDevices(c.devices);
      const r = await s.gpus();
      assert.equal(r.status, 200);
      assert.equal(r.body, c.body);
    });
  }

  it('takes at most 64 devices', async () => {
    s.setDevices(Array.from({ length: 100 }, (_, i) => `G${i}|${MiB}|0|1|2`).join(';'));
    const r = await s.gpus();
    assert.equal(r.json.available, true);
    assert.deepEqual(r.json.gpus.map((g) => g.name), Array.from({ length: 64 }, (_, i) => `G${i}`));
  });

  it('leaves a figure the library cannot read out of /metrics, while the answer keeps its 0', async () => {
    s.setDevices(`A|${2 * MiB}|${MiB}|!|!;B|!|0|30|50;!`);
    assert.equal((await s.gpus()).body, answer(row(0, 'A', 2, 1, 0, 0), row(1, 'B', 0, 0, 30, 50), row(2, '', 0, 0, 0, 0)));
    const text = (await request('GET', `${s.srv.base}/metrics`)).body;
    const lines = (name) => text.split('\n').filter((l) => l.startsWith(`${name}{`));
    assert.deepEqual(lines('vesk_gpu_temperature_celsius'), ['vesk_gpu_temperature_celsius{index="1",name="B"} 50']);
    assert.deepEqual(lines('vesk_gpu_utilization_ratio'), ['vesk_gpu_utilization_ratio{index="1",name="B"} 0.3']);
    assert.deepEqual(lines('vesk_gpu_memory_total_bytes'), [`vesk_gpu_memory_total_bytes{index="0",name="A"} ${2 * MiB}`]);
    assert.deepEqual(lines('vesk_gpu_memory_used_bytes'), [`vesk_gpu_memory_used_bytes{index="0",name="A"} ${MiB}`]);
  });

  it('the report embeds the same object', async () => {
    s.setDevices(`GPU A|${8 * 1024 * MiB}|${512 * MiB}|5|40`);
    const gpus = await s.gpus();
    const report = await request('GET', `${s.srv.base}/api/server/report`);
    assert.equal(JSON.stringify(report.json.gpus) + '\n', gpus.body);
    assert.ok(report.body.includes(`"gpus":${gpus.body.trimEnd()},"host":`));
  });

  it('ran no tool, started the library once, never shut it down, and logged the source once', () => {
    assert.equal(s.toolRuns(), 0);
    const calls = s.calls();
    assert.equal(calls.filter((c) => c === 'nvmlInit_v2').length, 1);
    assert.equal(calls[0], 'nvmlInit_v2');
    assert.ok(!calls.includes('nvmlShutdown'));
    assert.deepEqual(s.sourceLines(), ['gpu source: nvml']);
  });
});

describe('falling back to nvidia-smi', () => {
  const cases = [
    {
      name: 'the library cannot be loaded',
      lib: false,
      skip: systemHasNvml() && 'this machine has its own libnvidia-ml.so.1',
      source: /^gpu source: nvidia-smi \(libnvidia-ml\.so\.1: .+\)$/,
      calls: [],
    },
    {
      name: 'the library does not start',
      env: { FAKE_NVML_INIT: '9' },
      source: 'gpu source: nvidia-smi (nvmlInit_v2: stand-in driver not loaded)',
      calls: ['nvmlInit_v2'],
    },
    {
      name: 'the library\'s start does not answer within the tool\'s 10 s bound',
      env: { FAKE_NVML_INIT_SLEEP: '60' },
      source: 'gpu source: nvidia-smi (the library did not start within 10 s)',
      calls: ['nvmlInit_v2'],
    },
    {
      name: 'the device count fails at start',
      devices: '!',
      source: 'gpu source: nvidia-smi (nvmlDeviceGetCount_v2: stand-in unknown error)',
      calls: ['nvmlInit_v2', 'nvmlDeviceGetCount_v2', 'nvmlShutdown'],
    },
    {
      name: 'VESK_GPU_SOURCE=nvidia-smi, with a working library',
      devices: `GPU A|${MiB}|0|1|2`,
      env: { VESK_GPU_SOURCE: 'nvidia-smi' },
      source: 'gpu source: nvidia-smi (VESK_GPU_SOURCE=nvidia-smi)',
      calls: [],
    },
  ];
  for (const c of cases) {
    it(c.name, { skip: c.skip }, async () => {
      const s = await startServer({ lib: c.lib, devices: c.devices, env: c.env });
      try {
        for (let i = 1; i <= 2; i++) {
          const r = await s.gpus();
          assert.equal(r.body, TOOL_ANSWER);
          assert.equal(s.toolRuns(), i, 'the tool runs for every request');
        }
        // The library is left alone once the tool was chosen (a start that may pass is tried
        // again only a minute later: gpu_bounds.test.mjs).
        assert.deepEqual(s.calls(), c.calls);
        const lines = s.sourceLines();
        assert.equal(lines.length, 1, lines.join('\n'));
        if (typeof c.source === 'string') assert.equal(lines[0], c.source);
        else assert.match(lines[0], c.source);
      } finally {
        await s.srv.stop();
      }
    });
  }
});
