// The two-way exchange of My List with its hosted table, by three-way
// comparison against a baseline, the titles placed through swapped numbers.
import { getDatabase } from "../database/SQLite";
import { errorMessage } from "../lib/logger";
import { getDeviceProviderHash, getProviderHash } from "../stores/Preferences";
import { recordWatchlistOrigins, WATCHLIST_UPDATED } from "../watchlist/Watchlist";
import { placeTitles, titleKey, type PlacementItem } from "./placement";
import {
  checkCurrent,
  diffKeys,
  fetchAllRows,
  hosted,
  inScope,
  loadBaseline,
  log,
  millis,
  noteRefusal,
  updateBaseline,
  type Answer,
  type Scope,
} from "./syncCore";

import { announce, insertRows, stoppable, type SyncResult } from "./exchange";

// ---------------------------------------------------------------- watchlist

type ListType = "movie" | "series";
interface CloudWatchRow {
  tmdb_id: number;
  media_type: ListType;
  stream_id: number;
  provider_hash: string | null;
  added_at: string | null;
  updated_at: string | null;
}
interface LocalWatchRow {
  stream_id: number;
  tmdb_id: number;
  type: ListType;
  added_at: number;
  updated_at: number;
}

const itemKey = (tmdbId: number, streamId: number, type: string) => (tmdbId > 0 ? titleKey(tmdbId, type) : `s:${streamId}:${type}`);

export function syncWatchlist(userId: string, result: SyncResult): Promise<void> {
  return inScope("watchlist", () => stoppable(() => runWatchlist(userId, result)));
}

async function runWatchlist(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "watchlist";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudRows = await fetchAllRows<CloudWatchRow>("watchlist", "user_watchlist", ["stream_id", "media_type"], userId);
  const db = await getDatabase();
  const localRows = (await db.select<LocalWatchRow>("SELECT stream_id, tmdb_id, type, added_at, updated_at FROM watchlist")).map((r) => ({
    ...r,
    tmdb_id: Number(r.tmdb_id) || 0,
  }));
  result.cloudWatchlistItems.push(...cloudRows.map((r) => ({ tmdb_id: r.tmdb_id, type: r.media_type, provider_hash: r.provider_hash })));

  const cloudByNumber = new Map(cloudRows.map((r) => [`${r.stream_id}:${r.media_type}`, r]));
  const cloudByTitle = new Map<string, CloudWatchRow[]>();
  for (const r of cloudRows)
    if (r.tmdb_id > 0) cloudByTitle.set(`${r.tmdb_id}:${r.media_type}`, [...(cloudByTitle.get(`${r.tmdb_id}:${r.media_type}`) ?? []), r]);
  const localByNumber = new Map(localRows.map((r) => [`${r.stream_id}:${r.type}`, r]));
  const localByTitle = new Map<string, LocalWatchRow>();
  for (const r of localRows)
    if (r.tmdb_id > 0 && r.stream_id > 0 && !localByTitle.has(`${r.tmdb_id}:${r.type}`)) localByTitle.set(`${r.tmdb_id}:${r.type}`, r);

  const localKeys = new Set(localRows.filter((r) => r.tmdb_id > 0 || r.stream_id > 0).map((r) => itemKey(r.tmdb_id, r.stream_id, r.type)));
  const cloudKeys = new Set(cloudRows.map((r) => itemKey(r.tmdb_id, r.stream_id, r.media_type)));
  const d = diffKeys(localKeys, cloudKeys, baseline);
  const removedLocally = new Set(d.removedLocally);
  const removedInCloud = new Set(d.removedInCloud);

  // Cloud rows to pull, one per title (the later `updated_at`); the others are duplicates.
  const chosen = new Map<string, CloudWatchRow>();
  const duplicates: CloudWatchRow[] = [];
  for (const r of cloudRows) {
    const key = itemKey(r.tmdb_id, r.stream_id, r.media_type);
    if (removedLocally.has(key) || localByNumber.has(`${r.stream_id}:${r.media_type}`)) continue;
    if (r.tmdb_id > 0 && localByTitle.has(`${r.tmdb_id}:${r.media_type}`)) continue;
    const held = chosen.get(key);
    if (!held) chosen.set(key, r);
    else if (millis(r.updated_at) > millis(held.updated_at)) {
      duplicates.push(held);
      chosen.set(key, r);
    } else duplicates.push(r);
  }
  const pulled = [...chosen.values()];
  const plain = localRows.filter(
    (r) =>
      r.tmdb_id <= 0 &&
      r.stream_id > 0 &&
      !cloudByNumber.has(`${r.stream_id}:${r.type}`) &&
      !removedInCloud.has(itemKey(0, r.stream_id, r.type)),
  );
  const hash = getProviderHash();
  const toPlace: PlacementItem[] = [];
  for (const r of localByTitle.values()) {
    if (removedInCloud.has(titleKey(r.tmdb_id, r.type))) continue;
    const rows = cloudByTitle.get(`${r.tmdb_id}:${r.type}`) ?? [];
    if (rows.length === 1 && rows[0].stream_id === r.stream_id) continue;
    toPlace.push({ tmdb_id: r.tmdb_id, media_type: r.type, stream_id: r.stream_id, provider_hash: hash });
  }

  checkCurrent(userId, scope, generation);
  if (pulled.length) {
    await insertRows(
      db,
      "INSERT OR REPLACE INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at)",
      5,
      pulled.map((r) => [r.stream_id, r.tmdb_id, r.media_type, millis(r.added_at) || Date.now(), millis(r.updated_at) || Date.now()]),
    );
    const device = getDeviceProviderHash();
    await recordWatchlistOrigins(
      pulled.map(
        (r) => [`${r.stream_id}:${r.media_type}`, r.provider_hash && r.provider_hash !== device ? r.provider_hash : null] as const,
      ),
    );
  }
  if (duplicates.length) {
    for (const r of duplicates) void deleteCloudWatchRow(userId, r).catch(() => {});
    log.info(`Cleaned ${duplicates.length} cloud watchlist duplicates (same tmdb_id, different stream_id)`);
  }
  for (const key of removedInCloud) {
    const [kind, id, type] = key.split(":");
    if (kind === "t") await db.execute("DELETE FROM watchlist WHERE tmdb_id = ? AND type = ?", [Number(id), type]);
    else
      await db.execute("DELETE FROM watchlist WHERE stream_id = ? AND type = ? AND (tmdb_id IS NULL OR tmdb_id <= 0)", [Number(id), type]);
  }

  checkCurrent(userId, scope, generation);
  const keptDeletes: string[] = [];
  for (const key of removedLocally) {
    const rows = cloudRows.filter((r) => itemKey(r.tmdb_id, r.stream_id, r.media_type) === key);
    try {
      for (const r of rows) await deleteCloudWatchRow(userId, r);
    } catch (err) {
      log.warn("Cloud watchlist delete failed:", errorMessage(err));
      keptDeletes.push(key);
    }
  }
  const outcome = await placeTitles(userId, toPlace, (item) =>
    updateBaseline(scope, generation, { remove: [titleKey(item.tmdb_id, item.media_type)] }),
  );
  if (plain.length) {
    const { error } = (await hosted()
      .from("user_watchlist")
      .upsert(
        plain.map((r) => ({ user_id: userId, tmdb_id: 0, media_type: r.type, stream_id: r.stream_id, provider_hash: hash })),
        { onConflict: "user_id,stream_id,media_type" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert watchlist: ${error.message}`);
    }
  }
  const placedKeys = outcome.placed.map((i) => titleKey(i.tmdb_id, i.media_type));
  const pulledKeys = pulled.map((r) => itemKey(r.tmdb_id, r.stream_id, r.media_type));
  const kept = new Set(keptDeletes);
  await updateBaseline(scope, generation, {
    set: [...d.both, ...pulledKeys, ...placedKeys, ...plain.map((r) => itemKey(0, r.stream_id, r.type))].map((k) => [k, 0] as const),
    remove: [
      ...d.removedInCloud,
      ...d.removedLocally.filter((k) => !kept.has(k)),
      ...d.stale,
      ...outcome.vacated.map((i) => titleKey(i.tmdb_id, i.media_type)),
    ],
  });
  result.pulled.watchlist += pulled.length;
  result.pushed.watchlist += outcome.placed.length + plain.length;
  if (pulled.length || outcome.placed.length || plain.length || removedInCloud.size) announce(WATCHLIST_UPDATED);
}

async function deleteCloudWatchRow(userId: string, r: Pick<CloudWatchRow, "stream_id" | "media_type" | "tmdb_id">): Promise<void> {
  const { error } = (await hosted()
    .from("user_watchlist")
    .delete()
    .eq("user_id", userId)
    .eq("stream_id", r.stream_id)
    .eq("media_type", r.media_type)
    .eq("tmdb_id", r.tmdb_id)) as Answer;
  if (error) throw new Error(error.message);
}
