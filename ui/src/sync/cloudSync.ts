// Cloud synchronisation as the session drives it: the full two-way exchange
// of each kind with the hosted user tables (preferences by time, My List,
// playback positions, live-TV bookmarks and hidden categories by three-way
// comparison against a baseline), the 900 s resync schedule that waits for
// playback to end, the purge of provider data on a change of provider, and
// the full purge of the full reset. Without a sync user all of it is inert.
import { getDatabase, getMeta, setMeta, type DatabaseHandle } from "../database/SQLite";
import { errorMessage } from "../lib/logger";
import { isPlaybackActive, onPlaybackActivityChange } from "../player/PlaybackActivity";
import { PROGRESS_EVENT } from "../player/PlaybackProgress";
import { devLog } from "../stores/devLog";
import { reloadFromDb as reloadHidden } from "../stores/HiddenCategories";
import { reloadFromDb as reloadBookmarks } from "../stores/LiveTvBookmarks";
import { getDeviceProviderHash, getProviderHash, hashProviderAddress, reloadPreferences } from "../stores/Preferences";
import { recordWatchlistOrigins, WATCHLIST_UPDATED } from "../watchlist/Watchlist";
import { placeTitles, titleKey, type PlacementItem } from "./placement";
import {
  MAX_ID_BYTES,
  StoppedRun,
  bytes,
  checkCurrent,
  chunks,
  clearBaselines,
  diffKeys,
  fetchAllRows,
  generationOf,
  getSyncUser,
  guardRemovals,
  hosted,
  invalidateBaselines,
  inScope,
  isAccountCurrent,
  iso,
  loadBaseline,
  log,
  millis,
  noteRefusal,
  syncRefusedStore,
  updateBaseline,
  type Answer,
  type Scope,
} from "./syncCore";
import { fitPlaybackRow, placeAndRecord } from "./cloudWriters";

export {
  clearBaselines,
  cloudWritesRefused,
  forgetBaselineKeys,
  getSyncUser,
  hasSyncUser,
  invalidateBaselines,
  setSyncUser,
  subscribeCloudWritesRefused,
  syncRefusedStore,
} from "./syncCore";
export { placeWatchlistTitles } from "./placement";

export interface CloudWatchlistItem {
  tmdb_id: number;
  type: "movie" | "series";
  provider_hash: string | null;
}

type Kind = "preferences" | "watchlist" | "playback" | "liveTv" | "hiddenCategories";
type Counts = Record<Kind, number>;

export interface SyncResult {
  pushed: Counts;
  pulled: Counts;
  errors: string[];
  cloudWatchlistItems: CloudWatchlistItem[];
  /** The same list, under the name the session reads. */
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

const zero = (): Counts => ({ preferences: 0, watchlist: 0, playback: 0, liveTv: 0, hiddenCategories: 0 });
const newResult = (): SyncResult => {
  const items: CloudWatchlistItem[] = [];
  return { pushed: zero(), pulled: zero(), errors: [], cloudWatchlistItems: items, watchlistItems: items };
};
const announce = (name: string) => typeof window !== "undefined" && window.dispatchEvent(new Event(name));
const CHUNK = 200;

/**
 * Writes rows in one statement: `head` is "INSERT ... (columns)", `tail` an
 * optional conflict clause. The rows cross the bridge as one JSON text that
 * SQLite reads itself (`json_each`, in the rows' order), not as one bound
 * value each: a large pull costs one small statement and one trip, where
 * tens of thousands of separate values cost several times the insert.
 */
async function insertRows(db: DatabaseHandle, head: string, width: number, rows: unknown[][], tail = ""): Promise<void> {
  if (!rows.length) return;
  const columns = Array.from({ length: width }, (_, i) => `value ->> ${i}`).join(", ");
  // The ORDER BY also tells SQLite that an ON CONFLICT after it is the upsert clause, not a join's.
  await db.execute(`${head} SELECT ${columns} FROM json_each(?) ORDER BY key${tail}`, [JSON.stringify(rows)]);
}

async function stoppable(run: () => Promise<void>): Promise<void> {
  try {
    await run();
  } catch (err) {
    if (err instanceof StoppedRun) return log.warn(err.message);
    throw err;
  }
}

// ---------------------------------------------------------------- preferences

export async function syncPreferences(userId: string, result: SyncResult): Promise<void> {
  const { data, error } = (await hosted().from("user_preferences").select("key,value,updated_at").eq("user_id", userId)) as Answer<
    Array<{ key: string; value: string; updated_at: string }>
  >;
  if (error) throw new Error(`Supabase fetch prefs: ${error.message}`);
  const db = await getDatabase();
  const local = new Map(
    (await db.select<{ key: string; value: string; updated_at: number }>("SELECT key, value, updated_at FROM user_preferences")).map(
      (r) => [r.key, r],
    ),
  );
  const cloud = new Map((data ?? []).map((r) => [r.key, { value: r.value, at: millis(r.updated_at) }]));
  const pull: Array<[string, string, number]> = [];
  const push: Array<{ key: string; value: string; at: number }> = [];
  for (const [key, c] of cloud) {
    const l = local.get(key);
    if (!l || c.at > Number(l.updated_at)) pull.push([key, c.value ?? "", c.at]);
  }
  for (const [key, l] of local) {
    const c = cloud.get(key);
    if (!c || Number(l.updated_at) > c.at) push.push({ key, value: l.value, at: Number(l.updated_at) });
  }
  if (!isAccountCurrent(userId)) return;
  if (pull.length) {
    await insertRows(
      db,
      "INSERT INTO user_preferences (key, value, updated_at)",
      3,
      pull,
      " ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
    );
    await reloadPreferences();
  }
  if (push.length) {
    const { error: upsertError } = (await hosted()
      .from("user_preferences")
      .upsert(
        push.map((p) => ({ user_id: userId, key: p.key, value: p.value, updated_at: iso(p.at) })),
        { onConflict: "user_id,key" },
      )) as Answer;
    if (upsertError) {
      noteRefusal(upsertError);
      throw new Error(`Supabase upsert prefs: ${upsertError.message}`);
    }
  }
  result.pulled.preferences += pull.length;
  result.pushed.preferences += push.length;
}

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

// ---------------------------------------------------------------- playback

const PLAYBACK_COLUMNS = [
  "stream_id",
  "content_type",
  "tmdb_id",
  "title",
  "poster_url",
  "series_id",
  "season_number",
  "episode_number",
  "next_episode_id",
  "next_season",
  "next_episode_number",
  "time_seconds",
  "duration_seconds",
  "container_extension",
  "updated_at",
] as const;
type PlaybackLocal = Record<(typeof PLAYBACK_COLUMNS)[number], unknown> & { stream_id: number; updated_at: number; tmdb_id: number };
type PlaybackCloudRow = Omit<PlaybackLocal, "updated_at"> & { updated_at: string };

const isUnknown = (t: unknown) => typeof t !== "string" || t.trim() === "" || t === "Unknown";
const extension = (e: unknown) => {
  const text = typeof e === "string" ? e.replace(/^\./, "") : "";
  return /^[A-Za-z0-9]{1,8}$/.test(text) ? text : null;
};
const wholeOrNull = (v: unknown) => (v === null || v === undefined || v === "" || !Number.isFinite(Number(v)) ? null : Number(v));

export function syncPlayback(userId: string, result: SyncResult): Promise<void> {
  return inScope("playback", () => stoppable(() => runPlayback(userId, result)));
}

async function runPlayback(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "playback";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudAll = await fetchAllRows<PlaybackCloudRow>("playback", "user_playback_progress", ["stream_id"], userId);
  const cloud = new Map<number, PlaybackCloudRow & { at: number }>();
  for (const r of cloudAll) {
    const at = millis(r.updated_at);
    const held = cloud.get(r.stream_id);
    if (!held || at > held.at) cloud.set(r.stream_id, { ...r, at });
  }
  const db = await getDatabase();
  const local = new Map(
    (await db.select<PlaybackLocal>(`SELECT ${PLAYBACK_COLUMNS.join(", ")} FROM playback_progress`)).map((r) => [Number(r.stream_id), r]),
  );
  const pull: number[] = [];
  const push: number[] = [];
  const both: number[] = [];
  const d = { toPush: [] as string[], toPull: [] as string[], removedInCloud: [] as string[], removedLocally: [] as string[] };
  for (const [id, c] of cloud) {
    const l = local.get(id);
    if (l) {
      const at = Number(l.updated_at);
      (c.at > at ? pull : at > c.at ? push : both).push(id);
    } else {
      const seen = baseline.get(String(id));
      (seen !== undefined && seen >= c.at ? d.removedLocally : d.toPull).push(String(id));
    }
  }
  for (const [id, l] of local) {
    if (cloud.has(id)) continue;
    const seen = baseline.get(String(id));
    (seen !== undefined && seen >= Number(l.updated_at) ? d.removedInCloud : d.toPush).push(String(id));
  }
  guardRemovals(d, cloud.size, "playback");
  pull.push(...d.toPull.map(Number));
  push.push(...d.toPush.map(Number));

  checkCurrent(userId, scope, generation);
  const official = await officialNames(
    db,
    pull.map((id) => [local.get(id), cloud.get(id)!] as const),
  );
  const rows = pull.map((id) => mergedRow(local.get(id), cloud.get(id)!, official));
  if (rows.length) {
    const cols = PLAYBACK_COLUMNS.join(", ");
    const sets = PLAYBACK_COLUMNS.filter((c) => c !== "stream_id")
      .map((c) => `${c} = excluded.${c}`)
      .join(", ");
    await insertRows(
      db,
      `INSERT INTO playback_progress (${cols})`,
      PLAYBACK_COLUMNS.length,
      rows.map((r) => PLAYBACK_COLUMNS.map((c) => r[c])),
      ` ON CONFLICT(stream_id) DO UPDATE SET ${sets}`,
    );
  }
  for (const part of chunks(d.removedInCloud, CHUNK))
    await db.execute(`DELETE FROM playback_progress WHERE stream_id IN (${part.map(() => "?").join(", ")})`, part.map(Number));

  checkCurrent(userId, scope, generation);
  const kept = new Set<string>();
  for (const part of chunks(d.removedLocally, CHUNK)) {
    const { error } = (await hosted()
      .from("user_playback_progress")
      .delete()
      .eq("user_id", userId)
      .in("stream_id", part.map(Number))) as Answer;
    if (error) {
      log.warn("Playback cloud delete failed:", error.message);
      for (const k of part) kept.add(k);
    }
  }
  if (push.length) {
    const hash = getProviderHash();
    const { error } = (await hosted()
      .from("user_playback_progress")
      .upsert(
        push.map((id) => {
          const l = local.get(id)!;
          return { user_id: userId, ...fitPlaybackRow(l as never, Number(l.updated_at)), provider_hash: hash };
        }),
        { onConflict: "user_id,stream_id" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert playback: ${error.message}`);
    }
  }
  const seenKeys = new Set([...cloud.keys(), ...local.keys()].map(String));
  await updateBaseline(scope, generation, {
    set: [
      ...both.map((id) => [String(id), cloud.get(id)!.at] as const),
      ...pull.map((id) => [String(id), cloud.get(id)!.at] as const),
      ...push.map((id) => [String(id), Number(local.get(id)!.updated_at)] as const),
    ],
    remove: [...d.removedInCloud, ...d.removedLocally.filter((k) => !kept.has(k)), ...[...baseline.keys()].filter((k) => !seenKeys.has(k))],
  });
  result.pulled.playback += pull.length;
  result.pushed.playback += push.length;
  if (pull.length || push.length || d.removedInCloud.length) announce(PROGRESS_EVENT);
}

/** The official names of the titles whose local row carries another title than the cloud's. */
async function officialNames(
  db: DatabaseHandle,
  pairs: ReadonlyArray<readonly [PlaybackLocal | undefined, PlaybackCloudRow]>,
): Promise<Map<number, string>> {
  const ids = [...new Set(pairs.filter(([l, c]) => l && Number(l.tmdb_id) > 0 && l.title !== c.title).map(([l]) => Number(l!.tmdb_id)))];
  const names = new Map<number, string>();
  if (!ids.length) return names;
  try {
    for (const part of chunks(ids, CHUNK)) {
      const rows = await db.select<{ tmdb_id: number; display_name: string }>(
        `SELECT tmdb_id, display_name FROM tmdb_details_cache WHERE season_number = 0 AND display_name IS NOT NULL AND type IN ('movie', 'series') AND tmdb_id IN (${part.map(() => "?").join(", ")})`,
        part,
      );
      for (const r of rows) names.set(Number(r.tmdb_id), r.display_name);
    }
  } catch (err) {
    log.warn("Playback official titles unavailable:", errorMessage(err));
  }
  return names;
}

function mergedRow(
  l: PlaybackLocal | undefined,
  c: PlaybackCloudRow & { at: number },
  official: ReadonlyMap<number, string>,
): PlaybackLocal {
  const cloudTmdb = Number(c.tmdb_id) || 0;
  let tmdb = cloudTmdb;
  let title: unknown = c.title;
  let poster: unknown = c.poster_url;
  if (l && l.content_type === c.content_type) {
    const localTmdb = Number(l.tmdb_id) || 0;
    if (cloudTmdb === 0 && localTmdb > 0) {
      tmdb = localTmdb;
      title = l.title;
      poster = l.poster_url ?? c.poster_url;
    } else if (cloudTmdb === localTmdb) {
      const name = official.get(localTmdb);
      const localOfficial = name !== undefined && l.title === name && c.title !== name;
      if (localOfficial || (isUnknown(c.title) && !isUnknown(l.title))) title = l.title;
      poster = c.poster_url ?? l.poster_url;
    }
  }
  return {
    stream_id: c.stream_id,
    content_type: c.content_type,
    tmdb_id: tmdb,
    title: typeof title === "string" ? title : "",
    poster_url: poster ?? null,
    series_id: wholeOrNull(c.series_id),
    season_number: c.season_number ?? null,
    episode_number: c.episode_number ?? null,
    next_episode_id: c.next_episode_id ?? null,
    next_season: c.next_season ?? null,
    next_episode_number: c.next_episode_number ?? null,
    time_seconds: Number(c.time_seconds) || 0,
    duration_seconds: Number(c.duration_seconds) || 0,
    container_extension: extension(c.container_extension),
    updated_at: c.at,
  };
}

// ---------------------------------------------------------------- live TV

export function syncLiveTv(userId: string, result: SyncResult): Promise<void> {
  return inScope("livetv", () => stoppable(() => runLiveTv(userId, result)));
}

async function runLiveTv(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "livetv";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudRows = await fetchAllRows<{ bookmark_type: string; item_id: string }>(
    "liveTv",
    "user_livetv_bookmarks",
    ["bookmark_type", "item_id"],
    userId,
    "bookmark_type,item_id",
  );
  const db = await getDatabase();
  const favs = await db.select<{ stream_id: number }>("SELECT stream_id FROM live_tv_favorites");
  const pins = await db.select<{ category_id: string }>("SELECT category_id FROM live_tv_pinned_categories");
  const local = new Set([
    ...favs.map((r) => `favorite::${r.stream_id}`),
    ...pins.filter((r) => bytes(String(r.category_id)) <= MAX_ID_BYTES).map((r) => `pinned_category::${r.category_id}`),
  ]);
  const cloud = new Set(cloudRows.map((r) => `${r.bookmark_type}::${r.item_id}`));
  const d = diffKeys(local, cloud, baseline);
  const split = (key: string) => {
    const at = key.indexOf("::");
    return [key.slice(0, at), key.slice(at + 2)] as const;
  };
  checkCurrent(userId, scope, generation);
  const now = Date.now();
  const pulled = d.toPull.map(split);
  const favIn = pulled.filter(([k, id]) => k === "favorite" && Number.isFinite(Number(id))).map(([, id]) => [Number(id), now]);
  const pinIn = pulled.filter(([k]) => k === "pinned_category").map(([, id]) => [id, now]);
  if (favIn.length) await insertRows(db, "INSERT OR IGNORE INTO live_tv_favorites (stream_id, added_at)", 2, favIn);
  if (pinIn.length) await insertRows(db, "INSERT OR IGNORE INTO live_tv_pinned_categories (category_id, added_at)", 2, pinIn);
  for (const [k, id] of d.removedInCloud.map(split)) {
    if (k === "favorite") await db.execute("DELETE FROM live_tv_favorites WHERE stream_id = ?", [Number(id)]);
    else await db.execute("DELETE FROM live_tv_pinned_categories WHERE category_id = ?", [id]);
  }
  if (pulled.length || d.removedInCloud.length) await reloadBookmarks();

  checkCurrent(userId, scope, generation);
  const kept = new Set<string>();
  for (const key of d.removedLocally) {
    const [k, id] = split(key);
    const { error } = (await hosted()
      .from("user_livetv_bookmarks")
      .delete()
      .eq("user_id", userId)
      .eq("bookmark_type", k)
      .eq("item_id", id)) as Answer;
    if (error) {
      log.warn("LiveTV cloud delete failed:", error.message);
      kept.add(key);
    }
  }
  if (d.toPush.length) {
    const hash = getProviderHash();
    const { error } = (await hosted()
      .from("user_livetv_bookmarks")
      .upsert(
        d.toPush.map(split).map(([k, id]) => ({ user_id: userId, bookmark_type: k, item_id: id, provider_hash: hash })),
        { onConflict: "user_id,bookmark_type,item_id" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert liveTv: ${error.message}`);
    }
  }
  await finishKeyBaseline(scope, generation, d, kept);
  result.pulled.liveTv += d.toPull.length;
  result.pushed.liveTv += d.toPush.length;
}

function finishKeyBaseline(scope: Scope, generation: number, d: ReturnType<typeof diffKeys>, kept: ReadonlySet<string>): Promise<boolean> {
  return updateBaseline(scope, generation, {
    set: [...d.both, ...d.toPull, ...d.toPush].map((k) => [k, 0] as const),
    remove: [...d.removedInCloud, ...d.removedLocally.filter((k) => !kept.has(k)), ...d.stale],
  });
}

// ---------------------------------------------------------------- hidden categories

export function syncHiddenCategories(userId: string, result: SyncResult): Promise<void> {
  return inScope("hidden", () => stoppable(() => runHidden(userId, result)));
}

async function runHidden(userId: string, result: SyncResult): Promise<void> {
  const scope: Scope = "hidden";
  const { keys: baseline, generation } = await loadBaseline(scope);
  const cloudRows = await fetchAllRows<{ category_id: string; category_type: string }>(
    "hiddenCategories",
    "user_hidden_categories",
    ["category_type", "category_id"],
    userId,
    "category_id,category_type",
  );
  const db = await getDatabase();
  const localRows = await db.select<{ category_id: string; type: string }>("SELECT category_id, type FROM hidden_categories");
  const local = new Set(localRows.filter((r) => bytes(String(r.category_id)) <= MAX_ID_BYTES).map((r) => `${r.category_id}::${r.type}`));
  const cloud = new Set(cloudRows.map((r) => `${r.category_id}::${r.category_type}`));
  const d = diffKeys(local, cloud, baseline);
  const split = (key: string) => {
    const at = key.lastIndexOf("::");
    return [key.slice(0, at), key.slice(at + 2)] as const;
  };
  checkCurrent(userId, scope, generation);
  if (d.toPull.length)
    await insertRows(
      db,
      "INSERT OR IGNORE INTO hidden_categories (category_id, type)",
      2,
      d.toPull.map((k) => [...split(k)]),
    );
  for (const [id, type] of d.removedInCloud.map(split))
    await db.execute("DELETE FROM hidden_categories WHERE category_id = ? AND type = ?", [id, type]);
  if (d.toPull.length || d.removedInCloud.length) await reloadHidden();

  checkCurrent(userId, scope, generation);
  const kept = new Set<string>();
  const byType = new Map<string, string[]>();
  for (const [id, type] of d.removedLocally.map(split)) byType.set(type, [...(byType.get(type) ?? []), id]);
  for (const [type, ids] of byType)
    for (const part of chunks(ids, CHUNK)) {
      const { error } = (await hosted()
        .from("user_hidden_categories")
        .delete()
        .eq("user_id", userId)
        .eq("category_type", type)
        .in("category_id", part)) as Answer;
      if (error) {
        log.warn("Hidden category cloud delete failed:", error.message);
        for (const id of part) kept.add(`${id}::${type}`);
      }
    }
  const hash = getProviderHash();
  for (const part of chunks(d.toPush, CHUNK)) {
    const { error } = (await hosted()
      .from("user_hidden_categories")
      .upsert(
        part.map(split).map(([id, type]) => ({ user_id: userId, category_id: id, category_type: type, provider_hash: hash })),
        { onConflict: "user_id,category_id,category_type" },
      )) as Answer;
    if (error) {
      noteRefusal(error);
      throw new Error(`Supabase upsert hiddenCategories chunk: ${error.message}`);
    }
  }
  await finishKeyBaseline(scope, generation, d, kept);
  result.pulled.hiddenCategories += d.toPull.length;
  result.pushed.hiddenCategories += d.toPush.length;
}

// ---------------------------------------------------------------- full runs

type Step = { label: string; run: (user: string, result: SyncResult) => Promise<void> };
const STEPS = {
  preferences: { label: "Preferences", run: syncPreferences },
  watchlist: { label: "Watchlist", run: syncWatchlist },
  playback: { label: "Playback", run: syncPlayback },
  liveTv: { label: "LiveTV", run: syncLiveTv },
  hidden: { label: "HiddenCategories", run: syncHiddenCategories },
} satisfies Record<string, Step>;
const PURGE_PENDING_ERROR = "[Sync] Provider-scoped data skipped: cloud purge of the previous provider pending";

function runStep(step: Step, user: string, result: SyncResult, level: "error" | "warn"): Promise<void> {
  return step.run(user, result).catch((err) => {
    const text = errorMessage(err);
    log[level](`${step.label} sync failed: ${text}`);
    result.errors.push(`[Sync] ${text}`);
  });
}

async function finish(user: string, result: SyncResult): Promise<void> {
  if (result.errors.length > 0 || !isAccountCurrent(user)) return;
  syncRefusedStore.setState(false);
  await setMeta("last_synced_at", String(Date.now())).catch((err) => log.warn("last_synced_at not saved:", errorMessage(err)));
}

const HIDDEN_WAIT_MS = 3000;

/** The sign-in synchronisation: waits for preferences and My List, at most 3 s for hidden categories, and lets the rest finish behind. */
export async function syncOnLogin(user: string | null = getSyncUser()): Promise<SyncResult> {
  const result = newResult();
  if (!user) return result;
  const started = performance.now();
  const settled = await settlePendingProviderPurge(user);
  if (!settled) result.errors.push(PURGE_PENDING_ERROR);
  const hidden = settled ? runStep(STEPS.hidden, user, result, "error") : Promise.resolve();
  await runStep(STEPS.preferences, user, result, "error");
  await runStep(STEPS.watchlist, user, result, "error");
  const rest = settled ? [runStep(STEPS.playback, user, result, "error"), runStep(STEPS.liveTv, user, result, "error")] : [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([hidden, new Promise((r) => (timer = setTimeout(r, HIDDEN_WAIT_MS)))]);
  clearTimeout(timer);
  lastBackground = Promise.all([hidden, ...rest]).then(() => finish(user, result));
  log.info(`syncOnLogin completed in ${Math.round(performance.now() - started)}ms`);
  return result;
}

let lastBackground: Promise<void> = Promise.resolve();
/** The part of the last sign-in synchronisation still running after it resolved. */
export const waitForLoginSync = (): Promise<void> => lastBackground;

/** The resume of a saved session synchronises as a sign-in does. */
export const syncOnResume = (): Promise<SyncResult> => syncOnLogin();

/** Every kind, one after another. */
export async function resyncAll(user: string): Promise<SyncResult> {
  const result = newResult();
  const settled = await settlePendingProviderPurge(user);
  if (!settled) result.errors.push(PURGE_PENDING_ERROR);
  await runStep(STEPS.preferences, user, result, "warn");
  await runStep(STEPS.watchlist, user, result, "warn");
  if (settled) for (const step of [STEPS.playback, STEPS.liveTv, STEPS.hidden]) await runStep(step, user, result, "warn");
  await finish(user, result);
  return result;
}

// ---------------------------------------------------------------- schedule

const RESYNC_INTERVAL_MS = 900_000;
const ONLINE_DELAY_MS = 3000;
const FOCUS_GAP_MS = 120_000;

interface Schedule {
  user: string;
  lastStart: number;
  interval: ReturnType<typeof setInterval>;
  online: ReturnType<typeof setTimeout> | undefined;
  due: boolean;
  running: Promise<void> | null;
  remove: Array<() => void>;
}
let schedule: Schedule | null = null;

function runScheduled(reason: string): void {
  const s = schedule;
  if (!s || s.running) return;
  if (isPlaybackActive()) {
    s.due = true;
    return;
  }
  s.due = false;
  if (!isAccountCurrent(s.user)) return;
  s.lastStart = Date.now();
  s.running = resyncAll(s.user)
    .then(
      () => devLog("sync", `Resync (${reason}) done`),
      (err) => log.warn(`Resync (${reason}) failed:`, errorMessage(err)),
    )
    .finally(() => {
      s.running = null;
    });
}

export function startResync(user: string, options: { syncNow?: boolean } = {}): void {
  // Only the previous timers and listeners go: the sign-in exchange that
  // precedes a start may still be writing its baselines.
  void teardown();
  const s: Schedule = {
    user,
    lastStart: Date.now(),
    interval: setInterval(() => runScheduled("synchro régulière"), RESYNC_INTERVAL_MS),
    online: undefined,
    due: false,
    running: null,
    remove: [],
  };
  schedule = s;
  const listen = (target: EventTarget, name: string, fn: () => void) => {
    target.addEventListener(name, fn);
    s.remove.push(() => target.removeEventListener(name, fn));
  };
  const back = () => {
    if (Date.now() - s.lastStart >= FOCUS_GAP_MS) runScheduled("retour dans l'app");
  };
  if (typeof window !== "undefined") {
    listen(window, "online", () => {
      clearTimeout(s.online);
      s.online = setTimeout(() => runScheduled("retour du réseau"), ONLINE_DELAY_MS);
    });
    listen(window, "focus", back);
    listen(document, "visibilitychange", () => document.visibilityState === "visible" && back());
  }
  s.remove.push(
    onPlaybackActivityChange((active) => {
      if (!active && s.due) runScheduled("fin de la lecture");
    }),
  );
  log.info(`Resync planned (every ${RESYNC_INTERVAL_MS / 60_000} min, network back, app foreground)`);
  if (options.syncNow) runScheduled("actualisation");
}

export async function stopResync(): Promise<void> {
  invalidateBaselines();
  await teardown();
}

async function teardown(): Promise<void> {
  const s = schedule;
  if (!s) return;
  schedule = null;
  clearInterval(s.interval);
  clearTimeout(s.online);
  for (const remove of s.remove) remove();
  await s.running;
}

/** The running resync, or nothing. */
export const waitForResync = (): Promise<void> => schedule?.running ?? Promise.resolve();
/** Whether a run was asked while playback was active and waits for its end. */
export const resyncDue = (): boolean => schedule?.due ?? false;

/** The session's names for the schedule. */
export const startResyncScheduler = (userId: string, immediate = false): void => startResync(userId, { syncNow: immediate });
export const stopResyncScheduler = stopResync;

// ---------------------------------------------------------------- provider purge

const PROVIDER_TABLES = ["user_playback_progress", "user_livetv_bookmarks", "user_hidden_categories"] as const;
const PROVIDER_SCOPES: Scope[] = ["playback", "livetv", "hidden", "playback_v2", "livetv_v2", "hidden_v2"];
const isHash = (h: string) => /^[0-9a-f]{64}$/i.test(h);

/** Deletes the cloud rows of the other providers (all rows without a valid hash); answers whether every table was purged. */
export async function purgeProviderScopedData(user: string, providerHash: string): Promise<boolean> {
  if (!isAccountCurrent(user)) return false;
  const valid = isHash(providerHash);
  await setMeta("provider_purge_pending", valid ? providerHash : "1");
  let ok = true;
  for (const table of PROVIDER_TABLES) {
    try {
      let query = hosted().from(table).delete().eq("user_id", user);
      if (valid) query = query.or(`provider_hash.is.null,provider_hash.neq.${providerHash}`);
      const { error } = (await query) as Answer;
      if (error) throw new Error(error.message);
    } catch (err) {
      log.warn(`Cloud purge ${table} failed:`, errorMessage(err));
      ok = false;
    }
  }
  if (ok && isAccountCurrent(user)) {
    await clearBaselines(user, PROVIDER_SCOPES);
    await setMeta("provider_purge_pending", "0");
  }
  log.info(ok ? "Provider-scoped cloud data purged" : "Provider-scoped cloud purge pending");
  return ok;
}

export async function settlePendingProviderPurge(user: string): Promise<boolean> {
  if (!isAccountCurrent(user)) return false;
  try {
    const pending = await getMeta("provider_purge_pending");
    if (pending === null || pending === "0") return true;
    return await purgeProviderScopedData(user, pending);
  } catch (err) {
    log.warn("Pending cloud purge not settled:", errorMessage(err));
    return false;
  }
}

/** The session's purge on a change of provider, given the new provider's address. */
export async function purgeProviderCloudData(providerSpelling: string): Promise<void> {
  const user = getSyncUser();
  if (user) await purgeProviderScopedData(user, await hashProviderAddress(providerSpelling));
}

/** Forgets the sync baselines of the provider's scopes, so that the next sync compares from scratch. */
export function clearProviderSyncBaselines(): void {
  const user = getSyncUser();
  if (user) void clearBaselines(user, PROVIDER_SCOPES).catch((err) => log.warn("Baselines not cleared:", errorMessage(err)));
  else invalidateBaselines(PROVIDER_SCOPES);
}

/** The user's `last_provider_hash` preference row in the cloud, or null. */
export async function fetchCloudProviderHash(user: string | null = getSyncUser()): Promise<string | null> {
  if (!user) return null;
  try {
    const { data, error } = (await hosted()
      .from("user_preferences")
      .select("value")
      .eq("user_id", user)
      .eq("key", "last_provider_hash")
      .maybeSingle()) as Answer<{ value: string } | null>;
    if (error) {
      log.warn("fetchCloudProviderHash failed:", error.message);
      return null;
    }
    return data?.value ?? null;
  } catch (err) {
    log.warn("fetchCloudProviderHash error:", errorMessage(err));
    return null;
  }
}

// ---------------------------------------------------------------- full purge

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
  const userId = getSyncUser();
  if (!userId) {
    log.info("purgeCloudData: no user connected, nothing purged");
    return [...CLOUD_TABLES];
  }
  const failed: string[] = [];
  for (const table of CLOUD_TABLES) {
    try {
      const { error } = (await hosted().from(table).delete().eq("user_id", userId)) as Answer;
      if (error) throw new Error(error.message);
      devLog("sync", `Purged ${table} for user ${userId}`);
    } catch (err) {
      log.warn(`Purge ${table} failed:`, errorMessage(err));
      failed.push(table);
    }
  }
  return failed;
}

// ---------------------------------------------------------------- relinks

/** Places relinked My List titles, while the sync user is still `userId`. */
export async function pushWatchlistUpdates(items: readonly PlacementItem[], userId: string): Promise<void> {
  if (getSyncUser() !== userId || items.length === 0) return;
  await placeAndRecord(userId, items);
}

/** Drops a stream's hosted position (a renumbered film moves to its new number). */
export async function deleteCloudProgress(streamId: number): Promise<void> {
  const user = getSyncUser();
  if (!user) return;
  const generation = generationOf("playback");
  const { error } = (await hosted().from("user_playback_progress").delete().eq("user_id", user).eq("stream_id", streamId)) as Answer;
  if (error) return log.warn("Playback cloud delete failed:", error.message);
  await updateBaseline("playback", generation, { remove: [String(streamId)] });
}

/** Writes a renumbered film's position at its new number. */
export async function upsertCloudProgress(row: CloudProgressRow): Promise<void> {
  const user = getSyncUser();
  if (!user) return;
  const generation = generationOf("playback");
  const fitted = fitPlaybackRow(
    {
      ...row,
      content_type: "movie",
      series_id: null,
      season_number: null,
      episode_number: null,
      next_episode_id: null,
      next_season: null,
      next_episode_number: null,
    },
    row.updated_at,
  );
  const { error } = (await hosted()
    .from("user_playback_progress")
    .upsert({ user_id: user, ...fitted, provider_hash: getProviderHash() }, { onConflict: "user_id,stream_id" })) as Answer;
  if (error) {
    noteRefusal(error);
    return log.warn("Playback cloud upsert failed:", error.message);
  }
  await updateBaseline("playback", generation, { set: [[String(row.stream_id), row.updated_at]] });
}
