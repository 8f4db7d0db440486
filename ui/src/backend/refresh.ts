// The back end's in-place catalogue refresh (src/refresh): one run per id,
// list by list, and its abort by the same id.
import { invoke } from "../bridge";

export type RefreshStatus = "done" | "unchanged" | "partial" | "failed" | "rate_limited" | "busy" | "aborted";

export interface RefreshListReport {
  list: string;
  outcome: string;
  added: number;
  changed: number;
  moved?: number;
  removed: number;
}

export interface RefreshReport {
  status: RefreshStatus;
  stopReason: string | null;
  retryAfterSec: number | null;
  lists: RefreshListReport[];
  failedLists: string[];
  progressRelinks: Array<{ from: number; to: number }>;
  epgRelinked: number;
  durationMs: number;
  bytesDownloaded: number;
}

export interface RefreshArgs {
  runId: number;
  host: string;
  username: string;
  password: string;
  dbName: string;
  dnsProvider: string;
  lists: string[] | null;
  mode: "auto" | "manual";
}

export function refreshCatalog(args: RefreshArgs): Promise<RefreshReport> {
  return invoke<RefreshReport>("refresh_catalog", { ...args });
}

export async function abortCatalogRefresh(runId: number): Promise<void> {
  await invoke("abort_catalog_refresh", { runId });
}
