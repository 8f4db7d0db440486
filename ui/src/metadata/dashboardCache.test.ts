import { describe, expect, it, vi } from "vitest";
import {
  clearDashboardCache,
  dashboardCache,
  getDashboardCacheGeneration,
  installDashboardRematch,
  readGenreRows,
  subscribeDashboardCache,
  type BaseRows,
  type MatchedTitle,
} from "./dashboardCache";
import { buildLightIndexesFromSQLite } from "../catalogue/lightIndexes";

const title = (id: number, image = `/p${id}.jpg`): MatchedTitle => ({
  id,
  tmdbId: id * 10,
  title: `T${id}`,
  image,
  rating: 7,
  overview: "",
  type: "movie",
});
const rows = (trending: MatchedTitle[]): BaseRows => ({
  heroMovies: [],
  trending,
  nowPlaying: [],
  onTheAir: [],
  topRated: [],
  popular: [title(9)],
});
const key = { moviesId: 1, seriesId: 2, lang: "en-US" };

describe("installDashboardRematch", () => {
  it("keeps the array of every row whose titles did not change, replaces the others, and tells the subscribers", () => {
    clearDashboardCache();
    let told = 0;
    const stop = subscribeDashboardCache(() => (told += 1));
    expect(
      installDashboardRematch({ generation: getDashboardCacheGeneration(), base: { rows: rows([title(1), title(2)]), key }, genres: null }),
    ).toBe(true);
    const trending = dashboardCache.trending;
    const popular = dashboardCache.popular;

    // Same titles in new arrays: nothing is replaced.
    installDashboardRematch({ generation: getDashboardCacheGeneration(), base: { rows: rows([title(1), title(2)]), key }, genres: null });
    expect(dashboardCache.trending).toBe(trending);
    expect(dashboardCache.popular).toBe(popular);

    // A changed poster replaces that row only.
    installDashboardRematch({
      generation: getDashboardCacheGeneration(),
      base: { rows: rows([title(1), title(2, "/new.jpg")]), key },
      genres: null,
    });
    expect(dashboardCache.trending).not.toBe(trending);
    expect(dashboardCache.trending[1].image).toBe("/new.jpg");
    expect(dashboardCache.popular).toBe(popular);
    expect(told).toBe(3);
    stop();
  });

  it("refuses rows computed before a clear and changes nothing", () => {
    clearDashboardCache();
    const stale = getDashboardCacheGeneration();
    clearDashboardCache();
    expect(installDashboardRematch({ generation: stale, base: { rows: rows([title(1)]), key }, genres: null })).toBe(false);
    expect(dashboardCache.trending).toEqual([]);
    expect(dashboardCache.hasData).toBe(false);
    expect(installDashboardRematch({ generation: getDashboardCacheGeneration(), base: null, genres: null })).toBe(false);
  });

  it("keeps the genre map when no genre row changed", () => {
    clearDashboardCache();
    const gk = { moviesId: 1, genresKey: "[28]", lang: "en-US" };
    installDashboardRematch({
      generation: getDashboardCacheGeneration(),
      base: null,
      genres: { carousels: new Map([[28, [title(1)]]]), key: gk },
    });
    const map = dashboardCache.genreCarousels;
    installDashboardRematch({
      generation: getDashboardCacheGeneration(),
      base: null,
      genres: { carousels: new Map([[28, [title(1)]]]), key: gk },
    });
    expect(dashboardCache.genreCarousels).toBe(map);
  });
});

describe("readGenreRows", () => {
  it("gives a genre whose list cannot be fetched an empty row and logs that genre's failure", async () => {
    const warnings: string[] = [];
    const spies = (["info", "warn", "error"] as const).map((level) =>
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        if (level === "warn") warnings.push(args.map(String).join(" "));
      }),
    );
    try {
      // No metadata access in this test: every list request fails.
      const indexes = buildLightIndexesFromSQLite([{ id: 1, name: "Film", tmdb_id: 10 }], [], [], []);
      const carousels = await readGenreRows(indexes, [28], true);
      expect([...carousels]).toEqual([[28, []]]);
      expect(warnings.some((w) => w.startsWith("[Dashboard] Genre 28 load failed:"))).toBe(true);
    } finally {
      spies.forEach((s) => s.mockRestore());
    }
  });
});
