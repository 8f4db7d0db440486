// The back end's copy of a playlist file picked on the device (src/m3u): the
// bytes arrive in numbered base64 chunks under the list's id, then the copy
// is finished or abandoned.
import { invoke } from "../bridge";
import type { IngestReport } from "./xtream";

/** Writes one chunk at its byte offset. */
export async function writePlaylistChunk(id: string, offset: number, data: string): Promise<void> {
  await invoke("m3u_file_write", { id, offset, data });
}

export async function finishPlaylistFile(id: string): Promise<void> {
  await invoke("m3u_file_finish", { id });
}

export async function abortPlaylistFile(id: string): Promise<void> {
  await invoke("m3u_file_abort", { id });
}

/** Downloads (or reads the device copy of) a playlist and writes it into the account database. */
export function ingestM3u(args: { url: string; dbName: string; dnsProvider: string }): Promise<IngestReport> {
  return invoke<IngestReport>("ingest_m3u", { ...args });
}

export async function cancelM3uIngestion(): Promise<void> {
  await invoke("cancel_m3u_ingestion", {});
}
