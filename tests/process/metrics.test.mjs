// /metrics of both programs against the real thing: Debian's promtool reads both answers and the
// shipped files in packaging/prometheus/, and an agent-mode Prometheus started from the shipped
// agent.yml scrapes both programs and remote-writes into a second Prometheus, whose query API
// must then give what the programs did.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync, readFileSync, chmodSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, request, tempDir, freePort, supervise, waitFor, repoDir, projectVersion } from '../lib/programs.mjs';

const METRICS_TYPE = 'text/plain; version=0.0.4; charset=utf-8';
const shipped = join(repoDir, 'packaging', 'prometheus');

function promtool(args, input) {
  const r = spawnSync('promtool', args, { input, encoding: 'utf8', timeout: 60000 });
  if (r.error) throw new Error(`promtool could not run (scripts/setup.sh installs it): ${r.error.message}`);
  return r;
}

// The samples of an exposition as { name, labels, value } (enough of the format for our answers).
function parseSamples(text) {
  const out = [];
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)$/);
    assert.ok(m, `not a sample line: ${JSON.stringify(line)}`);
    const labels = {};
    for (const [, k, v] of (m[3] || '').matchAll(/([a-zA-Z_]\w*)="((?:[^"\\]|\\.)*)"/g))
      labels[k] = v.replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    out.push({ name: m[1], labels, value: Number(m[4]) });
  }
  return out;
}

const one = (samples, name, labels = {}) => {
  const found = samples.filter((s) => s.name === name && Object.entries(labels).every(([k, v]) => s.labels[k] === v));
  assert.equal(found.length, 1, `${name} ${JSON.stringify(labels)}: ${JSON.stringify(found)}`);
  return found[0].value;
};

async function scrape(base) {
  const r = await request('GET', `${base}/metrics`);
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], METRICS_TYPE);
  return r.body;
}

// Three GPUs, one with a name that needs every escape of a label value, one whose sensors the
// tool cannot read.
const GPU_NAME = 'NVIDIA "Test" \\ A100';
function fakeNvidiaSmi(dir) {
  writeFileSync(join(dir, 'out.txt'),
    `0, ${GPU_NAME}, 40960, 1024, 57, 91\n1, Plain GPU, 8192, 0, 100, 40\n2, Sensorless GPU, 4096, 0, [N/A], [N/A]\n`);
  writeFileSync(join(dir, 'nvidia-smi'), `#!/bin/sh\n/bin/cat "${dir}/out.txt"\n`);
  chmodSync(join(dir, 'nvidia-smi'), 0o755);
}

let server;
let client;
const dirs = [];

before(async () => {
  const toolDir = tempDir('vesk-metrics-smi-');
  dirs.push(toolDir);
  fakeNvidiaSmi(toolDir);
  server = await startProgram('server', {
    env: { PATH: `${toolDir}:${process.env.PATH}`, VESK_GPU_SOURCE: 'nvidia-smi' },
  });
  client = await startProgram('client');
});

after(async () => {
  await Promise.all([server?.stop(), client?.stop()]);
  for (const d of dirs) rmSync(d, { recursive: true, force: true });
});

describe('the /metrics answers', () => {
  it('pass promtool check metrics and carry the figures, escaped', async () => {
    for (const program of [server, client]) {
      const text = await scrape(program.base);
      const check = promtool(['check', 'metrics'], text);
      assert.equal(check.status, 0, `${check.stdout}${check.stderr}\n${text}`);
      const samples = parseSamples(text);
      assert.equal(one(samples, 'vesk_build_info', { version: projectVersion }), 1);
      for (const name of ['process_resident_memory_bytes', 'process_cpu_seconds_total', 'process_start_time_seconds', 'process_open_fds'])
        assert.ok(one(samples, name) >= 0, name);
      assert.ok(Math.abs(one(samples, 'process_start_time_seconds') - Date.now() / 1000) < 3600);
    }
    const samples = parseSamples(await scrape(server.base));
    assert.equal(one(samples, 'vesk_gpu_available'), 1);
    const a = { index: '0', name: GPU_NAME };
    const b = { index: '1', name: 'Plain GPU' };
    assert.equal(one(samples, 'vesk_gpu_utilization_ratio', a), 0.57);
    assert.equal(one(samples, 'vesk_gpu_utilization_ratio', b), 1);
    assert.equal(one(samples, 'vesk_gpu_memory_total_bytes', a), 40960 * 2 ** 20);
    assert.equal(one(samples, 'vesk_gpu_memory_used_bytes', a), 1024 * 2 ** 20);
    assert.equal(one(samples, 'vesk_gpu_temperature_celsius', b), 40);
    // What the tool could not read is left out, not written as 0.
    const c = { index: '2', name: 'Sensorless GPU' };
    assert.equal(one(samples, 'vesk_gpu_memory_total_bytes', c), 4096 * 2 ** 20);
    for (const name of ['vesk_gpu_utilization_ratio', 'vesk_gpu_temperature_celsius'])
      assert.equal(samples.filter((x) => x.name === name && x.labels.index === '2').length, 0, name);
    assert.equal(one(samples, 'vesk_host_cpus'), (await request('GET', `${server.base}/api/server/summary`)).json.cpus);
    assert.ok(one(samples, 'vesk_host_memory_used_bytes') < one(samples, 'vesk_host_memory_total_bytes'));
    assert.equal(one(parseSamples(await scrape(client.base)), 'vesk_client_connected'), 0);
  });

  it('answer GET and HEAD; other methods get 405, other sites 403', async () => {
    for (const program of [server, client]) {
      const head = await request('HEAD', `${program.base}/metrics`);
      assert.equal(head.status, 200);
      assert.equal(head.headers['content-type'], METRICS_TYPE);
      assert.equal(head.body, '');
      for (const method of ['POST', 'PUT', 'DELETE']) {
        const r = await request(method, `${program.base}/metrics`);
        assert.equal(r.status, 405, method);
        assert.equal(r.body, '{"ok":false}\n');
      }
      const foreign = await request('GET', `${program.base}/metrics`, { headers: { Host: 'evil.example' } });
      assert.equal(foreign.status, 403);
      const crossSite = await request('GET', `${program.base}/metrics`, { headers: { 'Sec-Fetch-Site': 'cross-site' } });
      assert.equal(crossSite.status, 403);
    }
  });

  it('count the server\'s answers by status code', async () => {
    const counts = async () => {
      const m = new Map();
      for (const s of parseSamples(await scrape(server.base)))
        if (s.name === 'vesk_http_requests_total') m.set(s.labels.code, s.value);
      return m;
    };
    const before = await counts();
    for (let i = 0; i < 3; i++) assert.equal((await request('GET', `${server.base}/health`)).status, 200);
    assert.equal((await request('GET', `${server.base}/no-such-page`)).status, 404);
    assert.equal((await request('PATCH', `${server.base}/api/presence/sessions`)).status, 405);
    assert.equal((await request('GET', `${server.base}/health`, { headers: { Host: 'evil.example' } })).status, 403);
    const after = await counts();
    const delta = (code) => (after.get(code) ?? 0) - (before.get(code) ?? 0);
    // The first scrape's own answer is counted once it is written, so it shows in the second.
    assert.equal(delta('200'), 3 + 1);
    assert.equal(delta('404'), 1);
    assert.equal(delta('405'), 1);
    assert.equal(delta('403'), 1);
  });
});

describe('the shipped Prometheus files', () => {
  it('pass promtool check config and check rules', () => {
    for (const args of [
      ['check', 'rules', join(shipped, 'vesk-rules.yml')],
      ['check', 'config', join(shipped, 'prometheus.yml')],
      ['check', 'config', '--agent', join(shipped, 'agent.yml')],
    ]) {
      const r = promtool(args);
      assert.equal(r.status, 0, `promtool ${args.join(' ')}:\n${r.stdout}${r.stderr}`);
    }
  });

  it('offer a scrape through the authenticating proxy that is valid once uncommented', () => {
    const lines = readFileSync(join(shipped, 'agent.yml'), 'utf8').split('\n');
    const first = lines.indexOf('  # - job_name: vesk-server-remote');
    assert.ok(first > 0, 'agent.yml offers the remote job');
    let last = first;
    while (lines[last + 1]?.startsWith('  #   ')) last++;
    const job = lines.slice(first, last + 1).map((l) => `  ${l.slice(4)}`);
    assert.ok(job.some((l) => l.trim() === 'basic_auth:') && job.some((l) => l.trim() === 'scheme: https'), job.join('\n'));
    const dir = tempDir('vesk-agent-remote-');
    dirs.push(dir);
    const file = join(dir, 'agent.yml');
    writeFileSync(file, [...lines.slice(0, first), ...job, ...lines.slice(last + 1)].join('\n'));
    const r = promtool(['check', 'config', '--agent', file]);
    assert.equal(r.status, 0, `promtool check config:\n${r.stdout}${r.stderr}\n${job.join('\n')}`);
  });

  it('fire the alerts when they should and only then (promtool test rules)', () => {
    const dir = tempDir('vesk-rules-test-');
    dirs.push(dir);
    const tests = `rule_files:
  - ${join(shipped, 'vesk-rules.yml')}
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'vesk_gpu_temperature_celsius{job="vesk-server",index="0",name="hot"}'
        values: '90x20'
      - series: 'vesk_gpu_temperature_celsius{job="vesk-server",index="1",name="warm"}'
        values: '80x20'
      - series: 'vesk_gpu_temperature_celsius{job="vesk-server",index="2",name="brief"}'
        values: '90 90 90 70x17'
      - series: 'vesk_host_memory_total_bytes{job="vesk-server",host="full"}'
        values: '1000x20'
      - series: 'vesk_host_memory_used_bytes{job="vesk-server",host="full"}'
        values: '960x20'
      - series: 'vesk_host_memory_total_bytes{job="vesk-server",host="fine"}'
        values: '1000x20'
      - series: 'vesk_host_memory_used_bytes{job="vesk-server",host="fine"}'
        values: '900x20'
      - series: 'vesk_client_connected{job="vesk-client",host="stuck"}'
        values: '1x20'
      - series: 'vesk_client_last_heartbeat_age_seconds{job="vesk-client",host="stuck"}'
        values: '0+60x20'
      - series: 'vesk_client_connected{job="vesk-client",host="healthy"}'
        values: '1x20'
      - series: 'vesk_client_last_heartbeat_age_seconds{job="vesk-client",host="healthy"}'
        values: '3x20'
      - series: 'vesk_client_connected{job="vesk-client",host="retrying"}'
        values: '0x20'
      - series: 'vesk_client_reconnecting{job="vesk-client",host="retrying"}'
        values: '1x20'
      - series: 'vesk_client_last_heartbeat_age_seconds{job="vesk-client",host="retrying"}'
        values: '0+30x20'
      - series: 'vesk_client_heartbeat_failures_total{job="vesk-client",host="lost"}'
        values: '0 0 0 1x17'
      - series: 'vesk_client_heartbeat_failures_total{job="vesk-client",host="steady"}'
        values: '2x20'
      - series: 'up{job="vesk-client",host="gone"}'
        values: '0x20'
      - series: 'up{job="vesk-server",host="gone"}'
        values: '1x20'
    alert_rule_test:
      - eval_time: 4m
        alertname: VeskGpuHot
      - eval_time: 10m
        alertname: VeskGpuHot
        exp_alerts:
          - exp_labels: { severity: warning, job: vesk-server, index: "0", name: hot }
            exp_annotations:
              summary: "GPU 0 (hot) at 90 °C"
              description: "The GPU has been above 85 °C for 5 minutes; check cooling and load."
      - eval_time: 12m
        alertname: VeskHostMemoryNearlyFull
        exp_alerts:
          - exp_labels: { severity: warning, job: vesk-server, host: full }
            exp_annotations:
              summary: "Host memory 96% used"
              description: "More than 95 % of the host's physical memory has been in use for 10 minutes."
      - eval_time: 10m
        alertname: VeskClientHeartbeatStopped
        exp_alerts:
          - exp_labels: { severity: warning, job: vesk-client, host: retrying }
            exp_annotations:
              summary: "Client session without a confirmed heartbeat for 5m 0s"
              description: "The client holds a session its server has not confirmed lately; it keeps trying to get it back."
          - exp_labels: { severity: warning, job: vesk-client, host: stuck }
            exp_annotations:
              summary: "Client session without a confirmed heartbeat for 10m 0s"
              description: "The client holds a session its server has not confirmed lately; it keeps trying to get it back."
      - eval_time: 5m
        alertname: VeskClientHeartbeatFailed
        exp_alerts:
          - exp_labels: { severity: warning, job: vesk-client, host: lost }
            exp_annotations:
              summary: "Client heartbeat failed; the client is reconnecting"
              description: "The client could not reach its server for a heartbeat in the last 10 minutes; it keeps its session and tries again."
      - eval_time: 19m
        alertname: VeskClientHeartbeatFailed
      - eval_time: 6m
        alertname: VeskTargetDown
        exp_alerts:
          - exp_labels: { severity: warning, job: vesk-client, host: gone }
            exp_annotations:
              summary: "vesk-client is not answering /metrics"
              description: "The program is not running or not answering on its loopback port."
`;
    writeFileSync(join(dir, 'tests.yml'), tests);
    const r = promtool(['test', 'rules', join(dir, 'tests.yml')]);
    assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
  });
});

// A Prometheus of its own on a free loopback port, killed in after().
async function startPrometheus(name, args, env = {}) {
  const port = await freePort();
  const proc = spawn('prometheus', [...args, `--web.listen-address=127.0.0.1:${port}`, '--log.level=warn'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const handle = supervise(proc, { name, base: `http://127.0.0.1:${port}` });
  await waitFor(
    () => `${name} Prometheus ready on ${port}; stderr:\n${handle.stderr}`,
    async () => {
      if (proc.exitCode !== null) throw new Error(`${name} Prometheus exited ${proc.exitCode}:\n${handle.stderr}`);
      try {
        return (await request('GET', `${handle.base}/-/ready`, { timeoutMs: 2000 })).status === 200;
      } catch {
        return false;
      }
    },
    60000,
  );
  return handle;
}

describe('an agent-mode Prometheus from the shipped agent.yml, remote-writing into another', () => {
  const proms = [];
  let receiver;

  before(async () => {
    const dir = tempDir('vesk-prometheus-');
    dirs.push(dir);
    writeFileSync(
      join(dir, 'receiver.yml'),
      `global:\n  evaluation_interval: 1s\nrule_files:\n  - ${join(shipped, 'vesk-rules.yml')}\n`,
    );
    receiver = await startPrometheus('receiving', [
      `--config.file=${join(dir, 'receiver.yml')}`,
      `--storage.tsdb.path=${join(dir, 'receiver-data')}`,
      '--web.enable-remote-write-receiver',
    ]);
    proms.push(receiver);

    // The shipped agent configuration with test ports, a 1 s interval and the receiver as the fleet.
    let config = readFileSync(join(shipped, 'agent.yml'), 'utf8');
    const swaps = [
      ['scrape_interval: 15s', 'scrape_interval: 1s'],
      ['scrape_timeout: 12s', 'scrape_timeout: 1s'],
      ['127.0.0.1:8765', `127.0.0.1:${server.port}`],
      ['127.0.0.1:8766', `127.0.0.1:${client.port}`],
      ['https://prometheus.fleet.example/api/v1/write', `${receiver.base}/api/v1/write`],
    ];
    for (const [from, to] of swaps) {
      assert.ok(config.includes(from), `agent.yml holds ${from}`);
      config = config.replaceAll(from, to);
    }
    // Samples go out at once rather than in the default 5 s batches.
    config = config.replace(/(- url: .*\n)/, '$1    queue_config:\n      batch_send_deadline: 1s\n');
    writeFileSync(join(dir, 'agent.yml'), config);
    proms.push(
      await startPrometheus(
        'agent',
        [
          '--enable-feature=agent,expand-external-labels',
          `--config.file=${join(dir, 'agent.yml')}`,
          `--storage.agent.path=${join(dir, 'agent-data')}`,
        ],
        { HOSTNAME: 'vesk-test-host' },
      ),
    );
  });

  after(async () => {
    await Promise.all(proms.map((p) => p.stop()));
  });

  // The receiver's current series of an expression.
  async function query(expr) {
    const r = await request('GET', `${receiver.base}/api/v1/query?query=${encodeURIComponent(expr)}`);
    assert.equal(r.status, 200, r.body);
    return r.json.data.result;
  }
  async function waitForValue(expr, want) {
    let seen = [];
    return waitFor(
      () => `${expr} = ${want}; the receiver has ${JSON.stringify(seen)}`,
      async () => {
        seen = await query(expr);
        return seen.length === 1 && Number(seen[0].value[1]) === want && seen[0];
      },
      90000,
    );
  }

  it('delivers both programs\' figures: sessions, the client\'s connection, up', async () => {
    for (const job of ['vesk-server', 'vesk-client']) {
      const up = await waitForValue(`up{job="${job}"}`, 1);
      assert.equal(up.metric.host, 'vesk-test-host');
      await waitForValue(`vesk_build_info{job="${job}",version="${projectVersion}"}`, 1);
    }
    await waitForValue('vesk_presence_sessions{job="vesk-server"}', 0);
    await waitForValue('vesk_client_connected{job="vesk-client"}', 0);

    const created = await request('POST', `${server.base}/api/presence/sessions`, { body: { id: 'metrics-a', name: 'n' } });
    assert.equal(created.status, 200);
    const connect = await request('POST', `${client.base}/api/client/connect`, { body: { server: server.base } });
    assert.equal(connect.json.ok, true, connect.body);
    // Two at once first, so that the one seen after the delete cannot be an older figure.
    await waitForValue('vesk_presence_sessions{job="vesk-server"}', 2);
    assert.equal((await request('DELETE', `${server.base}/api/presence/sessions/metrics-a`)).status, 200);
    await waitForValue('vesk_presence_sessions{job="vesk-server"}', 1);
    await waitForValue('vesk_client_connected{job="vesk-client"}', 1);
    // The client's first heartbeat comes within 5 s of its start.
    await waitFor('a counted heartbeat', async () => (await query('vesk_client_heartbeats_total >= 1')).length === 1, 90000);
    await waitForValue('vesk_client_heartbeat_failures_total', 0);
    await waitFor('a recent confirmation', async () => (await query('vesk_client_last_heartbeat_age_seconds < 30')).length === 1, 90000);
    await waitForValue('vesk_gpu_temperature_celsius{index="0"}', 91);
  });

  it('loads the shipped rules on the receiver, which evaluates them without errors', async () => {
    const rules = await waitFor(
      'every shipped rule evaluated',
      async () => {
        const r = await request('GET', `${receiver.base}/api/v1/rules`);
        const all = r.json.data.groups.flatMap((g) => g.rules);
        return all.length > 0 && all.every((rule) => rule.health === 'ok') && all;
      },
      90000,
    );
    assert.deepEqual(rules.map((r) => r.name).sort(), [
      'VeskClientHeartbeatFailed',
      'VeskClientHeartbeatStopped',
      'VeskGpuHot',
      'VeskHostMemoryNearlyFull',
      'VeskTargetDown',
    ]);
    // The fake GPU 0 runs at 91 °C: pending, as it has not been hot for 5 minutes yet.
    await waitFor('VeskGpuHot pending', async () => {
      const r = await request('GET', `${receiver.base}/api/v1/alerts`);
      return r.json.data.alerts.some((a) => a.labels.alertname === 'VeskGpuHot' && a.state === 'pending' && a.labels.index === '0');
    }, 90000);
  });
});
