import { existsSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";
import { pageDist, uiRoot } from "./paths";

// Run by hand without a build, the suite builds the page itself first.
export default async function setup() {
  if (!existsSync(join(pageDist, "index.html"))) {
    await build({ root: uiRoot, logLevel: "warn", build: { outDir: pageDist, emptyOutDir: true } });
  }
}
