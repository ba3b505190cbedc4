// Runs an ONNX graph in ONNX Runtime for the Python side.
// Usage: node ort_run.cjs <request.json>
// request: {model, inputs: {name: {shape, file}}, outdir}; raw float32 files.
const path = require("path");
const fs = require("fs");
const { createRequire } = require("module");
const here = path.resolve(__dirname, "../../tools/reference/package.json");
const ort = createRequire(here)("onnxruntime-node");

async function main() {
  const req = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const session = await ort.InferenceSession.create(req.model);
  const feeds = {};
  for (const [name, spec] of Object.entries(req.inputs)) {
    const buf = fs.readFileSync(spec.file);
    const data = new Float32Array(buf.buffer, buf.byteOffset, buf.byteLength / 4);
    feeds[name] = new ort.Tensor("float32", Float32Array.from(data), spec.shape);
  }
  const results = await session.run(feeds);
  const out = {};
  for (const name of session.outputNames) {
    const t = results[name];
    const file = path.join(req.outdir, name + ".f32");
    fs.writeFileSync(file, Buffer.from(t.data.buffer, t.data.byteOffset, t.data.byteLength));
    out[name] = { shape: t.dims, file };
  }
  fs.writeFileSync(path.join(req.outdir, "outputs.json"), JSON.stringify(out));
}
main().catch((e) => { console.error(e.message || e); process.exit(1); });
