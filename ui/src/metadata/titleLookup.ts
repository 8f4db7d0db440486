// Finding the TMDB id of one catalogue title by its name, on demand (a card
// or a details page is opened). Inert for now: the search of TMDB with the
// parsed title, the stored links and the 30-day pause for names not found
// fill this body later; until then every lookup answers 0 (no id).
import type { LightIndexes } from "../catalogue/lightIndexes";

export type TitleKind = "movie" | "series";

/** A TMDB id or 0; never fails. */
export async function lookupTitleTmdbId(kind: TitleKind, rowId: number, indexes?: LightIndexes | null): Promise<number> {
  void kind;
  void rowId;
  void indexes;
  return 0;
}

/** The same, giving 0 when the time runs out first. */
export async function lookupTitleTmdbIdWithin(
  kind: TitleKind,
  rowId: number,
  indexes: LightIndexes | null,
  budgetMs: number,
): Promise<number> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<number>((r) => (timer = setTimeout(() => r(0), budgetMs)));
  return Promise.race([lookupTitleTmdbId(kind, rowId, indexes), timeout]).finally(() => clearTimeout(timer));
}
