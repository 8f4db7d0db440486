// My List re-linking as the session drives it: the calls the session already
// makes, over the store in Watchlist.ts (relinking by TMDB id after a
// catalogue change, and the origin of rows when the provider changes).
import type { LightIndexes } from "../catalogue/lightIndexes";
import { getDatabase } from "../database/SQLite";
import {
  recordWatchlistOrigins as recordOrigins,
  relinkWatchlist as relink,
  type CloudWatchlistItem,
  type RelinkedItem,
} from "./Watchlist";

export interface RelinkOptions {
  indexes: LightIndexes;
  providerHash: string;
  cloudItems: readonly CloudWatchlistItem[];
  isStillCurrent(): boolean;
  announce?: boolean;
}

export interface RelinkResult {
  relinkedItems: RelinkedItem[];
  orphanedCount: number;
}

export async function relinkWatchlist(options: RelinkOptions): Promise<RelinkResult> {
  const { indexes, providerHash, cloudItems, isStillCurrent, announce } = options;
  const out = await relink(indexes, providerHash, cloudItems, { isStillCurrent, notify: announce });
  return { relinkedItems: out.relinkedItems, orphanedCount: out.orphaned };
}

/** Notes the provider hash as the origin of My List rows (only those without one when `onlyMissing`). */
export async function recordWatchlistOrigins(origin: string, options: { onlyMissing: boolean }): Promise<void> {
  const db = await getDatabase();
  const rows = await db.select<{ stream_id: number; type: string }>("SELECT stream_id, type FROM watchlist");
  await recordOrigins(
    rows.map((r) => [`${r.stream_id}:${r.type}`, origin] as const),
    options,
  );
}
