// The search page's hook: the typed text is searched 300 ms after the last
// keystroke, the index rows are mapped back onto the catalogue, films and
// series are grouped by title and channels listed; while the user types on
// from a shown query, the shown results are narrowed at once without a query.
import { useDeferredValue, useEffect, useMemo, useState } from "react";
import type { LightIndexes, LiveEntry, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { logAsyncFailure } from "../lib/logger";
import { devLog } from "../stores/devLog";
import { hiddenCategoriesStore } from "../stores/HiddenCategories";
import { useStore } from "../stores/store";
import { buildGroups, catalogueHasProviderTmdb, type SearchGroup } from "./searchGroups";
import { matchesAllWordPrefixes, normalizeSearchText, searchCatalog } from "./searchIndex";
import { whenSearchIndexBuilt } from "./searchIndexBuild";

export const SEARCH_DEBOUNCE_MS = 300;
export const ROW_LIMIT = 30;
export const INDEX_LIMIT = 500;

export interface SearchResults {
  movies: SearchGroup<MovieEntry>[];
  series: SearchGroup<SeriesEntry>[];
  live: LiveEntry[];
  total: number;
  rawTotal: number;
  rawTruncated: boolean;
}

export const EMPTY_RESULTS: SearchResults = { movies: [], series: [], live: [], total: 0, rawTotal: 0, rawTruncated: false };

function narrow(r: SearchResults, typed: string): SearchResults {
  const keep = (g: SearchGroup<{ name: string }>) => g.items.some((i) => matchesAllWordPrefixes(i.name, typed));
  const movies = r.movies.filter(keep);
  const series = r.series.filter(keep);
  const live = r.live.filter((c) => matchesAllWordPrefixes(c.name, typed));
  return { ...r, movies, series, live, total: movies.length + series.length + live.length };
}

export function useGlobalSearch(query: string, ix: LightIndexes | null) {
  const [debounced, setDebounced] = useState(query.trim());
  useEffect(() => {
    const timer = setTimeout(() => setDebounced(query.trim()), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query]);
  const deferred = useDeferredValue(debounced);
  const hidden = useStore(hiddenCategoriesStore);
  const [shown, setShown] = useState<{ query: string; results: SearchResults }>({ query: "", results: EMPTY_RESULTS });

  useEffect(() => {
    if (!ix || deferred.length < 2) {
      setShown({ query: "", results: EMPTY_RESULTS });
      return;
    }
    let current = true;
    const started = performance.now();
    // A search typed while a first login's rebuild runs waits for its rows.
    whenSearchIndexBuilt()
      .then(() => searchCatalog(deferred, INDEX_LIMIT))
      .then((hits) => {
        if (!current) return;
        const movies: MovieEntry[] = [];
        const series: SeriesEntry[] = [];
        const live: LiveEntry[] = [];
        const counts = { movie: 0, series: 0, live: 0 };
        for (const h of hits) {
          counts[h.type]++;
          if (h.type === "movie") {
            const e = ix.movies.get(h.id);
            if (e) movies.push(e);
          } else if (h.type === "series") {
            const e = ix.series.get(h.id);
            if (e) series.push(e);
          } else {
            const e = ix.live.get(h.id);
            if (e) live.push(e);
          }
        }
        const results: SearchResults = {
          movies: buildGroups(movies, "movie", ROW_LIMIT, catalogueHasProviderTmdb(ix, "movie")),
          series: buildGroups(series, "series", ROW_LIMIT, catalogueHasProviderTmdb(ix, "series")),
          live: live.slice(0, ROW_LIMIT),
          total: 0,
          rawTotal: hits.length,
          rawTruncated: Object.values(counts).some((n) => n >= INDEX_LIMIT),
        };
        results.total = results.movies.length + results.series.length + results.live.length;
        devLog("perf", `search "${deferred}": ${hits.length} rows in ${(performance.now() - started).toFixed(1)}ms`);
        setShown({ query: deferred, results });
      })
      .catch(logAsyncFailure("GlobalSearch"));
    return () => {
      current = false;
    };
  }, [deferred, ix, hidden]);

  const typed = query.trim();
  const narrowed = useMemo(() => {
    if (shown.query.length < 2 || typed === shown.query) return null;
    if (!normalizeSearchText(typed).startsWith(normalizeSearchText(shown.query))) return null;
    const r = narrow(shown.results, typed);
    const truncated =
      shown.results.rawTruncated ||
      shown.results.movies.length >= ROW_LIMIT ||
      shown.results.series.length >= ROW_LIMIT ||
      shown.results.live.length >= ROW_LIMIT;
    return r.total === 0 && truncated ? null : r;
  }, [shown, typed]);

  return {
    results: narrowed ?? shown.results,
    debouncedQuery: narrowed ? typed : shown.query,
    isSearching: typed !== deferred,
  };
}
