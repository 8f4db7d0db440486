// The page's one connection to the account database of the open space, over
// the back end's generic database commands. Opens are shared per name and
// guarded by a generation counter: an open that straddles a reset or a close
// discards itself instead of installing a connection of the previous space.
import { closeDatabase, executeSql, loadDatabase, selectRows } from "../backend/storage";
import { createLogger } from "../lib/logger";
import { CLEANUP_SQL, SCHEMA_SQL, UPGRADE_STATEMENTS, upgradeSearchTable } from "./schema";

const log = createLogger("SQLite");

export const DB_NAME_MISSING = "[SQLite] dbName is null — setDatabaseName(uid) must be called before any DB access";
export const DB_CLOSED_DURING_OPEN = "[SQLite] Base fermée pendant son ouverture";

export type Row = Record<string, unknown>;

export interface ExecuteResult {
  rowsAffected: number;
  lastInsertId: number;
}

export class DatabaseHandle {
  private constructor(readonly path: string) {}

  static async load(key: string): Promise<DatabaseHandle> {
    return new DatabaseHandle(await loadDatabase(key));
  }

  async execute(query: string, values: unknown[] = []): Promise<ExecuteResult> {
    const [rowsAffected, lastInsertId] = await executeSql(this.path, query, values);
    return { rowsAffected, lastInsertId };
  }

  select<T = Row>(query: string, values: unknown[] = []): Promise<T[]> {
    return selectRows<T>(this.path, query, values);
  }

  static async close(key: string): Promise<void> {
    await closeDatabase(key);
  }
}

let currentName: string | null = null;
let open: { handle: DatabaseHandle; name: string } | null = null;
let pending: { name: string; promise: Promise<DatabaseHandle> } | null = null;
let generation = 0;
let cleanedUp = false;

export function setDatabaseName(id: string): void {
  currentName = `sqlite:zoqplayer_${id}.db`;
}

export function resetDatabaseName(): void {
  currentName = null;
}

export function getDatabaseFileName(): string | null {
  return currentName === null ? null : currentName.slice("sqlite:".length);
}

export function isDatabaseOf(id: string): boolean {
  const name = `sqlite:zoqplayer_${id}.db`;
  return currentName === name && (open === null || open.name === name);
}

export function getOpenDatabase(): DatabaseHandle | null {
  return open?.handle ?? null;
}

/** Closes a discarded open's pool unless a newer open or the current space uses the same key. */
async function discard(name: string, self?: object): Promise<never> {
  const newerOpen = pending !== null && pending !== self && pending.name === name;
  const inUse = name === currentName || newerOpen || name === open?.name;
  if (!inUse) {
    try {
      await DatabaseHandle.close(name);
    } catch (err) {
      log.warn("Base ouverte pendant une fermeture : fermeture impossible (non bloquant) :", err);
    }
  }
  throw new Error(DB_CLOSED_DURING_OPEN);
}

async function applySchema(handle: DatabaseHandle): Promise<unknown> {
  let schemaError: unknown = null;
  try {
    await handle.execute(SCHEMA_SQL);
  } catch (err) {
    schemaError = err;
  }
  for (const statement of UPGRADE_STATEMENTS) {
    try {
      await handle.execute(statement);
    } catch {
      // Expected on a file that already has the column or table.
    }
  }
  try {
    if (await upgradeSearchTable(handle)) log.info("Search index given its prefix indexes");
  } catch (err) {
    // The old table stays as it was and keeps answering searches.
    log.warn("Search index not upgraded (non-blocking):", err);
  }
  return schemaError;
}

async function openDatabase(name: string, gen: number, self: object): Promise<DatabaseHandle> {
  const handle = await DatabaseHandle.load(name);
  if (gen !== generation || currentName !== name) return discard(name, self);
  const schemaError = await applySchema(handle);
  if (gen !== generation || currentName !== name) return discard(name, self);
  open = { handle, name };
  if (schemaError !== null) throw schemaError instanceof Error ? schemaError : new Error(String(schemaError));
  if (!cleanedUp) {
    cleanedUp = true;
    handle.execute(CLEANUP_SQL).catch(() => {});
  }
  return handle;
}

export async function getDatabase(): Promise<DatabaseHandle> {
  if (open) return open.handle;
  const name = currentName;
  if (name === null) throw new Error(DB_NAME_MISSING);
  if (pending && pending.name === name) return pending.promise;
  const entry: { name: string; promise: Promise<DatabaseHandle> } = { name, promise: Promise.resolve(null as never) };
  entry.promise = openDatabase(name, generation, entry);
  pending = entry;
  try {
    return await entry.promise;
  } finally {
    if (pending === entry) pending = null;
  }
}

export function resetDatabaseSingleton(): void {
  generation += 1;
  open = null;
  pending = null;
  cleanedUp = false;
}

export async function closeDatabaseConnection(): Promise<void> {
  generation += 1;
  const wasOpen = open;
  const inFlight = pending;
  open = null;
  pending = null;
  cleanedUp = false;
  if (inFlight) await inFlight.promise.catch(() => {});
  if (!wasOpen) return;
  try {
    await DatabaseHandle.close(wasOpen.handle.path);
  } catch (err) {
    log.warn("closeDatabaseConnection: close failed (non-fatal):", err);
  }
}

/** Opens a new pool under the same key after the back end rewrote the file; the handle object stays. */
export async function refreshConnection(): Promise<void> {
  if (pending) await pending.promise.catch(() => {});
  if (!open) {
    await getDatabase();
    return;
  }
  const name = open.name;
  if (name !== currentName) return;
  const gen = generation;
  await DatabaseHandle.load(name);
  if (gen !== generation || currentName !== name) await discard(name);
}

export async function getMeta(key: string): Promise<string | null> {
  const db = await getDatabase();
  const rows = await db.select<{ value: string | null }>("SELECT value FROM meta WHERE key = ?", [key]);
  return rows.length > 0 ? rows[0].value : null;
}

export async function setMeta(key: string, value: string): Promise<void> {
  const db = await getDatabase();
  await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)", [key, value]);
}

export async function hasContent(): Promise<boolean> {
  const db = await getDatabase();
  const rows = await db.select<{ found: number }>(
    "SELECT (EXISTS(SELECT 1 FROM live) OR EXISTS(SELECT 1 FROM movies) OR EXISTS(SELECT 1 FROM series)) AS found",
  );
  return rows.length > 0 && Number(rows[0].found) === 1;
}

async function deleteAll(tables: readonly string[]): Promise<void> {
  let db: DatabaseHandle;
  try {
    db = await getDatabase();
  } catch {
    return;
  }
  for (const table of tables) {
    try {
      await db.execute(`DELETE FROM ${table}`);
    } catch {
      // A missing or locked table does not stop the others.
    }
  }
}

/** Sync baselines are the synchronisation's own; it installs how they are invalidated. */
type BaselineInvalidator = (scopes: readonly string[] | "all") => void;
let invalidateBaselines: BaselineInvalidator = () => {};
export function setBaselineInvalidator(fn: BaselineInvalidator): void {
  invalidateBaselines = fn;
}

function announceWatchlist(): void {
  window.dispatchEvent(new CustomEvent("watchlistUpdated"));
}

export async function clearCatalogData(): Promise<void> {
  await deleteAll(["movies", "series", "live", "categories"]);
}

export async function clearAllData(): Promise<void> {
  invalidateBaselines(["watchlist", "watchlist_v2"]);
  await deleteAll(["movies", "series", "live", "categories", "watchlist"]);
  try {
    const db = await getDatabase();
    await db.execute("DELETE FROM meta WHERE key IN (?, ?)", ["sync_baseline:watchlist", "sync_baseline:watchlist_v2"]);
  } catch {
    // Ignored like every other step of the clear.
  }
  announceWatchlist();
}

export async function purgeAllTables(): Promise<void> {
  invalidateBaselines("all");
  await deleteAll([
    "tmdb_details_cache",
    "cache_lists",
    "xtream_series_cache",
    "lightmaps_cache",
    "playback_progress",
    "watchlist",
    "content_preferences",
    "user_preferences",
    "live_tv_favorites",
    "live_tv_pinned_categories",
    "hidden_categories",
    "epg_programs",
    "movies",
    "series",
    "live",
    "categories",
    "meta",
    "search_index",
  ]);
  announceWatchlist();
}
