// The back end's update check (src/settings): the signed update manifest,
// read and verified; the pending update is kept by the shell under a
// resource id until it is installed.
import { invoke } from "../bridge";

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

/** The newer version on offer, or null when this one is current. */
export function checkForUpdate(): Promise<UpdateInfo | null> {
  return invoke<UpdateInfo | null>("zoq_update_check");
}
