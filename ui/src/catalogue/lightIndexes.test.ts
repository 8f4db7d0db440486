// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from "vitest";
import { i18n, initTexts } from "../i18n";
import type { LightCatalog } from "../backend/catalog";
import { catalogIconUrl } from "./lightCatalogue";
import { buildLightIndexesFromCatalog, buildLightIndexesFromSQLite, buildPrefixRegistry, estimateUniqueTitles } from "./lightIndexes";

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
    expect(fromColumns).toEqual(fromRows);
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
