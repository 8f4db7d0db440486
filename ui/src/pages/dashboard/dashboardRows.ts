// The dashboard's rows drawn from the catalogue alone: the week's novelties, the category rows of the
// films and series modes, and whether a continue-watching entry still plays.
import { hasTmdbEntries, type LightIndexes, type MovieEntry, type SeriesEntry } from "../../catalogue/lightIndexes";
import { hasTitlePoster } from "../../metadata/titleLinks";
import { isExoticTitle } from "../../stores/Preferences";

export const CATEGORY_ROW_LIMIT = 10;
export const OTHER_CATEGORY_ID = "__zoq_other__";

const WEEK_S = 604800;

function thisWeek<E extends SeriesEntry>(entries: Iterable<E>, limit: number, filter: boolean, nowS: number): E[] {
  const seen = new Set<number>();
  const picked: E[] = [];
  for (const e of entries) {
    if (!e.added || nowS - e.added > WEEK_S || e.tmdbId <= 0 || seen.has(e.tmdbId) || isExoticTitle(e.name, filter)) continue;
    seen.add(e.tmdbId);
    picked.push(e);
  }
  return picked.sort((a, b) => b.added - a.added).slice(0, limit);
}

export function getThisWeekMovies(indexes: LightIndexes, limit = 20, filter = false, nowS = Date.now() / 1000): MovieEntry[] {
  return thisWeek(indexes.movies.values(), limit, filter, nowS);
}

export function getThisWeekSeries(indexes: LightIndexes, limit = 20, filter = false, nowS = Date.now() / 1000): SeriesEntry[] {
  return thisWeek(indexes.series.values(), limit, filter, nowS);
}

export interface CategoryRow {
  id: string;
  name: string;
  type: "movie" | "series";
  titles: SeriesEntry[];
}

// A metadata poster put on a title-linked row is not the row's own.
const ownPoster = (e: SeriesEntry) => e.iconPrefixId >= 0 && e.iconSuffix !== "" && !hasTitlePoster(e);

/** Whether the catalogue itself carries TMDB ids (not only the page's own title links). */
export function hasOwnLinks(indexes: LightIndexes, kind: "movie" | "series", linkedByPage = 0): boolean {
  const byTmdb = kind === "movie" ? indexes.moviesByTmdb : indexes.seriesByTmdb;
  // The category rows ask at their first draw: a TMDB map still being filled answers that without its fill.
  return linkedByPage === 0 ? hasTmdbEntries(byTmdb) : byTmdb.size > linkedByPage;
}

/**
 * One row per category of the kind, in catalogue order: its titles with
 * their own poster and a TMDB id first, then those with a poster, then the
 * rest; titles of no category of the kind go to "Other", the last row. With
 * own links, rows that start with a poster and a TMDB id come first. Hidden
 * categories keep their titles and are left out.
 */
export function groupTitlesByCategory(
  indexes: LightIndexes,
  kind: "movie" | "series",
  isHidden: (id: string) => boolean,
  otherName: string,
  ownLinks = hasOwnLinks(indexes, kind),
): CategoryRow[] {
  const cats = [...indexes.categories.values()].filter((c) => c.type === kind);
  const buckets = new Map<string, [SeriesEntry[], SeriesEntry[], SeriesEntry[]]>();
  for (const c of cats) buckets.set(c.id, [[], [], []]);
  const other: [SeriesEntry[], SeriesEntry[], SeriesEntry[]] = [[], [], []];
  const titles: Iterable<SeriesEntry> = kind === "movie" ? indexes.movies.values() : indexes.series.values();
  for (const t of titles) {
    const b = buckets.get(t.categoryId) ?? other;
    const poster = ownPoster(t);
    b[poster && ownLinks && t.tmdbId > 0 ? 0 : poster ? 1 : 2].push(t);
  }
  const rows: CategoryRow[] = [];
  for (const c of cats) {
    if (isHidden(c.id)) continue;
    const all = buckets.get(c.id)!.flat();
    if (all.length > 0) rows.push({ id: c.id, name: c.name, type: kind, titles: all });
  }
  let ordered = rows;
  if (ownLinks) {
    const complete = (r: CategoryRow) => ownPoster(r.titles[0]) && r.titles[0].tmdbId > 0;
    ordered = [...rows.filter(complete), ...rows.filter((r) => !complete(r))];
  }
  const rest = other.flat();
  if (rest.length > 0) ordered.push({ id: OTHER_CATEGORY_ID, name: otherName, type: kind, titles: rest });
  return ordered;
}

export type Availability =
  { state: "saved" } | { state: "relinked"; id: number; entry: SeriesEntry | MovieEntry } | { state: "unavailable" };

export interface ResumeEntry {
  type: "movie" | "series";
  id: number;
  seriesId?: number;
  tmdbId: number;
}

/** Whether a continue-watching entry still plays as saved, plays on another catalogue title, or is gone. */
export function resumeAvailability(
  entry: ResumeEntry,
  indexes: LightIndexes | null,
  renamed: (id: number) => boolean = () => false,
): Availability {
  const catalogueId = entry.type === "movie" ? entry.id : entry.seriesId;
  if (!indexes || !catalogueId) return { state: "saved" };
  const table = entry.type === "movie" ? indexes.movies : indexes.series;
  const byTmdb = entry.type === "movie" ? indexes.moviesByTmdb : indexes.seriesByTmdb;
  const title = table.get(catalogueId);
  const filmGone = entry.type === "movie" && !title && indexes.movies.size > 0;
  const T = entry.tmdbId;
  if (T <= 0) return filmGone ? { state: "unavailable" } : { state: "saved" };
  if (title && (title.tmdbId === T || (title.tmdbId <= 0 && !renamed(catalogueId)))) return { state: "saved" };
  const other = byTmdb.get(T);
  if (other) return { state: "relinked", id: other.id, entry: other };
  return title || filmGone ? { state: "unavailable" } : { state: "saved" };
}
