// client.exe's tray icon in each presence look, and the machine waking from sleep, under Wine. The
// stand-in taskbar records the tip and a fingerprint of the icon of every add and modify the
// client makes; the power broadcasts Windows sends are posted to the tray's hidden window.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  ensurePrefix, stopWine, startWin, helper, findWindow, postToTray, trayClass, standInTaskbar,
} from './lib.mjs';
import { request, sleep, waitFor } from '../lib/programs.mjs';

const WM_POWERBROADCAST = 0x218;
const PBT = { suspend: 0x4, resumeSuspend: 0x7, powerStatusChange: 0xa, resumeAutomatic: 0x12 };
const tips = {
  plain: 'VESK Client Shell · 双击打开',
  connected: 'VESK Client Shell · 已连接 · 双击打开',
  reconnecting: 'VESK Client Shell · 正在重连 · 双击打开',
  notConnected: 'VESK Client Shell · 未连接 · 双击打开',
};

const fromHex16 = (h) => (h === '-' ? '' : String.fromCharCode(...(h.match(/.{4}/g) || []).map((u) => parseInt(u, 16))));

// The taskbar's record as { op, ok, tip, icon } per call: each call's line, then its look's.
function calls(taskbar) {
  const out = [];
  for (const line of taskbar.lines()) {
    const [op, , , ok] = line.split(' ');
    if (op !== 'look') out.push({ op, ok: ok === 'yes', tip: null, icon: null });
    else if (out.length) Object.assign(out.at(-1), { tip: fromHex16(line.match(/ tip=(\S+)/)[1]), icon: line.match(/ icon=(\S+)/)[1] });
  }
  return out;
}

// The last add or modify the taskbar took: what the notification area shows now.
const shown = (taskbar) => calls(taskbar).filter((c) => c.ok && (c.op === 'add' || c.op === 'modify')).at(-1);

const resumedLines = (client) => client.log.messages().filter((m) => m === 'system resumed from sleep').length;

before(() => ensurePrefix());
after(() => stopWine());

describe('client.exe: the icon follows the presence session', () => {
  let taskbar, server, client;
  before(async () => {
    taskbar = await standInTaskbar();
    server = await startWin('server');
    client = await startWin('client');
    await waitFor('the tray icon', async () => (await request('GET', `${client.base}/api/tray/status`)).json.ready);
  });
  after(async () => {
    // Not left connected: a later client of this prefix would connect at its start.
    if (client) await request('POST', `${client.base}/api/client/disconnect`).catch(() => {});
    await client?.stop();
    await server?.stop();
    await taskbar?.stop();
  });

  test('plain until the first state, then connected, reconnecting once the server is gone, not connected after a disconnect; one icon per look', async () => {
    assert.equal(shown(taskbar).op, 'add');
    assert.equal(shown(taskbar).tip, tips.plain);
    const until = (tip) =>
      waitFor(() => `the tip "${tip}"; taskbar:\n${taskbar.lines().join('\n')}`, () => shown(taskbar).tip === tip, 60000);

    const reply = (await request('POST', `${client.base}/api/client/connect`, { body: { server: `127.0.0.1:${server.port}` } })).json;
    assert.equal(reply.ok, true, reply.error);
    await until(tips.connected);
    await server.stop();
    server = null;
    await until(tips.reconnecting);
    assert.equal((await request('POST', `${client.base}/api/client/disconnect`)).json.ok, true);
    await until(tips.notConnected);

    // Each look has one icon of its own (the same again whenever it comes back), square and at
    // least the small-icon size, unlike the plain one and the others.
    const iconsByTip = new Map();
    for (const c of calls(taskbar).filter((c) => c.ok && c.op !== 'delete')) {
      if (!iconsByTip.has(c.tip)) iconsByTip.set(c.tip, new Set());
      iconsByTip.get(c.tip).add(c.icon);
    }
    assert.deepEqual([...iconsByTip.keys()].sort(), Object.values(tips).sort(), taskbar.lines().join('\n'));
    const icons = [...iconsByTip.values()].map((set) => [...set]);
    for (const set of icons) assert.equal(set.length, 1, taskbar.lines().join('\n'));
    assert.equal(new Set(icons.flat()).size, 4, taskbar.lines().join('\n'));
    for (const icon of icons.flat()) {
      const [, w, h] = icon.match(/^(\d+)x(\d+):[0-9a-f]{16}$/);
      assert.equal(w, h);
      assert.ok(Number(w) >= 16, icon);
    }
  });

  test('the shell starting again ("TaskbarCreated") gets the icon back in its current look', async () => {
    const now = shown(taskbar);
    assert.equal(now.tip, tips.notConnected);
    const tray = findWindow('VESK Client Shell', trayClass);
    assert.equal(helper(['notify', 'delete', tray, '1']).status, 0);
    const seen = calls(taskbar).length;
    assert.equal(helper(['broadcast', 'TaskbarCreated']).status, 0);
    await waitFor('the icon added again', () => calls(taskbar).slice(seen).some((c) => c.op === 'add' && c.ok));
    assert.deepEqual(shown(taskbar), { ...now, op: 'add' });
  });
});

describe('client.exe: waking from sleep', () => {
  let client;
  before(async () => {
    client = await startWin('client');
    await waitFor('the tray window', () => findWindow('VESK Client Shell', trayClass) !== null);
  });
  after(() => client?.stop());

  test('each wake is logged once: both resume events of one wake count once, a suspend parts two wakes, other events say nothing', async () => {
    const events = [PBT.resumeAutomatic, PBT.resumeSuspend, PBT.powerStatusChange, PBT.suspend, PBT.resumeSuspend];
    for (const e of events) assert.ok(postToTray(WM_POWERBROADCAST, e), `posted ${e}`);
    await waitFor(() => `two lines; log:\n${client.log.messages().join('\n')}`, () => resumedLines(client) === 2);
    await sleep(1000); // nothing more follows
    assert.equal(resumedLines(client), 2);
    assert.equal(client.proc.exitCode, null);
  });
});
