// Heartbeats through the shipped nginx site (packaging/nginx/vesk-server.conf: TLS, a Basic login,
// the upstream pool) against the same heartbeats sent to the server directly, in the same run.
// The site is rewritten for the bench's ports and files the way the tests rewrite it, its
// certificate made by a test authority for the run, and it sits inside a main nginx.conf with
// the settings of Debian's own (worker_processes auto, the access log on). The client's own habit
// is one kept-alive connection per client, one heartbeat a request, the login on each: wrk does
// that over many connections. Context rows: a new connection for every heartbeat, the site
// without its pool, and with one worker what each password hash costs a request at the proxy.
import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import os from 'node:os';
import { load } from '../lib/load.mjs';
import { PUBLIC_NAME, makeAuthority, htpasswd, siteConfig, httpsRequest } from '../../tests/lib/auth_proxy.mjs';

const USER = 'bench';
const PASSWORD = 'heartbeat-bench-password';
const SESSIONS = 1000;
const CONNECTIONS = 200;

// One "user:hash" line from htpasswd (apache2-utils): -B is bcrypt, at its default cost 5.
function bcryptFile(file, cost) {
  const r = spawnSync('htpasswd', ['-niB', '-C', String(cost), USER], { input: `${PASSWORD}\n`, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`htpasswd -B failed: ${r.error?.message || r.stderr}`);
  writeFileSync(file, r.stdout.trim() + '\n');
  return file;
}

// CPU time of nginx's master and workers so far, in nanoseconds.
function nginxCpuNs(ctx, master) {
  const pids = [master];
  for (const p of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      if (Number(readFileSync(`/proc/${p}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[1]) === master) pids.push(Number(p));
    } catch {}
  }
  let ns = 0;
  for (const pid of pids) {
    try {
      for (const v of ctx.cpuNs(pid).values()) ns += v;
    } catch {}
  }
  return ns;
}

// The shipped site for this run; `variant` is what a context row changes in it.
function site(variant, { httpsPort, httpPort, backendPort, authority, htpasswdFile }) {
  let text = siteConfig({ httpsPort, httpPort, backendPort, cert: authority.cert, key: authority.key, htpasswdFile });
  const swap = (from, to) => {
    if (!from.test(text)) throw new Error(`packaging/nginx/vesk-server.conf: no ${from} to change for "${variant}"`);
    text = text.replace(from, to);
  };
  if (variant === 'no pool') swap(/^(\s*proxy_pass\s+)http:\/\/vesk_server;/m, `$1http://127.0.0.1:${backendPort};`);
  if (variant === 'no login') swap(/^(\s*auth_basic\s+)"[^"]*";/m, '$1off;');
  return text;
}

// nginx with the site; workers: 'auto' as Debian's nginx.conf has it, or a number.
async function startSite(ctx, { name, variant = 'shipped', workers = 'auto', backendPort, authority, htpasswdFile }) {
  const { start, freePort, sleep } = ctx;
  const dir = join(ctx.work, 'proxy', name.replace(/\W+/g, '-'));
  rmSync(dir, { recursive: true, force: true });
  for (const t of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(dir, 'tmp', t), { recursive: true });
  const httpsPort = await freePort();
  const httpPort = await freePort();
  writeFileSync(join(dir, 'site.conf'), site(variant, { httpsPort, httpPort, backendPort, authority, htpasswdFile }));
  const me = os.userInfo();
  // Debian's /etc/nginx/nginx.conf less its modules and includes, its paths moved here.
  writeFileSync(join(dir, 'nginx.conf'), `${me.uid === 0 ? `user ${me.username};\n` : ''}worker_processes ${workers};
daemon off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 768; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;
  ssl_prefer_server_ciphers on;
  access_log ${dir}/access.log;
  gzip on;
  client_body_temp_path ${dir}/tmp/client_body;
  proxy_temp_path ${dir}/tmp/proxy;
  fastcgi_temp_path ${dir}/tmp/fastcgi;
  uwsgi_temp_path ${dir}/tmp/uwsgi;
  scgi_temp_path ${dir}/tmp/scgi;
  include ${join(dir, 'site.conf')};
}
`);
  const args = ['-p', dir, '-e', join(dir, 'error.log'), '-c', join(dir, 'nginx.conf')];
  const check = spawnSync('nginx', ['-t', ...args], { encoding: 'utf8' });
  if (check.status !== 0) throw new Error(`nginx -t refuses the site (${name}):\n${check.stderr}`);
  const proc = start('nginx', args, {}, { detached: true });
  proc.quitSignal = 'SIGTERM';
  const ca = readFileSync(authority.caPem);
  const want = variant === 'no login' ? 200 : 401;
  for (const deadline = Date.now() + 10000; ; await sleep(20)) {
    try {
      if ((await httpsRequest(`https://localhost:${httpsPort}/health`, { ca })).status === want) break;
    } catch {}
    if (Date.now() > deadline || proc.exitCode !== null) throw new Error(`nginx (${name}) did not come up: ${proc.errText()}`);
  }
  // One heartbeat through it must renew a session, or the rates would count refusals.
  const hb = await httpsRequest(`https://${USER}:${PASSWORD}@${PUBLIC_NAME}:${httpsPort}/api/presence/sessions/bench-000000/heartbeat`,
    { ca, method: 'POST' });
  if (hb.status !== 200 || JSON.parse(hb.body).ok !== true) throw new Error(`heartbeat through nginx (${name}): ${hb.status} ${hb.body}`);
  return { proc, url: `https://127.0.0.1:${httpsPort}`, cpuNs: () => nginxCpuNs(ctx, proc.pid) };
}

export async function run(ctx) {
  const { record, fmt, say, startProgram, stop, wrk, quick, rounds, work } = ctx;
  const srv = await startProgram('server', { VESK_ALLOWED_HOSTS: PUBLIC_NAME });
  const dir = join(work, 'proxy');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(join(dir, 'ca'), { recursive: true });
  let nginx;
  let authority;
  const withSite = async (opts, measure) => {
    nginx = await startSite(ctx, { backendPort: srv.port, authority, ...opts });
    try {
      return await measure(nginx.url, nginx);
    } finally {
      await stop(nginx.proc);
      nginx = undefined;
    }
  };
  try {
    const failed = await load(srv.port, SESSIONS, 10, (i) => ({
      method: 'POST', path: '/api/presence/sessions',
      body: { id: `bench-${String(i).padStart(6, '0')}`, name: `workstation-${i}`, kind: 'vesk-client' },
    }));
    if (failed) throw new Error(`${failed} creates failed`);
    authority = makeAuthority(join(dir, 'ca'));
    const apr1 = htpasswd({ [USER]: PASSWORD }, join(dir, 'apr1.htpasswd'));
    const auth = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`;
    // Every run the same script: the sessions, the public name as Host, the login.
    // With `site`, also nginx's CPU time per heartbeat: what the proxy spends, whoever runs out first.
    const beat = (url, { close = false, connections = CONNECTIONS, seconds, threads, site } = {}) => {
      const cpu0 = site?.cpuNs();
      const w = wrk(url, 'heartbeat.lua', { connections, seconds, threads, args: [String(SESSIONS), PUBLIC_NAME, auth, close ? 'close' : ''] });
      if (site) w.proxyUs = (site.cpuNs() - cpu0) / 1000 / w.requests;
      if (w.errors || w.non2xx) say(`note: ${url}${close ? ' (new connection each)' : ''}: ${w.errors} errors, ${w.non2xx} not 2xx`);
      return w;
    };
    const lat = (w) => `p50 ${fmt(w.p50_us / 1000)} / p99 ${fmt(w.p99_us / 1000)} ms${w.proxyUs === undefined ? '' : `; nginx CPU ${fmt(w.proxyUs)} µs a heartbeat`}`;
    const row = (name, w) => record({ group: 'proxy', name: `${name} (${lat(w)})`, value: w.rps, unit: 'req/s', target: '', w });
    const direct = `http://127.0.0.1:${srv.port}`;
    const workers = os.cpus().length;

    // As deployed: the distribution's worker count, interleaved with the server on its own.
    const best = {};
    const fresh = await withSite({ name: 'shipped', htpasswdFile: apr1 }, async (proxied, site) => {
      beat(direct, { seconds: 1 });
      beat(proxied, { seconds: 1 });
      for (let r = 0; r < rounds; r++)
        for (const [key, url] of [['direct', direct], ['proxied', proxied]]) {
          const w = beat(url, { site: key === 'proxied' ? site : undefined });
          if (!best[key] || w.rps > best[key].rps) best[key] = w;
        }
      // wrk's side of a full handshake costs it more than nginx's: more threads of it here.
      return beat(proxied, { close: true, site, threads: Math.min(8, workers) });
    });
    row(`heartbeats direct to the server, ${CONNECTIONS} kept-alive connections, no TLS`, best.direct);
    row(`heartbeats through the shipped site (TLS, apr1 login on each, upstream pool; nginx with ${workers} workers), ${CONNECTIONS} kept-alive connections`, best.proxied);
    row(`the same with a new TLS connection for every heartbeat (wrk with ${Math.min(8, workers)} threads)`, fresh);
    if (!quick)
      row(`the same without the site's upstream pool (a new connection to the server for every heartbeat), ${CONNECTIONS} kept-alive connections`,
        await withSite({ name: 'no pool', variant: 'no pool', htpasswdFile: apr1 }, (url, site) => beat(url, { site })));
    const ratio = best.proxied.rps / best.direct.rps;
    record({ group: 'proxy', name: `heartbeats through the shipped nginx site (TLS, login) with the client's own connection habit ÷ direct, same run (${fmt(best.proxied.rps)} ÷ ${fmt(best.direct.rps)} req/s, best of ${rounds}; nginx with ${workers} workers)`,
      value: ratio, unit: '×', target: '≥ 0.1', ratio: ratio / 0.1, pass: ratio >= 0.1 });

    // What each hash costs one worker per request: its rate against the same site with no login.
    const one = { name: 'one worker', workers: 1, htpasswdFile: apr1 };
    const hashes = [['apr1', 'apr1 (openssl passwd -apr1, htpasswd\'s default)', apr1, CONNECTIONS]];
    // A bcrypt check holds the worker for milliseconds: few connections, or wrk's own timeout
    // would end them while they queue.
    if (!quick)
      for (const cost of [5, 10]) hashes.push([`bcrypt cost ${cost}`, `bcrypt (htpasswd -B${cost === 5 ? ', its default cost 5' : ` -C ${cost}`})`, bcryptFile(join(dir, `bcrypt${cost}.htpasswd`), cost), 8]);
    const open = await withSite({ ...one, name: 'one worker, no login', variant: 'no login' }, (url, site) => beat(url, { site }));
    row(`one nginx worker, the site with no login (auth_basic off), ${CONNECTIONS} kept-alive connections`, open);
    for (const [short, hash, file, connections] of hashes) {
      const w = await withSite({ ...one, name: `one worker ${hash}`, htpasswdFile: file }, (url, site) => beat(url, { connections, site }));
      row(`one nginx worker, ${hash} login, ${connections} kept-alive connections`, w);
      if (short === 'apr1')
        record({ group: 'proxy', name: `the same login through one nginx worker ÷ direct (${fmt(w.rps)} ÷ ${fmt(best.direct.rps)} req/s; the login's check is most of the worker's work)`,
          value: w.rps / best.direct.rps, unit: '×', target: '' });
      const ms = (w.proxyUs - open.proxyUs) / 1000;
      record({ group: 'proxy', name: `the ${short} login's cost per request at the proxy (nginx's CPU per heartbeat with it, less with no login)`,
        value: ms, unit: 'ms', target: '' });
    }
  } finally {
    if (nginx) await stop(nginx.proc);
    await stop(srv.proc);
  }
}
