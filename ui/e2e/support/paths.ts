import { fileURLToPath } from "node:url";
import { dirname, resolve } from "node:path";

const here = dirname(fileURLToPath(import.meta.url));
export const uiRoot = resolve(here, "../..");
export const repoRoot = resolve(uiRoot, "..");

/** The built page under test: the one the program embeds when the build names it. */
export const pageDist = process.env.CALVANE_PAGE_DIST ?? resolve(uiRoot, "dist");
export const artifactsDir = process.env.CALVANE_ARTIFACTS ?? resolve(repoRoot, "artifacts");
