// What the exchanges of each kind share: the result a run fills in, the
// one-statement insert of pulled rows, and the end of a run that was stopped.
import type { DatabaseHandle } from "../database/SQLite";
import type { CloudWatchlistItem } from "../watchlist/Watchlist";
import { StoppedRun, log } from "./syncCore";

export type Kind = "preferences" | "watchlist" | "playback" | "liveTv" | "hiddenCategories";
export type Counts = Record<Kind, number>;

export interface SyncResult {
  pushed: Counts;
  pulled: Counts;
  errors: string[];
  cloudWatchlistItems: CloudWatchlistItem[];
  /** The same list, under the name the session reads. */
  watchlistItems: CloudWatchlistItem[];
}

export const zero = (): Counts => ({ preferences: 0, watchlist: 0, playback: 0, liveTv: 0, hiddenCategories: 0 });
export const newResult = (): SyncResult => {
  const items: CloudWatchlistItem[] = [];
  return { pushed: zero(), pulled: zero(), errors: [], cloudWatchlistItems: items, watchlistItems: items };
};
export const announce = (name: string) => typeof window !== "undefined" && window.dispatchEvent(new Event(name));
export const CHUNK = 200;

/**
 * Writes rows in one statement: `head` is "INSERT ... (columns)", `tail` an
 * optional conflict clause. The rows cross the bridge as one JSON text that
 * SQLite reads itself (`json_each`, in the rows' order), not as one bound
 * value each: a large pull costs one small statement and one trip, where
 * tens of thousands of separate values cost several times the insert.
 */
export async function insertRows(db: DatabaseHandle, head: string, width: number, rows: unknown[][], tail = ""): Promise<void> {
  if (!rows.length) return;
  const columns = Array.from({ length: width }, (_, i) => `value ->> ${i}`).join(", ");
  // The ORDER BY also tells SQLite that an ON CONFLICT after it is the upsert clause, not a join's.
  await db.execute(`${head} SELECT ${columns} FROM json_each(?) ORDER BY key${tail}`, [JSON.stringify(rows)]);
}

export async function stoppable(run: () => Promise<void>): Promise<void> {
  try {
    await run();
  } catch (err) {
    if (err instanceof StoppedRun) return log.warn(err.message);
    throw err;
  }
}
