// ONNX Runtime's time per frame on the same networks, for comparison with the
// engine's benchmark, on one thread. ONNX Runtime cannot stream these graphs:
// with `frames` 1 it runs one frame per call, the work a real-time caller does
// (the carried state aside); with more it runs a whole sequence at once, which
// turns every matrix-vector product into a matrix product (offline cost only).
//
//   node ort_time.mjs <folder with enc.onnx, erb_dec.onnx, df_dec.onnx> [frames]
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../../../tools/reference/package.json'));
const ort = require('onnxruntime-node');

const dir = process.argv[2];
const frames = Number(process.argv[3] ?? 1000);
const nets = {
  'enc.onnx': { feat_erb: [1, 1, 'S', 32], feat_spec: [1, 2, 'S', 96] },
  'erb_dec.onnx': { emb: [1, 'S', 512], e3: [1, 64, 'S', 8], e2: [1, 64, 'S', 8], e1: [1, 64, 'S', 16], e0: [1, 64, 'S', 32] },
  'df_dec.onnx': { emb: [1, 'S', 512], c0: [1, 64, 'S', 96] },
};

let total = 0, totalCpu = 0;
for (const [file, inputs] of Object.entries(nets)) {
  const session = await ort.InferenceSession.create(path.join(dir, file), {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const feeds = {};
  for (const [name, shape] of Object.entries(inputs)) {
    const dims = shape.map((d) => (d === 'S' ? frames : d));
    const data = Float32Array.from({ length: dims.reduce((a, b) => a * b, 1) }, () => Math.random() * 2 - 1);
    feeds[name] = new ort.Tensor('float32', data, dims);
  }
  await session.run(feeds);  // warm-up
  // Wall and CPU time of the best of five rounds: the machine may be shared.
  const calls = Math.max(1, Math.ceil(2000 / frames));
  let best = Infinity, bestCpu = Infinity;
  for (let rep = 0; rep < 5; ++rep) {
    const c0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    for (let k = 0; k < calls; ++k) await session.run(feeds);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e6 / calls);
    const c = process.cpuUsage(c0);
    bestCpu = Math.min(bestCpu, (c.user + c.system) / 1e3 / calls);
  }
  total += best / frames;
  totalCpu += bestCpu / frames;
  console.log(`${file.padEnd(14)} ${(best / frames).toFixed(4)} ms wall, ${(bestCpu / frames).toFixed(4)} ms CPU per frame`);
}
console.log(`${'one hop'.padEnd(14)} ${total.toFixed(4)} ms wall, ${totalCpu.toFixed(4)} ms CPU per frame`);
