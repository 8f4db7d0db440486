// The two-way exchange of the playback positions with their hosted table, by
// three-way comparison against a baseline, and the single writes of a film
// that a catalogue load renumbered.
import { getDatabase, type DatabaseHandle } from "../database/SQLite";
import { errorMessage } from "../lib/logger";
import { PROGRESS_EVENT } from "../playback/PlaybackProgress";
import { getProviderHash } from "../stores/Preferences";
import {
  checkCurrent,
  chunks,
  fetchAllRows,
  generationOf,
  getSyncUser,
  guardRemovals,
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
import { fitPlaybackRow } from "./cloudWriters";

import { announce, CHUNK, insertRows, stoppable, type SyncResult } from "./exchange";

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
