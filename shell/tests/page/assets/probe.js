// The native smoke test's page: a minimal client of the shell's page protocol that runs the checks
// and hands the results to the probe's own commands.
const pending = new Map();
const handlers = new Map();
const arrivals = [];
let nextId = 1;

window.__embervaleIpc = {
  dispatch(batch) {
    for (const message of JSON.parse(batch)) {
      if (message.kind === "event") {
        arrivals.push(`event:${message.event}`);
        for (const handler of handlers.get(message.event) ?? []) handler(message.payload);
        continue;
      }
      arrivals.push(`reply:${message.id}`);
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
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function main() {
  const mode = await invoke("probe_mode");
  const r = { mode, module: import.meta.url };
  r.version = await settle(invoke("plugin:app|version"));

  const events = [];
  handlers.set("probe-event", [(payload) => events.push(payload)]);
  r.listen = await settle(invoke("plugin:event|listen", { event: "probe-event" }));
  // Text that would break out of a script literal if it were pasted in.
  const tricky = 'q" b\\ ls\u2028ps\u2029 </script> ${x} `t` ñ';
  const echoId = nextId;
  r.echo = await settle(invoke("probe_echo", { text: tricky }));
  r.echo_matches = r.echo.ok && r.echo.value.text === tricky;
  r.events = events;
  // The command emits its events before it replies; they must arrive in that order.
  const at = (entry) => arrivals.indexOf(entry);
  r.events_before_reply = events.length === 2 && at("event:probe-event") < at(`reply:${echoId}`) &&
    arrivals.lastIndexOf("event:probe-event") < at(`reply:${echoId}`);

  r.not_found = await settle(invoke("Probe_echo"));
  r.set_title = await settle(invoke("plugin:window|set_title", { title: "x" }));
  r.fs = await settle(invoke("plugin:fs|read_file", { path: "/etc/passwd" }));
  r.opener_refused = await settle(invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }));
  r.opener = await settle(invoke("plugin:opener|open_url", { url: "https://example.invalid/opener" }));
  r.throws = await settle(invoke("probe_throw"));
  r.is_decorated = await settle(invoke("plugin:window|is_decorated"));
  r.title = await settle(invoke("plugin:window|title"));
  r.stylesheet = getComputedStyle(document.body).backgroundColor;

  r.stored = localStorage.getItem("probe");
  localStorage.setItem("probe", `kept-${mode}`);

  // The shell's link handling sends a _blank link to the system's handler; a plain link to another
  // origin is a navigation, which the shell denies (and hands to the system's handler too).
  document.getElementById("blank").click();
  document.getElementById("plain").click();
  await sleep(300);
  r.location = location.href;

  await invoke("probe_report", r);
  while (!(await invoke("probe_should_close"))) await sleep(100);
  invoke(mode === "restart" ? "plugin:process|restart" : "plugin:window|close");
}

// The drag region: each press asks the window to follow the pointer, then reports "drag-<n>".
let drags = 0;
document.getElementById("drag").addEventListener("mousedown", (e) => {
  if (e.button !== 0) return;
  e.preventDefault();
  const n = ++drags;
  invoke("plugin:window|start_dragging").then(() => invoke("probe_report", { mode: `drag-${n}` }));
});

main().catch((e) => invoke("probe_report", { fatal: String(e) }));
