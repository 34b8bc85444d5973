// client.exe reaching https servers under Wine: WinHTTP checks the chain against the prefix's
// root store (a test authority made for the run and trusted only while the run needs it) and
// the certificate against the host name. The servers are Node TLS fronts on loopback, passing
// requests to a real server.exe or answering with faults of their own.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { projectVersion, request, tempDir, waitFor } from '../lib/programs.mjs';
import { ensurePrefix, stopWine, startWin, certStore } from './lib.mjs';

const HOST = 'localhost';

// A test authority, a server certificate it signs for localhost, one it signs for another name,
// and a self-signed one for localhost, made with openssl in a fresh folder.
function makeCertificates() {
  const dir = tempDir('vesk-win-tls-');
  const openssl = (...args) => {
    const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
    assert.equal(r.status, 0, `openssl ${args.join(' ')}: ${r.error?.message || r.stderr}`);
  };
  const rsa = ['-newkey', 'rsa:2048', '-nodes', '-days', '2'];
  openssl('req', '-x509', ...rsa, '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', `/CN=VESK https test authority ${process.pid}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('x509', '-in', 'ca.pem', '-outform', 'DER', '-out', 'ca.der');
  const server = (file, name, signed) => {
    const ext = [`subjectAltName=DNS:${name}`, 'extendedKeyUsage=serverAuth', 'basicConstraints=CA:FALSE'];
    if (signed) {
      writeFileSync(join(dir, `${file}.ext`), ext.join('\n') + '\n');
      openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${file}.key`, '-out', `${file}.csr`, '-subj', `/CN=${name}`);
      openssl('x509', '-req', '-in', `${file}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
        '-out', `${file}.pem`, '-extfile', `${file}.ext`);
    } else {
      openssl('req', '-x509', ...rsa, '-keyout', `${file}.key`, '-out', `${file}.pem`, '-subj', `/CN=${name}`,
        ...ext.flatMap((e) => ['-addext', e]));
    }
    return { key: readFileSync(join(dir, `${file}.key`)), cert: readFileSync(join(dir, `${file}.pem`)) };
  };
  return {
    dir,
    authority: join(dir, 'ca.der'),
    trusted: server('trusted', HOST, true),
    otherName: server('other', 'vesk.test', true),
    selfSigned: server('self', HOST, false),
  };
}

// A TLS front on 127.0.0.1: each request is recorded, then answered by `routes` (path -> handler)
// or passed on to the backend port.
async function tlsFront(credentials, backendPort) {
  const seen = [];
  const routes = new Map();
  const srv = https.createServer(credentials, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: body.toString('utf8') });
      const route = routes.get(req.url);
      if (route) return route(req, res);
      const up = http.request(
        { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode, answer.headers);
          answer.pipe(res);
        },
      );
      up.on('error', () => res.writeHead(502).end());
      up.end(body);
    });
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    seen,
    routes,
    close: () => new Promise((r) => (srv.closeAllConnections(), srv.close(r))),
  };
}

// A TCP listener that takes connections and never says a word: the TLS handshake never ends.
async function silentListener() {
  const sockets = new Set();
  const srv = net.createServer((s) => {
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return {
    port: srv.address().port,
    close: () => new Promise((r) => (sockets.forEach((s) => s.destroy()), srv.close(r))),
  };
}

const connect = async (client, server) => {
  const started = Date.now();
  const r = await request('POST', `${client.base}/api/client/connect`, { body: { server } });
  return { ...r.json, elapsedMs: Date.now() - started };
};
// The client's record: [state, error].
const status = async (client) => {
  const st = (await request('GET', `${client.base}/api/client/status`)).json;
  return [st.state, st.error];
};
const urlOf = (front) => `https://${HOST}:${front.port}`;
const unreachable = (url, text) => `服务器不可达: Get "${url}/health": ${text}`;
const literal = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// A certificate refused at the handshake: Windows names the fault; Wine's WinHTTP reports only
// that the secure channel failed.
const refusedAt = (front, fault) =>
  new RegExp(`^${literal(unreachable(urlOf(front), 'tls: '))}(handshake failed|certificate verify failed \\(${literal(fault)}\\))$`);

let certs, server;
const fronts = {};

before(async () => {
  ensurePrefix();
  certs = makeCertificates();
  server = await startWin('server');
  fronts.trusted = await tlsFront(certs.trusted, server.port);
  fronts.otherName = await tlsFront(certs.otherName, server.port);
  fronts.selfSigned = await tlsFront(certs.selfSigned, server.port);
});

after(async () => {
  await Promise.all(Object.values(fronts).map((f) => f.close()));
  await server?.stop();
  if (certs) {
    certStore('remove', certs.authority);
    rmSync(certs.dir, { recursive: true, force: true });
  }
  stopWine();
});

test('an authority the root store does not hold is not trusted: its server is refused like a self-signed one', async () => {
  const client = await startWin('client');
  try {
    for (const front of [fronts.trusted, fronts.selfSigned]) {
      const reply = await connect(client, urlOf(front));
      assert.equal(reply.ok, false);
      assert.match(reply.error, refusedAt(front, 'signed by an unknown authority'));
      assert.deepEqual(await status(client), ['error', reply.error]);
      assert.deepEqual(front.seen, [], 'no request reached a server the client does not trust');
    }
  } finally {
    await client.stop();
  }
});

describe('with the test authority in the machine root store', () => {
  let client;
  before(async () => {
    assert.equal(certStore('add', certs.authority), 0);
    assert.equal(certStore('has', certs.authority), 0);
    client = await startWin('client');
  });
  after(async () => {
    await client?.stop();
    assert.equal(certStore('remove', certs.authority), 0);
    assert.equal(certStore('has', certs.authority), 1, 'the authority is gone from the prefix again');
  });

  test('connect opens a session through the TLS front with the same request headers as over http; heartbeat and disconnect go the same way', async () => {
    const front = fronts.trusted;
    front.seen.length = 0;
    const reply = await connect(client, urlOf(front));
    assert.equal(reply.ok, true, reply.error);
    const id = reply.session;
    const sessions = async () => (await request('GET', `${server.base}/api/presence/sessions`)).json.sessions;
    assert.deepEqual((await sessions()).map((s) => s.id), [id]);
    assert.deepEqual(await status(client), ['connected', '']);

    const [health, create] = front.seen;
    assert.deepEqual([health.method, health.url, health.body], ['GET', '/health', '']);
    assert.deepEqual([create.method, create.url], ['POST', '/api/presence/sessions']);
    assert.deepEqual(JSON.parse(create.body).id, id);
    const { host, 'user-agent': agent, 'content-type': type, 'content-length': length, 'accept-encoding': encoding } = create.headers;
    assert.deepEqual(
      { host, agent, type, length, encoding },
      {
        host: `${HOST}:${front.port}`,
        agent: `vesk-shell/${projectVersion}`,
        type: 'application/json',
        length: String(Buffer.byteLength(create.body)),
        encoding: 'identity',
      },
    );
    for (const r of front.seen) assert.equal(r.headers.cookie ?? r.headers.authorization, undefined);

    await waitFor('a heartbeat over https', () => front.seen.some((r) => r.url === `/api/presence/sessions/${id}/heartbeat`));
    const off = await request('POST', `${client.base}/api/client/disconnect`);
    assert.equal(off.json.ok, true);
    assert.deepEqual(await sessions(), []);
    assert.ok(front.seen.some((r) => r.method === 'DELETE' && r.url === `/api/presence/sessions/${id}`));
  });

  test('refusals and limits: each fails the connect with its own text, in the answer and in the status', async () => {
    const big = 2 << 20;
    const cases = [
      {
        name: 'a certificate for another name',
        front: () => fronts.otherName,
        fault: `not valid for ${HOST}`,
      },
      {
        name: 'a self-signed certificate, with the authority trusted',
        front: () => fronts.selfSigned,
        fault: 'signed by an unknown authority',
      },
      {
        // Followed, it would reach a healthy answer: the client stops at the redirect as over http.
        name: 'a redirect',
        route: (res, front) => res.writeHead(302, { Location: `${urlOf(front)}/api/presence/sessions` }).end(),
        whole: '302 Found',
        unseen: '/api/presence/sessions',
      },
      {
        name: 'a body declared longer than 1 MiB',
        route: (res) => res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': big }).end(' '.repeat(big)),
        text: 'read: body limit exceeded',
      },
      {
        name: 'a chunked body past 1 MiB',
        route: (res) => {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          for (let i = 0; i < 32; i++) res.write(' '.repeat(64 * 1024));
          res.end('{}');
        },
        text: 'read: body limit exceeded',
      },
      {
        name: 'headers past 16 KiB',
        route: (res) => {
          for (let i = 0; i < 40; i++) res.setHeader(`X-Flood-${i}`, 'a'.repeat(500));
          res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
        },
        text: 'read: header limit exceeded',
      },
      {
        name: 'a body that trickles on past the deadline',
        route: (res) => {
          res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 100000 });
          const timer = setInterval(() => res.write(' '), 100);
          res.on('close', () => clearInterval(timer));
        },
        text: 'timeout awaiting response (Client.Timeout exceeded)',
        bounded: true,
      },
      {
        name: 'a server that never answers the handshake',
        silent: true,
        text: 'timeout awaiting response (Client.Timeout exceeded)',
        bounded: true,
      },
    ];
    for (const c of cases) {
      const silent = c.silent ? await silentListener() : null;
      const front = silent ?? (c.front ? c.front() : fronts.trusted);
      if (c.route) front.routes.set('/health', (req, res) => c.route(res, front));
      const seenBefore = front.seen?.length ?? 0;
      try {
        const reply = await connect(client, urlOf(front));
        assert.equal(reply.ok, false, c.name);
        if (c.fault) assert.match(reply.error, refusedAt(front, c.fault), c.name);
        else assert.equal(reply.error, c.whole ? `服务器不可达: ${c.whole}` : unreachable(urlOf(front), c.text), c.name);
        assert.deepEqual(await status(client), ['error', reply.error], c.name);
        if (c.fault) assert.equal(front.seen.length, seenBefore, `${c.name}: a request went out`);
        // Within the 4 s bound, far short of WinHTTP's own 30 s and more.
        if (c.bounded) assert.ok(reply.elapsedMs < 12000, `${c.name}: ${reply.elapsedMs} ms`);
        if (c.unseen) assert.ok(!front.seen.slice(seenBefore).some((r) => r.url === c.unseen), `${c.name}: followed`);
      } finally {
        front.routes?.delete('/health');
        await silent?.close();
      }
    }
  });
});
