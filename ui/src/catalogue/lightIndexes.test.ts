// @vitest-environment jsdom
import { beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, initTexts } from "../i18n";
import type { LightCatalog } from "../backend/catalog";
import { catalogIconUrl } from "./lightCatalogue";
import {
  TmdbMap,
  buildLightIndexesFromCatalog,
  buildLightIndexesFromSQLite,
  buildPrefixRegistry,
  estimateUniqueTitles,
  fillTmdbMapsLater,
  hasTmdbEntries,
  type LightIndexes,
} from "./lightIndexes";

// One small catalogue in both shapes: the back end's columns and the table rows.
const movieRows = [
  { id: 0, tmdb_id: 5, name: "Zero", icon: "http://a.test/p/0.jpg", category_id: "1", added: 1, container_extension: "mp4" },
  { id: 1, tmdb_id: 7, name: "One", icon: "http://a.test/p/1.jpg", category_id: "1", added: 2, container_extension: "mkv" },
  { id: 2, tmdb_id: 7, name: "Two", icon: "nofolder.jpg", category_id: null, added: null, container_extension: null },
  { id: 3, tmdb_id: null, name: null, icon: null, category_id: "2", added: 3, container_extension: "ts" },
];
const seriesRows = [{ id: 0, tmdb_id: 9, name: "Show", icon: "http://b.test/s/0.jpg", category_id: "3", added: 4 }];
const liveRows = [
  { id: 0, name: "Skipped", icon: "", category_id: "4", epg_channel_id: null, matched_epg_id: null, match_method: null },
  {
    id: 8,
    name: "Channel",
    icon: "http://a.test/p/8.png",
    category_id: "4",
    epg_channel_id: "c.test",
    matched_epg_id: "",
    match_method: "exact",
  },
];
const categoryRows = [
  { id: "1", name: "Action", type: "movie" },
  { id: "2", name: "—", type: "movie" },
  { id: "1", name: "Later", type: "movie" },
  { id: "3", name: "  ", type: "series" },
];

function columns(rows: Array<Record<string, unknown>>, fields: Record<string, string>, prefixes: string[]) {
  const out: Record<string, unknown[]> = { id: [], iconPrefixId: [], iconSuffix: [] };
  for (const key of Object.keys(fields)) out[key] = [];
  for (const r of rows) {
    const [{ iconPrefixId, iconSuffix }] = buildPrefixRegistry([r.icon as string]).parts;
    const prefix = iconPrefixId < 0 ? -1 : prefixes.indexOf(String(r.icon).slice(0, String(r.icon).lastIndexOf("/") + 1));
    out.id.push(r.id);
    out.iconPrefixId.push(prefix);
    out.iconSuffix.push(prefix < 0 ? (r.icon ?? "") : iconSuffix);
    for (const [key, column] of Object.entries(fields)) out[key].push(r[column]);
  }
  return out;
}

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["common"]);
});

describe("light indexes", () => {
  let fromRows = buildLightIndexesFromSQLite(movieRows, seriesRows, liveRows, categoryRows);
  const prefixes = fromRows.iconPrefixes;
  const reply = {
    iconPrefixes: prefixes,
    movies: columns(
      movieRows,
      { name: "name", tmdbId: "tmdb_id", categoryId: "category_id", added: "added", containerExtension: "container_extension" },
      prefixes,
    ),
    series: columns(seriesRows, { name: "name", tmdbId: "tmdb_id", categoryId: "category_id", added: "added" }, prefixes),
    live: columns(
      liveRows,
      {
        name: "name",
        categoryId: "category_id",
        epgChannelId: "epg_channel_id",
        matchedEpgId: "matched_epg_id",
        matchMethod: "match_method",
      },
      prefixes,
    ),
    categories: categoryRows.map((c) => [c.id, c.name, c.type]),
  } as unknown as LightCatalog;
  let fromColumns = buildLightIndexesFromCatalog(reply);
  beforeAll(() => {
    fromRows = buildLightIndexesFromSQLite(movieRows, seriesRows, liveRows, categoryRows);
    fromColumns = buildLightIndexesFromCatalog(reply);
  });

  it("the column reply and the table rows give the same indexes", () => {
    // The column path's TMDB maps are filled when first used: compared as plain maps.
    const plain = (ix: LightIndexes) => ({ ...ix, moviesByTmdb: new Map(ix.moviesByTmdb), seriesByTmdb: new Map(ix.seriesByTmdb) });
    expect(plain(fromColumns)).toEqual(plain(fromRows));
  });

  it.each([
    [
      "a film with id 0 is left out, a series with id 0 is kept",
      (ix: typeof fromRows) => [[...ix.movies.keys()], [...ix.series.keys()], [...ix.live.keys()]],
      [[1, 2, 3], [0], [8]],
    ],
    [
      "the later of two films with one TMDB id wins its map entry",
      (ix: typeof fromRows) => [...ix.moviesByTmdb].map(([k, v]) => [k, v.id]),
      [[7, 2]],
    ],
    [
      "missing values read as empty text and 0",
      (ix: typeof fromRows) => ix.movies.get(3),
      { id: 3, name: "", iconPrefixId: -1, iconSuffix: "", tmdbId: 0, categoryId: "2", added: 3, containerExt: "ts" },
    ],
    [
      "empty guide fields are absent",
      (ix: typeof fromRows) => ix.live.get(8),
      { id: 8, name: "Channel", iconPrefixId: 0, iconSuffix: "8.png", categoryId: "4", epgChannelId: "c.test", matchMethod: "exact" },
    ],
    [
      "a later category key replaces the earlier; a blank or dash name is unnamed",
      (ix: typeof fromRows) => [...ix.categories.values()].map((c) => c.name),
      ["Later", "Uncategorized", "Uncategorized"],
    ],
    ["an icon without a folder has no picture", (ix: typeof fromRows) => catalogIconUrl(ix.movies.get(2)!, ix.iconPrefixes), ""],
  ])("%s", (_name, pick, expected) => {
    expect(pick(fromRows)).toEqual(expected);
    expect(pick(fromColumns)).toEqual(expected);
  });

  it("orders prefixes by use, first met first among equal counts", () => {
    const { prefixes: order, parts } = buildPrefixRegistry(["http://b/1", "http://a/1", "http://a/2", "http://b/2", "http://c/1", "", "x"]);
    expect(order).toEqual(["http://b/", "http://a/", "http://c/"]);
    expect(parts.slice(4)).toEqual([
      { iconPrefixId: 2, iconSuffix: "1" },
      { iconPrefixId: -1, iconSuffix: "" },
      { iconPrefixId: -1, iconSuffix: "x" },
    ]);
  });
});

describe("the TMDB maps of the column reply, filled later", () => {
  // A reply of these films, and of series with the same columns.
  function filmReply(ids: number[], tmdbIds: number[]): LightCatalog {
    const texts = ids.map(() => "");
    const films = { id: ids, name: texts, iconPrefixId: ids.map(() => -1), iconSuffix: texts, tmdbId: tmdbIds, categoryId: texts };
    return {
      iconPrefixes: [],
      movies: { ...films, added: ids.map(() => 0), containerExtension: texts },
      series: { ...films, added: ids.map(() => 0) },
      live: { id: [], name: [], iconPrefixId: [], iconSuffix: [], categoryId: [], epgChannelId: [], matchedEpgId: [], matchMethod: [] },
      categories: [],
    } as unknown as LightCatalog;
  }
  const walked = <E extends { tmdbId: number; id: number }>(rows: Map<number, E>) =>
    [...rows.values()].filter((e) => e.tmdbId > 0).reduce((m, e) => m.set(e.tmdbId, e.id), new Map<number, number>());
  const ids = Array.from({ length: 10_000 }, (_, i) => i + 1);
  // Every third without a TMDB id, the others sharing each id with one other film.
  const tmdbIds = ids.map((id) => (id % 3 === 0 ? 0 : 100 + (id % 5000)));

  it("end as the walk of the entries would give them, whether read at once, after a part or in slices", async () => {
    const atOnce = buildLightIndexesFromCatalog(filmReply(ids, tmdbIds));
    expect(atOnce.moviesByTmdb).toBeInstanceOf(TmdbMap);
    const expected = [...walked(atOnce.movies)];
    expect([...atOnce.moviesByTmdb].map(([k, v]) => [k, v.id])).toEqual(expected);

    const part = buildLightIndexesFromCatalog(filmReply(ids, tmdbIds));
    const map = part.moviesByTmdb as TmdbMap<unknown>;
    expect(map.fillUntil(0)).toBe(false); // one chunk, then the deadline has passed
    expect(map.size).toBe(expected.length);
    expect(part.moviesByTmdb.get(expected[expected.length - 1][0])?.id).toBe(expected[expected.length - 1][1]);

    vi.useFakeTimers();
    try {
      const sliced = buildLightIndexesFromCatalog(filmReply(ids, tmdbIds));
      fillTmdbMapsLater(sliced);
      await vi.runAllTimersAsync();
      expect((sliced.moviesByTmdb as TmdbMap<unknown>).fillUntil(0)).toBe(true);
      expect((sliced.seriesByTmdb as TmdbMap<unknown>).fillUntil(0)).toBe(true);
      expect([...sliced.seriesByTmdb].map(([k, v]) => [k, v.id])).toEqual([...walked(sliced.series)]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("keep the TMDB ids the entries were built with: a title link set before the first use is not in them", () => {
    const ix = buildLightIndexesFromCatalog(filmReply(ids, tmdbIds));
    const unlinked = ix.movies.get(3)!;
    unlinked.tmdbId = 999_999;
    expect(ix.moviesByTmdb.has(999_999)).toBe(false);
    ix.moviesByTmdb.set(999_999, unlinked);
    expect(ix.moviesByTmdb.get(999_999)).toBe(unlinked);
  });

  it.each([
    ["no TMDB id", [0, 0, 0], [1, 2, 3], false],
    ["only the last film has one", [0, 0, 7], [1, 2, 3], true],
    ["only a film of id 0, which is not indexed", [7, 0, 0], [0, 2, 3], false],
  ])("tell whether they have an entry without being filled: %s", (_name, tmdb, filmIds, expected) => {
    const ix = buildLightIndexesFromCatalog(filmReply(filmIds, tmdb));
    expect(hasTmdbEntries(ix.moviesByTmdb)).toBe(expected);
    expect(ix.moviesByTmdb.size > 0).toBe(expected);
  });

  it("are not filled by that question", () => {
    const ix = buildLightIndexesFromCatalog(filmReply(ids, tmdbIds));
    expect(hasTmdbEntries(ix.moviesByTmdb)).toBe(true);
    expect((ix.moviesByTmdb as TmdbMap<unknown>).fillUntil(0)).toBe(false);
  });

  it("are built at once when a film id repeats: its place is its first, its entry the last", () => {
    const ix = buildLightIndexesFromCatalog(filmReply([5, 6, 5], [1, 2, 3]));
    expect(ix.moviesByTmdb).not.toBeInstanceOf(TmdbMap);
    expect([...ix.moviesByTmdb].map(([k, v]) => [k, v.id])).toEqual([
      [3, 5],
      [2, 6],
    ]);
  });
});

describe("estimateUniqueTitles", () => {
  it.each([
    [10, 40, 100, 0], // fewer than half linked: unknown
    [30, 60, 100, 70],
    [50, 50, 100, 100],
    [0, 0, 0, 0],
  ])("%i distinct of %i linked among %i gives %i", (unique, linked, total, expected) => {
    expect(estimateUniqueTitles(unique, linked, total)).toBe(expected);
  });
});
