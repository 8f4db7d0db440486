// Copying a playlist file picked on the device into the application: the
// bytes go to the back end in numbered base64 chunks (m3u_file_*), and the
// copy is then addressed as "zoq-file://<list id>/<file name>". The list id
// depends on the space as well as the name, so two spaces that import a file
// of the same name never overwrite or prune each other's copy.
import { currentSpace } from "../accounts/LocalSpace";
import { abortPlaylistFile, finishPlaylistFile, writePlaylistChunk } from "../backend/m3u";
import { sha256Bytes, toHex } from "../lib/sha256";
import type { ProviderCredentials } from "../vault/StorageService";
import { LOCAL_LIST_SCHEME, m3uCredentials } from "./sourceForm";

export const MAX_PLAYLIST_BYTES = 512 * 1024 * 1024;
export const CHUNK_BYTES = 2 * 1024 * 1024;
const MAX_NAME_CHARS = 60;

export type LocalM3uFileCode = "empty" | "too_large" | "copy_failed";

export class LocalM3uFileError extends Error {
  readonly code: LocalM3uFileCode;
  constructor(code: LocalM3uFileCode) {
    super(`local M3U file: ${code}`);
    this.name = "LocalM3uFileError";
    this.code = code;
  }
}

const INVISIBLE = /[\u0000-\u001f\u007f\u200b-\u200f\u202a-\u202e\u2066-\u2069\ufeff]/g;

export function cleanPlaylistName(name: string): string {
  const last = name.split(/[/\\]/).pop() ?? "";
  const cleaned = last.replace(INVISIBLE, "").trim();
  if (cleaned === "") return "liste.m3u";
  return Array.from(cleaned).slice(0, MAX_NAME_CHARS).join("");
}

/** 32 hex digits: the first 16 bytes of SHA-256("m3u-file:" + space id + ":" + lower-case name). */
export async function localListId(spaceId: string, cleanName: string): Promise<string> {
  const digest = await sha256Bytes(`m3u-file:${spaceId}:${cleanName.toLowerCase()}`);
  return toHex(digest.slice(0, 16));
}

export function base64OfBytes(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 32768) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 32768));
  }
  return btoa(binary);
}

export interface PickedFile {
  name: string;
  size: number;
  slice(start: number, end: number): Blob;
}

export async function importLocalPlaylist(file: PickedFile, onProgress: (fraction: number) => void): Promise<ProviderCredentials> {
  if (file.size === 0) throw new LocalM3uFileError("empty");
  if (file.size > MAX_PLAYLIST_BYTES) throw new LocalM3uFileError("too_large");
  const space = currentSpace();
  if (!space) throw new LocalM3uFileError("copy_failed");
  const name = cleanPlaylistName(file.name);
  const id = await localListId(space.id, name);
  try {
    for (let offset = 0; offset < file.size; offset += CHUNK_BYTES) {
      const end = Math.min(offset + CHUNK_BYTES, file.size);
      const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
      await writePlaylistChunk(id, offset, base64OfBytes(bytes));
      onProgress(Math.min(1, end / file.size));
    }
    await finishPlaylistFile(id);
  } catch {
    await abortPlaylistFile(id).catch(() => {});
    throw new LocalM3uFileError("copy_failed");
  }
  const creds = m3uCredentials(`${LOCAL_LIST_SCHEME}${id}/${encodeURIComponent(name)}`);
  if (!creds) throw new LocalM3uFileError("copy_failed");
  return creds;
}

/** What the playlist-file button of the source forms does with a chosen file. */
export const localPlaylistImporter = {
  importFile: importLocalPlaylist,
  errorKey: (err: unknown): string => `auth:error_m3u_file_${err instanceof LocalM3uFileError ? err.code : "copy_failed"}`,
};
