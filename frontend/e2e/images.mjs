// Small, valid PNG files for the end-to-end run, made here so the run needs no image files.
import { deflateSync } from 'node:zlib'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(buf) {
  let c = 0xffffffff
  for (const byte of buf) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type, data) {
  const len = Buffer.alloc(4)
  len.writeUInt32BE(data.length)
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(body))
  return Buffer.concat([len, body, crc])
}

// An RGB image with a gradient tinted by `seed`, so that every file differs.
export function makePng(seed, width = 48, height = 32) {
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8 // bit depth
  header[9] = 2 // truecolour
  const raw = Buffer.alloc((width * 3 + 1) * height)
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1)
    for (let x = 0; x < width; x++) {
      raw[row + 1 + x * 3] = (x * 5 + seed * 37) & 0xff
      raw[row + 2 + x * 3] = (y * 7 + seed * 11) & 0xff
      raw[row + 3 + x * 3] = (seed * 53) & 0xff
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

// Writes one PNG file under each of `names` into `dir`, with seeds counting up from `firstSeed`.
export function writeNamedPngs(dir, names, firstSeed = 1) {
  mkdirSync(dir, { recursive: true })
  names.forEach((name, i) => writeFileSync(join(dir, name), makePng(firstSeed + i)))
  return names
}

// Writes `count` PNG files named img-01.png, img-02.png, ... into `dir`.
export function writePngs(dir, count, firstSeed = 1) {
  const names = Array.from({ length: count }, (_, i) => `img-${String(i + 1).padStart(2, '0')}.png`)
  return writeNamedPngs(dir, names, firstSeed)
}

// Command line: node images.mjs DIR COUNT [FIRST_SEED]
if (import.meta.url === `file://${process.argv[1]}`) {
  const [dir, count, seed] = process.argv.slice(2)
  writePngs(dir, Number(count), Number(seed ?? 1))
}
