// The one way a card opens a title: it resolves the TMDB id (the item's, the
// catalogue entry's, else a title lookup within 1.2 s), gathers the other
// versions of that title in the catalogue with the chosen one's full record,
// and opens the film or series details. Opens can overlap (a slow lookup, a
// second click, the back button): a module-wide sequence number makes every
// open but the latest drop its result.
import { useMemo } from "react";
import { getEntriesByTmdbId, type LightIndexes } from "../catalogue/lightIndexes";
import type { MovieVersion, SeriesRecord } from "../catalogue/records";
import { parseTmdbId } from "../catalogue/XtreamApiService";
import { createLogger } from "../lib/logger";
import { getMovieDetail, getSeriesDetail } from "../metadata/DetailFetcher";
import { lookupTitleTmdbIdWithin } from "../metadata/titleLookup";
import { useNavigation } from "../navigation/NavigationProvider";
import { getPreferredSource } from "../stores/ContentPrefs";
import { devLog } from "../stores/devLog";
import { useSession } from "./SessionProvider";

const log = createLogger("Session");

export const TITLE_LOOKUP_BUDGET_MS = 1200;

let openSequence = 0;

/** Drops every open still in progress (the root's back action calls it). */
export function cancelContentOpenings(): void {
  openSequence += 1;
}

export interface MovieItem {
  stream_id: number | string;
  name?: string;
  tmdb?: unknown;
  container_extension?: string;
  [key: string]: unknown;
}

export interface SeriesItem {
  series_id: number | string;
  name?: string;
  tmdb?: unknown;
  [key: string]: unknown;
}

export type ContentTarget = { tmdbId: number; streamId?: number | string; seriesId?: number | string };

/** What the opener reads and calls; the hook wires the real ones, tests their own. */
export interface ContentOpenerServices {
  indexes(): LightIndexes | null;
  navigateToMovie(tmdbId: number, versions: MovieVersion[]): void;
  navigateToSeries(series: SeriesRecord): void;
  lookupTitleTmdbIdWithin(kind: "movie" | "series", rowId: number, indexes: LightIndexes | null, budgetMs: number): Promise<number>;
  getPreferredSource(kind: "movie" | "series", tmdbId: number): Promise<number | null>;
  getMovieDetail(id: number | string): Promise<MovieVersion | null>;
  getSeriesDetail(id: number | string): Promise<SeriesRecord | null>;
}

export interface ContentOpener {
  openMovie(item: MovieItem, versions?: MovieVersion[]): Promise<void>;
  openSeries(item: SeriesItem, versions?: unknown[]): Promise<void>;
  navigateToContent(kind: "movie" | "series", target: ContentTarget): Promise<void>;
}

export function createContentOpener(services: ContentOpenerServices): ContentOpener {
  /** The item's TMDB id, else its catalogue entry's, else the title lookup's (0 when none). */
  async function resolveTmdbId(kind: "movie" | "series", item: { tmdb?: unknown }, rowId: number): Promise<number> {
    const own = parseTmdbId(item.tmdb);
    if (own > 0) return own;
    const ix = services.indexes();
    const entry = kind === "movie" ? ix?.movies.get(rowId) : ix?.series.get(rowId);
    if (entry && entry.tmdbId > 0) return entry.tmdbId;
    return services.lookupTitleTmdbIdWithin(kind, rowId, ix, TITLE_LOOKUP_BUDGET_MS);
  }

  async function openMovie(item: MovieItem, versions?: MovieVersion[]): Promise<void> {
    const seq = ++openSequence;
    const tmdbId = await resolveTmdbId("movie", item, Number(item.stream_id));
    if (seq !== openSequence) return;
    if (versions) return services.navigateToMovie(tmdbId, versions);
    const ix = services.indexes();
    const entries = ix ? getEntriesByTmdbId(ix, tmdbId, "movie") : [];
    if (entries.length === 0) return services.navigateToMovie(tmdbId, [item as MovieVersion]);
    const chosen = await services.getPreferredSource("movie", tmdbId);
    const preferred = entries.find((e) => e.id === chosen) ?? entries[0];
    const full = await services.getMovieDetail(preferred.id);
    if (seq !== openSequence) return;
    const all = entries.map((e) =>
      e === preferred && full ? full : { stream_id: e.id, name: e.name, tmdb: e.tmdbId, container_extension: e.containerExt },
    );
    services.navigateToMovie(tmdbId, all);
  }

  async function openSeries(item: SeriesItem, versions?: unknown[]): Promise<void> {
    const seq = ++openSequence;
    const ownTmdb = parseTmdbId(item.tmdb);
    const tmdbId = await resolveTmdbId("series", item, Number(item.series_id));
    if (seq !== openSequence) return;
    const found = tmdbId > 0 && ownTmdb === 0 ? { tmdb: tmdbId } : {};
    if (versions) return services.navigateToSeries({ ...item, ...found, groupedVersions: versions } as SeriesRecord);
    const ix = services.indexes();
    const entries = ix ? getEntriesByTmdbId(ix, tmdbId, "series") : [];
    if (entries.length === 0) return services.navigateToSeries({ ...item, ...found, groupedVersions: [item] } as SeriesRecord);
    const chosen = await services.getPreferredSource("series", tmdbId);
    const preferred = entries.find((e) => e.id === chosen) ?? entries[0];
    const full = await services.getSeriesDetail(preferred.id);
    if (seq !== openSequence) return;
    const base = full ?? (preferred.id === Number(item.series_id) ? item : { series_id: preferred.id, name: preferred.name });
    services.navigateToSeries({
      ...base,
      tmdb: tmdbId,
      groupedVersions: entries.map((e) => ({ series_id: e.id, name: e.name, cover: "", tmdb: e.tmdbId })),
    } as SeriesRecord);
  }

  async function navigateToContent(kind: "movie" | "series", target: ContentTarget): Promise<void> {
    const id = kind === "movie" ? target.streamId : target.seriesId;
    let row: MovieVersion | SeriesRecord | null = null;
    if (id !== undefined && id !== null && id !== "") {
      row = kind === "movie" ? await services.getMovieDetail(id) : await services.getSeriesDetail(id);
    }
    // A provider may give a stream id to another title after a refresh: a row of another title is not the one wanted.
    const rowTmdb = parseTmdbId(row?.tmdb);
    if (row && rowTmdb > 0 && rowTmdb !== target.tmdbId) {
      devLog("nav", "[navigateToContent] Numéro de source repris par un autre titre", { kind, id, wanted: target.tmdbId, found: rowTmdb });
      row = null;
    }
    if (!row) {
      const ix = services.indexes();
      const first = ix ? getEntriesByTmdbId(ix, target.tmdbId, kind as "movie")[0] : undefined;
      if (first && kind === "movie") {
        row = { stream_id: first.id, name: first.name, tmdb: first.tmdbId, container_extension: first.containerExt };
      } else if (first) {
        row = { series_id: first.id, name: first.name, tmdb: first.tmdbId };
      }
    }
    if (!row) {
      log.warn("Content not found", { kind, ...target });
      return;
    }
    if (kind === "movie") await openMovie(row as MovieItem);
    else await openSeries(row as SeriesItem);
  }

  return { openMovie, openSeries, navigateToContent };
}

export function useContentNavigation(): ContentOpener {
  const { lightIndexes } = useSession();
  const { navigateToMovie, navigateToSeries } = useNavigation();
  return useMemo(
    () =>
      createContentOpener({
        indexes: () => lightIndexes,
        navigateToMovie,
        navigateToSeries,
        lookupTitleTmdbIdWithin,
        getPreferredSource,
        getMovieDetail,
        getSeriesDetail,
      }),
    [lightIndexes, navigateToMovie, navigateToSeries],
  );
}
