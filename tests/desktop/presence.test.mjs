// The tray item's look follows the client's presence session (the tool tip and the badged
// pixmaps, with NewToolTip and NewIcon so that panels read them again), and the client hears the
// machine wake from logind, on a system bus of the test's own, in each of the ways it runs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { promisify } from 'node:util';
import { startProgram } from '../lib/programs.mjs';
import {
  requireDesktop, startClient, startWatcher, monitorBus, monitorAddress, startSystemBus, startLogind, waitFor,
  trayStatus, dbusCall, request, logMessages, sleep, freePort, tempDir,
} from './lib.mjs';

const run = promisify(execFile);
requireDesktop();

const tips = {
  plain: 'VESK Client Shell · 双击打开',
  connected: 'VESK Client Shell · 已连接 · 双击打开',
  reconnecting: 'VESK Client Shell · 正在重连 · 双击打开',
  notConnected: 'VESK Client Shell · 未连接 · 双击打开',
};
const sizes = [16, 24, 32, 48, 64];

const itemProperty = (name, property) =>
  dbusCall(name, '/StatusNotifierItem', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', property);

// The tool tip's text (its fourth member; the title stays 'VESK Client Shell').
async function toolTip(name) {
  const reply = await itemProperty(name, 'ToolTip');
  const m = reply.match(/^\(<\('', @a\(iiay\) \[\], 'VESK Client Shell', '([^']*)'\)>,\)$/);
  assert.ok(m, reply);
  return m[1];
}

// The pixmaps by size: ARGB bytes in network order.
async function pixmaps(name) {
  const reply = await itemProperty(name, 'IconPixmap');
  return new Map(
    [...reply.matchAll(/\((\d+), (\d+), \[(?:byte )?([^\]]*)\]\)/g)].map((m) => {
      assert.equal(m[1], m[2]);
      return [Number(m[1]), Buffer.from(m[3].split(', ').map(Number))];
    }),
  );
}

// One pixel's [alpha, red, green, blue].
const pixel = (bytes, size, x, y) => [...bytes.subarray(4 * (y * size + x), 4 * (y * size + x) + 4)];

// Where the badge lies at a size (cmd/client/desktop/tray_badge.cpp): touching the bottom-right
// corner, its radius 0.29 of the size on half pixels.
const badgeRadius = (size) => Math.round(0.58 * size) / 2;

describe('the item in each presence look', () => {
  let watcher, server, client, name, signals;
  before(async () => {
    watcher = await startWatcher();
    server = await startProgram('server');
    const port = await freePort(8);
    client = await startClient({ port, args: ['--no-browser', `--port=${port}`] });
    await waitFor('the tray', async () => (await trayStatus(client)).ready);
    name = watcher.registrations().at(-1)[1];
    signals = monitorBus("type='signal',interface='org.kde.StatusNotifierItem'");
    await signals.ready();
  });
  after(async () => {
    signals?.stop();
    await client?.stop();
    await server?.stop();
    await watcher?.stop();
  });

  const seen = {};
  const signalCount = (member) => (signals.text().match(new RegExp(`member=${member}\\b`, 'g')) || []).length;
  // Does `act`, then waits for the look's tool tip and for the signals that tell the panels to
  // read the icon and the tool tip again; keeps the look's pixmaps.
  async function change(look, act) {
    const [icons, toolTips] = [signalCount('NewIcon'), signalCount('NewToolTip')];
    await act();
    await waitFor(`the tool tip "${tips[look]}"`, async () => (await toolTip(name)) === tips[look], 30000);
    await waitFor('NewIcon and NewToolTip', () => signalCount('NewIcon') > icons && signalCount('NewToolTip') > toolTips);
    seen[look] = await pixmaps(name);
  }

  test('plain until the first state: the emblem alone and the plain tool tip', async () => {
    assert.equal(await toolTip(name), tips.plain);
    seen.plain = await pixmaps(name);
    assert.deepEqual([...seen.plain.keys()], sizes);
  });

  test('connected, reconnecting once the server is gone, not connected after a disconnect', async () => {
    await change('connected', async () => {
      const reply = (await request('POST', `${client.base}/api/client/connect`, { body: { server: server.base } })).json;
      assert.equal(reply.ok, true, reply.error);
    });
    await change('reconnecting', () => server.stop());
    await change('notConnected', async () => {
      assert.equal((await request('POST', `${client.base}/api/client/disconnect`)).json.ok, true);
    });
  });

  test('each look is the emblem with its own badge in the bottom-right corner, at every size', () => {
    const looks = ['connected', 'reconnecting', 'notConnected'];
    assert.deepEqual(Object.keys(seen).sort(), ['plain', ...looks].sort(), 'the looks were all seen');
    for (const size of sizes) {
      const r = badgeRadius(size), c = size - r;
      for (const look of looks) {
        const bytes = seen[look].get(size);
        assert.equal(bytes.length, size * size * 4, `${look} ${size}`);
        for (let y = 0; y < size; y++) {
          for (let x = 0; x < size; x++) {
            const p = pixel(bytes, size, x, y);
            assert.equal(p[0], 0xff, `${look} ${size}: opaque at ${x},${y}`);
            // Away from the badge the emblem is as it was.
            if (Math.hypot(x + 0.5 - c, y + 0.5 - c) > r + 1)
              assert.deepEqual(p, pixel(seen.plain.get(size), size, x, y), `${look} ${size} at ${x},${y}`);
          }
        }
      }
      for (const [i, a] of looks.entries())
        for (const b of [...looks.slice(i + 1), 'plain'])
          assert.ok(!seen[a].get(size).equals(seen[b].get(size)), `${a} and ${b} differ at ${size}`);
    }
    // At 64 px: a green dot; an amber ring round a light middle; a grey dot struck through it.
    const at64 = (look, dx, dy) => pixel(seen[look].get(64), 64, Math.floor(64 - badgeRadius(64) + dx), Math.floor(64 - badgeRadius(64) + dy));
    const [, gr, gg, gb] = at64('connected', 0, 0);
    assert.ok(gg > gr + 60 && gg > gb + 60, `connected: green in the middle (${gr}, ${gg}, ${gb})`);
    const light = ([, red, green, blue]) => Math.min(red, green, blue) > 220;
    assert.ok(light(at64('reconnecting', 0, 0)), `reconnecting: light in the middle (${at64('reconnecting', 0, 0)})`);
    const [, ar, ag, ab] = at64('reconnecting', 9.5, 0);
    assert.ok(ar > 180 && ar > ag + 30 && ag > ab + 60, `reconnecting: an amber ring (${ar}, ${ag}, ${ab})`);
    assert.ok(light(at64('notConnected', 0, 0)), `not connected: the strike through the middle (${at64('notConnected', 0, 0)})`);
    const [, nr, ng, nb] = at64('notConnected', 0, 6);
    assert.ok(Math.max(nr, ng, nb) - Math.min(nr, ng, nb) < 30 && ng > 70 && ng < 160, `not connected: grey beside the strike (${nr}, ${ng}, ${nb})`);
  });
});

describe('waking from sleep', () => {
  const resumed = (client) => logMessages(client.cacheDir, 'client').filter((m) => m === 'system resumed from sleep').length;
  let bus, logind;
  before(async () => {
    bus = await startSystemBus();
    logind = await startLogind(bus.address);
  });
  after(async () => {
    await logind?.stop();
    await bus?.stop();
  });

  // The tray's loop runs only with a session bus: the wake is heard without one too.
  const ways = [
    ['with its window', [], {}],
    ['in the browser (no display)', [], { DISPLAY: undefined, WAYLAND_DISPLAY: undefined }],
    [
      'headless, with no session bus',
      ['--no-browser'],
      { DBUS_SESSION_BUS_ADDRESS: undefined, DISPLAY: undefined, XDG_RUNTIME_DIR: tempDir('vesk-runtime-') },
    ],
  ];
  for (const [way, flags, env] of ways) {
    test(`${way}: each PrepareForSleep(false) from logind is one log line; (true), and the signal from another sender, are none`, async () => {
      const matches = monitorAddress(bus.address, "type='method_call',member='AddMatch'");
      await matches.ready();
      const port = await freePort(8);
      const client = await startClient({ port, args: [...flags, `--port=${port}`], env: { ...env, DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
      try {
        await waitFor('the client listening for PrepareForSleep', () => matches.text().includes('PrepareForSleep'));
        // Not logind: anyone on the bus can send the signal, but only logind's counts.
        await run('gdbus', ['emit', '--address', bus.address, '--object-path', '/org/freedesktop/login1', '--signal',
          'org.freedesktop.login1.Manager.PrepareForSleep', 'false']);
        await logind.sleep();
        await logind.wake();
        await waitFor('the first line', () => resumed(client) === 1);
        await logind.wake();
        await waitFor('the second line', () => resumed(client) === 2);
        await sleep(500); // nothing more follows
        const lines = logMessages(client.cacheDir, 'client');
        assert.equal(resumed(client), 2, lines.join('\n'));
        assert.ok(!lines.some((l) => l.startsWith('wake from sleep not heard')), lines.join('\n'));
      } finally {
        matches.stop();
        await client.stop();
      }
    });
  }

  // Asleep, the 5-s ticker and a retry's wait mean nothing: after a wake the next heartbeat goes at
  // once, and so does the next try of a session being got back.
  test('a wake sends the next heartbeat at once, and the next try while reconnecting', async () => {
    const beats = [];
    let down = false;
    const server = http.createServer((req, res) => {
      if (req.url.endsWith('/heartbeat')) beats.push(performance.now());
      res.writeHead(down ? 503 : 200, { 'Content-Type': 'application/json' });
      res.end(req.url === '/health' ? '{"mode":"server","ok":true}' : '{"ok":true}');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const matches = monitorAddress(bus.address, "type='method_call',member='AddMatch'");
    await matches.ready();
    const port = await freePort(8);
    const client = await startClient({ port, args: ['--no-browser', `--port=${port}`], env: { DBUS_SYSTEM_BUS_ADDRESS: bus.address } });
    const status = async () => (await request('GET', `${client.base}/api/client/status`)).json;
    try {
      await waitFor('the client listening for PrepareForSleep', () => matches.text().includes('PrepareForSleep'));
      const reply = await request('POST', `${client.base}/api/client/connect`, { body: { server: `http://127.0.0.1:${server.address().port}` } });
      assert.equal(reply.json.ok, true);
      await waitFor('a heartbeat', () => beats.length >= 1, 10000);
      await sleep(1000);
      const before = beats.length;
      const woke = performance.now();
      await logind.wake();
      await waitFor('a heartbeat right after the wake', () => beats.length > before, 10000);
      assert.ok(beats[before] - woke < 2500, `${beats[before] - woke} ms after the wake, not the next tick`);

      // A try far off is brought forward too.
      down = true;
      const far = await waitFor('a try due at least 4 s ahead', async () => {
        const s = await status();
        return s.state === 'reconnecting' && Date.parse(s.next_try) - Date.now() >= 4000 && s;
      }, 60000);
      const tried = beats.length;
      down = false;
      const wokeAgain = Date.now();
      await logind.wake();
      const back = await waitFor('connected again', async () => {
        const s = await status();
        return s.state === 'connected' && s;
      }, 10000);
      assert.ok(Date.now() < Date.parse(far.next_try), 'back before the try was due');
      assert.ok(beats.length > tried);
      assert.ok(Date.now() - wokeAgain < 3000);
      assert.equal(back.session, reply.json.session);
    } finally {
      matches.stop();
      await client.stop();
      await new Promise((r) => server.close(r));
    }
  });

  test('a system bus that cannot be reached: one line says so, and the client runs on', async () => {
    const port = await freePort(8);
    const env = { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/vesk-system-bus' };
    const client = await startClient({ port, args: ['--no-browser', `--port=${port}`], env });
    try {
      const said = () => logMessages(client.cacheDir, 'client').filter((l) => l.startsWith('wake from sleep not heard'));
      await waitFor('the line', () => said().length > 0);
      await sleep(500);
      assert.equal(said().length, 1);
      assert.match(said()[0], /^wake from sleep not heard: system bus: Could not connect: /);
      assert.equal((await request('GET', `${client.base}/api/client/status`)).status, 200);
    } finally {
      await client.stop();
    }
  });

  test('no system bus at all: not a word, and GLib stays unloaded without a session bus either', async () => {
    const port = await freePort(8);
    const env = {
      DBUS_SYSTEM_BUS_ADDRESS: '',
      DBUS_SESSION_BUS_ADDRESS: undefined,
      DISPLAY: undefined,
      XDG_RUNTIME_DIR: tempDir('vesk-runtime-'),
    };
    const client = await startClient({ port, args: ['--no-browser', `--port=${port}`], env });
    try {
      await waitFor('the tray failure', () => logMessages(client.cacheDir, 'client').some((l) => l.startsWith('shell notify icon: ')));
      const lines = logMessages(client.cacheDir, 'client');
      assert.ok(!lines.some((l) => /wake|resumed/.test(l)), lines.join('\n'));
      assert.doesNotMatch(readFileSync(`/proc/${client.proc.pid}/maps`, 'utf8'), /libgio-2\.0/);
    } finally {
      await client.stop();
    }
  });
});
