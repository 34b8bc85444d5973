// Writes every image of the icon group (packaging/vesk.ico, PNG-compressed entries) into a
// hicolor theme tree: <root>/<n>x<n>/apps/vesk-shell.png. Usage: node icon-sizes.mjs <ico> <root>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [icoPath, root] = process.argv.slice(2);
if (!icoPath || !root) {
  console.error('usage: node icon-sizes.mjs <ico> <hicolor root>');
  process.exit(2);
}
const ico = readFileSync(icoPath);
if (ico.readUInt16LE(0) !== 0 || ico.readUInt16LE(2) !== 1) throw new Error(`${icoPath}: not an icon file`);
const count = ico.readUInt16LE(4);
const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
for (let i = 0; i < count; i++) {
  const entry = 6 + 16 * i;
  const size = ico[entry] || 256; // 0 stands for 256
  const bytes = ico.readUInt32LE(entry + 8);
  const offset = ico.readUInt32LE(entry + 12);
  const image = ico.subarray(offset, offset + bytes);
  if (!image.subarray(0, 8).equals(png)) throw new Error(`${icoPath}: image ${i} is not PNG-compressed`);
  const folder = join(root, `${size}x${size}`, 'apps');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'vesk-shell.png'), image);
}
