// What one page of the session list costs over HTTP at 1,000 and at 250,000 sessions: the first
// page (?limit=200), a page from the middle of the ids (?limit=200&after=<mid id>) and a filtered
// page (?q=<text one name holds>&limit=200), each the median of a few requests on fresh
// connections. A page without q walks the ordered index from its bound, so it should cost about
// the same at both sizes; a filtered page walks the whole table. Then how long heartbeats wait
// while filtered pages run at 250,000: the walk holds the table's lock only to copy a slice.
import http from 'node:http';
import { load } from '../lib/load.mjs';

const SIZES = [1000, 250000];
const REQUESTS = 7;

// Ids in no particular order of creation, as clients make them.
const idOf = (i) => `client-${((i * 2654435761) % 4294967296).toString(36).padStart(7, '0')}-${i}`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

export async function run(ctx) {
  const { record, fmt, say, startProgram, stop, get, quick } = ctx;
  const sizes = quick ? [1000, 20000] : SIZES;
  const at = {};
  for (const size of sizes) {
    const srv = await startProgram('server');
    try {
      say(`sessions_page: creating ${size.toLocaleString('en-US')} sessions`);
      const failed = await load(srv.port, size, 16, (i) => ({
        method: 'POST', path: '/api/presence/sessions',
        body: { id: idOf(i), name: `workstation-${i}.example.org`, kind: 'vesk-client' },
      }));
      if (failed) throw new Error(`sessions_page: ${failed} creates refused`);
      const ids = Array.from({ length: size }, (_, i) => idOf(i)).sort();
      const mid = ids[Math.floor(size / 2)];
      const rare = `WORKSTATION-${Math.floor(size / 3)}.`;  // one name holds it, in other case
      const cases = [
        { key: 'first', what: '?limit=200', path: '/api/presence/sessions?limit=200', want: 200 },
        { key: 'mid', what: '?limit=200&after=<mid id>', path: `/api/presence/sessions?limit=200&after=${encodeURIComponent(mid)}`, want: 200 },
        { key: 'filtered', what: '?q=<rare text>&limit=200', path: `/api/presence/sessions?q=${encodeURIComponent(rare)}&limit=200`, want: 1 },
      ];
      at[size] = {};
      for (const c of cases) {
        const times = [];
        for (let i = 0; i < REQUESTS; i++) {
          const r = await get(srv.port, c.path, { timeoutMs: 30000 });
          const page = JSON.parse(r.body);
          if (r.status !== 200 || page.sessions.length !== c.want || page.total !== size)
            throw new Error(`sessions_page: ${c.path} gave ${r.status}, ${page.sessions?.length} sessions of ${page.total}`);
          times.push(r.ms);
        }
        at[size][c.key] = median(times);
        record({ group: 'registry', name: `session page ${c.what} at ${size.toLocaleString('en-US')} sessions over HTTP (median of ${REQUESTS}, fresh connections)`,
          value: at[size][c.key], unit: 'ms', target: '' });
      }
      if (size === sizes[sizes.length - 1]) {
        // Heartbeats one after another on a kept-alive connection, first alone for a second, then
        // while filtered pages run; the figure is their 99th percentile (the worst of a few
        // thousand on a shared machine is mostly its scheduler), the worst in the row text.
        const beats = async (work) => {
          const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
          let running = true;
          const waits = [];
          const beating = (async () => {
            for (let i = 0; running; i++) {
              const t0 = process.hrtime.bigint();
              await new Promise((resolve, reject) => {
                const req = http.request({ host: '127.0.0.1', port: srv.port, method: 'POST', agent,
                  path: `/api/presence/sessions/${ids[(i * 7919) % size]}/heartbeat` }, (r) => {
                  r.resume();
                  r.on('end', resolve);
                });
                req.on('error', reject);
                req.end();
              });
              waits.push(Number(process.hrtime.bigint() - t0) / 1e6);
            }
          })();
          const value = await work();
          running = false;
          await beating;
          agent.destroy();
          waits.sort((a, b) => a - b);
          return { value, count: waits.length, p99: waits[Math.floor(waits.length * 0.99)], max: waits[waits.length - 1] };
        };
        const idle = await beats(() => ctx.sleep(1000));
        const busy = await beats(async () => {
          const pages = [];
          for (let i = 0; i < REQUESTS; i++) pages.push((await get(srv.port, cases[2].path, { timeoutMs: 30000 })).ms);
          return median(pages);
        });
        record({ group: 'registry', name: `heartbeat p99 while filtered pages run, ${size.toLocaleString('en-US')} sessions (${busy.count} heartbeats, worst ${fmt(busy.max)} ms; pages ${fmt(busy.value)} ms; alone: p99 ${fmt(idle.p99)}, worst ${fmt(idle.max)} ms)`,
          value: busy.p99, unit: 'ms', target: '< 10 ms', ratio: busy.p99 / 10, pass: busy.p99 < 10 });
      }
    } finally {
      await stop(srv.proc);
    }
  }
  const [small, large] = sizes;
  const ratio = at[large].mid / at[small].mid;
  record({ group: 'registry', name: `session page ?limit=200&after=<mid id>: ${large.toLocaleString('en-US')} ÷ ${small.toLocaleString('en-US')} sessions`,
    value: ratio, unit: '×', target: '≤ 2', ratio: ratio / 2, pass: ratio <= 2 });
}
