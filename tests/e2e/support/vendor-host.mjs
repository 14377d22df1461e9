// The vendor web host and the master server of test builds, on loopback at the address the test
// build compiles in: fixed answers per path that a test can replace, hold back or count.
import { createServer } from "node:http";

// EMBERVALE_TEST_ENDPOINTS builds point the vendor base URL and the master here.
export const vendorPort = 38917;
export const serverInfoPath = "/api/servers/brannoc-embervale/serverinfo";

export const sampleNews = {
  items: [
    {
      id: "winter",
      date: "2026-05-12",
      title: "Temporada de invierno en Carrera Blanca",
      body: "Nuevo evento con recompensas semanales, un mercado nocturno y misiones de caravana.",
      url: "https://example.invalid/winter",
    },
    { id: "patch", date: "2026-05-10", title: "Parche 0.7.1", body: "Arreglos de sincronización de caballos." },
  ],
};

/** A reply: JSON `body`, text `body` with its `type`, or the bytes `raw`; `status` 200 unless given. */
function send(response, { status = 200, body = null, raw, type = "application/json" }) {
  const bytes = raw ?? Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
  response.writeHead(status, { "Content-Type": type, "Content-Length": bytes.length });
  response.end(bytes);
}

// The address is fixed, so another test run on this machine may hold it for a while.
async function listenWhenFree(server, port, timeoutMs = 120_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, "127.0.0.1", () => {
          server.off("error", reject);
          resolve();
        });
      });
      return;
    } catch (e) {
      if (e.code !== "EADDRINUSE" || Date.now() > deadline) throw e;
      await new Promise((resolve) => setTimeout(resolve, 500));
    }
  }
}

/** Listens on the compiled-in `vendorPort` unless `port` is given (0: a free one); `onRequest`
 * sees each request's method and path as it arrives. */
export async function startVendorHost({ port = vendorPort, onRequest } = {}) {
  const replies = new Map([
    ["/embervale/news.json", { body: sampleNews }],
    [serverInfoPath, { body: { name: "Brannoc Embervale", maxPlayers: 32, online: 7 } }],
  ]);
  const held = new Map();
  const requests = [];
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://127.0.0.1").pathname;
    requests.push(path);
    onRequest?.(request.method, path);
    const reply = replies.get(path) ?? { status: 404, body: "<html><body>Not Found</body></html>", type: "text/html" };
    const gate = held.get(path);
    if (gate === undefined) send(response, reply);
    else gate.waiting.push(() => send(response, replies.get(path) ?? reply));
  });
  await listenWhenFree(server, port);

  return {
    port: server.address().port,
    requests,
    count: (path) => requests.filter((p) => p === path).length,
    /** Replaces the reply to `path`. */
    reply(path, reply) {
      replies.set(path, reply);
    },
    /** Holds requests to `path` until the returned function is called. */
    hold(path) {
      const gate = { waiting: [] };
      held.set(path, gate);
      return () => {
        held.delete(path);
        for (const answer of gate.waiting.splice(0)) answer();
      };
    },
    async close() {
      for (const gate of held.values()) for (const answer of gate.waiting.splice(0)) answer();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
