/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

// The fonts' licences travel with the fonts in the built tree.
function fontLicences(): Plugin {
  const licences: [string, string][] = [
    ["Fraunces-OFL.txt", "@fontsource-variable/fraunces/LICENSE"],
    ["SourceSans3-OFL.txt", "@fontsource-variable/source-sans-3/LICENSE"],
  ];
  return {
    name: "font-licences",
    generateBundle() {
      for (const [name, from] of licences) {
        const path = fileURLToPath(new URL(`./node_modules/${from}`, import.meta.url));
        this.emitFile({ type: "asset", fileName: `assets/${name}`, source: readFileSync(path) });
      }
    },
  };
}

export default defineConfig({
  plugins: [fontLicences()],
  build: {
    outDir: "dist/app",
    emptyOutDir: true,
    // Fonts as data: addresses would break the page's content policy.
    assetsInlineLimit: 0,
    modulePreload: false,
    target: "es2022",
  },
  test: {
    include: ["test/unit/**/*.test.ts"],
  },
});
