// The last hour of figures (/api/server/history) from the real server: with the stand-in library of
// tests/nvml the sampler reads the GPUs every 5 s by itself; with nvidia-smi (a script noting its
// runs) only the requests' readings land in the history, and the background never runs the tool.
// These tests wait on the server's 5 s slots, a few of them each.
import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync, renameSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startProgram, request, tempDir, binDir, waitFor, fileLines } from '../lib/programs.mjs';

const fakeNvmlDir = resolve(binDir, '..', 'fake-nvml');
const MiB = 1024 * 1024;
const STEP = 5;
const SLOT_WAIT_MS = 15000; // a few slots' patience for a sample to show

const servers = [];
after(async () => {
  await Promise.all(servers.map((s) => s.srv.stop()));
});

// Replaced in one step, so that a reading never sees half a file.
function writeAtomically(file, text) {
  writeFileSync(`${file}.tmp`, text);
  renameSync(`${file}.tmp`, file);
}

// A server with an nvidia-smi on PATH printing out.txt and noting its runs, and the stand-in
// library reading its devices from a file.
async function startServer({ toolOut, devices, env = {} }) {
  const dir = tempDir('vesk-history-');
  const files = { out: join(dir, 'out.txt'), devices: join(dir, 'devices'), runs: join(dir, 'runs') };
  writeAtomically(files.out, toolOut);
  writeAtomically(files.devices, devices);
  writeFileSync(join(dir, 'nvidia-smi.tmp'), `#!/bin/sh\necho run >> "${files.runs}"\nexec /bin/cat "${files.out}"\n`);
  chmodSync(join(dir, 'nvidia-smi.tmp'), 0o755);
  renameSync(join(dir, 'nvidia-smi.tmp'), join(dir, 'nvidia-smi'));
  const srv = await startProgram('server', {
    env: {
      PATH: `${dir}:${process.env.PATH}`,
      LD_LIBRARY_PATH: fakeNvmlDir,
      VESK_GPU_SOURCE: '',
      FAKE_NVML_DEVICES: `@${files.devices}`,
      ...env,
    },
  });
  const s = {
    srv,
    files,
    toolRuns: () => fileLines(files.runs).length,
    get: (path) => request('GET', `${srv.base}${path}`),
    // The history, checked for the shape every answer has.
    async history() {
      const before = Date.now() / 1000;
      const r = await s.get('/api/server/history');
      const after = Date.now() / 1000;
      assert.equal(r.status, 200);
      checkShape(r.json, before, after);
      return r.json;
    },
  };
  servers.push(s);
  return s;
}

const slotOf = (seconds) => Math.floor(seconds / STEP) * STEP;

function checkShape(h, before, after) {
  assert.deepEqual(Object.keys(h), ['gpus', 'host', 'ok', 'start', 'step']);
  assert.equal(h.ok, true);
  assert.equal(h.step, STEP);
  assert.deepEqual(Object.keys(h.host), ['disk_free_mb', 'mem_total_mb', 'mem_used_mb']);
  const length = h.host.mem_used_mb.length;
  assert.ok(length >= 1 && length <= 720);
  assert.equal(h.start % STEP, 0);
  // The last slot is the current one.
  const last = h.start + (length - 1) * STEP;
  assert.ok(last >= slotOf(before) && last <= slotOf(after), `last slot ${last}, now ${before}..${after}`);
  const arrays = [h.host.disk_free_mb, h.host.mem_used_mb];
  for (const g of h.gpus) {
    assert.deepEqual(Object.keys(g), ['index', 'memory_mb', 'name', 'temp', 'used_mb', 'util']);
    arrays.push(g.temp, g.used_mb, g.util);
  }
  for (const a of arrays) {
    assert.equal(a.length, length);
    for (const v of a) assert.ok(v === null || Number.isInteger(v), `${v} in ${a}`);
  }
  assert.deepEqual(h.gpus.map((g) => g.index), h.gpus.map((g) => g.index).sort((a, b) => a - b));
}

const present = (series) => series.filter((v) => v !== null);
// Runs of one value as one: the order of the values, whatever the slots.
const changes = (series) => present(series).filter((v, i, all) => i === 0 || v !== all[i - 1]);
const hostSamples = (h) => present(h.host.mem_used_mb).length;

describe('the last hour of figures', { concurrency: true }, () => {
  it('samples the GPUs through the library every 5 s once a request chose it, gaps as null', async () => {
    assert.ok(existsSync(join(fakeNvmlDir, 'libnvidia-ml.so.1')), `no stand-in library in ${fakeNvmlDir}`);
    // name|total bytes|used bytes|util|temp; "!" fails that call.
    const gpuA = (util, temp) => `GPU A|${16 * 1024 * MiB}|${util * MiB}|${util}|${temp}`;
    const s = await startServer({ toolOut: '', devices: gpuA(11, 40) });
    // The library is started by the first GPU request; from then on the sampler reads by itself.
    assert.equal((await s.get('/api/server/gpus')).json.available, true);
    const steps = [
      { devices: gpuA(22, '!'), util: 22 },
      { devices: `${gpuA(33, 42)};GPU B|${8 * 1024 * MiB}|0|7|30`, util: 33 },
    ];
    for (const step of steps) {
      writeAtomically(s.files.devices, step.devices);
      await waitFor(`util ${step.util} in the history`, async () => (await s.history()).gpus[0]?.util.includes(step.util), SLOT_WAIT_MS);
    }
    const h = await s.history();
    const [a, b] = h.gpus;
    assert.equal(h.gpus.length, 2);
    assert.deepEqual({ index: a.index, name: a.name, memory_mb: a.memory_mb }, { index: 0, name: 'GPU A', memory_mb: 16384 });
    assert.deepEqual({ index: b.index, name: b.name, memory_mb: b.memory_mb }, { index: 1, name: 'GPU B', memory_mb: 8192 });
    assert.deepEqual(changes(a.util), [11, 22, 33]);
    assert.deepEqual(changes(a.used_mb), [11, 22, 33]);
    // The temperature the library could not read is a gap in those slots, never 0.
    a.util.forEach((u, i) => {
      if (u === 22) assert.equal(a.temp[i], null, `slot ${i}`);
      if (u === 33) assert.equal(a.temp[i], 42, `slot ${i}`);
    });
    assert.deepEqual(changes(a.temp), [40, 42]);
    // GPU B came with the last step: nulls before it, its figures from then on.
    const firstB = b.util.findIndex((v) => v !== null);
    assert.ok(firstB > 0 && firstB >= a.util.indexOf(33), `B from slot ${firstB}`);
    assert.deepEqual(changes(b.util), [7]);
    assert.ok(b.util.slice(0, firstB).every((v) => v === null));
    // The host was sampled all along, at most once a slot.
    assert.ok(hostSamples(h) >= 2);
    assert.ok(h.host.mem_total_mb > 0);
    assert.ok(present(h.host.mem_used_mb).every((v) => v > 0 && v <= h.host.mem_total_mb));
    assert.ok(present(h.host.disk_free_mb).length >= 2);
    assert.equal(s.toolRuns(), 0);
  });

  it('with nvidia-smi, only the readings requests make are kept, and the tool runs for no one else', async () => {
    const tool = (util) => `0, Tool GPU, 8192, 512, ${util}, 40\n`;
    const s = await startServer({ toolOut: tool(5), devices: '', env: { VESK_GPU_SOURCE: 'nvidia-smi' } });
    // A slot boundary passes with a host sample and no GPU reading.
    await waitFor('a sample past the first slot', async () => hostSamples(await s.history()) >= 2, SLOT_WAIT_MS);
    assert.equal(s.toolRuns(), 0);
    assert.deepEqual((await s.history()).gpus, []);

    // The page, /metrics and the report each read once, in slots of their own.
    const readers = [
      { path: '/api/server/gpus', util: 5 },
      { path: '/metrics', util: 77 },
      { path: '/api/server/report', util: 78 },
    ];
    for (const [i, reader] of readers.entries()) {
      writeAtomically(s.files.out, tool(reader.util));
      assert.equal((await s.get(reader.path)).status, 200);
      assert.equal(s.toolRuns(), i + 1);
      const now = await s.history();
      const g = now.gpus[0];
      assert.deepEqual({ index: g.index, name: g.name, memory_mb: g.memory_mb }, { index: 0, name: 'Tool GPU', memory_mb: 8192 });
      assert.equal(g.util.at(-1) ?? g.util.at(-2), reader.util, `${reader.path}: ${g.util}`);
      // The next reading in a later slot, after the sampler took that slot's host figures.
      const lastSlot = (h) => h.start + (h.host.mem_used_mb.length - 1) * STEP;
      await waitFor('the next slot sampled', async () => {
        const later = await s.history();
        return lastSlot(later) > lastSlot(now) && hostSamples(later) > hostSamples(now);
      }, SLOT_WAIT_MS);
    }
    const h = await s.history();
    assert.deepEqual(present(h.gpus[0].util), [5, 77, 78]);
    assert.deepEqual(present(h.gpus[0].temp), [40, 40, 40]);
    assert.equal(s.toolRuns(), readers.length, 'the sampler ran the tool');

    for (const method of ['POST', 'PUT', 'DELETE']) {
      const r = await request(method, `${s.srv.base}/api/server/history`);
      assert.equal(r.status, 405, method);
      assert.equal(r.body, '{"ok":false}\n', method);
    }
  });
});
