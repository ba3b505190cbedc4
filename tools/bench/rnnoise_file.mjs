// Denoises a 48 kHz mono 16-bit or float WAV with RNNoise (npm
// @jitsi/rnnoise-wasm) in 480-sample frames and prints one JSON line with
// the processing time. The peer in the file-denoising benchmark.
// Usage: node rnnoise_file.mjs IN.wav OUT.wav
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const pkg = createRequire(path.join(here, "../reference/package.json")).resolve("@jitsi/rnnoise-wasm/package.json");
const { default: createModule } = await import(pathToFileURL(path.join(path.dirname(pkg), "dist/rnnoise-sync.js")));

function readWav(file) {
  const b = fs.readFileSync(file);
  let off = 12, fmt, data;
  while (off + 8 <= b.length) {
    const id = b.toString("ascii", off, off + 4), size = b.readUInt32LE(off + 4);
    if (id === "fmt ") fmt = { tag: b.readUInt16LE(off + 8), channels: b.readUInt16LE(off + 10), rate: b.readUInt32LE(off + 12), bits: b.readUInt16LE(off + 22) };
    if (id === "data") data = b.subarray(off + 8, off + 8 + size);
    off += 8 + size + (size & 1);
  }
  if (!fmt || !data || fmt.channels !== 1 || fmt.rate !== 48000) throw new Error(`${file}: needs 48 kHz mono WAV`);
  if (fmt.bits === 16) return Float32Array.from(new Int16Array(data.buffer, data.byteOffset, data.length / 2), (x) => x / 32768);
  if (fmt.bits === 32) return new Float32Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.length));
  throw new Error(`${file}: 16-bit or float only`);
}

function writeWav16(file, samples) {
  const b = Buffer.alloc(44 + samples.length * 2);
  b.write("RIFF", 0); b.writeUInt32LE(36 + samples.length * 2, 4); b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24);
  b.writeUInt32LE(96000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write("data", 36);
  b.writeUInt32LE(samples.length * 2, 40);
  samples.forEach((x, i) => b.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(x * 32768))), 44 + 2 * i));
  fs.writeFileSync(file, b);
}

const t0 = process.hrtime.bigint();
const input = readWav(process.argv[2]);
const m = createModule();
await m.ready;
const state = m._rnnoise_create();
const frame = 480;
const ptr = m._malloc(frame * 4);
const heap = () => new Float32Array(m.HEAPF32.buffer, ptr, frame);
const out = new Float32Array(input.length);
const t1 = process.hrtime.bigint();
for (let i = 0; i + frame <= input.length; i += frame) {
  const h = heap();
  for (let n = 0; n < frame; n++) h[n] = input[i + n] * 32768;  // RNNoise works on the 16-bit scale
  m._rnnoise_process_frame(state, ptr, ptr);
  const o = heap();
  for (let n = 0; n < frame; n++) out[i + n] = o[n] / 32768;
}
const t2 = process.hrtime.bigint();
m._rnnoise_destroy(state);
writeWav16(process.argv[3], out);
const seconds = input.length / 48000;
console.log(JSON.stringify({ audio_seconds: seconds, process_seconds: Number(t2 - t1) / 1e9, total_seconds: Number(process.hrtime.bigint() - t0) / 1e9 }));
