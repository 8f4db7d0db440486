// Cloud synchronisation as the session drives it. Inert for now: the hosted
// user tables, the 900 s resync and the provider-scoped purge fill these
// bodies later; until then a signed-in user's data stays local and every
// call answers as if the cloud held nothing.
import { hostedClient } from "../accounts/hostedClient";
import { createStore } from "../stores/store";

/** Set when a hosted table refused a value (code 23514); cleared by a new sync user or a clean sync. */
export const syncRefusedStore = createStore(false);

export interface CloudWatchlistItem {
  tmdb_id: number;
  type: "movie" | "series";
  provider_hash: string | null;
}

export interface SyncResult {
  watchlistItems: CloudWatchlistItem[];
}

export interface CloudProgressRow {
  stream_id: number;
  tmdb_id: number;
  title: string;
  poster_url: string | null;
  time_seconds: number;
  duration_seconds: number;
  container_extension: string | null;
  updated_at: number;
}

/** Stops the resync timer; resolves once a running resync has ended. */
export async function stopResyncScheduler(): Promise<void> {}

/** Starts the resync timer for a user, optionally with a sync at once. */
export function startResyncScheduler(userId: string, immediate = false): void {
  void userId;
  void immediate;
}

let syncUser: string | null = null;

export function setSyncUser(userId: string | null): void {
  if (userId !== syncUser) syncRefusedStore.setState(false);
  syncUser = userId;
}

/** The user whose rows the sync reads and writes (none for a guest). */
export function getSyncUser(): string | null {
  return syncUser;
}

/** The hosted user tables in the order a purge deletes them. */
export const CLOUD_TABLES = [
  "user_preferences",
  "user_watchlist",
  "user_playback_progress",
  "user_livetv_bookmarks",
  "user_hidden_categories",
] as const;

/** Deletes every row of the sync user in each hosted user table; answers the tables whose delete failed. */
export async function purgeCloudData(): Promise<string[]> {
  const userId = syncUser;
  if (!userId) return [...CLOUD_TABLES];
  const failed: string[] = [];
  for (const table of CLOUD_TABLES) {
    try {
      const { error } = await hostedClient().from(table).delete().eq("user_id", userId);
      if (error) failed.push(table);
    } catch {
      failed.push(table);
    }
  }
  return failed;
}

export async function syncOnLogin(): Promise<SyncResult> {
  return { watchlistItems: [] };
}

export async function syncOnResume(): Promise<SyncResult> {
  return { watchlistItems: [] };
}

/** The user's `last_provider_hash` preference row in the cloud, or null. */
export async function fetchCloudProviderHash(): Promise<string | null> {
  return null;
}

/** Deletes the cloud rows tied to the previous provider (positions, live bookmarks, hidden categories). */
export async function purgeProviderCloudData(providerSpelling: string): Promise<void> {
  void providerSpelling;
}

/** Forgets the sync baselines of the provider's scopes, so that the next sync compares from scratch. */
export function clearProviderSyncBaselines(): void {}

export async function pushWatchlistUpdates(items: readonly unknown[], userId: string): Promise<void> {
  void items;
  void userId;
}

export async function deleteCloudProgress(streamId: number): Promise<void> {
  void streamId;
}

export async function upsertCloudProgress(row: CloudProgressRow): Promise<void> {
  void row;
}
