// The back end's settings (src/settings): the application settings file,
// and the update check: the signed update manifest, read and verified; the pending update is kept by the shell under a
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

/** A setting of the application's settings file, as text ("true"/"false" for switches). */
export function getAppSetting(key: string): Promise<string> {
  return invoke<string>("get_app_setting", { key });
}

export async function setAppSetting(key: string, value: string): Promise<void> {
  await invoke("set_app_setting", { key, value });
}
