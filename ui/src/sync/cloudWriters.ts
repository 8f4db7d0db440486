// The immediate writes of the local stores to the hosted user tables: each
// preference save, each live-TV bookmark, each position, and the batch of
// hidden categories of one type. Each does nothing without a sync user; a
// refusal with code 23514 (a value the service finds too large) raises the
// refused flag, and the row stays on the device only.
import { createLogger } from "../lib/logger";
import { installPlaybackCloud, type PlaybackRow } from "../playback/PlaybackProgress";
import { installCloudWriters } from "../stores/cloudWrites";
import { getProviderHash } from "../stores/Preferences";
import { placeTitles, titleKey, type PlacementItem } from "./placement";
import {
  MAX_ID_BYTES,
  bytes,
  chunks,
  fireAndForget,
  generationOf,
  getSyncUser,
  hosted as client,
  iso,
  loadBaseline,
  noteRefusal,
  setSyncUser,
  updateBaseline,
  type Answer,
} from "./syncCore";

export { setCloudClient } from "./syncCore";

const log = createLogger("Sync");
const CHUNK = 200;
const PAGE = 1000;

/** A follow-up that changes one scope's baseline at the generation taken now, before the request. */
function followUp(scope: "watchlist" | "playback" | "livetv" | "hidden", change: { set?: Array<[string, number]>; remove?: string[] }) {
  const generation = generationOf(scope);
  return () => updateBaseline(scope, generation, change);
}

export function pushPreference(key: string, value: string, updatedAt: number): void {
  const userId = getSyncUser();
  if (!userId) return;
  fireAndForget(
    "preference upsert",
    client()
      .from("user_preferences")
      .upsert({ user_id: userId, key, value, updated_at: iso(updatedAt) }, { onConflict: "user_id,key" }),
  );
}

export function pushLiveTvBookmark(kind: "favorite" | "pinned_category", id: string, added: boolean): void {
  const userId = getSyncUser();
  if (!userId || bytes(id) > MAX_ID_BYTES) return;
  const table = client().from("user_livetv_bookmarks");
  const key = `${kind}::${id}`;
  if (added) {
    fireAndForget(
      "liveTv bookmark upsert",
      table.upsert(
        { user_id: userId, bookmark_type: kind, item_id: id, provider_hash: getProviderHash() },
        { onConflict: "user_id,bookmark_type,item_id" },
      ),
      followUp("livetv", { set: [[key, 0]] }),
    );
  } else {
    fireAndForget(
      "liveTv bookmark delete",
      table.delete().eq("user_id", userId).eq("bookmark_type", kind).eq("item_id", id),
      followUp("livetv", { remove: [key] }),
    );
  }
}

/** The service's image host over TLS, else nothing: the table only takes those addresses. */
function fitPoster(url: string | null): string | null {
  if (!url) return null;
  const secure = url.replace(/^http:\/\/image\.tmdb\.org\//i, "https://image.tmdb.org/");
  return /^https:\/\/image\.tmdb\.org\//i.test(secure) && bytes(secure) <= 1024 ? secure : null;
}

const within = (text: string | null, max: number) => (text !== null && bytes(text) <= max ? text : null);

/** The row as the hosted table takes it: the title cut to 500 characters, oversized optional values dropped. */
export function fitPlaybackRow(row: PlaybackRow, updatedAt: number): Record<string, unknown> {
  return {
    stream_id: row.stream_id,
    content_type: row.content_type,
    tmdb_id: row.tmdb_id > 0 ? row.tmdb_id : 0,
    title: [...(row.title ?? "")].slice(0, 500).join(""),
    poster_url: fitPoster(row.poster_url),
    series_id: row.series_id === null ? null : within(String(row.series_id), 128),
    season_number: row.season_number,
    episode_number: row.episode_number,
    next_episode_id: within(row.next_episode_id, 128),
    next_season: row.next_season,
    next_episode_number: row.next_episode_number,
    time_seconds: row.time_seconds,
    duration_seconds: row.duration_seconds,
    container_extension: within(row.container_extension, 16),
    updated_at: iso(updatedAt),
  };
}

export function pushPlaybackPosition(row: PlaybackRow, updatedAt: number): void {
  const userId = getSyncUser();
  if (!userId) return;
  fireAndForget(
    "playback upsert",
    client()
      .from("user_playback_progress")
      .upsert(
        { user_id: userId, ...fitPlaybackRow(row, updatedAt), provider_hash: getProviderHash() },
        { onConflict: "user_id,stream_id" },
      ),
    followUp("playback", { set: [[String(row.stream_id), updatedAt]] }),
  );
}

export function deletePlaybackPosition(streamId: number): void {
  const userId = getSyncUser();
  if (!userId) return;
  fireAndForget(
    "playback delete",
    client().from("user_playback_progress").delete().eq("user_id", userId).eq("stream_id", streamId),
    followUp("playback", { remove: [String(streamId)] }),
  );
}

/** The time the playback baseline holds for a stream, or null (none, or no sync user). */
async function playbackBaselineTime(streamKey: string): Promise<number | null> {
  if (!getSyncUser()) return null;
  return (await loadBaseline("playback")).keys.get(streamKey) ?? null;
}

// ---------------------------------------------------------------- My List

type ListType = "movie" | "series";

/** Places titles and sets the keys of those placed. */
export async function placeAndRecord(userId: string, items: readonly PlacementItem[]): Promise<number> {
  const generation = generationOf("watchlist");
  const { placed } = await placeTitles(userId, items, (item) =>
    updateBaseline("watchlist", generation, { remove: [titleKey(item.tmdb_id, item.media_type)] }),
  );
  await updateBaseline("watchlist", generation, { set: placed.map((i) => [titleKey(i.tmdb_id, i.media_type), 0]) });
  return placed.length;
}

export function pushWatchlistAdd(streamId: number, tmdbId: number, type: ListType): void {
  const userId = getSyncUser();
  if (!userId) return;
  if (tmdbId > 0) {
    placeAndRecord(userId, [{ tmdb_id: tmdbId, media_type: type, stream_id: streamId, provider_hash: getProviderHash() }]).catch((err) =>
      log.warn("Fire-and-forget watchlist add failed:", err),
    );
  } else if (streamId > 0) {
    fireAndForget(
      "watchlist upsert",
      client()
        .from("user_watchlist")
        .upsert(
          { user_id: userId, tmdb_id: 0, media_type: type, stream_id: streamId, provider_hash: getProviderHash() },
          { onConflict: "user_id,stream_id,media_type" },
        ),
      followUp("watchlist", { set: [[`s:${streamId}:${type}`, 0]] }),
    );
  }
}

export function deleteWatchlistTitle(streamId: number, type: ListType, tmdbId: number): void {
  const userId = getSyncUser();
  if (!userId) return;
  const byTitle = tmdbId > 0;
  if (!byTitle && !(streamId > 0)) return;
  const base = client().from("user_watchlist").delete().eq("user_id", userId).eq("media_type", type);
  const key = byTitle ? titleKey(tmdbId, type) : `s:${streamId}:${type}`;
  const done = followUp("watchlist", { remove: [key] });
  fireAndForget("watchlist delete", byTitle ? base.eq("tmdb_id", tmdbId) : base.eq("stream_id", streamId), () => {
    log.info(`Watchlist removed from cloud: ${byTitle ? `tmdb_id=${tmdbId}` : `stream_id=${streamId}`}`);
    return done();
  });
}

/**
 * The hidden categories of one type as the user saved them: the wanted ids
 * upserted in chunks, then the cloud's other ids of that type deleted. The
 * cloud's ids are all read first, page by page in id order, and only then
 * deleted: deleting while paging would shift the later pages and leave ids
 * behind.
 */
export async function batchSync(type: string, ids: readonly string[]): Promise<boolean> {
  const userId = getSyncUser();
  if (!userId) return true;
  try {
    const wanted = ids.filter((id) => bytes(id) <= MAX_ID_BYTES);
    const parts = chunks(wanted, CHUNK);
    log.info(`batchSync START: type=${type}, total=${wanted.length}, chunks=${parts.length}`);
    const table = () => client().from("user_hidden_categories");
    const hash = getProviderHash();
    const generation = generationOf("hidden");
    const key = (id: string) => `${id}::${type}`;
    for (const [i, part] of parts.entries()) {
      const rows = part.map((id) => ({ user_id: userId, category_id: id, category_type: type, provider_hash: hash }));
      const upsert = () => table().upsert(rows, { onConflict: "user_id,category_id,category_type" }) as PromiseLike<Answer>;
      if (!(await upsert()).error) continue;
      log.warn(`Chunk ${i} failed, retrying...`);
      const { error } = await upsert();
      if (error) {
        noteRefusal(error);
        log.warn(`Chunk ${i} FAILED after retry:`, error.message);
        return false;
      }
    }
    await updateBaseline("hidden", generation, { set: wanted.map((id) => [key(id), 0]) });
    if (wanted.length === 0) {
      const { error } = (await table().delete().eq("user_id", userId).eq("category_type", type)) as Answer;
      if (error) log.warn(`Delete all hidden (${type}) failed:`, error.message);
      else {
        const { keys } = await loadBaseline("hidden");
        await updateBaseline("hidden", generation, { remove: [...keys.keys()].filter((k) => k.endsWith(`::${type}`)) });
      }
    } else {
      const cloudIds: string[] = [];
      for (let from = 0; ; from += PAGE) {
        const { data, error } = (await table()
          .select("category_id")
          .eq("user_id", userId)
          .eq("category_type", type)
          .order("category_id", { ascending: true })
          .range(from, from + PAGE - 1)) as Answer<Array<{ category_id: string }>>;
        if (error) throw new Error(error.message);
        cloudIds.push(...(data ?? []).map((r) => r.category_id));
        if (!data || data.length < PAGE) break;
      }
      const keep = new Set(wanted);
      for (const part of chunks(
        cloudIds.filter((id) => !keep.has(id)),
        CHUNK,
      )) {
        const { error } = (await table().delete().eq("user_id", userId).eq("category_type", type).in("category_id", part)) as Answer;
        if (error) throw new Error(error.message);
        await updateBaseline("hidden", generation, { remove: part.map(key) });
      }
    }
    log.info(`Batch synced ${wanted.length} hidden categories (${type})`);
    return true;
  } catch (err) {
    log.warn(`batchSync hidden categories (${type}) failed:`, err);
    return false;
  }
}

/**
 * A write handed over by a local store never fails that store's own change:
 * a writer that throws before its request is under way (no hosted client
 * can be made, for one) is logged and the local copy stands.
 */
function detached<A extends unknown[]>(what: string, write: (...args: A) => void): (...args: A) => void {
  return (...args) => {
    try {
      write(...args);
    } catch (err) {
      log.warn(`${what} not sent:`, err);
    }
  };
}

/** Hands the stores' changes to these writers (the start-up calls it once). */
export function installCloudWritersForSync(): void {
  installCloudWriters({
    setSyncUser,
    preference: detached("preference upsert", pushPreference),
    bookmark: detached("liveTv bookmark", pushLiveTvBookmark),
    hiddenBatch: batchSync,
    watchlistAdd: detached("watchlist add", pushWatchlistAdd),
    watchlistRemove: detached("watchlist delete", deleteWatchlistTitle),
  });
  installPlaybackCloud({
    push: detached("playback upsert", pushPlaybackPosition),
    remove: detached("playback delete", deletePlaybackPosition),
    baselineTime: playbackBaselineTime,
  });
}
