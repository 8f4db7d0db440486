// Search results as the page shows them: film and series entries grouped by
// TMDB title (one card, "2 sources"), untitled entries merged by their
// title and year, and a row of at most 30 groups in which at least a third
// goes to titles without TMDB id when there are some.
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { parseTmdbId } from "../catalogue/XtreamApiService";
import { countryTags, normalizeTitle, parseCatalogTitle } from "../metadata/titleParsing";
import { isCategoryHidden } from "../stores/HiddenCategories";

export interface SearchGroup<T> {
  representative: T;
  items: T[];
  sourceCount: number;
  groupKey: string;
}

const EPISODE_MARK = /(?:^|[^\p{L}\p{N}])(?:s\d{1,3}(?:e\d+)?|(?:saison|season|staffel|temporada)\s*\d+)(?![\p{L}\p{N}])/iu;

/**
 * The merge key of an untitled group: the title as the metadata search reads
 * it (with a trailing year that belongs to it), the year and the country codes
 * written in the name; none without a year or for an episode or season.
 */
export function titleYearKey(name: string): string | null {
  if (!name || EPISODE_MARK.test(name)) return null;
  const parsed = parseCatalogTitle(name);
  if (!parsed || parsed.year === undefined) return null;
  return `${normalizeTitle(parsed.withYear ?? parsed.query)}|${parsed.year}|${countryTags(name)}`;
}

// Each entry's merge key, worked out on the first search that shows it: the
// title parse was most of the grouping's time, and the entries of one
// catalogue load come back in search after search.
const keyOfEntry = new WeakMap<object, { name: string; key: string | null }>();

function entryTitleYearKey(e: { name: string }): string | null {
  const known = keyOfEntry.get(e);
  if (known !== undefined && known.name === e.name) return known.key;
  const key = titleYearKey(e.name);
  keyOfEntry.set(e, { name: e.name, key });
  return key;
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
    const key = titled ? null : entryTitleYearKey(g.representative);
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
