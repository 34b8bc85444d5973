// The built .exe files read as PE images: 64-bit, graphical subsystem, the icon resources, the
// client's manifest, a runtime linked in (no MinGW DLLs), the system's calls in the import table,
// and nothing there that the programs must start without.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { winBin } from './lib.mjs';
import { repoDir } from '../lib/programs.mjs';

const RT_ICON = 3;
const RT_GROUP_ICON = 14;
const RT_MANIFEST = 24;
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function readPE(file) {
  const b = readFileSync(file);
  const pe = b.readUInt32LE(0x3c);
  assert.equal(b.toString('latin1', pe, pe + 4), 'PE\0\0', `${file}: no PE signature`);
  const coff = pe + 4;
  const sectionCount = b.readUInt16LE(coff + 2);
  const optSize = b.readUInt16LE(coff + 16);
  const opt = coff + 20;
  const sections = [];
  for (let i = 0, s = opt + optSize; i < sectionCount; i++, s += 40)
    sections.push({ va: b.readUInt32LE(s + 12), vsize: b.readUInt32LE(s + 8), raw: b.readUInt32LE(s + 20), rawSize: b.readUInt32LE(s + 16) });
  const off = (rva) => {
    const s = sections.find((x) => rva >= x.va && rva < x.va + Math.max(x.vsize, x.rawSize));
    assert.ok(s, `rva ${rva} in no section`);
    return rva - s.va + s.raw;
  };
  const dir = (i) => ({ rva: b.readUInt32LE(opt + 112 + i * 8), size: b.readUInt32LE(opt + 112 + i * 8 + 4) });
  return {
    machine: b.readUInt16LE(coff),
    magic: b.readUInt16LE(opt),
    subsystem: b.readUInt16LE(opt + 68),
    resources: readResources(b, off, dir(2).rva),
    imports: readImports(b, off, dir(1).rva),
  };
}

// type -> id -> lang -> bytes (numeric ids only; names are kept as "name:<offset>").
function readResources(b, off, rootRva) {
  const base = off(rootRva);
  const entries = (at) => {
    const n = b.readUInt16LE(at + 12) + b.readUInt16LE(at + 14);
    return [...Array(n).keys()].map((i) => {
      const name = b.readUInt32LE(at + 16 + i * 8);
      const data = b.readUInt32LE(at + 16 + i * 8 + 4);
      return { id: name & 0x80000000 ? `name:${name & 0x7fffffff}` : name, sub: (data & 0x80000000) !== 0, at: base + (data & 0x7fffffff) };
    });
  };
  const out = new Map();
  for (const t of entries(base)) {
    const ids = new Map();
    for (const i of entries(t.at)) {
      const langs = new Map();
      for (const l of entries(i.at)) {
        const rva = b.readUInt32LE(l.at);
        const size = b.readUInt32LE(l.at + 4);
        langs.set(l.id, b.subarray(off(rva), off(rva) + size));
      }
      ids.set(i.id, langs);
    }
    out.set(t.id, ids);
  }
  return out;
}

// DLL name (lower case) -> procedure names imported by name.
function readImports(b, off, rva) {
  const out = new Map();
  const cstr = (at) => b.toString('latin1', at, b.indexOf(0, at));
  for (let d = off(rva); ; d += 20) {
    const nameRva = b.readUInt32LE(d + 12);
    if (nameRva === 0) break;
    const thunkRva = b.readUInt32LE(d) || b.readUInt32LE(d + 16);
    const names = [];
    for (let t = off(thunkRva); ; t += 8) {
      const v = b.readBigUInt64LE(t);
      if (v === 0n) break;
      if (!(v & 0x8000000000000000n)) names.push(cstr(off(Number(v)) + 2));
    }
    out.set(cstr(off(nameRva)).toLowerCase(), names);
  }
  return out;
}

// The images of packaging/vesk.ico: [{ width, height, bits, data }].
function icoImages() {
  const b = readFileSync(join(repoDir, 'packaging', 'vesk.ico'));
  return [...Array(b.readUInt16LE(4)).keys()].map((i) => {
    const e = 6 + i * 16;
    const size = b.readUInt32LE(e + 8);
    const at = b.readUInt32LE(e + 12);
    return { width: b[e] || 256, height: b[e + 1] || 256, bits: b.readUInt16LE(e + 6), data: b.subarray(at, at + size) };
  });
}

// System calls each program makes through its import table, by library: the tray, the window
// control and the web view host's (the runtime's registration included), the host figures', and
// the loopback owner check's.
const linked = {
  client: {
    'user32.dll': [
      'RegisterClassExW', 'CreateWindowExW', 'DefWindowProcW', 'DestroyWindow', 'PostQuitMessage', 'GetMessageW',
      'TranslateMessage', 'DispatchMessageW', 'LoadIconW', 'CreatePopupMenu', 'AppendMenuW', 'TrackPopupMenu',
      'DestroyMenu', 'GetCursorPos', 'SetForegroundWindow', 'FindWindowW', 'ShowWindow', 'IsWindow', 'PostMessageW',
      'EnumWindows', 'GetWindowTextLengthW', 'GetWindowTextW', 'RegisterWindowMessageW', 'IsWindowVisible',
      'CharLowerBuffW', 'GetSystemMetrics', 'GetClientRect', 'LoadImageW', 'LoadCursorW', 'SetTimer', 'KillTimer',
      'MonitorFromPoint', 'GetMonitorInfoW', 'SetWindowPos',
    ],
    'shell32.dll': ['Shell_NotifyIconW'],
    'shcore.dll': ['GetDpiForMonitor'],
    'ole32.dll': ['CoInitializeEx'],
    'iphlpapi.dll': ['GetExtendedTcpTable'],
    'advapi32.dll': ['RegOpenKeyExW', 'RegGetValueW', 'RegCloseKey'],
  },
  server: {
    'kernel32.dll': ['GlobalMemoryStatusEx', 'GetDiskFreeSpaceExW', 'GetTickCount64'],
    'iphlpapi.dll': ['GetExtendedTcpTable'],
  },
};

// What each program's manifest must say; the server has no window, and no manifest.
const manifests = {
  client: [
    /<dpiAwareness xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2016\/WindowsSettings">PerMonitorV2, PerMonitor<\/dpiAwareness>/,
    /<dpiAware xmlns="http:\/\/schemas\.microsoft\.com\/SMI\/2005\/WindowsSettings">true\/pm<\/dpiAware>/,
    /<requestedExecutionLevel level="asInvoker" uiAccess="false"\/>/,
  ],
  server: null,
};

// Loaded at run time where present, so never in the import table: NVML, and the WebView2 runtime
// with the SDK's loader, which the client does without.
const optional = ['nvml.dll', 'embeddedbrowserwebview.dll', 'webview2loader.dll'];

for (const role of ['server', 'client']) {
  describe(`${role}.exe`, () => {
    const pe = readPE(join(winBin, `${role}.exe`));

    test('is a 64-bit image of the graphical subsystem', () => {
      assert.equal(pe.machine, 0x8664);
      assert.equal(pe.magic, 0x20b);
      assert.equal(pe.subsystem, 2);
    });

    test('carries icon group 1 with the seven PNG images of vesk.ico as icons 2 to 8, US English', () => {
      const groups = pe.resources.get(RT_GROUP_ICON);
      assert.deepEqual([...groups.keys()], [1]);
      assert.deepEqual([...groups.get(1).keys()], [1033]);
      const g = groups.get(1).get(1033);
      assert.deepEqual([g.readUInt16LE(0), g.readUInt16LE(2), g.readUInt16LE(4)], [0, 1, 7]);
      assert.equal(g.length, 6 + 7 * 14);

      const icons = pe.resources.get(RT_ICON);
      assert.deepEqual([...icons.keys()], [2, 3, 4, 5, 6, 7, 8]);
      const source = icoImages();
      assert.deepEqual(source.map((s) => s.width), [16, 24, 32, 48, 64, 128, 256]);
      source.forEach((img, i) => {
        const e = 6 + i * 14;
        const id = g.readUInt16LE(e + 12);
        assert.equal(id, 2 + i);
        assert.deepEqual([g[e] || 256, g[e + 1] || 256, g.readUInt16LE(e + 6)], [img.width, img.height, 32]);
        assert.deepEqual([...icons.get(id).keys()], [1033]);
        const data = icons.get(id).get(1033);
        assert.equal(g.readUInt32LE(e + 8), data.length);
        assert.ok(data.subarray(0, 8).equals(PNG), `icon ${id} is not a PNG`);
        assert.equal(data.readUInt32BE(16), img.width);
        assert.ok(data.equals(img.data), `icon ${id} differs from vesk.ico`);
      });
    });

    test(manifests[role] ? 'carries one manifest (resource 24/1) declaring per-monitor DPI awareness' : 'carries no manifest', () => {
      const found = pe.resources.get(RT_MANIFEST);
      if (!manifests[role]) return assert.equal(found, undefined);
      assert.deepEqual([...found.keys()], [1]);
      const langs = [...found.get(1).values()];
      assert.equal(langs.length, 1);
      const xml = langs[0].toString('utf8');
      for (const m of manifests[role]) assert.match(xml, m);
    });

    test('runs alone: no MinGW runtime DLLs imported', () => {
      for (const dll of pe.imports.keys()) assert.doesNotMatch(dll, /^lib|gcc|stdc\+\+|pthread/, dll);
    });

    test('imports its system calls, and nothing that it must start without', () => {
      for (const [dll, names] of Object.entries(linked[role])) {
        const imported = new Set(pe.imports.get(dll) || []);
        assert.deepEqual(names.filter((n) => !imported.has(n)), [], dll);
      }
      for (const dll of optional) assert.ok(!pe.imports.has(dll), dll);
    });
  });
}
