// The back-end commands the page calls (name, arguments, reply) and the records of their replies
// and event payloads, as the back end writes them (snake_case keys). Records the page passes
// back (a plan, a prerequisite entry) are sent unchanged.
import type { ClientPrefs } from "./client-prefs";
import type { DiagnoseResult } from "./diagnose-result";

export interface SkyrimInfo {
  install_path: string;
  exe_version: string | null;
  data_dir: string;
  plugins_dir: string;
  skse_loader: string;
  skse_present: boolean;
}

export interface PrereqEntry {
  url: string;
  sha256: string;
  size: number;
  version: string;
}

export interface PrereqsManifest {
  skse?: PrereqEntry | null;
  vcredist?: PrereqEntry | null;
}

/** Passed back to `apply_updates` exactly as received. */
export interface UpdatePlan {
  to_download: unknown[];
  [key: string]: unknown;
}

export interface CheckProgress {
  current_file: string;
  files_done: number;
  files_total: number;
}

export interface UpdateProgress {
  current_file: string;
  bytes_done: number;
  bytes_total: number;
  files_done: number;
  files_total: number;
}

export interface KillResult {
  killed: string[];
  not_running: string[];
}

export interface PingResult {
  online: boolean;
  master_reachable: boolean;
  latency_ms?: number | null;
  player_count?: number | null;
  max_players?: number | null;
  server_name?: string | null;
}

export interface NewsItem {
  id: string;
  date: string;
  title: string;
  body: string;
}

export interface NewsFeed {
  items?: NewsItem[];
}

export const checkProgressEvent = "update:check_progress";
export const updateProgressEvent = "update-progress";

/** A record the back end sent, passed back to it unchanged (an update plan, a prerequisite). */
export type BackendRecord = Record<string, unknown>;

export interface BridgeStatus {
  running: boolean;
  pid: number | null;
  log_path: string | null;
}

export interface MumbleStatus {
  installed: boolean;
  running: boolean;
  install_path: string | null;
}

type NoArgs = Record<string, never>;
type InstallPath = { installPath: string };

/** The back end's commands: name -> arguments -> reply. Records whose shape the page does not
 * read yet are `BackendRecord`. */
export interface Commands {
  detect_skyrim: { args: NoArgs; reply: SkyrimInfo };
  fetch_news: { args: NoArgs; reply: NewsFeed };
  fetch_manifest: { args: NoArgs; reply: BackendRecord };
  check_updates: { args: InstallPath; reply: UpdatePlan };
  force_check_updates: { args: InstallPath; reply: UpdatePlan };
  kill_skyrim: { args: NoArgs; reply: KillResult };
  apply_updates: { args: InstallPath & { plan: UpdatePlan }; reply: null };
  write_client_settings: { args: InstallPath & { prefs: ClientPrefs }; reply: null };
  read_client_settings: { args: InstallPath; reply: ClientPrefs | null };
  ping_server: { args: { serverIp: string; serverPort: number }; reply: PingResult };
  launch_game: { args: InstallPath; reply: null };
  start_voice_bridge: { args: { username?: string | null }; reply: BridgeStatus };
  stop_voice_bridge: { args: NoArgs; reply: BridgeStatus };
  voice_bridge_status: { args: NoArgs; reply: BridgeStatus };
  ensure_mumble_installed: { args: NoArgs; reply: MumbleStatus };
  start_mumble: { args: { username: string }; reply: MumbleStatus };
  stop_mumble: { args: NoArgs; reply: MumbleStatus };
  mumble_status: { args: NoArgs; reply: MumbleStatus };
  collect_diagnose: { args: InstallPath; reply: DiagnoseResult };
  fetch_prereqs: { args: NoArgs; reply: PrereqsManifest };
  install_skse: { args: InstallPath & { entry: PrereqEntry }; reply: null };
  install_vcredist: { args: { entry: PrereqEntry }; reply: null };
  add_defender_exclusion: { args: InstallPath; reply: null };
  read_installed_version: { args: InstallPath; reply: BackendRecord | null };
  verify_critical_files: { args: InstallPath & { paths: string[] }; reply: string[] };
}

export type Command = keyof Commands;
/** A command without arguments may be called without an object. */
export type CommandArgs<C extends Command> = Commands[C]["args"] extends NoArgs
  ? [args?: NoArgs]
  : [args: Commands[C]["args"]];
export type CommandReply<C extends Command> = Commands[C]["reply"];
