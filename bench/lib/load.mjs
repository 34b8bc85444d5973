// Load for the bench modules: many requests over a few kept-alive connections.
import http from 'node:http';

// n requests over `width` kept-alive connections; make(i) gives { method, path, body }.
export async function load(port, n, width, make) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: width });
  let next = 0;
  let failed = 0;
  const worker = async () => {
    while (next < n) {
      const m = make(next++);
      await new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, path: m.path, method: m.method || 'GET', agent }, (r) => {
          if (r.statusCode !== 200) failed++;
          r.resume();
          r.on('end', resolve);
          r.on('error', reject);
        });
        req.on('error', reject);
        req.end(m.body === undefined ? undefined : JSON.stringify(m.body));
      });
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  agent.destroy();
  return failed;
}
