// The live-TV, guide and search pages in Chromium against zoq-harness: a
// panel of 10,000 live channels in categories on loopback, a logo server of
// PNG files made here under the logo repository's layout, and an XMLTV guide
// generated around the test's now. The grid mounts a few dozen cards, logos
// come from the loopback server (and none is asked for that the index lacks),
// a click plays the channel, the guide syncs with its progress shown, the
// guide grid shows its time line and loads the next day near its right end,
// and the search groups a title offered twice into one card.
import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { Files, guide, Panel, png } from "./liveFixtures";
import { SHOTS, startRig } from "./support";

const LIVE = 10_000;
const CATEGORIES = 12;
const GUIDED = 60; // channels with programmes in the guide

const LOGO_FILES: Array<[string, [number, number, number]]> = [
  ["/countries/france/tf1-fr.png", [30, 80, 220]],
  ["/countries/united-kingdom/bbc-one-uk.png", [220, 40, 40]],
  ["/countries/france/lequipe-fr.png", [240, 200, 20]],
];

const panel = new Panel(LIVE, CATEGORIES);
const logos = new Files(new Map(LOGO_FILES.map(([path, colour]) => [path, { type: "image/png", body: png(colour) }])));
const epg = new Files(new Map([["/guide.xml.gz", { type: "application/gzip", body: guide(Math.floor(Date.now() / 1000), GUIDED) }]]));
const rig = startRig({ servers: [panel, logos, epg], browser: true, shots: true });

declare global {
  interface Window {
    __epgProgress: Array<{ phase: string; progress: number }>;
  }
}

async function signedIn() {
  const { page, calls, close } = await rig.open({
    prepare: (context) =>
      context.addInitScript(
        ([picons, guideUrl]) => Object.assign(globalThis, { __ZOQ_TEST_PICON_BASE__: picons, __ZOQ_TEST_EPG_URL__: guideUrl }),
        [logos.origin, `${epg.origin}/guide.xml.gz`] as const,
      ),
  });
  await page.goto(rig.server.origin + "/");
  await page.click("text=Continue without an account");
  await page.waitForSelector("[data-page-state=XtreamLoginPage]");
  await page.fill("#source-host", panel.host);
  await page.fill("#source-username", "viewer");
  await page.fill("#source-password", "pw");
  await page.click(".xtream-login__submit");
  await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 90_000 });
  return { page, calls, close: () => close() };
}

const tab = (page: Page, name: "search" | "live") => page.click(`.sidebar-nav .nav-item:nth-child(${name === "search" ? 1 : 3})`);

describe("live TV, guide and search pages", () => {
  it("shows 10,000 channels with a few dozen cards, loopback logos, plays a click, syncs the guide and scrolls it, and groups search results", async () => {
    const p = await signedIn();
    try {
      const { page } = p;
      await page.evaluate(() => window.__zoqModules.Preferences.setEpgEnabled(true));
      await tab(page, "live");
      await page.waitForSelector(".tv-categories-sidebar");
      await page.waitForSelector(".live-tv-page__empty"); // no favourites yet
      expect(await page.textContent(".live-tv-page__empty h3")).toBe("No favorite channels");
      const categories = await page.$$eval(".tv-categories-sidebar__scroll .tv-categories-sidebar__item", (els) => els.length);
      expect(categories).toBe(CATEGORIES);

      // The first bouquet: 40 named channels plus every twelfth.
      await page.click('.tv-categories-sidebar__scroll [data-category-id="1"]');
      await page.waitForSelector(".channel-card");
      await page.waitForFunction(() => document.querySelectorAll(".channel-logo__image").length >= 3);
      await page.waitForTimeout(300);
      await page.screenshot({ path: join(SHOTS, "live-grid.png") });
      const cards = await page.$$eval(".channel-card", (els) => els.length);
      expect(cards).toBeGreaterThan(4);
      expect(cards).toBeLessThan(60);
      const shown = await page.$$eval(".channel-logo__image", (els) => els.map((e) => (e as HTMLImageElement).src));
      expect(shown).toEqual(
        expect.arrayContaining([
          `${logos.origin}/countries/france/tf1-fr.png`,
          `${logos.origin}/countries/united-kingdom/bbc-one-uk.png`,
          `${logos.origin}/countries/france/lequipe-fr.png`,
        ]),
      );
      // Only names of the index are asked for: "Channel 12" and the like cost no request.
      const index = new Set(JSON.parse(readFileSync(resolve(__dirname, "../src/logos/piconIndex.json"), "utf8")) as string[]);
      expect(logos.requests.length).toBeGreaterThanOrEqual(3);
      expect(logos.requests.filter((r) => !index.has(r.replace(/^.*\//, "").replace(/\.png$/, "")))).toEqual([]);
      await page.screenshot({ path: join(SHOTS, "live-grid.png") });

      // A favourite, then the favourites list.
      await page.click('[data-stream-id="2"] .channel-card__favorite');
      await page.waitForSelector('[data-stream-id="2"] .channel-card__favorite--active');

      // A click plays the channel through the player.
      const callsBefore = p.calls.length;
      await page.click('[data-stream-id="1"] .channel-card');
      // The player reads the channel's record and starts the embedded player (the harness has no video window).
      await expect
        .poll(() =>
          p.calls.slice(callsBefore).map((c) => (c.cmd === "zoq_db_select" ? `${c.args.query} ${JSON.stringify(c.args.values)}` : c.cmd)),
        )
        .toEqual(expect.arrayContaining(["SELECT data FROM live WHERE id = ? [1]", "zoq_mpv_init"]));
      await page.evaluate(() => (window as unknown as { __zoqTest: { stop(): Promise<void> } }).__zoqTest.stop());

      // The guide download, with its progress events.
      await page.evaluate(async () => {
        window.__epgProgress = [];
        await window.__zoqModules.guideService.startGuideSync((e: { phase: string; progress: number }) => window.__epgProgress.push(e));
      });
      const progress = await page.evaluate(() => window.__epgProgress);
      expect(progress.length).toBeGreaterThan(0);
      expect(Math.max(...progress.map((e) => e.progress))).toBe(100);
      const [{ n }] = (await page.evaluate(() =>
        (window.__zoqModules.SQLite.getDatabase() as Promise<{ select(q: string): Promise<unknown> }>).then((db) =>
          db.select("SELECT COUNT(*) AS n FROM epg_programs"),
        ),
      )) as Array<{ n: number }>;
      expect(n).toBeGreaterThan(0);

      // The cards show what is on now once the guide is in.
      await page.waitForSelector('[data-stream-id="1"] .channel-card__epg-title');
      expect(await page.textContent('[data-stream-id="1"] .channel-card__epg-title')).toMatch(/^Show 0\.\d+$/);
      await page.screenshot({ path: join(SHOTS, "live-grid-guide.png") });

      // The guide view: the time line, live programmes, and the next day near the right end.
      await page.click('.tv-categories-sidebar__switch [data-view-mode="epg"]');
      await page.waitForSelector(".guide-program--live");
      await page.waitForSelector(".guide-time-marker");
      const before = await page.$eval(".guide-tv-grid__timeline", (el) => (el as HTMLElement).style.width);
      // Late in the day the view opens near the day's end, and the next day is asked for at once.
      expect(["360rem", "720rem"]).toContain(before);
      const domBefore = await page.evaluate(() => document.querySelectorAll("*").length);
      await page.screenshot({ path: join(SHOTS, "live-guide.png") });
      await page.$eval(".guide-tv-grid__body", (el) => {
        el.scrollLeft = el.scrollWidth - el.clientWidth - 100;
        el.dispatchEvent(new Event("scroll"));
      });
      // One more day is loaded as the end comes near.
      await page.waitForFunction(
        (width) => parseFloat((document.querySelector(".guide-tv-grid__timeline") as HTMLElement).style.width) === width + 360,
        parseFloat(before),
      );
      await page.waitForSelector(".guide-tv-grid__day-label");
      await page.$eval(".guide-tv-grid__body", (el) => {
        el.scrollTop = el.scrollHeight;
        el.dispatchEvent(new Event("scroll"));
      });
      await page.waitForTimeout(300);
      const domAfter = await page.evaluate(() => document.querySelectorAll("*").length);
      expect(domAfter).toBeLessThan(domBefore * 2);
      await page.screenshot({ path: join(SHOTS, "live-guide-next-day.png") });

      // Search: one card for the title two providers' entries share.
      await tab(page, "search");
      await page.waitForSelector("#global-search-input");
      await page.fill("#global-search-input", "parr");
      await page.waitForSelector(".search-page .carousel-card .card-overlay-text");
      expect(await page.textContent(".search-page .carousel-card .card-overlay-text")).toBe("2 sources");
      const names = await page.$$eval(".search-page .carousel-card", (els) => els.map((e) => e.getAttribute("aria-label")));
      expect(names).toEqual(["Parrain (1972)", "Parrot Island (2004)", "Parrallel Lives"]);
      // Film and series cards are the shared poster cards: their kind badge and My List button.
      expect(await page.$$eval(".search-page .carousel-card", (els) => els.map((e) => e.getAttribute("data-media-type")))).toEqual([
        "movie",
        "movie",
        "series",
      ]);
      expect(await page.$$eval(".search-page .carousel-card .card-watchlist-btn", (els) => els.length)).toBe(3);
      await page.screenshot({ path: join(SHOTS, "search-parr.png") });
      await page.type("#global-search-input", "o");
      await expect
        .poll(() => page.$$eval(".search-page .carousel-card", (els) => els.map((e) => e.getAttribute("aria-label"))))
        .toEqual(["Parrot Island (2004)"]);
      await page.fill("#global-search-input", '"x" OR parr: -z NEAR');
      await page.waitForSelector(".search-page__no-results");
    } finally {
      await p.close();
    }
  }, 240_000);
});
