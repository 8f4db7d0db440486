// Where each film and episode was left: one row per stream in the space's
// table playback_progress, the start of a viewing, the periodic update, the
// final save with its rules (a viewing under 2 % does not count, a finished
// one loses its poster unless a next episode follows), the 500-row cap, and
// the hosted copy of each final position.
import { getDatabase } from "../database/SQLite";
import { createLogger, errorMessage } from "../lib/logger";
import { serverNow } from "../lib/serverClock";
import type { NextEpisode } from "./playable";

const log = createLogger("PlaybackProgress");

export const PROGRESS_EVENT = "playbackPositionUpdated";
const KEEP_ROWS = 500;

export interface ProgressRecord {
  timeSeconds: number;
  durationSeconds: number;
  progressPercent: number;
}

export interface StartRecord {
  streamId: number;
  contentType: "movie" | "episode";
  title: string;
  titleFromTmdb: boolean;
  tmdbId?: number;
  posterUrl?: string;
  containerExtension?: string;
  seriesId?: number;
  seasonNumber?: number;
  episodeNumber?: number;
}

/** What a finished viewing notes of the episode after it. */
export type NextEpisodeInfo = Pick<NextEpisode, "episodeId" | "seasonNumber" | "episodeNumber">;

export interface EndRecord {
  streamId: number;
  timeSeconds: number;
  durationSeconds: number;
  nextEpisode: NextEpisodeInfo | null;
}

/** A row as the hosted table receives it. */
export interface PlaybackRow {
  stream_id: number;
  content_type: string;
  tmdb_id: number;
  title: string;
  poster_url: string | null;
  series_id: number | null;
  season_number: number | null;
  episode_number: number | null;
  next_episode_id: string | null;
  next_season: number | null;
  next_episode_number: number | null;
  time_seconds: number;
  duration_seconds: number;
  container_extension: string | null;
}

/** The hosted side: installed by the cloud synchronisation; nothing until then. */
export interface PlaybackCloud {
  push(row: PlaybackRow, updatedAt: number): void;
  remove(streamId: number): void;
  /** The time the synchronisation last saw this stream's key, or null (none, or no account). */
  baselineTime(streamKey: string): Promise<number | null>;
}

const noCloud: PlaybackCloud = { push: () => {}, remove: () => {}, baselineTime: async () => null };
let cloud: PlaybackCloud = noCloud;

export function installPlaybackCloud(next: PlaybackCloud | null): void {
  cloud = next ?? noCloud;
}

function notify(): void {
  if (typeof window !== "undefined") window.dispatchEvent(new Event(PROGRESS_EVENT));
}

export function shareOf(time: number, duration: number): number {
  return duration > 0 ? (time / duration) * 100 : 0;
}

function record(time: unknown, duration: unknown): ProgressRecord {
  const t = Number(time) || 0;
  const d = Number(duration) || 0;
  return { timeSeconds: t, durationSeconds: d, progressPercent: Math.round(shareOf(t, d)) };
}

type Memo = { time: number; duration: number; updatedAt: number };
const previous = new Map<number, Memo>();

export async function getProgressByStreamId(streamId: number): Promise<ProgressRecord | null> {
  try {
    const db = await getDatabase();
    const rows = await db.select<{ t: number; d: number }>(
      "SELECT time_seconds AS t, duration_seconds AS d FROM playback_progress WHERE stream_id = ?",
      [streamId],
    );
    return rows[0] ? record(rows[0].t, rows[0].d) : null;
  } catch (err) {
    log.error("getProgressByStreamId error:", errorMessage(err));
    return null;
  }
}

export async function getProgressByStreamIds(streamIds: number[]): Promise<Map<number, ProgressRecord>> {
  const out = new Map<number, ProgressRecord>();
  if (streamIds.length === 0) return out;
  try {
    const db = await getDatabase();
    const rows = await db.select<{ s: number; t: number; d: number }>(
      `SELECT stream_id AS s, time_seconds AS t, duration_seconds AS d FROM playback_progress WHERE stream_id IN (${streamIds.map(() => "?").join(",")})`,
      streamIds,
    );
    for (const r of rows) out.set(Number(r.s), record(r.t, r.d));
  } catch (err) {
    log.error("getProgressByStreamIds error:", errorMessage(err));
  }
  return out;
}

/** Films only: each TMDB id's most recently updated row. */
export async function getProgressByTmdbIds(tmdbIds: number[]): Promise<Map<number, ProgressRecord>> {
  const out = new Map<number, ProgressRecord>();
  const ids = [...new Set(tmdbIds.filter((id) => Number.isFinite(id) && id > 0))];
  if (ids.length === 0) return out;
  try {
    const db = await getDatabase();
    const rows = await db.select<{ k: number; t: number; d: number }>(
      `SELECT tmdb_id AS k, time_seconds AS t, duration_seconds AS d FROM playback_progress WHERE content_type = 'movie' AND tmdb_id IN (${ids.map(() => "?").join(",")}) ORDER BY updated_at DESC, id DESC`,
      ids,
    );
    for (const r of rows) if (!out.has(Number(r.k))) out.set(Number(r.k), record(r.t, r.d));
  } catch (err) {
    log.error("getProgressByTmdbIds error:", errorMessage(err));
  }
  return out;
}

export async function hasProgress(streamId: number): Promise<boolean> {
  try {
    const db = await getDatabase();
    const rows = await db.select("SELECT 1 AS x FROM playback_progress WHERE stream_id = ?", [streamId]);
    return rows.length > 0;
  } catch (err) {
    log.error("hasProgress error:", errorMessage(err));
    return false;
  }
}

export async function clearMultipleProgress(streamIds: number[]): Promise<void> {
  if (streamIds.length === 0) return;
  try {
    const db = await getDatabase();
    await db.execute(`DELETE FROM playback_progress WHERE stream_id IN (${streamIds.map(() => "?").join(",")})`, streamIds);
  } catch (err) {
    log.error("clearProgress error:", errorMessage(err));
    throw err;
  }
  notify();
  for (const id of streamIds) cloud.remove(id);
}

export function clearProgress(streamId: number): Promise<void> {
  return clearMultipleProgress([streamId]);
}

/** Removes every row of one kind; the count it removed. */
export async function clearProgressByType(contentType: "movie" | "episode"): Promise<number> {
  let ids: number[];
  try {
    const db = await getDatabase();
    const rows = await db.select<{ s: number }>("SELECT stream_id AS s FROM playback_progress WHERE content_type = ?", [contentType]);
    ids = rows.map((r) => Number(r.s));
    if (ids.length > 0) await db.execute("DELETE FROM playback_progress WHERE content_type = ?", [contentType]);
  } catch (err) {
    log.error("clearProgressByType error:", errorMessage(err));
    throw err;
  }
  if (ids.length === 0) return 0;
  notify();
  for (const id of ids) cloud.remove(id);
  return ids.length;
}

/** What a continue-watching entry (SmartContinue.ts) says of the rows behind it. */
export interface ResumeEntryRows {
  id: number;
  type: "movie" | "series";
  tmdbId: number;
  seriesId?: number;
  lastWatched: number;
}

/**
 * Removes the rows behind a continue-watching entry whose title the provider
 * no longer offers: a film by its stream or TMDB id; a series by its TMDB id,
 * and its episodes without one that were watched no later than the entry.
 */
export async function clearUnavailableResume(entry: ResumeEntryRows): Promise<number> {
  const tmdb = entry.tmdbId > 0 ? entry.tmdbId : 0;
  try {
    const db = await getDatabase();
    let rows: Array<{ s: number }>;
    if (entry.type === "movie") {
      rows = await db.select<{ s: number }>(
        "SELECT stream_id AS s FROM playback_progress WHERE content_type = 'movie' AND (stream_id = ? OR (? > 0 AND tmdb_id = ?))",
        [entry.id, tmdb, tmdb],
      );
    } else {
      if (tmdb === 0) return 0;
      const bySeries = entry.seriesId !== undefined && entry.seriesId !== null && Number.isFinite(entry.lastWatched);
      rows = await db.select<{ s: number }>(
        `SELECT stream_id AS s FROM playback_progress WHERE content_type = 'episode' AND (tmdb_id = ?${
          bySeries ? " OR (series_id = ? AND (tmdb_id IS NULL OR tmdb_id <= 0) AND updated_at <= ?)" : ""
        })`,
        bySeries ? [tmdb, entry.seriesId, entry.lastWatched] : [tmdb],
      );
    }
    const ids = rows.map((r) => Number(r.s));
    await clearMultipleProgress(ids);
    return ids.length;
  } catch (err) {
    log.error("clearUnavailableResume error:", errorMessage(err));
    return 0;
  }
}

export async function startPlayback(start: StartRecord): Promise<void> {
  try {
    const now = serverNow();
    const db = await getDatabase();
    const rows = await db.select<{ t: number; d: number; u: number; title: string; ct: string; tmdb: number }>(
      "SELECT time_seconds AS t, duration_seconds AS d, updated_at AS u, title, content_type AS ct, tmdb_id AS tmdb FROM playback_progress WHERE stream_id = ?",
      [start.streamId],
    );
    const old = rows[0];
    if (old && Number(old.d) > 0) previous.set(start.streamId, { time: Number(old.t), duration: Number(old.d), updatedAt: Number(old.u) });
    else previous.delete(start.streamId);
    const tmdb = start.tmdbId && start.tmdbId > 0 ? start.tmdbId : 0;
    if (!old) {
      await db.execute(
        "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, poster_url, series_id, season_number, episode_number, next_episode_id, next_season, next_episode_number, time_seconds, duration_seconds, updated_at, container_extension) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, 0, 0, ?, ?)",
        [
          start.contentType,
          start.streamId,
          tmdb,
          start.title,
          start.posterUrl ?? null,
          start.seriesId ?? null,
          start.seasonNumber ?? null,
          start.episodeNumber ?? null,
          now,
          start.containerExtension ?? null,
        ],
      );
      return;
    }
    const storedTitle = String(old.title ?? "");
    const newTitle =
      start.titleFromTmdb ||
      storedTitle === "" ||
      storedTitle === "Unknown" ||
      old.ct !== start.contentType ||
      (tmdb > 0 && tmdb !== Number(old.tmdb));
    await db.execute(
      "UPDATE playback_progress SET content_type = ?, tmdb_id = CASE WHEN ? > 0 THEN ? ELSE tmdb_id END, title = ?, poster_url = COALESCE(?, poster_url), series_id = COALESCE(?, series_id), season_number = COALESCE(?, season_number), episode_number = COALESCE(?, episode_number), container_extension = COALESCE(?, container_extension), updated_at = ? WHERE stream_id = ?",
      [
        start.contentType,
        tmdb,
        tmdb,
        newTitle ? start.title : storedTitle,
        start.posterUrl ?? null,
        start.seriesId ?? null,
        start.seasonNumber ?? null,
        start.episodeNumber ?? null,
        start.containerExtension ?? null,
        now,
        start.streamId,
      ],
    );
  } catch (err) {
    log.error("startPlayback error:", errorMessage(err));
  }
}

export async function updateProgress(streamId: number, time: number, duration: number): Promise<void> {
  try {
    const db = await getDatabase();
    await db.execute("UPDATE playback_progress SET time_seconds = ?, duration_seconds = ?, updated_at = ? WHERE stream_id = ?", [
      time,
      duration,
      serverNow(),
      streamId,
    ]);
  } catch (err) {
    log.warn("updateProgress error:", errorMessage(err));
  }
}

async function pushRow(streamId: number, updatedAt: number): Promise<void> {
  const db = await getDatabase();
  const rows = await db.select<PlaybackRow>(
    "SELECT stream_id, content_type, tmdb_id, title, poster_url, series_id, season_number, episode_number, next_episode_id, next_season, next_episode_number, time_seconds, duration_seconds, container_extension FROM playback_progress WHERE stream_id = ?",
    [streamId],
  );
  if (rows[0]) cloud.push(rows[0], updatedAt);
}

const wholeOrNull = (v: unknown) => (v === undefined || v === null || v === "" || !Number.isFinite(Number(v)) ? null : Number(v));

export async function finalizePlayback(end: EndRecord): Promise<void> {
  const now = serverNow();
  const share = shareOf(end.timeSeconds, end.durationSeconds);
  const memo = previous.get(end.streamId);
  previous.delete(end.streamId);
  try {
    const db = await getDatabase();
    if (share < 2) {
      if (!memo) {
        await db.execute("DELETE FROM playback_progress WHERE stream_id = ?", [end.streamId]);
        return;
      }
      const baseline = await cloud.baselineTime(String(end.streamId));
      const hostedNewer = baseline !== null && baseline > memo.updatedAt;
      await db.execute("UPDATE playback_progress SET time_seconds = ?, duration_seconds = ?, updated_at = ? WHERE stream_id = ?", [
        memo.time,
        memo.duration,
        hostedNewer ? now : memo.updatedAt,
        end.streamId,
      ]);
      notify();
      if (hostedNewer) await pushRow(end.streamId, now);
      return;
    }
    const next = end.nextEpisode;
    const nextId = next && /^\d+$/.test(String(next.episodeId)) ? String(next.episodeId) : null;
    await db.execute(
      `UPDATE playback_progress SET time_seconds = ?, duration_seconds = ?, next_episode_id = ?, next_season = ?, next_episode_number = ?, updated_at = ?${
        share > 95 && !next ? ", poster_url = NULL" : ""
      } WHERE stream_id = ?`,
      [
        end.timeSeconds,
        end.durationSeconds,
        nextId,
        next ? wholeOrNull(next.seasonNumber) : null,
        next ? wholeOrNull(next.episodeNumber) : null,
        now,
        end.streamId,
      ],
    );
    await db.execute(
      `DELETE FROM playback_progress WHERE id NOT IN (SELECT id FROM playback_progress ORDER BY updated_at DESC, id DESC LIMIT ${KEEP_ROWS})`,
    );
    notify();
    await pushRow(end.streamId, now);
  } catch (err) {
    log.error("finalizePlayback error:", errorMessage(err));
    throw err;
  }
}
