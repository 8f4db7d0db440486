// The player's episode list in Chromium against zoq-harness: a guest plays
// an episode of a series from its detail page, opens the list from the
// player's "Episodes" button while it plays, finds the playing episode
// marked in its season, and switches to another episode of the list.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { SHOTS, openWithStandInPlayer, signInAsGuest, startRig } from "./support";

const episodes = (season: number) =>
  Array.from({ length: 3 }, (_, e) => ({
    id: String(90000 + season * 100 + e),
    episode_num: e + 1,
    title: `Episode ${season}.${e + 1}`,
    container_extension: "mkv",
    info: { duration: "42" },
  }));
const BODIES = {
  get_vod_streams: [],
  get_live_streams: [],
  get_series: [{ num: 1, name: "Station Meridian", series_id: 1, cover: "", tmdb: "", last_modified: "1600000000", category_id: "1" }],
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

describe("the player's episode list", () => {
  it("opens while an episode plays, marks it in its season, and plays another episode chosen in it", async () => {
    const { page, close, loads: loaded } = await openWithStandInPlayer(rig);
    try {
      await signInAsGuest(page, rig.server.origin, { host: rig.panel.host, username: "viewer", password: "pw" }, 120_000);

      // The series from the search page, then its second episode of season 2.
      await page.click(".sidebar-nav .nav-item:nth-child(1)");
      await page.fill("#global-search-input", "station");
      await page.click(".search-page .carousel-card[aria-label='Station Meridian']");
      await page.waitForSelector(".series-detail-page .episode-card", { timeout: 20_000 });
      await page.click("#season-selector .zoq-dropdown__trigger");
      await page.click("#season-selector-listbox .zoq-dropdown__item >> text=Season 2");
      await page.waitForSelector(".episode-card[data-episode-id='90200']");
      await page.click(".episode-card >> nth=1 >> .episode-card__play");
      await expect.poll(loaded, { timeout: 20_000 }).toEqual(["90201"]);

      // The list, opened while it plays, shows season 2 with the playing episode marked.
      await page.mouse.move(640, 400);
      await page.click(".player-episode-list");
      await page.waitForSelector(".episode-switcher-overlay.is-open .episode-switcher__item");
      expect(await page.$eval(".episode-switcher__season", (s) => (s as HTMLSelectElement).value)).toBe("2");
      expect(await page.$$eval(".episode-switcher__title", (t) => t.map((x) => x.textContent))).toEqual([
        "E1 - Episode 2.1",
        "E2 - Episode 2.2",
        "E3 - Episode 2.3",
      ]);
      expect(await page.textContent(".episode-switcher__item.is-active .episode-switcher__title")).toBe("E2 - Episode 2.2");
      await page.waitForTimeout(500);
      await page.screenshot({ path: join(SHOTS, "player-episode-list-1280-en.png") });

      // Another season's episode: the list closes and the player loads it.
      await page.selectOption(".episode-switcher__season", "1");
      await page.click(".episode-switcher__item >> nth=2");
      await expect.poll(loaded, { timeout: 20_000 }).toEqual(["90201", "90102"]);
      await page.waitForSelector(".episode-switcher-overlay.is-open", { state: "detached" });
      await expect.poll(() => page.textContent(".player-title")).toContain("Season 1 Episode 3");
    } finally {
      await close();
    }
  }, 300_000);
});
