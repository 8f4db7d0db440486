// The back end's programme guide (src/guide): the download, parse and link of
// the XMLTV guide into the account database, its stop and the cancel of a
// stop, and the progress events of a running download.
import { invoke, listen, type UnlistenFn } from "../bridge";

export interface EpgSyncReply {
  programs_count: number;
  channels_count: number;
  duration_ms: number;
  filtered_out?: number;
}

/** One step of a running download: its phase, percent and the items counted so far. */
export interface EpgProgress {
  phase: string;
  progress: number;
  count: number;
}

export function fetchAndParseEpg(epgUrl: string, dbName: string, dnsProvider: string): Promise<EpgSyncReply> {
  return invoke<EpgSyncReply>("fetch_and_parse_epg", { epgUrl, dbName, dnsProvider });
}

export async function abortEpgSync(): Promise<void> {
  await invoke("abort_epg_sync");
}

export async function cancelEpgAbort(): Promise<void> {
  await invoke("cancel_epg_abort");
}

export function listenEpgProgress(handler: (p: EpgProgress) => void): Promise<UnlistenFn> {
  return listen<EpgProgress>("epg-progress", (e) => handler(e.payload));
}
