// The content opener against a fake bridge: which TMDB id a card opens with,
// which versions the details get (the chosen one as its full record), rows
// whose id another title took, and opens overtaken by a later one.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LightIndexes, MovieEntry, SeriesEntry } from "../catalogue/lightIndexes";
import { resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { clearDetailCache, getMovieDetail, getSeriesDetail } from "../metadata/DetailFetcher";
import { getPreferredSource } from "../stores/ContentPrefs";
import { installFakeShell } from "../testing/fakeShell";
import { cancelContentOpenings, createContentOpener, TITLE_LOOKUP_BUDGET_MS, type ContentOpenerServices } from "./contentNavigation";

const film = (id: number, tmdbId: number, name = `Film ${id}`): MovieEntry => ({
  id,
  name,
  iconPrefixId: -1,
  iconSuffix: "",
  tmdbId,
  categoryId: "1",
  added: 0,
  containerExt: "mkv",
});
const show = (id: number, tmdbId: number): SeriesEntry => ({
  id,
  name: `Série ${id}`,
  iconPrefixId: -1,
  iconSuffix: "",
  tmdbId,
  categoryId: "2",
  added: 0,
});

function indexes(movies: MovieEntry[], series: SeriesEntry[] = []): LightIndexes {
  return {
    movies: new Map(movies.map((m) => [m.id, m])),
    series: new Map(series.map((s) => [s.id, s])),
    live: new Map(),
    categories: new Map(),
    moviesByTmdb: new Map(movies.filter((m) => m.tmdbId > 0).map((m) => [m.tmdbId, m])),
    seriesByTmdb: new Map(series.filter((s) => s.tmdbId > 0).map((s) => [s.tmdbId, s])),
    iconPrefixes: [],
  };
}

// The catalogue: three films of TMDB 550 (the user once chose 12), one film without id, a film of 77, two series of 900.
const IX = indexes([film(10, 550), film(11, 550), film(12, 550), film(20, 0), film(30, 77)], [show(40, 900), show(41, 900)]);
const ROWS: Record<string, Record<number, Record<string, unknown>>> = {
  movies: {
    10: { id: 10, name: "Film 10", icon: "a.jpg", tmdb_id: 550, added: 5, category_id: "1", rating: 7.5, container_extension: "mkv" },
    12: { id: 12, name: "Film 12 VF", icon: "", tmdb_id: 550, added: 6, category_id: "1", rating: null, container_extension: "mp4" },
    // Stream 31 now carries another title than the one saved under it.
    31: { id: 31, name: "Autre film", icon: "", tmdb_id: 999, added: 0, category_id: "1", rating: null, container_extension: "ts" },
  },
  series: { 41: { id: 41, name: "Série 41", icon: "c.jpg", tmdb_id: 900, added: 8, category_id: "2", rating: 8 } },
};
const PREFS: Record<string, string> = { "movie/550": "12", "movie/77": "not a number" };

function services(overrides: Partial<ContentOpenerServices> = {}) {
  const navigateToMovie = vi.fn();
  const navigateToSeries = vi.fn();
  const lookup = vi.fn(async () => 0);
  const s: ContentOpenerServices = {
    indexes: () => IX,
    navigateToMovie,
    navigateToSeries,
    lookupTitleTmdbIdWithin: lookup,
    getPreferredSource,
    getMovieDetail,
    getSeriesDetail,
    ...overrides,
  };
  return { s, navigateToMovie, navigateToSeries, lookup };
}

beforeEach(() => {
  resetDatabaseSingleton();
  setDatabaseName("0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5");
  clearDetailCache();
  installFakeShell({
    zoq_db_load: ({ db }) => db,
    zoq_db_execute: () => [0, 0],
    zoq_db_select: ({ query, values }) => {
      const [a, b] = values as unknown[];
      const sql = String(query);
      const table = /FROM (movies|series) WHERE id = \?/.exec(sql)?.[1];
      if (table) return ROWS[table][Number(a)] ? [ROWS[table][Number(a)]] : [];
      if (sql.includes("FROM content_preferences")) return PREFS[`${a}/${b}`] ? [{ value: PREFS[`${a}/${b}`] }] : [];
      return [];
    },
  });
});
afterEach(() => vi.restoreAllMocks());

const plain = (id: number) => ({ stream_id: id, name: `Film ${id}`, tmdb: 550, container_extension: "mkv" });
const FULL_12 = {
  num: 0,
  name: "Film 12 VF",
  stream_type: "movie",
  stream_id: 12,
  stream_icon: "",
  added: "6",
  category_id: "1",
  tmdb: 550,
  container_extension: "mp4",
};

describe("opening a film", () => {
  it.each([
    ["the item's own TMDB id, read as an integer", { stream_id: 10, tmdb: "550abc" }, 550, [plain(10), plain(11), FULL_12]],
    ["the catalogue entry's id when the item has none", { stream_id: 11, tmdb: "null" }, 550, [plain(10), plain(11), FULL_12]],
    [
      "a stored choice that is not a number counts as none: the first version",
      { stream_id: 30 },
      77,
      [{ stream_id: 30, name: "Film 30", tmdb: 77, container_extension: "mkv" }],
    ],
    [
      "no id anywhere and the lookup finds none: the item alone",
      { stream_id: 20, name: "Film 20" },
      0,
      [{ stream_id: 20, name: "Film 20" }],
    ],
    ["an id that no catalogue film carries: the item alone", { stream_id: 5, tmdb: 4242 }, 4242, [{ stream_id: 5, tmdb: 4242 }]],
  ])("%s", async (_label, item, tmdbId, versions) => {
    const { s, navigateToMovie, lookup } = services();
    await createContentOpener(s).openMovie(item);
    expect(navigateToMovie.mock.calls).toEqual([[tmdbId, versions]]);
    expect(lookup).toHaveBeenCalledTimes(tmdbId === 0 ? 1 : 0);
  });

  it("asks the title lookup with its budget when neither the item nor the catalogue knows the id, and takes its answer", async () => {
    const { s, navigateToMovie, lookup } = services({ lookupTitleTmdbIdWithin: vi.fn(async () => 77) });
    await createContentOpener(s).openMovie({ stream_id: 20, name: "Film 20" });
    expect(vi.mocked(s.lookupTitleTmdbIdWithin).mock.calls).toEqual([["movie", 20, IX, TITLE_LOOKUP_BUDGET_MS]]);
    expect(lookup).not.toHaveBeenCalled();
    expect(navigateToMovie.mock.calls[0][0]).toBe(77);
    expect(navigateToMovie.mock.calls[0][1]).toHaveLength(1);
  });

  it("opens with the versions it is given, without reading the catalogue", async () => {
    const { s, navigateToMovie } = services({ getMovieDetail: vi.fn(), getPreferredSource: vi.fn() });
    const given = [{ stream_id: 99, name: "Donné" }];
    await createContentOpener(s).openMovie({ stream_id: 10 }, given);
    expect(navigateToMovie.mock.calls).toEqual([[550, given]]);
    expect(s.getMovieDetail).not.toHaveBeenCalled();
  });
});

describe("opening a series", () => {
  it.each([
    [
      "the catalogue's versions of its id, with the chosen one's full record",
      { series_id: 40, name: "Série 40" },
      undefined,
      {
        num: 0,
        series_id: 41,
        name: "Série 41",
        cover: "c.jpg",
        tmdb: 900,
        rating: "8",
        groupedVersions: [
          { series_id: 40, name: "Série 40", cover: "", tmdb: 900 },
          { series_id: 41, name: "Série 41", cover: "", tmdb: 900 },
        ],
      },
    ],
    [
      "the versions it is given, carrying the id found here",
      { series_id: 40, name: "Série 40" },
      ["given"],
      { series_id: 40, name: "Série 40", tmdb: 900, groupedVersions: ["given"] },
    ],
    [
      "no id: the series itself as its only version",
      { series_id: 7, name: "Seule" },
      undefined,
      { series_id: 7, name: "Seule", groupedVersions: [{ series_id: 7, name: "Seule" }] },
    ],
  ])("%s", async (_label, item, versions, opened) => {
    // Series 41 is the first with a full row: no choice is stored for 900, so the first version (40) is read and missing.
    const { s, navigateToSeries } = services({ getPreferredSource: async () => 41 });
    await createContentOpener(s).openSeries(item, versions);
    expect(navigateToSeries).toHaveBeenCalledTimes(1);
    expect(navigateToSeries.mock.calls[0][0]).toMatchObject(opened);
  });
});

describe("opening from saved ids", () => {
  it.each([
    ["the row of the id, same title", "movie", { tmdbId: 550, streamId: 12 }, 550, [10, 11, 12]],
    ["a row whose id another title took: the wanted title's films", "movie", { tmdbId: 77, streamId: 31 }, 77, [30]],
    ["no row: the wanted title's films", "movie", { tmdbId: 550, streamId: 404 }, 550, [10, 11, 12]],
    ["a series: its first version when none was chosen", "series", { tmdbId: 900, seriesId: 41 }, 900, [40]],
  ] as const)("%s", async (_label, kind, target, tmdbId, opened) => {
    const { s, navigateToMovie, navigateToSeries } = services();
    await createContentOpener(s).navigateToContent(kind, target);
    if (kind === "movie") {
      expect(navigateToMovie.mock.calls[0][0]).toBe(tmdbId);
      expect(navigateToMovie.mock.calls[0][1].map((v: { stream_id: number }) => v.stream_id)).toEqual(opened);
    } else {
      expect(navigateToSeries.mock.calls[0][0]).toMatchObject({ series_id: opened[0], tmdb: tmdbId });
    }
  });

  it("opens nothing when neither the row nor the catalogue has the title", async () => {
    const { s, navigateToMovie } = services();
    await createContentOpener(s).navigateToContent("movie", { tmdbId: 31337, streamId: 404 });
    expect(navigateToMovie).not.toHaveBeenCalled();
  });
});

describe("overlapping opens", () => {
  it("only the latest open navigates; the back action drops an open still in progress", async () => {
    const pending: Array<(id: number) => void> = [];
    const slowLookup = () => new Promise<number>((r) => pending.push(r));
    const { s, navigateToMovie } = services({ lookupTitleTmdbIdWithin: slowLookup });
    const opener = createContentOpener(s);
    const first = opener.openMovie({ stream_id: 20, name: "Film 20" });
    const second = opener.openMovie({ stream_id: 10 });
    await second;
    pending[0](77);
    await first;
    expect(navigateToMovie.mock.calls.map((c) => c[0])).toEqual([550]);

    const third = opener.openMovie({ stream_id: 20, name: "Film 20" });
    cancelContentOpenings();
    pending[1](77);
    await third;
    expect(navigateToMovie).toHaveBeenCalledTimes(1);
  });
});
