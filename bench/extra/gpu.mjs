// The GPU route through NVIDIA's management library and through nvidia-smi: the library is the
// stand-in of tests/nvml (compiled here, as the release build has no tests), the tool a shell
// script printing the same two GPUs. Requests alternate between the two servers, one at a time on
// fresh connections; the figure is the median. Then the memory of a burst of requests with the
// largest answer the tool can give.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, chmodSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

const MiB = 1024 * 1024;
const DEVICES = `GPU A|${32768 * MiB}|${1024 * MiB}|17|45;GPU B|${16384 * MiB}|0|0|31`;
const TOOL_OUT = '0, GPU A, 32768, 1024, 17, 45\n1, GPU B, 16384, 0, 0, 31\n';

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

export async function run(ctx) {
  await compareSources(ctx);
  await burstMemory(ctx, join(ctx.work, 'gpu'));
}

async function compareSources(ctx) {
  const { record, fmt, say, startProgram, stop, get, work, repo, quick } = ctx;
  const dir = join(work, 'gpu');
  const libDir = join(dir, 'fake-nvml');
  const toolDir = join(dir, 'fake-bin');
  mkdirSync(libDir, { recursive: true });
  mkdirSync(toolDir, { recursive: true });

  const cc = spawnSync('cc', ['-shared', '-fPIC', '-O2', '-o', join(libDir, 'libnvidia-ml.so.1'), join(repo, 'tests', 'nvml', 'fake_nvml.c')],
    { encoding: 'utf8' });
  if (cc.status !== 0) {
    say(`gpu: no stand-in library, skipped (cc: ${(cc.stderr || cc.error?.message || '').trim()})`);
    return;
  }
  const runs = join(toolDir, 'runs');
  rmSync(runs, { force: true });
  writeFileSync(join(toolDir, 'out.txt'), TOOL_OUT);
  writeFileSync(join(toolDir, 'nvidia-smi'), `#!/bin/sh\necho run >> "${runs}"\nexec /bin/cat "${toolDir}/out.txt"\n`);
  chmodSync(join(toolDir, 'nvidia-smi'), 0o755);

  const path = `${toolDir}:${process.env.PATH}`;
  const lib = await startProgram('server', { PATH: path, LD_LIBRARY_PATH: libDir, VESK_GPU_SOURCE: '', FAKE_NVML_DEVICES: DEVICES });
  const tool = await startProgram('server', { PATH: path, VESK_GPU_SOURCE: 'nvidia-smi' });
  try {
    // Both answer the same bytes, and the library's server never starts the tool.
    const a = await get(lib.port, '/api/server/gpus');
    const b = await get(tool.port, '/api/server/gpus');
    const toolRuns = () => (existsSync(runs) ? readFileSync(runs, 'utf8').split('\n').length - 1 : 0);
    if (a.body !== b.body || !a.body.startsWith('{"available":true') || toolRuns() !== 1) {
      say(`gpu: the two sources disagree, skipped:\n  ${a.body}  ${b.body}  tool runs ${toolRuns()}`);
      return;
    }

    const n = quick ? 40 : 300;
    const times = { lib: [], tool: [], health: [] };
    for (let i = 0; i < 10; i++) await get(lib.port, '/api/server/gpus');
    for (let i = 0; i < n; i++) {
      times.lib.push((await get(lib.port, '/api/server/gpus')).ms);
      times.tool.push((await get(tool.port, '/api/server/gpus')).ms);
      times.health.push((await get(lib.port, '/health')).ms);
    }
    if (toolRuns() !== 1 + n) say(`gpu: the tool ran ${toolRuns()} times for ${1 + n} requests to its server`);
    const med = {};
    const p90 = {};
    for (const k of Object.keys(times)) {
      const sorted = times[k].sort((x, y) => x - y);
      med[k] = percentile(sorted, 50);
      p90[k] = percentile(sorted, 90);
    }
    // A fresh connection costs about a millisecond on this machine whatever the route; the figure
    // is what reading the GPUs adds to that.
    const added = med.lib - med.health;
    record({ group: 'gpu', name: `/api/server/gpus through NVML (stand-in library, 2 GPUs), median of ${n} on fresh connections ${fmt(med.lib)} ms (p90 ${fmt(p90.lib)}), less /health alike ${fmt(med.health)} ms`,
      value: added, unit: 'ms', target: '< 1 ms', ratio: added / 1, pass: added < 1 });
    record({ group: 'gpu', name: `/api/server/gpus through nvidia-smi (shell-script stand-in, same answer), median of ${n} (p90 ${fmt(p90.tool)}); ${fmt(med.tool / med.lib)} × the NVML figure`,
      value: med.tool, unit: 'ms', target: '' });
  } finally {
    await stop(lib.proc);
    await stop(tool.proc);
  }
}

// The largest answer the tool can give: 64 rows (the rest would be ignored) whose names are
// characters the writer escapes to six bytes each, the output just under the 1 MiB cap. The tool
// takes a moment, as a real one does, so that the burst's requests meet one reading.
function largestAnswerTool(dir) {
  const name = '<'.repeat(Math.floor((1024 * 1024 - 64 * 40) / 64));
  let out = '';
  for (let i = 0; i < 64; i++) out += `${i}, ${name}, 40960, 1024, 37, 61\n`;
  writeFileSync(join(dir, 'big.txt'), out);
  writeFileSync(join(dir, 'nvidia-smi'), `#!/bin/sh\nsleep 0.3\nexec /bin/cat "${dir}/big.txt"\n`);
  chmodSync(join(dir, 'nvidia-smi'), 0o755);
  return out.length;
}

// Peak resident memory while 24 requests read /api/server/gpus at once, above what the server
// held before; each used to get a copy of its own (2.39 GB at that output).
async function burstMemory(ctx, baseDir) {
  const { record, fmt, say, startProgram, stop, get, rssKiB } = ctx;
  const dir = join(baseDir, 'largest');
  mkdirSync(dir, { recursive: true });
  const bytes = largestAnswerTool(dir);
  const srv = await startProgram('server', { PATH: `${dir}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' });
  try {
    const first = await get(srv.port, '/api/server/gpus', { timeoutMs: 30000 });
    if (first.status !== 200 || !first.body.startsWith('{"available":true')) {
      say(`gpu: the largest answer did not come, skipped: ${first.body.slice(0, 200)}`);
      return;
    }
    const before = rssKiB(srv.proc.pid);
    // Resets the peak (VmHWM) to the present, so that only the burst shows in it.
    writeFileSync(`/proc/${srv.proc.pid}/clear_refs`, '5');
    const answers = await Promise.all(Array.from({ length: 24 }, () => get(srv.port, '/api/server/gpus', { timeoutMs: 30000 })));
    const peak = Number(/^VmHWM:\s+(\d+)/m.exec(readFileSync(`/proc/${srv.proc.pid}/status`, 'utf8'))[1]);
    const same = answers.every((a) => a.status === 200 && a.body === first.body);
    const grew = (peak - before) / 1024;
    record({ group: 'gpu', name: `peak resident memory above the ${fmt(before / 1024)} MB before, 24 concurrent /api/server/gpus with the largest tool output (${fmt(bytes)} bytes, a ${fmt(first.body.length)}-byte answer)${same ? '' : ', answers differed'}`,
      value: grew, unit: 'MB', target: '≤ 16 MB', ratio: grew / 16, pass: grew <= 16 && same });
  } finally {
    await stop(srv.proc);
  }
}
