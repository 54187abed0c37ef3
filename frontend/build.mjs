// Bundles the page into dist/ (index.html, app.js, app.css); the C++ build embeds dist/.
import { build } from "esbuild";
import { cpSync, mkdirSync } from "node:fs";

const out = process.argv[2] ?? "dist";
mkdirSync(out, { recursive: true });
await build({
  entryPoints: ["src/main.ts"],
  bundle: true,
  minify: true,
  sourcemap: false,
  target: "es2022",
  format: "iife",
  outfile: `${out}/app.js`,
  logLevel: "warning",
});
cpSync("public", out, { recursive: true });
