// The launcher's self-update, the Settings view and the Diagnose view in headless Chromium,
// against the real back end under the loopback host and a loopback vendor that serves an update
// signed at test time with the build's throw-away key.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { chmod, copyFile, mkdir, mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { freshProfile, launchBrowser, until } from "./support/browser.mjs";
import { hostExecutable, startHost } from "./support/loopback-host.mjs";

const resultsDir = new URL("./test-results/", import.meta.url);
// The vendor base URL that test builds compile in (cmake/Deployment.cmake).
const vendorPort = 38917;
const manifestPath = "/embervale/launcher/latest.json";
const packagePath = "/embervale/launcher/brannoc-embervale-launcher";
// <build>/launcher/embervale-test-host -> <build>/test-update-key/update.key
const secretKey = () => join(dirname(hostExecutable()), "..", "test-update-key", "update.key");

/** Base64 of the minisign signature file of `bytes`, as the manifest carries it. */
async function sign(folder, bytes) {
  const file = join(folder, `signed-${Date.now()}`);
  await writeFile(file, bytes);
  execFileSync("minisign", ["-S", "-s", secretKey(), "-m", file, "-x", `${file}.minisig`, "-t", "e2e package"]);
  return (await readFile(`${file}.minisig`)).toString("base64");
}

/** The vendor: the manifest as set, and the package sent in ten slow chunks. */
async function startVendor() {
  let manifest = { version: "0.2.10", url: "x", signature: "x" };
  let pkg = Buffer.alloc(0);
  const server = createServer(async (request, response) => {
    if (request.url === manifestPath) {
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify(manifest));
      return;
    }
    if (request.url === packagePath) {
      response.writeHead(200, { "Content-Length": pkg.length, "Content-Type": "application/octet-stream" });
      const step = Math.ceil(pkg.length / 10);
      for (let at = 0; at < pkg.length; at += step) {
        response.write(pkg.subarray(at, at + step));
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
      response.end();
      return;
    }
    response.writeHead(404).end();
  });
  await new Promise((resolve, reject) => server.listen(vendorPort, "127.0.0.1", resolve).on("error", reject));
  return {
    publish(version, bytes, signature) {
      manifest = {
        version,
        notes: "e2e",
        pub_date: "2025-06-01T10:00:00Z",
        platforms: { "linux-x86_64": { url: `http://127.0.0.1:${vendorPort}${packagePath}`, signature } },
      };
      pkg = bytes;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

async function shot(page, name) {
  // Springs settle well within this.
  await page.waitForTimeout(800);
  await mkdir(resultsDir, { recursive: true });
  await page.screenshot({ path: new URL(`${name}.png`, resultsDir).pathname });
}

/** A host running from a copy of its executable, so an installed update replaces the copy. */
async function startCopiedHost() {
  const folder = await mkdtemp(join(tmpdir(), "embervale-update-host-"));
  const executable = join(folder, "embervale-test-host");
  await copyFile(hostExecutable(), executable);
  await chmod(executable, 0o755);
  return { host: await startHost({ executable }), executable, folder };
}

async function openPage(context, host) {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(host.url);
  await page.getByText("v0.2.10", { exact: true }).waitFor({ timeout: 10_000 });
  return page;
}

const banner = (page) => page.locator("[data-launcher-update]");

describe("the launcher's self-update", () => {
  let vendor;
  let folder;
  before(async () => {
    vendor = await startVendor();
    folder = await mkdtemp(join(tmpdir(), "embervale-update-"));
  });
  after(async () => vendor?.close());

  test("announces, downloads, installs the signed package over the executable and relaunches", async () => {
    const pkg = Buffer.concat([Buffer.from("#!/bin/sh\necho launcher 0.2.11\n"), Buffer.alloc(400_000, 0x23)]);
    vendor.publish("0.2.11", pkg, await sign(folder, pkg));
    const { host, executable } = await startCopiedHost();
    const context = await launchBrowser(await freshProfile());
    try {
      const page = await openPage(context, host);
      await page.getByText("arranca solo en 2 s…").waitFor({ timeout: 10_000 });
      assert.equal(await banner(page).textContent(), "Actualizando launcher a 0.2.11 · arranca solo en 2 s…");
      await shot(page, "update-available");

      await page.getByText("Descargando launcher").waitFor({ timeout: 10_000 });
      assert.match(await banner(page).textContent(), /^Descargando launcher 0\.2\.11 · \d+%$/);
      await shot(page, "update-downloading");

      await page.getByText("Reiniciando con launcher").waitFor({ timeout: 20_000 });
      assert.equal(await banner(page).textContent(), "Reiniciando con launcher 0.2.11…");
      await shot(page, "update-ready");

      const log = await until(async () => {
        const l = await host.log();
        return l.process.length > 0 ? l : undefined;
      }, "the relaunch");
      assert.deepEqual(log.process, [{ op: "restart" }]);
      assert.deepEqual(await readFile(executable), pkg);
    } finally {
      await context.close();
      await host.stop();
    }
  });

  test("a package that does not match its signature ends in the error line, with nothing installed", async () => {
    const pkg = Buffer.from("#!/bin/sh\necho launcher 0.2.12\n");
    vendor.publish("0.2.12", pkg, await sign(folder, Buffer.from("#!/bin/sh\necho something else\n")));
    const { host, executable } = await startCopiedHost();
    const before = await readFile(executable);
    const context = await launchBrowser(await freshProfile());
    try {
      const page = await openPage(context, host);
      await page.getByText("No pude actualizar el launcher:").waitFor({ timeout: 20_000 });
      assert.equal(
        await banner(page).textContent(),
        "No pude actualizar el launcher: the update signature does not match the downloaded package",
      );
      await shot(page, "update-error");
      await page.getByRole("button", { name: "Cerrar" }).click();
      await banner(page).waitFor({ state: "detached" });

      assert.deepEqual((await host.log()).process, []);
      assert.ok((await readFile(executable)).equals(before));
    } finally {
      await context.close();
      await host.stop();
    }
  });
});

describe("the Settings and Diagnose views", () => {
  let vendor;
  before(async () => {
    vendor = await startVendor();
  });
  after(async () => vendor?.close());

  test("the environment switch keeps its choice across a reload; the update check finds nothing newer", async () => {
    vendor.publish("0.2.10", Buffer.from("same"), "x");
    const host = await startHost();
    const context = await launchBrowser(await freshProfile());
    try {
      const page = await openPage(context, host);
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByText("Ajustes del launcher").waitFor();
      await page.getByRole("button", { name: /Pruebas/ }).click();
      // No game folder is detected here, so nothing is written.
      await page.getByText("Settings actualizadas").waitFor();
      assert.equal(
        await page.locator("[data-preset-line]").textContent(),
        "203.0.113.10:25567 · key hhqshqm-bfhyyqmol-mopu",
      );
      await page.getByRole("button", { name: "Verificar actualización" }).click();
      await page.getByText("Al día").waitFor({ timeout: 10_000 });
      await page.getByRole("button", { name: "Avanzado" }).click();
      await page.getByText("Master key").waitFor();
      await shot(page, "settings");

      // A fresh load of the page (the address with the host's token, which the page removed).
      await page.goto("about:blank");
      await openPage(context, host);
      await page.getByRole("button", { name: "Settings" }).click();
      await page.getByText("Ajustes del launcher").waitFor();
      assert.equal(await page.getByRole("button", { name: /Pruebas/ }).getAttribute("aria-pressed"), "true");
      assert.equal(await banner(page).count(), 0);
    } finally {
      await context.close();
      await host.stop();
    }
  });

  test("the Diagnose view shows why a report could not be sent, and runs it again", async () => {
    const host = await startHost();
    const context = await launchBrowser(await freshProfile());
    try {
      const page = await openPage(context, host);
      await page.getByRole("button", { name: "Diagnose" }).click();
      await page.getByText("Reportar un problema").waitFor();
      await shot(page, "diagnose-idle");
      await page.getByRole("button", { name: /Recolectar y enviar/ }).click();
      await page.getByText("No se pudo subir").waitFor({ timeout: 10_000 });
      const card = page.locator("[data-diagnose-state]");
      assert.equal(await card.getAttribute("data-diagnose-state"), "error");
      // The rejection text of the first step that failed stands under the heading.
      assert.match(await card.textContent(), /^No se pudo subir.+Reintentar$/);
      await shot(page, "diagnose-error");
      await page.getByRole("button", { name: "Reintentar" }).click();
      await page.getByText("No se pudo subir").waitFor({ timeout: 10_000 });
    } finally {
      await context.close();
      await host.stop();
    }
  });
});
