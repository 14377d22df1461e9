// The window test's page: a bare client of the native transport that calls every launcher
// command and a few near misses, then hands every answer to the test program's report command.
const pending = new Map();
let nextId = 1;

window.__embervaleIpc = {
  dispatch(batch) {
    for (const message of JSON.parse(batch)) {
      if (message.kind !== "reply") continue;
      const call = pending.get(message.id);
      if (call === undefined) continue;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    }
  },
};

function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.embervale.postMessage(JSON.stringify({ id, cmd, args }));
  });
}

const settle = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, error }),
  );

// label, command, arguments
const probes = [
  ["wrong_case", "Detect_skyrim", {}],
  ["trailing_space", "detect_skyrim ", {}],
  ["missing_key", "check_updates", {}],
  ["port_out_of_range", "ping_server", { serverIp: "127.0.0.1", serverPort: 70000 }],
  ["version", "plugin:app|version", {}],
  ["set_title", "plugin:window|set_title", { title: "x" }],
  ["read_file", "plugin:fs|read_file", { path: "/etc/passwd" }],
];

async function main() {
  const names = await invoke("window_test_commands");
  const report = { commands: [], probes: {} };
  // One at a time in table order, so stop_voice_bridge meets the bridge start_voice_bridge started.
  for (const name of names) report.commands.push({ name, ...(await settle(invoke(name, {}))) });
  for (const [label, cmd, args] of probes) report.probes[label] = await settle(invoke(cmd, args));
  await invoke("window_test_report", report);
}

main().catch((e) => invoke("window_test_report", { fatal: String(e) }));
