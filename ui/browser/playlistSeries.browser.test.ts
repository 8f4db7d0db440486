// An M3U playlist's series in Chromium against zoq-harness: a guest loads a
// playlist from 127.0.0.1 whose episodes are named "S01 E02" in a group,
// finds the series on the search page (a poster card with its kind badge
// and My List button, beside a channel strip that glides after a throw),
// opens it, sees its seasons and episodes from the playlist itself (never a
// panel request on the playlist's pseudo host), and plays one.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { FixtureFiles, SHOTS, openWithStandInPlayer, startRig } from "./support";

const EPISODES = [
  [5001, "Station Meridian S01 E01"],
  [5002, "Station Meridian S01 E02"],
  [5003, "Station Meridian S02 E01"],
] as const;
const CHANNELS = 30;

function playlist(): string {
  const lines = ["#EXTM3U"];
  for (const [id, name] of EPISODES) {
    lines.push(`#EXTINF:-1 group-title="Séries Drama",${name}`);
    lines.push(`http://127.0.0.1:9/series/viewer/pw/${id}.mkv`);
  }
  for (let i = 0; i < CHANNELS; i++) {
    lines.push(`#EXTINF:-1 group-title="Infos",Station ${i}`);
    lines.push(`http://127.0.0.1:9/live/viewer/pw/${7000 + i}.ts`);
  }
  return lines.join("\n") + "\n";
}

const files = new FixtureFiles({ "/list.m3u": playlist() });
const rig = startRig({ servers: [files], browser: true, shots: true });

describe("a series of an M3U playlist", () => {
  it("shows its episodes from the playlist on its details page and plays one", async () => {
    const { page, calls, close, loads: loaded } = await openWithStandInPlayer(rig);
    try {
      await page.goto(rig.server.origin + "/");
      await page.click("text=Continue without an account");
      await page.click("text=M3U link");
      await page.fill("#source-m3u", files.url("/list.m3u"));
      await page.click(".xtream-login__submit");
      await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 60_000 });

      // The search page: the series as a poster card, the channels as a strip.
      await page.click(".sidebar-nav .nav-item:nth-child(1)");
      await page.fill("#global-search-input", "station");
      const card = ".search-page .carousel-card[aria-label='Station Meridian']";
      await page.waitForSelector(card);
      expect(await page.getAttribute(card, "data-media-type")).toBe("series");
      expect(await page.$$eval(`${card} .card-media-badge--series, ${card} .card-watchlist-btn`, (e) => e.length)).toBe(2);

      // A quick throw of the channel strip glides on after the release, and plays nothing.
      const strip = ".search-row__track--tv";
      await page.waitForSelector(`${strip} .search-tv-card >> nth=${CHANNELS - 1}`, { state: "attached" });
      const box = (await page.locator(strip).boundingBox())!;
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width - 40, y);
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await page.mouse.move(box.x + box.width - 40 - i * 40, y);
      expect(await page.getAttribute(strip, "class")).toContain("grabbing");
      await page.mouse.up();
      const atRelease = await page.$eval(strip, (e) => e.scrollLeft);
      await page.waitForTimeout(400);
      expect(await page.$eval(strip, (e) => e.scrollLeft)).toBeGreaterThan(atRelease);
      expect(await page.getAttribute(strip, "class")).not.toContain("grabbing");
      expect(loaded()).toEqual([]);
      await page.screenshot({ path: join(SHOTS, "search-playlist-rows-1280-en.png") });

      // The details: both seasons, the episodes of the first, from the playlist.
      await page.click(card);
      await page.waitForSelector(".series-detail-page .episode-card[data-episode-id]", { timeout: 20_000 });
      expect(await page.$$eval(".episode-card[data-episode-id]", (cards) => cards.map((c) => c.getAttribute("data-episode-id")))).toEqual([
        "5001",
        "5002",
      ]);
      await page.click("#season-selector .zoq-dropdown__trigger");
      expect(await page.$$eval("#season-selector-listbox .zoq-dropdown__item-label", (o) => o.map((x) => x.textContent))).toEqual([
        "Season 1",
        "Season 2",
      ]);
      await page.keyboard.press("Escape");
      await page.waitForTimeout(400);
      await page.screenshot({ path: join(SHOTS, "series-playlist-episodes-1280-en.png") });
      expect(calls.filter((c) => c.cmd === "iptv_fetch")).toEqual([]);

      // Its second episode plays from the playlist's own address.
      await page.click(".episode-card[data-episode-id='5002'] .episode-card__play");
      await expect.poll(loaded, { timeout: 20_000 }).toEqual(["5002"]);
      const sent = calls.find((c) => c.cmd === "zoq_mpv_command" && JSON.stringify(c.args).includes("loadfile"));
      expect(JSON.stringify(sent?.args)).toContain("http://127.0.0.1:9/series/viewer/pw/5002.mkv");
      // The overlay knows the series' episodes: the next one and the previous one.
      await page.mouse.move(640, 400);
      await page.waitForSelector(".player-next");
      await expect.poll(() => page.textContent(".player-title")).toContain("Season 1 Episode 2");
    } finally {
      await close();
    }
  }, 240_000);
});
