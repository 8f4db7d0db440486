import { describe, expect, it } from "vitest";
import { buildLightIndexesFromSQLite, type Row } from "../../catalogue/lightIndexes";
import { matchTmdbList } from "../../metadata/dashboardCache";
import { OTHER_CATEGORY_ID, getThisWeekMovies, groupTitlesByCategory, resumeAvailability, type ResumeEntry } from "./dashboardRows";

const film = (id: number, category: string, tmdb = 0, icon: string | null = `http://img.test/m/${id}.jpg`, added = 0): Row => ({
  id,
  name: `Film ${id}`,
  icon,
  category_id: category,
  tmdb_id: tmdb,
  added,
  container_extension: "mkv",
});
const cats = (...ids: string[]): Row[] => ids.map((id) => ({ id, name: `Cat ${id}`, type: "movie" }));
const indexesOf = (films: Row[], categories: Row[]) => buildLightIndexesFromSQLite(films, [], [], categories);

const rowsOf = (films: Row[], categories: Row[], hidden: string[] = []) =>
  groupTitlesByCategory(indexesOf(films, categories), "movie", (id) => hidden.includes(id), "Other").map((r) => [
    r.id,
    r.titles.map((t) => t.id),
  ]);

describe("groupTitlesByCategory", () => {
  it.each([
    [
      "buckets: poster and TMDB id, then poster, then no poster, each in catalogue order",
      [film(1, "a", 0, null), film(2, "a"), film(3, "a", 30), film(4, "a", 0, null), film(5, "a", 50)],
      cats("a"),
      [],
      [["a", [3, 5, 2, 1, 4]]],
    ],
    [
      "titles of an unknown category go to Other, the last row; empty categories are dropped",
      [film(1, "zz"), film(2, "b", 20), film(3, "a", 30)],
      cats("a", "b", "c"),
      [],
      [
        ["a", [3]],
        ["b", [2]],
        [OTHER_CATEGORY_ID, [1]],
      ],
    ],
    [
      "with own links a row whose first title has no poster comes after the complete rows",
      [film(1, "a", 0, null), film(2, "b", 20), film(3, "c", 0), film(4, "d", 40)],
      cats("a", "b", "c", "d"),
      [],
      [
        ["b", [2]],
        ["d", [4]],
        ["a", [1]],
        ["c", [3]],
      ],
    ],
    [
      "a hidden category's row goes and its titles do not move to Other",
      [film(1, "a", 10), film(2, "b", 20)],
      cats("a", "b"),
      ["a"],
      [["b", [2]]],
    ],
  ])("%s", (_name, films, categories, hidden, expected) => {
    expect(rowsOf(films, categories, hidden)).toEqual(expected);
  });

  it("without own links keeps catalogue order of rows and does not favour TMDB ids", () => {
    const ix = indexesOf([film(1, "a", 0, null), film(2, "b"), film(3, "b", 30)], cats("a", "b"));
    const rows = groupTitlesByCategory(ix, "movie", () => false, "Other", false);
    expect(rows.map((r) => [r.id, r.titles.map((t) => t.id)])).toEqual([
      ["a", [1]],
      ["b", [2, 3]],
    ]);
  });

  it("does not count a metadata poster put on a title-linked row as the row's own", async () => {
    const links = await import("../../metadata/titleLinks");
    const ix = indexesOf([film(1, "a", 0, null), film(2, "a")], cats("a"));
    links.rememberLightIndexes(ix);
    links.applyTitleLink(ix, "movie", 1, 949);
    await links.noteTitlePoster("movie", 949, "/heat.jpg"); // no database here: shown, not stored
    expect(links.hasTitlePoster(ix.movies.get(1)!)).toBe(true);
    expect(groupTitlesByCategory(ix, "movie", () => false, "Other", false).map((r) => r.titles.map((t) => t.id))).toEqual([[2, 1]]);
  });
});

describe("matchTmdbList", () => {
  const ix = indexesOf([film(1, "a", 100), film(2, "a", 200)], cats("a"));
  ix.seriesByTmdb.set(300, { id: 9, name: "S", iconPrefixId: -1, iconSuffix: "", tmdbId: 300, categoryId: "", added: 0 });

  it("keeps the catalogue's titles once, in list order, by kind, up to the limit", () => {
    const results = [
      { id: 999, media_type: "movie", title: "Absent" },
      { id: 200, media_type: "movie", title: "Two", poster_path: "/two.jpg", vote_average: 7.5 },
      { id: 200, media_type: "movie", title: "Two again" },
      { id: 300, media_type: "tv", name: "Show" },
      { id: 100, title: "One without kind" },
      { id: 100, media_type: "person", name: "Someone" },
      { media_type: "movie", title: "No id" },
    ];
    const rows = matchTmdbList(results, ix, "mixed");
    expect(rows.map((r) => [r.id, r.tmdbId, r.type, r.title])).toEqual([
      [2, 200, "movie", "Two"],
      [9, 300, "series", "Show"],
      [1, 100, "movie", "One without kind"],
    ]);
    expect(rows[0].image).toBe("https://image.tmdb.org/t/p/w342/two.jpg");
    expect(rows[2].image).toBe("http://img.test/m/1.jpg");
    expect(matchTmdbList(results, ix, "mixed", 2)).toHaveLength(2);
  });
});

describe("getThisWeekMovies", () => {
  it("keeps the week's titles with a TMDB id, once per id, newest first, without exotic scripts when filtered", () => {
    const now = 2_000_000_000;
    const day = 86400;
    const rows = [
      film(1, "a", 10, null, now - 8 * day),
      film(2, "a", 20, null, now - 2 * day),
      film(3, "a", 0, null, now - day),
      film(4, "a", 40, null, now - 3600),
      film(5, "a", 20, null, now - 60),
      { ...film(6, "a", 60, null, now - 60), name: "映画" },
    ];
    const ix = indexesOf(rows, cats("a"));
    expect(getThisWeekMovies(ix, 20, true, now).map((e) => e.id)).toEqual([4, 2]);
    expect(getThisWeekMovies(ix, 20, false, now).map((e) => e.id)).toEqual([6, 4, 2]);
    expect(getThisWeekMovies(ix, 1, false, now).map((e) => e.id)).toEqual([6]);
  });
});

describe("resumeAvailability", () => {
  const ix = indexesOf([film(1, "a", 100), film(2, "a", 0), film(3, "a", 300)], cats("a"));
  const movie = (id: number, tmdbId: number): ResumeEntry => ({ type: "movie", id, tmdbId });
  it.each([
    ["no catalogue: as saved", movie(1, 100), null, "saved"],
    ["same title, same TMDB id", movie(1, 100), ix, "saved"],
    ["a film gone from the catalogue without TMDB id", movie(9, 0), ix, "unavailable"],
    ["a title without TMDB id in the catalogue", movie(2, 0), ix, "saved"],
    ["a catalogue title without TMDB id, for a TMDB entry", movie(2, 500), ix, "saved"],
    ["the id now names another film; its TMDB id is elsewhere", movie(1, 300), ix, "relinked:3"],
    ["gone, its TMDB id carried by another film", movie(9, 300), ix, "relinked:3"],
    ["the id names another film and the TMDB id is nowhere", movie(3, 777), ix, "unavailable"],
    ["a series without series id plays as saved", { type: "series", id: 5, tmdbId: 1 } as ResumeEntry, ix, "saved"],
    ["a series gone from a catalogue", { type: "series", id: 5, seriesId: 8, tmdbId: 1 } as ResumeEntry, ix, "saved"],
  ])("%s", (_name, entry, indexes, expected) => {
    const a = resumeAvailability(entry, indexes);
    expect(a.state === "relinked" ? `relinked:${a.id}` : a.state).toBe(expected);
  });

  it("a renamed title without TMDB id does not keep its saved position", () => {
    expect(resumeAvailability(movie(2, 300), ix, (id) => id === 2)).toMatchObject({ state: "relinked", id: 3 });
  });
});
