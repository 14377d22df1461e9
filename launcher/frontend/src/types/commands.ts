// Replies and event payloads of the back-end commands the page calls, as the back end writes
// them (snake_case keys). Records the page passes back (a plan, a prerequisite entry) are sent
// unchanged.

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
