// My List: the saved films and series, kept by metadata identity (TMDB id and
// type) so that a title follows its entry when the provider renumbers the
// catalogue. Offers `getWatchlistItems` (newest first, with display data and
// orphans marked), `isInWatchlist`, `addToWatchlist`, `removeFromWatchlist`,
// `toggleWatchlist`, `toggleWatchlistWithNotice` (the toggle the views call:
// a failure shows the notice and gives the membership read back),
// `subscribeWatchlist`, `recordWatchlistOrigins` and
// `relinkWatchlist` (after a catalogue change: every row with a TMDB id moves
// to the number that now carries it; rows whose title is gone stay as
// orphans; rows in the way are set aside on negative numbers, never lost).
import { catalogIconUrl } from "../catalogue/lightCatalogue";
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { getDatabase, getDatabaseFileName, getMeta, setMeta } from "../database/SQLite";
import { createLogger } from "../lib/logger";
import { showAppNotice } from "../lib/notices";
import { sha256Hex } from "../lib/sha256";
import { tmdbService } from "../metadata/TMDB";
import { wasRenamedSinceLink } from "../metadata/titleLinks";
import { cloud } from "../stores/cloudWrites";
import { devLog } from "../stores/devLog";
import { relinkWatchlistByTitle, warmWatchlistDetails, type WatchlistType } from "./titleRelink";

const log = createLogger("watchlist");
const viewLog = createLogger("Watchlist");
export const WATCHLIST_UPDATED = "watchlistUpdated";
export const ORIGINS_META = "watchlist_row_origins";

export type { WatchlistType };

/** A My List row as the cloud keeps it. */
export interface CloudWatchlistItem {
  tmdb_id: number;
  type: WatchlistType;
  provider_hash: string | null;
}
export interface WatchlistRow {
  stream_id: number;
  tmdb_id: number;
  type: WatchlistType;
  added_at: number;
  updated_at?: number;
}
export interface WatchlistItem {
  stream_id: number;
  tmdb_id: number;
  type: WatchlistType;
  added_at: number;
  name: string;
  posterUrl: string;
  isOrphan: boolean;
}

type Entry = MovieEntry | SeriesEntry;
const entries = (ix: LightIndexes, type: WatchlistType): Map<number, Entry> => (type === "movie" ? ix.movies : ix.series);
const byTmdb = (ix: LightIndexes, type: WatchlistType): Map<number, Entry> => (type === "movie" ? ix.moviesByTmdb : ix.seriesByTmdb);

export function watchlistKey(streamId: number, tmdbId: number, type: WatchlistType): string | null {
  if (tmdbId > 0) return `tmdb:${type}:${tmdbId}`;
  if (streamId > 0) return `stream:${type}:${streamId}`;
  return null;
}

let keys: { file: string | null; set: Set<string> } | null = null;
function announce(): void {
  keys = null;
  if (typeof window !== "undefined") window.dispatchEvent(new Event(WATCHLIST_UPDATED));
}
if (typeof window !== "undefined") window.addEventListener(WATCHLIST_UPDATED, () => (keys = null));

export function subscribeWatchlist(callback: () => void): () => void {
  window.addEventListener(WATCHLIST_UPDATED, callback);
  return () => window.removeEventListener(WATCHLIST_UPDATED, callback);
}

async function keySet(): Promise<Set<string>> {
  const file = getDatabaseFileName();
  if (keys && keys.file === file) return keys.set;
  const db = await getDatabase();
  const rows = await db.select<WatchlistRow>("SELECT stream_id, tmdb_id, type FROM watchlist");
  const set = new Set<string>();
  for (const r of rows) {
    if (r.tmdb_id > 0) set.add(`tmdb:${r.type}:${r.tmdb_id}`);
    if (r.stream_id > 0) set.add(`stream:${r.type}:${r.stream_id}`);
  }
  keys = { file, set };
  return set;
}

export async function isInWatchlist(streamId: number, tmdbId: number, type: WatchlistType): Promise<boolean> {
  const key = watchlistKey(streamId, tmdbId, type);
  return key !== null && (await keySet()).has(key);
}

const lowestNumber = async (): Promise<number> => {
  const db = await getDatabase();
  const [r] = await db.select<{ low: number | null }>("SELECT MIN(stream_id) AS low FROM watchlist");
  return Math.min(r?.low ?? 0, 0);
};

export async function addToWatchlist(streamId: number, tmdbId: number, type: WatchlistType): Promise<void> {
  const db = await getDatabase();
  const tmdb = tmdbId > 0 ? tmdbId : 0;
  if (tmdb > 0) await db.execute("DELETE FROM watchlist WHERE tmdb_id = ? AND type = ? AND stream_id != ?", [tmdb, type, streamId]);
  const [holder] = await db.select<{ tmdb_id: number }>("SELECT tmdb_id FROM watchlist WHERE stream_id = ? AND type = ?", [streamId, type]);
  if (holder && holder.tmdb_id > 0 && holder.tmdb_id !== tmdb) {
    await db.execute("UPDATE watchlist SET stream_id = ? WHERE stream_id = ? AND type = ? AND tmdb_id = ?", [
      (await lowestNumber()) - 1,
      streamId,
      type,
      holder.tmdb_id,
    ]);
  }
  const now = Date.now();
  await db.execute("INSERT OR REPLACE INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (?, ?, ?, ?, ?)", [
    streamId,
    tmdb,
    type,
    now,
    now,
  ]);
  await recordWatchlistOrigins([[`${streamId}:${type}`, null]]);
  announce();
  cloud().watchlistAdd(streamId, tmdb, type);
}

export async function removeFromWatchlist(streamId: number, tmdbId: number, type: WatchlistType): Promise<void> {
  const db = await getDatabase();
  if (tmdbId > 0) await db.execute("DELETE FROM watchlist WHERE tmdb_id = ? AND type = ?", [tmdbId, type]);
  else if (streamId > 0) await db.execute("DELETE FROM watchlist WHERE stream_id = ? AND type = ?", [streamId, type]);
  announce();
  cloud().watchlistRemove(streamId, type, tmdbId);
}

export async function toggleWatchlist(streamId: number, tmdbId: number, type: WatchlistType): Promise<boolean> {
  if (!(streamId > 0) && !(tmdbId > 0)) {
    log.warn("toggleWatchlist called with no valid ID");
    return false;
  }
  if (await isInWatchlist(streamId, tmdbId, type)) {
    await removeFromWatchlist(streamId, tmdbId, type);
    return false;
  }
  await addToWatchlist(streamId, tmdbId, type);
  return true;
}

/** The toggle as views call it: the new membership; after a failure the notice, then the membership read back (null when that fails too). */
export async function toggleWatchlistWithNotice(streamId: number, tmdbId: number, type: WatchlistType): Promise<boolean | null> {
  try {
    return await toggleWatchlist(streamId, tmdbId, type);
  } catch (err) {
    viewLog.error("Ma liste non modifiée :", err);
    showAppNotice("common:watchlist_update_failed");
    try {
      return await isInWatchlist(streamId, tmdbId, type);
    } catch {
      return null;
    }
  }
}

async function readOrigins(): Promise<Record<string, string>> {
  try {
    const text = await getMeta(ORIGINS_META);
    const v = text ? (JSON.parse(text) as unknown) : {};
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, string>) : {};
  } catch (err) {
    log.warn("Lecture de l'origine des titres impossible :", err);
    return {};
  }
}

async function deviceOrigin(): Promise<string | null> {
  try {
    const last = await getMeta("lastProvider");
    return last === null ? null : await sha256Hex(last);
  } catch (err) {
    log.warn("Fournisseur de l'appareil inconnu :", err);
    return null;
  }
}

/** Applies origin entries ("<stream_id>:<type>" → origin, null removes); never throws. */
export async function recordWatchlistOrigins(
  updates: ReadonlyArray<readonly [string, string | null]>,
  options: { onlyMissing?: boolean } = {},
): Promise<void> {
  try {
    const before = await readOrigins();
    const map = { ...before };
    for (const [key, origin] of updates) {
      if (options.onlyMissing && key in map) continue;
      if (origin === null) delete map[key];
      else map[key] = origin;
    }
    // Origins of rows that are gone are dropped; with no origin left, there is nothing to look up.
    if (Object.keys(map).length) {
      const db = await getDatabase();
      const rows = await db.select<WatchlistRow>("SELECT stream_id, type FROM watchlist");
      const live = new Set(rows.map((r) => `${r.stream_id}:${r.type}`));
      for (const key of Object.keys(map)) if (!live.has(key)) delete map[key];
    }
    if (JSON.stringify(map) !== JSON.stringify(before)) await setMeta(ORIGINS_META, JSON.stringify(map));
  } catch (err) {
    log.warn("Écriture de l'origine des titres impossible :", err);
  }
}

function matchesEntry(row: WatchlistRow, entry: Entry | undefined, foreign: boolean): boolean {
  if (!entry) return false;
  const same = row.tmdb_id > 0 && row.tmdb_id === entry.tmdbId;
  if (foreign) return same;
  return same || !(row.tmdb_id > 0) || (!(entry.tmdbId > 0) && !wasRenamedSinceLink(entry));
}

export async function getWatchlistItems(indexes: LightIndexes): Promise<WatchlistItem[]> {
  const db = await getDatabase();
  const rows = await db.select<WatchlistRow & { display_name: string | null; poster_path: string | null }>(
    `SELECT w.stream_id, w.tmdb_id, w.type, w.added_at, c.display_name, c.poster_path FROM watchlist w
     LEFT JOIN tmdb_details_cache c ON c.tmdb_id = w.tmdb_id AND c.type = w.type AND c.season_number = 0
     ORDER BY w.added_at DESC`,
  );
  const origins = await readOrigins();
  const device = await deviceOrigin();
  const seen = new Set<string>();
  const items: WatchlistItem[] = [];
  const toWarm: WatchlistRow[] = [];
  for (const row of rows) {
    const origin = origins[`${row.stream_id}:${row.type}`];
    const foreign = device !== null && origin !== undefined && origin !== device;
    const entry = entries(indexes, row.type).get(row.stream_id);
    const matched = matchesEntry(row, entry, foreign);
    const effective = row.tmdb_id > 0 ? row.tmdb_id : matched && entry && entry.tmdbId > 0 ? entry.tmdbId : 0;
    if (effective > 0) {
      const key = `${row.type}:${effective}`;
      if (seen.has(key)) continue;
      seen.add(key);
    }
    const carrier = row.tmdb_id > 0 ? byTmdb(indexes, row.type).get(row.tmdb_id) : undefined;
    const available = carrier !== undefined || matched;
    const shown = matched ? entry : carrier;
    items.push({
      stream_id: row.stream_id,
      tmdb_id: row.tmdb_id,
      type: row.type,
      added_at: row.added_at,
      name: row.display_name || shown?.name || "",
      posterUrl: row.poster_path
        ? (tmdbService.imageUrl(row.poster_path, "w342") ?? "")
        : shown
          ? catalogIconUrl(shown, indexes.iconPrefixes)
          : "",
      isOrphan: !available,
    });
    if (row.tmdb_id > 0 && !row.display_name && (!items.at(-1)!.name || !items.at(-1)!.posterUrl)) toWarm.push(row);
  }
  // In the background: the missing metadata, and the orphans searched by their titles.
  void warmWatchlistDetails(toWarm);
  const orphans = items.filter((i) => i.isOrphan && i.tmdb_id > 0);
  if (orphans.length > 0) void relinkWatchlistByTitle(indexes, orphans);
  return items;
}

export interface RelinkedItem {
  tmdb_id: number;
  media_type: WatchlistType;
  stream_id: number;
  provider_hash: string;
}
export interface RelinkOutcome {
  relinked: number;
  orphaned: number;
  relinkedItems: RelinkedItem[];
}

/** Moves every saved title to the catalogue number that now carries its TMDB id. Never throws. */
export async function relinkWatchlist(
  indexes: LightIndexes,
  providerHash: string,
  cloudItems: readonly CloudWatchlistItem[],
  options: { isStillCurrent?: () => boolean; notify?: boolean } = {},
): Promise<RelinkOutcome> {
  const none: RelinkOutcome = { relinked: 0, orphaned: 0, relinkedItems: [] };
  let db: Awaited<ReturnType<typeof getDatabase>>;
  let all: Array<Required<WatchlistRow>>;
  try {
    db = await getDatabase();
    all = await db.select<Required<WatchlistRow>>("SELECT stream_id, tmdb_id, type, added_at, updated_at FROM watchlist");
  } catch (err) {
    log.warn("Re-link: read failed:", err);
    return none;
  }
  let rows = all.filter((r) => r.tmdb_id > 0);
  if (rows.length === 0 || options.isStillCurrent?.() === false) {
    devLog("data", "🔗 No watchlist items to re-link");
    return none;
  }
  let changed = false;
  const step = async (name: string, sql: string, values: unknown[]): Promise<boolean> => {
    try {
      await db.execute(sql, values);
      changed = true;
      return true;
    } catch (err) {
      log.warn(`Re-link: ${name} failed:`, err);
      return false;
    }
  };
  const cloudHash = new Map(cloudItems.map((c) => [`${c.tmdb_id}:${c.type}`, c.provider_hash]));
  const targetOf = (r: WatchlistRow) => {
    const id = byTmdb(indexes, r.type).get(r.tmdb_id)?.id ?? 0;
    return id > 0 ? id : 0;
  };

  // One row per title: the one on the catalogue's number, else the latest.
  const groups = new Map<string, Array<Required<WatchlistRow>>>();
  for (const r of rows) groups.set(`${r.tmdb_id}:${r.type}`, [...(groups.get(`${r.tmdb_id}:${r.type}`) ?? []), r]);
  const kept: Array<Required<WatchlistRow>> = [];
  for (const group of groups.values()) {
    const target = targetOf(group[0]);
    const keep = group.find((r) => r.stream_id === target) ?? [...group].sort((a, b) => b.updated_at - a.updated_at)[0];
    kept.push(keep);
    for (const r of group)
      if (r !== keep) await step("duplicate removal", "DELETE FROM watchlist WHERE stream_id = ? AND type = ?", [r.stream_id, r.type]);
  }
  rows = kept;
  const present = all.filter((r) => !(r.tmdb_id > 0) || kept.includes(r));

  let orphaned = 0;
  let moves: Array<{ row: Required<WatchlistRow>; target: number }> = [];
  const toConfirm: Array<Required<WatchlistRow>> = [];
  for (const r of rows) {
    const target = targetOf(r);
    if (target === 0) orphaned += 1;
    else if (target !== r.stream_id) moves.push({ row: r, target });
    else if ((cloudHash.get(`${r.tmdb_id}:${r.type}`) ?? null) !== providerHash) toConfirm.push(r);
  }

  // Accept moves until a pass keeps them all; note who is in the way.
  const numberKey = (n: number, t: string) => `${n}:${t}`;
  let setAside: Array<Required<WatchlistRow>> = [];
  let stale: Array<Required<WatchlistRow>> = [];
  for (;;) {
    const moving = new Set(moves.map((m) => m.row));
    const resting = new Map(present.filter((r) => !moving.has(r)).map((r) => [numberKey(r.stream_id, r.type), r]));
    const claimed = new Set<string>();
    const accepted: typeof moves = [];
    setAside = [];
    stale = [];
    for (const m of moves) {
      const key = numberKey(m.target, m.row.type);
      const occupant = resting.get(key);
      if (claimed.has(key) || (occupant && occupant.tmdb_id > 0 && targetOf(occupant) > 0)) {
        devLog("data", "🔗 Watchlist re-link skipped (number already taken)");
        continue;
      }
      claimed.add(key);
      accepted.push(m);
      if (occupant) (occupant.tmdb_id > 0 ? setAside : stale).push(occupant);
    }
    if (accepted.length === moves.length) break;
    moves = accepted;
  }

  for (const r of stale) await step("stale row removal", "DELETE FROM watchlist WHERE stream_id = ? AND type = ?", [r.stream_id, r.type]);
  let next = (await lowestNumber().catch(() => 0)) - 1;
  for (const r of setAside) {
    if (
      await step(`set aside tmdb_id=${r.tmdb_id}`, "UPDATE watchlist SET stream_id = ? WHERE stream_id = ? AND type = ?", [
        next,
        r.stream_id,
        r.type,
      ])
    )
      r.stream_id = next;
    next -= 1;
  }
  const parked: Array<{ row: Required<WatchlistRow>; target: number; from: number; at: number }> = [];
  for (const m of moves) {
    if (
      await step(`park tmdb_id=${m.row.tmdb_id}`, "UPDATE watchlist SET stream_id = ? WHERE stream_id = ? AND type = ?", [
        next,
        m.row.stream_id,
        m.row.type,
      ])
    )
      parked.push({ ...m, from: m.row.stream_id, at: next });
    next -= 1;
  }
  const items: RelinkedItem[] = [];
  let relinked = 0;
  for (const p of parked) {
    const moved = await step(`relink tmdb_id=${p.row.tmdb_id}`, "UPDATE watchlist SET stream_id = ? WHERE stream_id = ? AND type = ?", [
      p.target,
      p.at,
      p.row.type,
    ]);
    if (moved) {
      relinked += 1;
      items.push({ tmdb_id: p.row.tmdb_id, media_type: p.row.type, stream_id: p.target, provider_hash: providerHash });
    } else
      await step(`restore tmdb_id=${p.row.tmdb_id}`, "UPDATE watchlist SET stream_id = ? WHERE stream_id = ? AND type = ?", [
        p.from,
        p.at,
        p.row.type,
      ]);
  }
  for (const r of toConfirm) items.push({ tmdb_id: r.tmdb_id, media_type: r.type, stream_id: r.stream_id, provider_hash: providerHash });
  devLog("data", `🔗 Watchlist re-linked: ${relinked} moved, ${orphaned} orphaned, ${items.length} to send`);
  if (changed && options.notify !== false) announce();
  return { relinked, orphaned, relinkedItems: items };
}
