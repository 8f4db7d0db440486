// The immediate writes of the local stores to the hosted user tables: each
// preference save, each live-TV bookmark, each position, and the batch of
// hidden categories of one type. Each does nothing without a sync user; a
// refusal with code 23514 (a value the service finds too large) raises the
// refused flag, and the row stays on the device only.
import { hostedClient } from "../accounts/hostedClient";
import { createLogger } from "../lib/logger";
import { installPlaybackCloud, type PlaybackRow } from "../player/PlaybackProgress";
import { installCloudWriters } from "../stores/cloudWrites";
import { getProviderHash } from "../stores/Preferences";
import { getSyncUser, setSyncUser, syncRefusedStore } from "./cloudSync";

const log = createLogger("Sync");
const CHUNK = 200;
const PAGE = 1000;
const MAX_ID_BYTES = 128;

type Answer = { error: { code?: string; message?: string } | null };
type Client = Pick<ReturnType<typeof hostedClient>, "from">;
let client: () => Client = hostedClient;
/** Test hook: the hosted client the writers use (null puts back the real one). */
export function setCloudClient(next: (() => Client) | null): void {
  client = next ?? hostedClient;
}

const bytes = (text: string) => new TextEncoder().encode(text).length;
const iso = (ms: number) => new Date(ms).toISOString();

function noteRefusal(error: { code?: string } | null): void {
  if (error?.code === "23514") syncRefusedStore.setState(true);
}

/** Sends one request without waiting; a failure is logged and a size refusal noted. */
function fireAndForget(label: string, request: PromiseLike<Answer>): void {
  Promise.resolve(request).then(
    ({ error }) => {
      if (!error) return;
      noteRefusal(error);
      log.warn(`Fire-and-forget ${label} failed:`, error.message);
    },
    (err) => log.warn(`Fire-and-forget ${label} failed:`, err),
  );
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
  if (added) {
    fireAndForget(
      "liveTv bookmark upsert",
      table.upsert(
        { user_id: userId, bookmark_type: kind, item_id: id, provider_hash: getProviderHash() },
        { onConflict: "user_id,bookmark_type,item_id" },
      ),
    );
  } else {
    fireAndForget("liveTv bookmark delete", table.delete().eq("user_id", userId).eq("bookmark_type", kind).eq("item_id", id));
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
  );
}

export function deletePlaybackPosition(streamId: number): void {
  const userId = getSyncUser();
  if (!userId) return;
  fireAndForget("playback delete", client().from("user_playback_progress").delete().eq("user_id", userId).eq("stream_id", streamId));
}

const chunks = <T>(list: T[], size: number): T[][] =>
  Array.from({ length: Math.ceil(list.length / size) }, (_, i) => list.slice(i * size, (i + 1) * size));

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
    if (wanted.length === 0) {
      const { error } = (await table().delete().eq("user_id", userId).eq("category_type", type)) as Answer;
      if (error) log.warn(`Delete all hidden (${type}) failed:`, error.message);
    } else {
      const cloudIds: string[] = [];
      for (let from = 0; ; from += PAGE) {
        const { data, error } = (await table()
          .select("category_id")
          .eq("user_id", userId)
          .eq("category_type", type)
          .order("category_id", { ascending: true })
          .range(from, from + PAGE - 1)) as Answer & { data: Array<{ category_id: string }> | null };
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
      }
    }
    log.info(`Batch synced ${wanted.length} hidden categories (${type})`);
    return true;
  } catch (err) {
    log.warn(`batchSync hidden categories (${type}) failed:`, err);
    return false;
  }
}

/** Hands the stores' changes to these writers (the start-up calls it once). */
export function installCloudWritersForSync(): void {
  installCloudWriters({ setSyncUser, preference: pushPreference, bookmark: pushLiveTvBookmark, hiddenBatch: batchSync });
  installPlaybackCloud({ push: pushPlaybackPosition, remove: deletePlaybackPosition, baselineTime: async () => null });
}
