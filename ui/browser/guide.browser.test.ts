// The guide grid after a guide download of the same session, in Chromium
// against zoq-harness: a guest registers a panel of 3,000 live channels on
// loopback, turns the guide on and reloads; the resume starts one download of
// a loopback XMLTV guide of the first 500 channels (their tvg-ids), held open
// until the guide view of their category is drawn. Once it ends, every drawn
// row of a guided channel shows its programme on air now, marked live, at
// the top of the list and at its last guided channel, and so does a guide
// view opened afresh; the channels after them have empty rows. The page's
// clock is set to a time of day (midday, and late in the day, when the grid
// opens near its right end) and the programmes are made around it, so
// nothing here reads the clock.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { channelName, Files, guide, Panel } from "./liveFixtures";
import { inPage, SHOTS, signInAsGuest, startRig } from "./support";

const LIVE = 3000;
const CATEGORIES = 6;
const GUIDED = 500; // the first 500 channels, all in the first category, have programmes
const DAY_S = 86400;

const panel = new Panel(LIVE, CATEGORIES, GUIDED);
const guideFiles = new Map<string, { type: string; body: Buffer }>();
const epg = new Files(guideFiles);
const rig = startRig({ servers: [panel, epg], browser: true, shots: true });

/** The next moment, in seconds, at this UTC time of day. */
function nextAt(secondOfDay: number): number {
  const now = Math.floor(Date.now() / 1000);
  const at = Math.floor(now / DAY_S) * DAY_S + secondOfDay;
  return at > now ? at : at + DAY_S;
}

const channelIndex = (name: string) => {
  const i = [0, 1, 2, 3].find((n) => channelName(n) === name);
  return i ?? Number(/^Channel (\d+)$/.exec(name)?.[1] ?? NaN);
};

/** What each drawn programme row shows: its channel, its blocks and the titles of those marked live. */
function drawnRows(page: Page) {
  return page.$$eval(".guide-tv-grid__row", (rows) =>
    rows.map((r) => ({
      name: r.getAttribute("aria-label") ?? "",
      blocks: r.querySelectorAll(".guide-program").length,
      live: [...r.querySelectorAll(".guide-program--live .guide-program__title")].map((t) => t.textContent ?? ""),
    })),
  );
}

/** Every drawn row of a guided channel has one live block of its own programmes; the others have none. */
async function expectLiveRows(page: Page, where: string) {
  const rows = await drawnRows(page);
  expect(rows.length, where).toBeGreaterThan(4);
  for (const row of rows) {
    const c = channelIndex(row.name);
    expect(Number.isInteger(c), `${where}: row "${row.name}"`).toBe(true);
    if (c < GUIDED) expect(row.live, `${where}: ${row.name}`).toEqual([expect.stringMatching(new RegExp(`^Show ${c}\\.\\d+$`))]);
    else expect(row.blocks, `${where}: ${row.name}`).toBe(0);
  }
  return rows;
}

/** Whether lines holding these texts come in this order. */
function inOrder(lines: readonly string[], ...texts: string[]): boolean {
  let at = -1;
  for (const text of texts) {
    at = lines.findIndex((line, i) => i > at && line.includes(text));
    if (at < 0) return false;
  }
  return true;
}

/** Waits for the guide view drawn with live programmes, not loading. */
const liveView = (page: Page) =>
  page.waitForFunction(
    () => !document.querySelector(".guide-tv-grid__loading") && document.querySelector(".guide-program--live") !== null,
    undefined,
    { timeout: 30_000 },
  );

/** Scrolls the guide body so that row `row` is in the middle, and waits for it to be drawn. */
async function scrollToRow(page: Page, row: number) {
  await page.$eval(
    ".guide-tv-grid__body",
    (el, r) => {
      const height = (el.querySelector(".guide-tv-grid__row") as HTMLElement).offsetHeight;
      el.scrollTop = r * height - el.clientHeight / 2;
      el.dispatchEvent(new Event("scroll"));
    },
    row,
  );
  await page.waitForSelector(`.guide-tv-grid__row[aria-label="${channelName(row)}"]`);
}

describe("guide grid after a guide download in the session", () => {
  it.each([
    ["at midday", 12 * 3600],
    ["late in the day", 23 * 3600 + 50 * 60],
  ])(
    "shows the programme on air now for every drawn guided channel once the resume's download ends, %s",
    async (when, secondOfDay) => {
      const pageNow = nextAt(secondOfDay);
      guideFiles.set("/guide.xml.gz", { type: "application/gzip", body: guide(pageNow, GUIDED) });
      const { page, calls, close } = await rig.open({
        prepare: (context) =>
          context.addInitScript((url) => Object.assign(globalThis, { __ZOQ_TEST_EPG_URL__: url }), `${epg.origin}/guide.xml.gz`),
      });
      let release = () => {};
      try {
        await page.clock.install({ time: pageNow * 1000 });
        await signInAsGuest(page, rig.server.origin, { host: panel.host, username: "viewer", password: "pw" }, 120_000);
        await inPage(page, (m) => m.Preferences.setEpgEnabled(true));
        // No download has run: the sign-in happened with the guide off.
        expect(calls.filter((c) => c.cmd === "fetch_and_parse_epg")).toEqual([]);

        // What the page says: the session's lines, and the guide view's on the developer log.
        const said: string[] = [];
        page.on("console", (m) => said.push(m.text()));
        await page.evaluate(() => localStorage.setItem("devlog_enabled", "true"));
        // The reload resumes the saved session, whose automatic check starts the download; its file is held.
        epg.gate = new Promise<void>((r) => (release = r));
        const asked = epg.requests.length;
        await page.reload();
        await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 120_000 });
        await expect.poll(() => epg.requests.length, { timeout: 60_000 }).toBe(asked + 1);

        // The guide view of the guided channels' category, drawn while the download runs.
        await page.click(".sidebar-nav .nav-item:nth-child(3)");
        await page.click('.tv-categories-sidebar__scroll [data-category-id="1"]');
        await page.click('.tv-categories-sidebar__switch [data-view-mode="epg"]');
        await page.waitForSelector(".guide-tv-grid__row");
        expect(await page.$$(".guide-program")).toEqual([]);

        release();
        epg.gate = null;
        await inPage(page, (m) => m.guideService.waitForGuideSync());
        expect(calls.filter((c) => c.cmd === "fetch_and_parse_epg")).toHaveLength(1);
        const [{ linked }] = await inPage(page, (m) =>
          (m.SQLite.getDatabase() as unknown as Promise<{ select(q: string): Promise<Array<{ linked: number }>> }>).then((db) =>
            db.select("SELECT COUNT(*) AS linked FROM live WHERE matched_epg_id IS NOT NULL"),
          ),
        );
        expect(linked).toBe(GUIDED);

        // The session reads the catalogue again with the channels' guide links, and the open view
        // reloads: the live programme of each drawn channel, at the top of the list.
        await expect
          .poll(() => inOrder(said, "LightIndex rebuilt after EPG update", "[GuideTv] Reset: category changed", "[GuideTv] Day loaded"), {
            timeout: 60_000,
          })
          .toBe(true);
        const shot = (name: string) => page.screenshot({ path: join(SHOTS, `guide-after-sync-${when.replace(/ /g, "-")}-${name}.png`) });
        await liveView(page);
        await page.waitForTimeout(300);
        await shot("top");
        const top = await expectLiveRows(page, "top");
        expect(top[0].name).toBe(channelName(0));

        // At the last guided channel, with the first channels without programmes below it.
        await scrollToRow(page, GUIDED - 1);
        await page.waitForTimeout(300);
        await shot("last-guided");
        const around = await expectLiveRows(page, "last guided channel");
        expect(around.map((r) => r.name)).toContain(channelName(GUIDED - 1));
        expect(around.some((r) => channelIndex(r.name) >= GUIDED)).toBe(true);

        // A guide view opened afresh reads the same.
        await page.click('.tv-categories-sidebar__switch [data-view-mode="grid"]');
        await page.waitForSelector(".channel-card");
        await page.click('.tv-categories-sidebar__switch [data-view-mode="epg"]');
        await liveView(page);
        await expectLiveRows(page, "reopened");
      } finally {
        release();
        epg.gate = null;
        await close();
      }
    },
    300_000,
  );
});
