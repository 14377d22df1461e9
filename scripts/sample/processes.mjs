// The processes of a run, read from /proc: who descends from a process, and whether a process
// seen earlier still runs (the same pid with the same start time).
import { readdirSync, readFileSync } from "node:fs";

/** { pid, ppid, start, name } of a running process, or null. */
export function processInfo(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    // The name stands in parentheses and may hold blanks; the fields after it are plain.
    const close = stat.lastIndexOf(")");
    const fields = stat.slice(close + 2).split(" ");
    if (fields[0] === "Z") return null; // ended, not yet collected
    return { pid, ppid: Number(fields[1]), start: fields[19], name: stat.slice(stat.indexOf("(") + 1, close) };
  } catch {
    return null;
  }
}

/** What a process runs, for a reader: its program, or the script an interpreter runs. */
export function commandOf(pid) {
  try {
    const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
    const base = (path) => path.split("/").at(-1);
    return ["node", "sh", "bash", "python3"].includes(base(argv[0] ?? "")) && argv[1]
      ? base(argv[1])
      : base(argv[0] ?? "");
  } catch {
    return "";
  }
}

/** Every living process below `pid`. */
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const info = processInfo(Number(entry));
    if (info === null) continue;
    if (!children.has(info.ppid)) children.set(info.ppid, []);
    children.get(info.ppid).push(info);
  }
  const found = [];
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      found.push(child);
      walk(child.pid);
    }
  };
  walk(pid);
  return found;
}

/** True while the process `seen` (a processInfo) still runs. */
export function stillRuns(seen) {
  const now = processInfo(seen.pid);
  return now !== null && now.start === seen.start;
}
