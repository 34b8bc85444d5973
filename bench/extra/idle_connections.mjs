// /health on a fresh connection while 20,000 idle keep-alive connections are held: more than the
// server's descriptors allow, so the server must make room by closing the longest idle ones.
// The connections come from two holder processes of 10,000 each (one process could not hold them
// all under this machine's descriptor limit).
import { spawn } from 'node:child_process';

const holder = `
const net = require('node:net');
const [port, count] = process.argv.slice(1).map(Number);
const held = [];
let closed = 0;
function one() {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    let text = '';
    s.on('error', () => resolve(false));
    s.on('close', () => closed++);
    s.on('data', (d) => {
      text += d;
      if (text.includes('\\r\\n\\r\\n') && text.endsWith('}\\n')) resolve(true);
    });
    s.once('connect', () => s.write('GET /health HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n'));
    held.push(s);
  });
}
(async () => {
  let ok = 0;
  for (let i = 0; i < count; i += 500) {
    const batch = await Promise.all(Array.from({ length: Math.min(500, count - i) }, one));
    ok += batch.filter(Boolean).length;
  }
  process.stdout.write(JSON.stringify({ ok }) + '\\n');
  process.stdin.on('data', () => {
    process.stdout.write(JSON.stringify({ closed }) + '\\n');
    process.exit(0);
  });
})();
`;

function startHolder(port, count) {
  const proc = spawn(process.execPath, ['-e', holder, String(port), String(count)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  let waiting = null;
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(buf.slice(0, nl)));
      buf = buf.slice(nl + 1);
      if (waiting) waiting();
    }
  });
  const next = () =>
    new Promise((resolve) => {
      const take = () => (lines.length ? resolve(lines.shift()) : (waiting = take));
      take();
    });
  return { proc, next };
}

export async function run(ctx) {
  const { record, fmt, say, startProgram, stop, get, quick } = ctx;
  const perHolder = quick ? 2000 : 10000;
  const srv = await startProgram('server');
  const holders = [];
  try {
    for (let i = 0; i < 2; i++) holders.push(startHolder(srv.port, perHolder));
    const opened = await Promise.all(holders.map((h) => h.next()));
    const answered = opened.reduce((n, o) => n + o.ok, 0);
    const lat = [];
    for (let i = 0; i < 50; i++) {
      try {
        lat.push((await get(srv.port, '/health', { timeoutMs: 5000 })).ms);
      } catch {
        lat.push(Infinity);
      }
    }
    lat.sort((a, b) => a - b);
    for (const h of holders) h.proc.stdin.write('x');
    const closed = (await Promise.all(holders.map((h) => h.next()))).reduce((n, o) => n + o.closed, 0);
    const max = lat[lat.length - 1];
    say(`idle connections: ${answered} answered, ${closed} closed by the server to make room`);
    record({
      group: 'limits',
      name: `/health on a fresh connection while ${2 * perHolder} idle connections are held (${closed} oldest closed to make room; p50 ${fmt(lat[25])} ms, worst of 50)`,
      value: max, unit: 'ms', target: '< 50 ms', ratio: max / 50, pass: max < 50,
    });
  } finally {
    for (const h of holders) h.proc.kill('SIGKILL');
    await stop(srv.proc);
  }
}
