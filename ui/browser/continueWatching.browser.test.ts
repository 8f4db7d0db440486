// The user's home rows in Chromium against zoq-harness: My List takes a
// title's metadata name once its details are cached; an episode resumed from
// continue watching plays at once and then gets its series' episodes (the
// overlay's next and previous episodes, its season and number in the title);
// and removing a next-episode card whose title the provider no longer offers
// removes the rows behind it, so the card does not come back.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SHOTS, inPage, openWithStandInPlayer, signInAsGuest, startRig } from "./support";

const episodes = (season: number) =>
  Array.from({ length: 3 }, (_, e) => ({
    id: String(90000 + season * 100 + e),
    episode_num: e + 1,
    title: `Episode ${season}.${e + 1}`,
    container_extension: "mkv",
  }));
const BODIES = {
  get_vod_streams: [],
  get_live_streams: [],
  get_series: [
    { num: 1, name: "Station Meridian", series_id: 1, cover: "", tmdb: "", last_modified: "1600000000", category_id: "1" },
    { num: 2, name: "The Quiet Foundry", series_id: 2, cover: "", tmdb: "920002", last_modified: "1600000000", category_id: "1" },
  ],
  get_vod_categories: [],
  get_live_categories: [],
  get_series_categories: [{ category_id: "1", category_name: "Drama", parent_id: 0 }],
  get_series_info: { info: { name: "Station Meridian" }, episodes: { "1": episodes(1), "2": episodes(2) } },
};

const rig = startRig({
  panel: { username: "viewer", password: "pw", bodies: Object.fromEntries(Object.entries(BODIES).map(([k, v]) => [k, JSON.stringify(v)])) },
  browser: true,
  shots: true,
});

/** The cards of the home row of that title, an unavailable one marked. */
const rowCards = (page: Page, title: string) =>
  page.$$eval(
    ".carousel-row",
    (rows, t) =>
      Array.from(
        rows.find((r) => r.querySelector(".carousel-title")?.textContent === t)?.querySelectorAll(".carousel-card") ?? [],
        (c) => `${c.getAttribute("aria-label")}${c.classList.contains("carousel-card--unavailable") ? " (unavailable)" : ""}`,
      ),
    title,
  );
const continueCards = (page: Page) => rowCards(page, "Continue Watching");

/** Runs SQL on the guest's database through the page's own module, then tells the views that positions changed. */
const sql = (page: Page, statements: Array<[string, unknown[]]>) =>
  inPage(
    page,
    async (m, list) => {
      const db = (await m.SQLite.getDatabase()) as unknown as { execute(q: string, v: unknown[]): Promise<unknown> };
      for (const [q, v] of list as Array<[string, unknown[]]>) await db.execute(q, v);
      window.dispatchEvent(new CustomEvent("playbackPositionUpdated"));
    },
    statements,
  );

describe("continue watching", () => {
  it("resumes an episode with its series' episodes, and a removed unavailable next episode stays removed", async () => {
    const { page, close, loads: loaded } = await openWithStandInPlayer(rig);
    try {
      await signInAsGuest(page, rig.server.origin, { host: rig.panel.host, username: "viewer", password: "pw" }, 120_000);

      // My List shows a title under its metadata name as soon as its details are cached.
      await inPage(page, (m) => m.Watchlist.addToWatchlist(2, 920002, "series"));
      await expect.poll(() => rowCards(page, "My List"), { timeout: 20_000 }).toEqual(["The Quiet Foundry"]);
      await inPage(page, (m) => m.TmdbCacheSqlite.cacheSeriesDetails(920002, { name: "The Quiet Foundry (metadata)" }));
      await expect.poll(() => rowCards(page, "My List")).toEqual(["The Quiet Foundry (metadata)"]);
      const now = Date.now();
      const insert =
        "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, series_id, season_number, episode_number, next_episode_id, next_season, next_episode_number, time_seconds, duration_seconds, updated_at, container_extension) VALUES ('episode', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'mkv')";
      await sql(page, [
        // Half of season 1's second episode.
        [insert, [90101, 0, "Station Meridian", 1, 1, 2, null, null, null, 600, 1200, now - 1000]],
        // A finished episode of a series saved under a TMDB id that the catalogue's series no longer carries.
        [insert, [95001, 777, "The Quiet Foundry", 2, 1, 1, "95002", 1, 2, 1170, 1200, now]],
      ]);
      await expect.poll(() => continueCards(page), { timeout: 20_000 }).toEqual(["The Quiet Foundry (unavailable)", "Station Meridian"]);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, "dashboard-continue-unavailable-1280-en.png") });

      // Removing the unavailable next episode removes the finished episode's row; a re-read keeps it gone.
      await page.click(".carousel-card[aria-label='The Quiet Foundry']");
      await page.click(".confirm-modal-actions >> text=Remove");
      await expect.poll(() => continueCards(page)).toEqual(["Station Meridian"]);
      await sql(page, []);
      await page.waitForTimeout(500);
      expect(await continueCards(page)).toEqual(["Station Meridian"]);
      const left = await inPage(page, async (m) => {
        const db = (await m.SQLite.getDatabase()) as unknown as { select(q: string, v: unknown[]): Promise<Array<{ s: number }>> };
        return (await db.select("SELECT stream_id AS s FROM playback_progress ORDER BY stream_id", [])).map((r) => r.s);
      });
      expect(left).toEqual([90101]);

      // The resumed episode plays at once, then the overlay gets the series' episodes.
      await page.click(".carousel-card[aria-label='Station Meridian']");
      await expect.poll(loaded, { timeout: 20_000 }).toEqual(["90101"]);
      await page.mouse.move(640, 400);
      await page.waitForSelector(".player-next", { timeout: 20_000 });
      expect(await page.$$eval(".player-bottom-bar button[title='Previous episode']", (b) => b.length)).toBe(1);
      await expect.poll(() => page.textContent(".player-title")).toBe("Station Meridian - Season 1 Episode 2");
      await page.screenshot({ path: join(SHOTS, "player-resumed-episode-1280-en.png") });
      await page.click(".player-next");
      await expect.poll(loaded, { timeout: 20_000 }).toEqual(["90101", "90102"]);
    } finally {
      await close();
    }
  }, 240_000);
});
