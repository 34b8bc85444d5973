#!/usr/bin/env node
// Draws the VESK emblem from one vector description and writes every icon asset:
//   web/icon.png        256 x 256, 8-bit RGB, no alpha, opaque white ground
//   packaging/vesk.ico  icon group of seven PNG images (16 ... 256 px), same artwork
// No dependencies beyond Node itself: shapes are signed-distance functions sampled on a
// sub-pixel grid (anti-aliasing by supersampling), the PNG writer uses node:zlib and a CRC32.
import { deflateSync } from 'node:zlib';
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

// ---- the emblem, in unit coordinates (0..1 on both axes, y down) ----------------------------

const WHITE = [0xff, 0xff, 0xff];
const INK = [0x17, 0x1a, 0x1d];  // --text: the dark tile
const BLUE = [0x1f, 0x5b, 0xff]; // --blue: accent
const BLUE_LIGHT = [0x5c, 0x8a, 0xff]; // the accent stroke, lifted so it reads on the dark tile

// Signed distance to a rounded box centred at (cx, cy) with half sizes (hx, hy) and radius r.
function roundedBox(x, y, cx, cy, hx, hy, r) {
  const qx = Math.abs(x - cx) - hx + r;
  const qy = Math.abs(y - cy) - hy + r;
  const ox = Math.max(qx, 0), oy = Math.max(qy, 0);
  return Math.hypot(ox, oy) + Math.min(Math.max(qx, qy), 0) - r;
}

// Signed distance to a capsule (a segment a-b with round caps) of radius r.
function capsule(x, y, ax, ay, bx, by, r) {
  const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - dx * t, py - dy * t) - r;
}

// Layers, bottom to top. Each has a colour and an inside test (distance < 0).
const STROKE = 0.07;
const V_TOP = 0.27, V_BOTTOM = 0.675, V_LEFT = 0.3, V_RIGHT = 0.7;
const leftArm = (x, y) => capsule(x, y, V_LEFT, V_TOP, 0.5, V_BOTTOM, STROKE);
const rightArm = (x, y) => capsule(x, y, 0.5, V_BOTTOM, V_RIGHT, V_TOP, STROKE);
const layers = [
  // dark tile with generous corners
  { color: INK, d: (x, y) => roundedBox(x, y, 0.5, 0.5, 0.4375, 0.4375, 0.2) },
  // right arm of the V in the accent blue
  { color: BLUE_LIGHT, d: rightArm },
  // a thin gap of tile colour where the white arm crosses the blue one
  { color: INK, d: (x, y) => leftArm(x, y) - 0.024 },
  // left arm of the V, white, on top
  { color: WHITE, d: leftArm },
  // accent bar under the mark
  { color: BLUE, d: (x, y) => roundedBox(x, y, 0.5, 0.8, 0.09, 0.018, 0.018) },
];

function sample(x, y) {
  let c = WHITE;
  for (const layer of layers) if (layer.d(x, y) < 0) c = layer.color;
  return c;
}

// Renders the emblem at size x size pixels, averaging an n x n grid of samples per pixel.
function render(size) {
  const n = size <= 32 ? 16 : size <= 64 ? 8 : 6;
  const rgb = Buffer.alloc(size * size * 3);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const c = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
          r += c[0]; g += c[1]; b += c[2];
        }
      }
      const k = n * n, o = (py * size + px) * 3;
      rgb[o] = Math.round(r / k);
      rgb[o + 1] = Math.round(g / k);
      rgb[o + 2] = Math.round(b / k);
    }
  }
  return rgb;
}

// ---- PNG writer (8-bit RGB, colour type 2) ------------------------------------------------

const CRC_TABLE = new Uint32Array(256).map((_, i) => {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function encodePNG(size, rgb) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // colour type: RGB, no alpha
  ihdr[10] = 0; // deflate
  ihdr[11] = 0; // adaptive filtering
  ihdr[12] = 0; // no interlace
  // Each scan line gets the "Up" filter (type 2): flat areas compress to almost nothing.
  const stride = size * 3;
  const raw = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) {
    const o = y * (stride + 1);
    raw[o] = 2;
    for (let i = 0; i < stride; i++) {
      const up = y > 0 ? rgb[(y - 1) * stride + i] : 0;
      raw[o + 1 + i] = (rgb[y * stride + i] - up) & 0xff;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---- ICO writer (PNG-compressed entries) --------------------------------------------------

function encodeICO(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);             // reserved
  header.writeUInt16LE(1, 2);             // type: icon
  header.writeUInt16LE(images.length, 4); // image count
  const dir = Buffer.alloc(16 * images.length);
  let offset = header.length + dir.length;
  images.forEach(({ size, png }, i) => {
    const o = i * 16;
    dir[o] = size >= 256 ? 0 : size;      // width, 0 means 256
    dir[o + 1] = size >= 256 ? 0 : size;  // height
    dir[o + 2] = 0;                       // no palette
    dir[o + 3] = 0;                       // reserved
    dir.writeUInt16LE(1, o + 4);          // planes
    dir.writeUInt16LE(32, o + 6);         // bits per pixel
    dir.writeUInt32LE(png.length, o + 8);
    dir.writeUInt32LE(offset, o + 12);
    offset += png.length;
  });
  return Buffer.concat([header, dir, ...images.map((im) => im.png)]);
}

// ---- write the assets ---------------------------------------------------------------------

const SIZES = [16, 24, 32, 48, 64, 128, 256];
const images = SIZES.map((size) => ({ size, png: encodePNG(size, render(size)) }));

const iconPath = join(root, 'web', 'icon.png');
const icoPath = join(root, 'packaging', 'vesk.ico');
mkdirSync(dirname(iconPath), { recursive: true });
writeFileSync(iconPath, images.find((im) => im.size === 256).png);
writeFileSync(icoPath, encodeICO(images));
console.log(`wrote ${iconPath}`);
console.log(`wrote ${icoPath} (${SIZES.join(', ')} px)`);
