// Per-title choices kept on the device in `content_preferences`: here the
// version (stream or series id) the user chose among several of one title.
// The player's own entries (speed, tracks) join this module with the player.
import { getDatabase } from "../database/SQLite";
import { createLogger } from "../lib/logger";

const log = createLogger("ContentPrefs");

export type TitleType = "movie" | "series";

export async function readContentPref(type: string, identifier: string, key: string): Promise<string | null> {
  try {
    const db = await getDatabase();
    const rows = await db.select<{ value: string }>(
      "SELECT value FROM content_preferences WHERE content_type = ? AND identifier = ? AND key = ?",
      [type, identifier, key],
    );
    return rows[0]?.value ?? null;
  } catch (err) {
    log.error(`Failed to read ${type}/${identifier}/${key}:`, err);
    return null;
  }
}

/** The chosen version's id for a title, or null when none was chosen (or the value is not a number). */
export async function getPreferredSource(type: TitleType, tmdbId: number): Promise<number | null> {
  const value = await readContentPref(type, String(tmdbId), "preferred_source");
  if (value === null || value.trim() === "") return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}
