// The live-TV page with a large source, against the real back end: the live
// grid of 10,000 channels (cards mounted, time from the tab click to the
// first card painted, beside the floor of the same click to the page's empty
// state), and the guide grid of 500 channels × 3 days (document nodes while
// scrolling through all of it beside the nodes of its first screen, and the
// long tasks of a scripted 10 s scroll). Prints medians and ratios; asserts nothing.
import type { Page } from "playwright-core";
import { it } from "vitest";
import { Files, guide, Panel } from "../browser/liveFixtures";
import { signInAsGuest, startRig } from "../browser/support";

const LIVE = 10_000;
const CATEGORIES = 20; // the first one holds the 500 guided channels and every twentieth other
const GUIDED = 500;
const RUNS = 3;

const panel = new Panel(LIVE, CATEGORIES, GUIDED);
const epg = new Files(new Map([["/guide.xml.gz", { type: "application/gzip", body: guide(Math.floor(Date.now() / 1000), GUIDED) }]]));
const rig = startRig({ servers: [panel, epg], browser: true });

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const tabButton = (n: number) => `.sidebar-nav .nav-item:nth-child(${n})`;

/** From a tab click to the first frame that holds `selector`. */
async function clickToPaint(page: Page, selector: string): Promise<number> {
  await page.click(tabButton(2)); // the dashboard, away from the live tab
  await page.waitForTimeout(500);
  return page.evaluate(
    ([button, wanted]) =>
      new Promise<number>((done) => {
        const start = performance.now();
        (document.querySelector(button) as HTMLElement).click();
        const check = () =>
          document.querySelector(wanted) ? requestAnimationFrame(() => done(performance.now() - start)) : requestAnimationFrame(check);
        check();
      }),
    [tabButton(3), selector] as const,
  );
}

it("live grid and guide grid", async () => {
  const { page, close } = await rig.open({
    viewport: { width: 1600, height: 1000 },
    prepare: (context) =>
      context.addInitScript((url) => Object.assign(globalThis, { __ZOQ_TEST_EPG_URL__: url }), `${epg.origin}/guide.xml.gz`),
  });
  try {
    await signInAsGuest(page, rig.server.origin, { host: panel.host, username: "viewer", password: "pw" }, 300_000);
    await page.evaluate(() => window.__zoqModules.Preferences.setEpgEnabled(true));
    await page.evaluate(() => window.__zoqModules.guideService.startGuideSync());

    // Floor: the tab click to the favourites' empty state; ours: to the first card of a 500-channel category.
    const floor: number[] = [];
    const ours: number[] = [];
    await page.click(tabButton(3));
    for (let r = 0; r < RUNS; r++) {
      await page.click('.tv-categories-sidebar__fixed [data-category-id="favorites"]');
      floor.push(await clickToPaint(page, ".live-tv-page__empty"));
      await page.click('.tv-categories-sidebar__scroll [data-category-id="1"]');
      ours.push(await clickToPaint(page, ".channel-card"));
    }
    const cards = await page.$$eval(".channel-card", (els) => els.length);
    const channels = await page.textContent(".live-tv-page__count");
    console.log(
      `live grid (${channels}): ${cards} cards mounted; first card ${median(ours).toFixed(0)} ms, floor (empty state) ${median(floor).toFixed(0)} ms, ratio ${(median(ours) / median(floor)).toFixed(2)}`,
    );

    // The guide: nodes of the first screen, the most while scrolling through all of it, long tasks of a 10 s scroll.
    await page.click('.tv-categories-sidebar__switch [data-view-mode="epg"]');
    await page.waitForSelector(".guide-program");
    await page.waitForTimeout(500);
    const firstNodes = await page.evaluate(() => document.querySelectorAll("*").length);
    const result = await page.evaluate(
      () =>
        new Promise<{ maxNodes: number; longTasks: number[] }>((done) => {
          window.__longTasks = [];
          new PerformanceObserver((list) =>
            list.getEntries().forEach((e) => window.__longTasks.push({ start: e.startTime, duration: e.duration })),
          ).observe({
            type: "longtask",
          });
          const body = document.querySelector(".guide-tv-grid__body") as HTMLElement;
          body.scrollLeft = 0;
          const start = performance.now();
          let maxNodes = 0;
          const step = () => {
            const t = (performance.now() - start) / 10_000;
            if (t >= 1) return done({ maxNodes, longTasks: window.__longTasks.map((e) => e.duration) });
            body.scrollTop = t * (body.scrollHeight - body.clientHeight);
            body.scrollLeft = t * (body.scrollWidth - body.clientWidth);
            maxNodes = Math.max(maxNodes, document.querySelectorAll("*").length);
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
    );
    const days = await page.$eval(".guide-tv-grid__timeline", (el) => (el as HTMLElement).style.width);
    const over50 = result.longTasks.filter((d) => d > 50);
    console.log(
      `guide grid (${GUIDED} channels, axis ${days}): nodes first screen ${firstNodes}, most while scrolling ${result.maxNodes}, ratio ${(result.maxNodes / firstNodes).toFixed(2)}; ` +
        `long tasks over 50 ms: ${over50.length}, longest ${Math.max(0, ...result.longTasks).toFixed(0)} ms`,
    );
  } finally {
    await close();
  }
});
