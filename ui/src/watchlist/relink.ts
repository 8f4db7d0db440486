// My List re-linking as the session drives it. Inert for now: matching the
// saved titles (by TMDB id) to the stream ids of a new catalogue and noting
// where each row came from fill these bodies later, behind the same calls.
import type { LightIndexes } from "../catalogue/lightIndexes";
import type { CloudWatchlistItem } from "../sync/cloudSync";

export interface RelinkOptions {
  indexes: LightIndexes;
  providerHash: string;
  cloudItems: readonly CloudWatchlistItem[];
  isStillCurrent(): boolean;
  announce?: boolean;
}

export interface RelinkResult {
  relinkedItems: unknown[];
  orphanedCount: number;
}

export async function relinkWatchlist(options: RelinkOptions): Promise<RelinkResult> {
  void options;
  return { relinkedItems: [], orphanedCount: 0 };
}

/** Notes the provider hash as the origin of My List rows (only those without one when `onlyMissing`). */
export async function recordWatchlistOrigins(origin: string, options: { onlyMissing: boolean }): Promise<void> {
  void origin;
  void options;
}
