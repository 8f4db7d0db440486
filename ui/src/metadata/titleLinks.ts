// Stored title links (catalogue entries matched to TMDB titles) as the
// catalogue load uses them. Inert for now: applying the stored links to new
// indexes, the background linking of M3U titles and the linked counts fill
// these bodies later, behind the same calls.
import type { LightIndexes } from "../catalogue/lightIndexes";

let current: LightIndexes | null = null;

/** Sets the stored TMDB ids on the entries that the provider left without one. */
export async function applyTitleLinks(indexes: LightIndexes): Promise<void> {
  void indexes;
}

/** The indexes of the account database now in use, for the linking that runs later. */
export function rememberCurrentIndexes(indexes: LightIndexes | null): void {
  current = indexes;
}

export function currentIndexes(): LightIndexes | null {
  return current;
}

export async function linkM3uTitlesInBackground(isStillCurrent: () => boolean): Promise<void> {
  void isStillCurrent;
}

export async function countTitleLinked(): Promise<{ movies: number; series: number }> {
  return { movies: 0, series: 0 };
}
