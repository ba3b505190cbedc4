// Reference runtimes for evaluation: RNNoise (wasm) and DNSMOS P.835 (ONNX Runtime).
// node eval_run.mjs rnnoise <list.json>   [[in.f32, out.f32], ...]: 48 kHz mono float32, a fresh state per file
// node eval_run.mjs dnsmos <model.onnx> <list.json> <out.json>   16 kHz float32 files
import fs from "fs";
import path from "path";
import { createRequire } from "module";
import { fileURLToPath } from "url";

const here = path.dirname(fileURLToPath(import.meta.url));
const reference = path.resolve(here, "../../tools/reference");
const require = createRequire(path.join(reference, "package.json"));

function readF32(file) {
  const buf = fs.readFileSync(file);
  return new Float32Array(buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength));
}

async function rnnoise(list) {
  const mod = await import(path.join(reference, "node_modules/@jitsi/rnnoise-wasm/dist/rnnoise-sync.js"));
  const m = await mod.default();
  const frame = 480;
  const ptr = m._malloc(frame * 4);
  for (const [input, output] of JSON.parse(fs.readFileSync(list, "utf8"))) {
    const st = m._rnnoise_create();
    const x = readF32(input);
    const y = new Float32Array(x.length);
    for (let i = 0; i + frame <= x.length; i += frame) {
      const heap = m.HEAPF32.subarray(ptr >> 2, (ptr >> 2) + frame);
      for (let j = 0; j < frame; j++) heap[j] = x[i + j] * 32768;
      m._rnnoise_process_frame(st, ptr, ptr);
      const out = m.HEAPF32.subarray(ptr >> 2, (ptr >> 2) + frame);
      for (let j = 0; j < frame; j++) y[i + j] = out[j] / 32768;
    }
    m._rnnoise_destroy(st);
    fs.writeFileSync(output, Buffer.from(y.buffer));
  }
  m._free(ptr);
}

const POLY = {
  sig: [-0.08397278, 1.22083953, 0.0052439],
  bak: [-0.13166888, 1.60915514, -0.39604546],
  ovrl: [-0.06766283, 1.11546468, 0.04602535],
};
const poly = (c, x) => c[0] * x * x + c[1] * x + c[2];

async function dnsmos(model, list, output) {
  const ort = require("onnxruntime-node");
  const session = await ort.InferenceSession.create(model);
  const files = JSON.parse(fs.readFileSync(list, "utf8"));
  const need = 144160;
  const results = {};
  for (const file of files) {
    let x = readF32(file);
    while (x.length < need) {
      const y = new Float32Array(x.length * 2);
      y.set(x); y.set(x, x.length);
      x = y;
    }
    const count = Math.floor(x.length / 16000 - 9.01) + 1;
    const sums = { sig: 0, bak: 0, ovrl: 0 };
    let n = 0;
    for (let w = 0; w < count; w++) {
      const start = w * 16000;
      if (start + need > x.length) break;
      const t = new ort.Tensor("float32", x.slice(start, start + need), [1, need]);
      const out = await session.run({ input_1: t });
      const raw = out[session.outputNames[0]].data;
      sums.sig += poly(POLY.sig, raw[0]);
      sums.bak += poly(POLY.bak, raw[1]);
      sums.ovrl += poly(POLY.ovrl, raw[2]);
      n++;
    }
    results[file] = { sig: sums.sig / n, bak: sums.bak / n, ovrl: sums.ovrl / n };
  }
  fs.writeFileSync(output, JSON.stringify(results));
}

const [cmd, ...args] = process.argv.slice(2);
const run = cmd === "rnnoise" ? rnnoise(...args) : cmd === "dnsmos" ? dnsmos(...args) : Promise.reject(new Error("usage"));
run.catch((e) => { console.error(e.stack || e); process.exit(1); });
