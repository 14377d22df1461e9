/// <reference types="vitest/config" />
// Build of the launcher's page. The Geist fonts are taken from the installed package at build
// time (and served from it in development), so no font file lives in the source tree.
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

const fonts: Record<string, string> = {
  "fonts/Geist-Variable.woff2": "geist/dist/fonts/geist-sans/Geist-Variable.woff2",
  "fonts/GeistMono-Variable.woff2": "geist/dist/fonts/geist-mono/GeistMono-Variable.woff2",
};

function readFont(packagePath: string): Buffer {
  return readFileSync(fileURLToPath(new URL(`./node_modules/${packagePath}`, import.meta.url)));
}

function geistFonts(): Plugin {
  return {
    name: "embervale-geist-fonts",
    configureServer(server) {
      server.middlewares.use((request, response, next) => {
        const packagePath = fonts[(request.url ?? "").replace(/^\//, "").split("?")[0]];
        if (packagePath === undefined) return next();
        response.setHeader("Content-Type", "font/woff2");
        response.end(readFont(packagePath));
      });
    },
    generateBundle() {
      for (const [fileName, packagePath] of Object.entries(fonts)) {
        this.emitFile({ type: "asset", fileName, source: readFont(packagePath) });
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), geistFonts()],
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The stylesheet names the fonts by their final address; the plugin above emits them.
    rolldownOptions: { external: Object.keys(fonts).map((fileName) => `/${fileName}`) },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
  },
});
