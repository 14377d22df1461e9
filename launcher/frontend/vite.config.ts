/// <reference types="vitest/config" />
// Build of the launcher's page. The Geist fonts are taken from the installed package at build
// time (and served from it in development), so no font file lives in the source tree. The
// deployment values come from the JSON file CMake generates beside the back end's header
// (EMBERVALE_DEPLOYMENT_JSON); Vitest uses fixed test values instead.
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

const deploymentModuleId = "virtual:embervale-deployment";
const deploymentKeys = ["gameServerIp", "masterBaseUrl", "discordInviteUrl"] as const;
const testDeployment: Record<(typeof deploymentKeys)[number], string> = {
  gameServerIp: "203.0.113.10",
  masterBaseUrl: "https://master.brannoc-embervale.invalid",
  discordInviteUrl: "https://discord.brannoc-embervale.invalid/invite",
};

function readDeployment(path: string): Record<string, string> {
  const values: unknown = JSON.parse(readFileSync(path, "utf8"));
  for (const key of deploymentKeys) {
    const value = (values as Record<string, unknown>)[key];
    if (typeof value !== "string" || value === "") throw new Error(`${path}: ${key} must be a non-empty string`);
  }
  return values as Record<string, string>;
}

function deploymentValues(): Plugin {
  const resolvedId = `\0${deploymentModuleId}`;
  return {
    name: "embervale-deployment",
    resolveId: (id) => (id === deploymentModuleId ? resolvedId : undefined),
    load(id) {
      if (id !== resolvedId) return undefined;
      const path = process.env.EMBERVALE_DEPLOYMENT_JSON;
      let values: Record<string, string>;
      if (path) values = readDeployment(path);
      else if (process.env.VITEST) values = testDeployment;
      else
        throw new Error(
          "EMBERVALE_DEPLOYMENT_JSON is not set: build the page through CMake, or point it at a build's generated/deployment.json",
        );
      return deploymentKeys.map((key) => `export const ${key} = ${JSON.stringify(values[key])};`).join("\n");
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), geistFonts(), deploymentValues()],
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
