// Per-title choices kept on the device in content_preferences: the player's
// speed and tracks per title (and per series for its episodes), the version
// chosen among several and the last season shown.
import { getDatabase } from "../database/SQLite";
import { createLogger, errorMessage } from "../lib/logger";

const log = createLogger("ContentPrefs");

export type TitleType = "movie" | "series";

export interface TrackRef {
  lang: string;
  title: string;
}

export interface SavedTracks {
  preferredAudio?: TrackRef | null;
  preferredSub?: TrackRef | null;
  subDisabled?: boolean;
  aid?: number;
  sid?: number;
}

export async function readContentPref(type: string, identifier: string, key: string): Promise<string | null> {
  try {
    const db = await getDatabase();
    const rows = await db.select<{ value: string }>(
      "SELECT value FROM content_preferences WHERE content_type = ? AND identifier = ? AND key = ?",
      [type, identifier, key],
    );
    return rows[0]?.value ?? null;
  } catch (err) {
    log.error(`Failed to read ${type}/${identifier}/${key}:`, errorMessage(err));
    return null;
  }
}

export async function writeContentPref(type: string, identifier: string, key: string, value: string): Promise<void> {
  try {
    const db = await getDatabase();
    await db.execute(
      "INSERT OR REPLACE INTO content_preferences (content_type, identifier, key, value, updated_at) VALUES (?, ?, ?, ?, ?)",
      [type, identifier, key, value, Date.now()],
    );
  } catch (err) {
    log.error(`Failed to save ${type}/${identifier}/${key}:`, errorMessage(err));
  }
}

const positive = (text: string | null, parse: (t: string) => number): number | null => {
  if (text === null) return null;
  const n = parse(text);
  return Number.isFinite(n) && n > 0 ? n : null;
};

/** The chosen version's id for a title, or null when none was chosen (or the value is not a number). */
export async function getPreferredSource(type: TitleType, tmdbId: number): Promise<number | null> {
  const value = await readContentPref(type, String(tmdbId), "preferred_source");
  if (value === null || value.trim() === "") return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

export function setPreferredSource(type: TitleType, tmdbId: number, id: number | string): Promise<void> {
  return writeContentPref(type, String(tmdbId), "preferred_source", String(id));
}

export async function getLastSeason(seriesKey: string): Promise<number | null> {
  return positive(await readContentPref("series", seriesKey, "last_season"), Number);
}

export function setLastSeason(seriesKey: string, season: number): Promise<void> {
  return writeContentPref("series", seriesKey, "last_season", String(season));
}

export async function getSavedSpeed(contentId: string): Promise<number | null> {
  return positive(await readContentPref("player", contentId, "playback_speed"), parseFloat);
}

export function saveSpeed(contentId: string, speed: number): Promise<void> {
  return writeContentPref("player", contentId, "playback_speed", String(speed));
}

export async function getSavedTracks(identifier: string): Promise<SavedTracks | null> {
  const text = await readContentPref("player", identifier, "audio_sub_tracks");
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text) as unknown;
    return parsed && typeof parsed === "object" ? (parsed as SavedTracks) : null;
  } catch (err) {
    log.error("Failed to parse saved tracks:", errorMessage(err));
    return null;
  }
}

async function mergeTracks(identifier: string, change: SavedTracks): Promise<void> {
  const current = (await getSavedTracks(identifier)) ?? {};
  await writeContentPref("player", identifier, "audio_sub_tracks", JSON.stringify({ ...current, ...change }));
}

export function savePreferredAudio(identifier: string, track: TrackRef | null): Promise<void> {
  return mergeTracks(identifier, { preferredAudio: track });
}

export function savePreferredSub(identifier: string, track: TrackRef | null, disabled: boolean): Promise<void> {
  return mergeTracks(identifier, { preferredSub: track, subDisabled: disabled });
}
