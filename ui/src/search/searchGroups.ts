// Search results as the page shows them: film and series entries grouped by
// TMDB title (one card, "2 sources"), untitled entries merged by their
// title and year, and a row of at most 30 groups in which at least a third
// goes to titles without TMDB id when there are some.
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { parseTmdbId } from "../catalogue/XtreamApiService";
import { isCategoryHidden } from "../stores/HiddenCategories";

export interface SearchGroup<T> {
  representative: T;
  items: T[];
  sourceCount: number;
  groupKey: string;
}

const EPISODE_MARK = /(?:^|[^\p{L}\p{N}])(?:s\d{1,3}(?:e\d+)?|(?:saison|season|staffel|temporada)\s*\d+)(?![\p{L}\p{N}])/iu;
const YEAR = /(?:^|[^\p{N}])((?:19|20)\d{2})(?!\p{N})/u;
const COUNTRY = /\(([A-Z]{2})\)/g;

function normalizeTitle(text: string): string {
  return text
    .normalize("NFD")
    .replace(/\p{M}/gu, "")
    .toLowerCase()
    .replace(/ı/g, "i")
    .replace(/ø/g, "o")
    .replace(/ł/g, "l")
    .replace(/đ/g, "d")
    .replace(/&/g, " and ")
    .replace(/['’`]/g, "")
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
}

/** The merge key of an untitled group: its normalised title, year and the country codes written in it; none without a year or for an episode. */
export function titleYearKey(name: string): string | null {
  if (!name || EPISODE_MARK.test(name)) return null;
  const year = YEAR.exec(name);
  if (!year) return null;
  const title = normalizeTitle(name.slice(0, year.index + year[0].indexOf(year[1])).replace(/\[[^\]]*\]|\([^)]*$/g, ""));
  if (!title) return null;
  const countries = [...name.matchAll(COUNTRY)].map((m) => m[1]).join(",");
  return `${title}|${year[1]}|${countries}`;
}

const tmdbOf = (e: { tmdbId?: unknown; tmdb?: unknown }): number => parseTmdbId(e.tmdbId) || parseTmdbId(e.tmdb);

export function buildGroups<T extends MovieEntry | SeriesEntry>(
  entries: readonly T[],
  type: "movie" | "series",
  limit: number,
  catalogueHasTmdb: boolean,
): SearchGroup<T>[] {
  const byKey = new Map<string, SearchGroup<T>>();
  entries.forEach((e, i) => {
    const tmdb = tmdbOf(e);
    const key = tmdb > 0 ? `tmdb_${tmdb}` : `item_${e.id ?? `index_${i}`}`;
    const g = byKey.get(key);
    if (g) g.items.push(e);
    else byKey.set(key, { representative: e, items: [e], sourceCount: 0, groupKey: key });
  });
  let groups = [...byKey.values()].filter((g) => g.groupKey.startsWith("tmdb_") || !isCategoryHidden(g.representative.categoryId, type));
  const merged: SearchGroup<T>[] = [];
  const byTitle = new Map<string, SearchGroup<T>>();
  for (const g of groups) {
    const titled = g.groupKey.startsWith("tmdb_");
    const key = titled ? null : titleYearKey(g.representative.name);
    const into = key ? byTitle.get(key) : undefined;
    if (into) into.items.push(...g.items);
    else {
      if (key) byTitle.set(key, g);
      merged.push(g);
    }
  }
  groups = merged;
  for (const g of groups) g.sourceCount = g.items.length;
  if (!catalogueHasTmdb) return groups.slice(0, limit);
  const linked = groups.filter((g) => g.groupKey.startsWith("tmdb_"));
  const unlinked = groups.filter((g) => !g.groupKey.startsWith("tmdb_"));
  const s = Math.min(unlinked.length, Math.max(limit - linked.length, Math.ceil(limit / 3)));
  return [...linked.slice(0, limit - s), ...unlinked.slice(0, s)];
}

/** Whether the provider supplied TMDB ids for this type. */
export function catalogueHasProviderTmdb(ix: LightIndexes, type: "movie" | "series"): boolean {
  return (type === "movie" ? ix.moviesByTmdb : ix.seriesByTmdb).size > 0;
}
