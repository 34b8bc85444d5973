// What the client's own-user check costs a new connection: /health on fresh connections to the
// client (whose peer is looked up in the kernel's socket diagnostics before the first answer)
// against the server (which serves everyone), one at a time, alternating; the figure is the
// difference of the medians.
export async function run(ctx) {
  const { record, fmt, startProgram, stop, get, quick } = ctx;
  const client = await startProgram('client');
  const server = await startProgram('server');
  try {
    const n = quick ? 100 : 1000;
    const times = { client: [], server: [] };
    for (let i = 0; i < 20; i++) await get(client.port, '/health'), await get(server.port, '/health');
    for (let i = 0; i < n; i++) {
      times.client.push((await get(client.port, '/health')).ms);
      times.server.push((await get(server.port, '/health')).ms);
    }
    const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
    const c = median(times.client), s = median(times.server);
    const extra = c - s;
    record({ group: 'limits', name: `client /health on a fresh connection with the peer check, median of ${n} ${fmt(c)} ms against the server's ${fmt(s)} ms without it: the check's share`,
      value: extra, unit: 'ms', target: '< 1 ms', ratio: Math.max(extra, 0) / 1, pass: extra < 1 });
  } finally {
    await stop(client.proc);
    await stop(server.proc);
  }
}
