// The back end's device wipe (src/storage): the account database files and
// the poster thumbnails.
import { invoke } from "../bridge";

/** Deletes the named account database's files; with no name the back end refuses. */
export async function deleteDatabaseFiles(dbName: string | null): Promise<void> {
  await invoke("full_reset", { dbName });
}

export async function clearPosterCache(): Promise<void> {
  await invoke("poster_cache_clear");
}
