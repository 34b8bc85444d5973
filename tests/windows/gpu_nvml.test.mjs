// server.exe under Wine with a stand-in nvml.dll (tests/nvml/fake_nvml.c, cross-built here): the
// library is taken from the system folder or from %ProgramFiles%\NVIDIA Corporation\NVSMI, never
// from the working folder or the search path; without it, or with VESK_GPU_SOURCE=nvidia-smi,
// the rows come from the stand-in nvidia-smi.exe. The library is put into the prefix for a case
// and taken out again.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { repoDir, request, tempDir } from '../lib/programs.mjs';
import { ensurePrefix, stopWine, startWin, helpersDir, winPath, driveC } from './lib.mjs';

const MiB = 1024 * 1024;
const DEVICES = `NVML GPU|${24576 * MiB}|${2048 * MiB + MiB - 1}|63|71;!`;
const FROM_LIBRARY =
  '{"available":true,"gpus":[' +
  '{"index":0,"name":"NVML GPU","memory_mb":24576,"used_mb":2048,"util":63,"temp":71,"state":"ONLINE"},' +
  '{"index":1,"name":"","memory_mb":0,"used_mb":0,"util":0,"temp":0,"state":"ONLINE"}],"ok":true}\n';
const FROM_TOOL =
  '{"available":true,"gpus":[' +
  '{"index":0,"name":"GPU A","memory_mb":32768,"used_mb":1024,"util":17,"temp":45,"state":"ONLINE"},' +
  '{"index":1,"name":"GPU B","memory_mb":16384,"used_mb":0,"util":0,"temp":31,"state":"ONLINE"}],"ok":true}\n';

const systemDll = join(driveC, 'windows', 'system32', 'nvml.dll');
const nvsmiDir = join(driveC, 'Program Files', 'NVIDIA Corporation', 'NVSMI');
const nvsmiDll = join(nvsmiDir, 'nvml.dll');
const takeOut = () => {
  rmSync(systemDll, { force: true });
  rmSync(nvsmiDir, { recursive: true, force: true });
};

const mingw = spawnSync('sh', ['-c', 'command -v x86_64-w64-mingw32-gcc'], { stdio: 'ignore' }).status === 0;
let dll;

before(() => {
  ensurePrefix();
  takeOut();
  if (!mingw) return;
  dll = join(tempDir('vesk-nvml-'), 'nvml.dll');
  const cc = spawnSync('x86_64-w64-mingw32-gcc', ['-shared', '-O2', '-o', dll, join(repoDir, 'tests', 'nvml', 'fake_nvml.c')], { encoding: 'utf8' });
  assert.equal(cc.status, 0, cc.stderr);
});
after(() => {
  takeOut();
  stopWine();
});

describe('server.exe GPU source', { skip: !mingw && 'x86_64-w64-mingw32-gcc missing' }, () => {
  // `place` puts the library somewhere before the server starts: 'system', 'nvsmi', or a folder.
  const cases = [
    { name: 'nvml.dll in the system folder', place: 'system', body: FROM_LIBRARY, source: 'gpu source: nvml' },
    { name: 'nvml.dll only beside nvidia-smi in Program Files', place: 'nvsmi', body: FROM_LIBRARY, source: 'gpu source: nvml' },
    { name: 'nvml.dll only in the working folder and on the search path', place: 'elsewhere', body: FROM_TOOL, source: /^gpu source: nvidia-smi \(.+\)$/ },
    {
      name: 'VESK_GPU_SOURCE=nvidia-smi with nvml.dll in the system folder',
      place: 'system',
      env: { VESK_GPU_SOURCE: 'nvidia-smi' },
      body: FROM_TOOL,
      source: 'gpu source: nvidia-smi (VESK_GPU_SOURCE=nvidia-smi)',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const elsewhere = tempDir('vesk-nvml-cwd-');
      let cwd;
      let winPathList = winPath(helpersDir);
      if (c.place === 'system') copyFileSync(dll, systemDll);
      if (c.place === 'nvsmi') {
        mkdirSync(nvsmiDir, { recursive: true });
        copyFileSync(dll, nvsmiDll);
      }
      if (c.place === 'elsewhere') {
        copyFileSync(dll, join(elsewhere, 'nvml.dll'));
        cwd = elsewhere;
        winPathList = `${winPath(elsewhere)};${winPathList}`;
      }
      let srv;
      try {
        srv = await startWin('server', {
          cwd,
          env: { WINEPATH: winPathList, FAKE_NVML_DEVICES: DEVICES, VESK_GPU_SOURCE: undefined, ...c.env },
        });
        const r = await request('GET', `${srv.base}/api/server/gpus`, { timeoutMs: 60000 });
        assert.equal(r.body, c.body);
        const lines = srv.log.messages().filter((m) => m.startsWith('gpu source:'));
        assert.equal(lines.length, 1, lines.join('\n'));
        if (typeof c.source === 'string') assert.equal(lines[0], c.source);
        else assert.match(lines[0], c.source);
      } finally {
        await srv?.stop();
        takeOut();
      }
    });
  }
});
