// The back end's copy of a playlist file picked on the device (src/m3u): the
// bytes arrive in numbered base64 chunks under the list's id, then the copy
// is finished or abandoned.
import { invoke } from "../bridge";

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
