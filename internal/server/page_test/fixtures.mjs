// Small recordings and pictures made in memory for the browser tests.
import zlib from 'node:zlib';

// 16-bit PCM WAV with a 44-byte header.
export function wav(samples, { rate = 48000, channels = 1 } = {}) {
  const frames = Math.floor(samples.length / channels);
  const data = frames * channels * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0, 'ascii');
  b.writeUInt32LE(36 + data, 4);
  b.write('WAVE', 8, 'ascii');
  b.write('fmt ', 12, 'ascii');
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * 2, 28);
  b.writeUInt16LE(channels * 2, 32);
  b.writeUInt16LE(16, 34);
  b.write('data', 36, 'ascii');
  b.writeUInt32LE(data, 40);
  for (let i = 0; i < frames * channels; i++) {
    const v = Math.max(-1, Math.min(1, samples[i]));
    b.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  return b;
}

// A rising sweep, the kind of sound the matcher recognises reliably.
export function chirp({ seconds = 0.6, from = 300, to = 3000, gain = 0.7, rate = 48000 } = {}) {
  const n = Math.round(seconds * rate);
  const out = new Float32Array(n);
  let phase = 0;
  for (let i = 0; i < n; i++) {
    const f = from + (to - from) * (i / n);
    phase += (2 * Math.PI * f) / rate;
    const edge = Math.min(1, i / 480, (n - i) / 480);
    out[i] = gain * edge * Math.sin(phase);
  }
  return out;
}

// Deterministic quiet noise, to pad a recording around an effect.
export function bed({ seconds = 1, gain = 0.0003, rate = 48000, seed = 1 } = {}) {
  const n = Math.round(seconds * rate);
  const out = new Float32Array(n);
  let s = seed >>> 0;
  for (let i = 0; i < n; i++) {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    out[i] = gain * ((s / 4294967296) * 2 - 1);
  }
  return out;
}

export function concat(...parts) {
  const out = new Float32Array(parts.reduce((a, p) => a + p.length, 0));
  let o = 0;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

// An RGBA PNG whose pixel (x, y) is colour(x, y) = [r, g, b, a].
export function png(width, height, colour) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = colour(x, y);
      const o = y * (width * 4 + 1) + 1 + x * 4;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
      raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A checkerboard icon in two colours.
export function checkerPng(size, a, b) {
  return png(size, size, (x, y) => ((x >> 3) + (y >> 3)) % 2 ? a : b);
}

// The same signal on both channels, interleaved.
export function stereo(mono) {
  const out = new Float32Array(mono.length * 2);
  for (let i = 0; i < mono.length; i++) {
    out[2 * i] = mono[i];
    out[2 * i + 1] = mono[i];
  }
  return out;
}

// A PCM WAV whose data chunk is the last chunk, its sound played n times over.
export function repeatWav(bytes, n) {
  const at = bytes.indexOf('data', 12, 'ascii') + 8;
  const pcm = bytes.subarray(at, at + bytes.readUInt32LE(at - 4));
  const head = Buffer.from(bytes.subarray(0, at));
  head.writeUInt32LE(pcm.length * n, at - 4);
  head.writeUInt32LE(at - 8 + pcm.length * n, 4);
  return Buffer.concat([head, ...Array(n).fill(pcm)]);
}
