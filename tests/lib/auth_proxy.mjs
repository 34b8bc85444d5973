// The shipped nginx site (packaging/nginx/vesk-server.conf) run for real in front of a server:
// TLS from a test authority made for the run, a Basic login, and a browser or client that trusts
// that authority only for the run.
//
//   PUBLIC_NAME              the public name the shipped file serves (vesk.example.com)
//   makeAuthority(dir?)      openssl: a test authority and a server certificate it signs for
//                            PUBLIC_NAME, localhost and 127.0.0.1. Returns
//                            { dir, caPem, caDer, cert, key } (paths; caDer is for Wine's store)
//   htpasswd(users, file?)   writes { user: password, … } as "user:$apr1$…" lines (openssl passwd
//                            -apr1); returns the file's path
//   siteConfig(values)       the shipped file's text with its placeholders replaced; throws when a
//                            placeholder is no longer in the file, so file and tests cannot drift
//   checkShippedConfig(authority)
//                            `nginx -t` on the shipped file, only its certificate paths pointed at
//                            real files (nginx loads them while checking); { ok, output }
//   nginxPrefix(site)        a prefix folder with a main nginx.conf around `site`; { dir, conf,
//                            errorLog, args }
//   startNginx(prefix)       nginx on that prefix in a process group of its own; { proc, exited,
//                            stop() } — stop waits until no process of the group is left
//   startAuthProxy({ backendPort, users, authority })
//                            the shipped file on free loopback ports in front of backendPort,
//                            checked with `nginx -t` first, then started. Returns { httpsPort,
//                            httpPort, url(user, password, host = 'localhost') (password
//                            percent-encoded), errors() (its error log), stop() }
//   httpsRequest(url, { ca, method, headers, body })
//                            one request with node:https trusting `ca`; every name resolves to
//                            127.0.0.1; user information in the URL is sent as Basic credentials.
//                            { status, headers, body }
//   trustInChromium(caPem)   a fresh HOME whose NSS database trusts the authority; launch Chromium
//                            with env { HOME: home } to trust it for that run. { home, remove() }
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { userInfo } from 'node:os';
import https from 'node:https';
import { repoDir, tempDir, freePort, waitFor, sleep, fileText, signalGroup } from './programs.mjs';

export const PUBLIC_NAME = 'vesk.example.com';
export const shippedConfigPath = join(repoDir, 'packaging', 'nginx', 'vesk-server.conf');

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')} failed: ${r.error?.message || r.stderr || r.stdout}`);
  return r.stdout;
}

export function makeAuthority(dir = tempDir('vesk-auth-ca-')) {
  const openssl = (...args) => run('openssl', args, { cwd: dir });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-subj', `/CN=VESK proxy test authority ${process.pid}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('x509', '-in', 'ca.pem', '-outform', 'DER', '-out', 'ca.der');
  writeFileSync(join(dir, 'server.ext'), [
    `subjectAltName=DNS:${PUBLIC_NAME},DNS:localhost,IP:127.0.0.1`,
    'extendedKeyUsage=serverAuth',
    'basicConstraints=CA:FALSE',
  ].join('\n') + '\n');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${PUBLIC_NAME}`);
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-out', 'server.pem', '-extfile', 'server.ext');
  return {
    dir,
    caPem: join(dir, 'ca.pem'),
    caDer: join(dir, 'ca.der'),
    cert: join(dir, 'server.pem'),
    key: join(dir, 'server.key'),
  };
}

export function htpasswd(users, file = join(tempDir('vesk-htpasswd-'), 'htpasswd')) {
  const lines = Object.entries(users).map(([user, password]) => {
    // The password goes in on standard input, never on a command line.
    const hash = run('openssl', ['passwd', '-apr1', '-stdin'], { input: `${password}\n` }).trim();
    return `${user}:${hash}\n`;
  });
  writeFileSync(file, lines.join(''), { mode: 0o644 });
  return file;
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Replaces the value of the one `name placeholder;` directive of the text (comments do not count).
function setDirective(text, name, placeholder, value) {
  const re = new RegExp(`^(\\s*${escapeRe(name)}\\s+)${escapeRe(placeholder)}(\\s*;)`, 'gm');
  const found = text.match(re)?.length ?? 0;
  if (found !== 1)
    throw new Error(`${shippedConfigPath}: expected one "${name} ${placeholder};", found ${found}; the file and its tests disagree`);
  return text.replace(re, (_, head, tail) => `${head}${value}${tail}`);
}

// The shipped text with the given placeholders replaced; a value left out keeps the shipped one.
export function siteConfig({ httpsPort, httpPort, backendPort, cert, key, htpasswdFile } = {}) {
  let text = readFileSync(shippedConfigPath, 'utf8');
  const set = (name, placeholder, value) => {
    if (value !== undefined) text = setDirective(text, name, placeholder, value);
  };
  set('listen', '443 ssl', httpsPort && `127.0.0.1:${httpsPort} ssl`);
  set('listen', '80', httpPort && `127.0.0.1:${httpPort}`);
  // `location /` passes to the upstream pool, whose one server is the backend.
  set('proxy_pass', 'http://vesk_server', 'http://vesk_server');
  set('server', '127.0.0.1:8765', backendPort && `127.0.0.1:${backendPort}`);
  set('ssl_certificate', `/etc/ssl/vesk/${PUBLIC_NAME}.crt`, cert);
  set('ssl_certificate_key', `/etc/ssl/vesk/${PUBLIC_NAME}.key`, key);
  set('auth_basic_user_file', '/etc/nginx/vesk.htpasswd', htpasswdFile);
  return text;
}

// A prefix folder with a minimal main nginx.conf around `site` (server blocks); returns its
// paths and the arguments that start nginx on it.
export function nginxPrefix(site) {
  const dir = tempDir('vesk-nginx-auth-');
  for (const t of ['client_body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(dir, 'tmp', t), { recursive: true });
  const me = userInfo();
  const conf = join(dir, 'nginx.conf');
  const errorLog = join(dir, 'error.log');
  // As root, nginx would switch its workers to "nobody", who cannot read the files made here.
  writeFileSync(conf, `${me.uid === 0 ? `user ${me.username};\n` : ''}worker_processes 1;
daemon off;
pid ${dir}/nginx.pid;
error_log ${errorLog} warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/tmp/client_body;
  proxy_temp_path ${dir}/tmp/proxy;
  fastcgi_temp_path ${dir}/tmp/fastcgi;
  uwsgi_temp_path ${dir}/tmp/uwsgi;
  scgi_temp_path ${dir}/tmp/scgi;
  include ${join(dir, 'site.conf')};
}
`);
  writeFileSync(join(dir, 'site.conf'), site);
  return { dir, conf, errorLog, args: ['-p', dir, '-e', errorLog, '-c', conf] };
}

// nginx started on a prefix in a process group of its own. stop() sends the master its fast-stop
// signal (SIGTERM: it ends its workers and exits) and waits until no process of the group is
// left, so no worker stays behind listening; one that will not go is killed with the group.
export function startNginx(prefix, { stdio = 'ignore' } = {}) {
  const proc = spawn('nginx', prefix.args, { stdio, detached: true });
  const exited = new Promise((r) => proc.once('exit', r));
  const stop = async () => {
    if (proc.pid === undefined) return;
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    const deadline = Date.now() + 10000;
    while (signalGroup(proc.pid) && Date.now() < deadline) await sleep(20);
    signalGroup(proc.pid, 'SIGKILL');
    await exited;
  };
  return { proc, exited, stop };
}

function nginxTest(prefix) {
  const r = spawnSync('nginx', ['-t', ...prefix.args], { encoding: 'utf8' });
  return { ok: r.status === 0, output: `${r.error?.message || ''}${r.stdout}${r.stderr}` };
}

export function checkShippedConfig(authority) {
  return nginxTest(nginxPrefix(siteConfig({ cert: authority.cert, key: authority.key })));
}

export async function startAuthProxy({ backendPort, users, authority }) {
  const httpsPort = await freePort();
  const httpPort = await freePort();
  const prefix = nginxPrefix(siteConfig({
    httpsPort,
    httpPort,
    backendPort,
    cert: authority.cert,
    key: authority.key,
    htpasswdFile: htpasswd(users),
  }));
  const check = nginxTest(prefix);
  if (!check.ok) throw new Error(`nginx -t refuses the shipped site:\n${check.output}`);
  const { proc, stop } = startNginx(prefix, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  const errors = () => fileText(prefix.errorLog) + stderr;
  const ca = readFileSync(authority.caPem);
  try {
    await waitFor(() => `nginx on ${httpsPort}: ${errors()}`, async () => {
      if (proc.exitCode !== null) throw new Error(`nginx ended: ${errors()}`);
      try {
        return (await httpsRequest(`https://localhost:${httpsPort}/health`, { ca })).status === 401;
      } catch {
        return false;
      }
    }, 15000);
  } catch (err) {
    await stop();
    throw err;
  }
  return {
    httpsPort,
    httpPort,
    url: (user, password, host = 'localhost') =>
      `https://${encodeURIComponent(user)}:${encodeURIComponent(password)}@${host}:${httpsPort}`,
    errors,
    stop,
  };
}

export function httpsRequest(url, { ca, method = 'GET', headers = {}, body, timeoutMs = 15000 } = {}) {
  const u = new URL(url);
  const auth = u.username ? `${decodeURIComponent(u.username)}:${decodeURIComponent(u.password)}` : undefined;
  return new Promise((resolve, reject) => {
    const req = https.request({
      method,
      host: u.hostname,
      port: u.port,
      path: u.pathname + u.search,
      headers,
      auth,
      ca,
      agent: false,
      lookup: (_host, opts, cb) => (opts?.all ? cb(null, [{ address: '127.0.0.1', family: 4 }]) : cb(null, '127.0.0.1', 4)),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

export function trustInChromium(caPem) {
  const home = tempDir('vesk-nss-home-');
  const db = join(home, '.pki', 'nssdb');
  mkdirSync(db, { recursive: true });
  run('certutil', ['-N', '--empty-password', '-d', `sql:${db}`]);
  run('certutil', ['-A', '-n', 'VESK proxy test authority', '-t', 'C,,', '-i', caPem, '-d', `sql:${db}`]);
  return { home, remove: () => rmSync(home, { recursive: true, force: true }) };
}
