// The dashboard's category rows in Chromium against the real back end, with a
// catalogue of 300 and one of 300,000 titles (a third of the films with
// metadata ids), measured in turn in the same run:
// - first rows: from the indexes being ready to the first row of cards
//   painted, beside its floor, the grouping of the same catalogue into its
//   rows alone;
// - mounted cards and DOM nodes at the top of the 40 rows and after scrolling
//   through all of them, the large catalogue beside the small one (its floor:
//   the same screens with a thousandth of the titles);
// - long tasks during a scripted 10 s scroll down and up the rows, the large
//   catalogue beside the small one.
// Prints the medians of three interleaved runs, the ratios and the load
// average; asserts nothing.
import { readFileSync } from "node:fs";
import type { BrowserContext, Page } from "playwright-core";
import { it } from "vitest";
import { FixturePanel, signInAsGuest, startRig } from "../browser/support";

const SIZES = [
  { label: "300 titles", catalog: { movies: 240, series: 30, live: 30, categories: 40 } },
  { label: "300,000 titles", catalog: { movies: 240_000, series: 30_000, live: 30_000, categories: 40 } },
];
const RUNS = 3;
const SCROLL_MS = 10_000;

const rig = startRig({ browser: true });

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x: number) => `${x.toFixed(0)} ms`;
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

declare global {
  interface Window {
    __firstRowAt?: number;
  }
}

interface Measure {
  firstRowMs: number;
  groupMs: number;
  topCards: number;
  topNodes: number;
  endCards: number;
  endNodes: number;
  maxCards: number;
  longTasks: number;
  longestTask: number;
}

/** Records, on every load of the page, when the first row of cards is painted, and every long task. */
async function watchPage(context: BrowserContext) {
  await context.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: "longtask", buffered: true });
    new MutationObserver((_, observer) => {
      if (!document.querySelector(".dashboard-mode-content .iptv-category-section .carousel-card")) return;
      observer.disconnect();
      requestAnimationFrame(() => setTimeout(() => (window.__firstRowAt = performance.now())));
    }).observe(document, { subtree: true, childList: true });
  });
}

/** A guest space on its own back end, signed in to its panel, with the films mode as the default view. */
async function openSpace(catalog: (typeof SIZES)[number]["catalog"]) {
  const panel = new FixturePanel("viewer", "pw", catalog);
  await panel.start();
  const { page, close: closePage } = await rig.open({ prepare: watchPage });
  await signInAsGuest(page, rig.server.origin, panel, 900_000);
  await page.evaluate(() => window.__zoqModules.Preferences.setPreference("dashboard_default_mode", "films"));
  return {
    page,
    async close() {
      await closePage();
      await panel.stop();
    },
  };
}

const counts = (page: Page) =>
  page.evaluate(() => ({ cards: document.querySelectorAll(".carousel-card").length, nodes: document.getElementsByTagName("*").length }));

/** One run on an open space: a reload to the first rows, the counts at the top and the end, the scripted scroll. */
async function measure(page: Page): Promise<Measure> {
  await page.reload();
  await page.waitForFunction(() => window.__firstRowAt !== undefined, undefined, { timeout: 600_000 });
  const firstRowMs = await page.evaluate(
    () => window.__firstRowAt! - performance.getEntriesByName("zoq:catalog-indexed").at(-1)!.startTime,
  );
  // The floor: the same indexes grouped into the mode's rows, with nothing drawn.
  const groupMs = await page.evaluate(async () => {
    const m = window.__zoqModules;
    const indexes = await m.Catalog.loadLightIndexes({ remember: false });
    const t0 = performance.now();
    m.dashboardRows.groupTitlesByCategory(indexes, "movie", () => false, "Other");
    return performance.now() - t0;
  });
  await page.waitForTimeout(1500);
  const top = await counts(page);

  // Down through every row, a screen at a time, keeping the largest count seen.
  let maxCards = top.cards;
  for (;;) {
    const atEnd = await page.$eval(".dashboard-page", (e) => {
      e.scrollBy(0, e.clientHeight);
      return e.scrollTop + e.clientHeight >= e.scrollHeight - 2;
    });
    await page.waitForTimeout(250);
    maxCards = Math.max(maxCards, (await counts(page)).cards);
    if (atEnd) break;
  }
  await page.waitForTimeout(1000);
  const end = await counts(page);

  // The scripted scroll: to the bottom and back to the top in 10 s, one step a frame.
  const tasks = await page.evaluate(async (duration) => {
    const el = document.querySelector(".dashboard-page")!;
    const from = performance.now();
    await new Promise<void>((done) => {
      const step = () => {
        const t = (performance.now() - from) / duration;
        if (t >= 1) return done();
        const range = el.scrollHeight - el.clientHeight;
        el.scrollTop = range * (t < 0.5 ? t * 2 : 2 - t * 2);
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    await new Promise((r) => setTimeout(r, 200));
    return window.__longTasks.filter((e) => e.start >= from);
  }, SCROLL_MS);

  return {
    firstRowMs,
    groupMs,
    topCards: top.cards,
    topNodes: top.nodes,
    endCards: end.cards,
    endNodes: end.nodes,
    maxCards,
    longTasks: tasks.length,
    longestTask: Math.max(0, ...tasks.map((e) => e.duration)),
  };
}

it("first rows, mounted cards and DOM nodes, and long tasks while scrolling, at 300 and 300,000 titles", async () => {
  const loadBefore = loadAverage();
  const spaces = [];
  for (const size of SIZES) spaces.push(await openSpace(size.catalog));
  try {
    const runs: Measure[][] = SIZES.map(() => []);
    for (let i = 0; i < RUNS; i++) for (let s = 0; s < SIZES.length; s++) runs[s].push(await measure(spaces[s].page));
    const med = (s: number, key: keyof Measure) => median(runs[s].map((r) => r[key]));
    const [small, large] = [0, 1];
    const ratio = (a: number, b: number) => (b > 0 ? `${(a / b).toFixed(2)}x` : "n/a");
    const lines = [
      `load average before ${loadBefore}, after ${loadAverage()}; medians of ${RUNS} interleaved runs`,
      ...SIZES.map(
        (size, s) =>
          `${size.label}: first rows ${ms(med(s, "firstRowMs"))} after the indexes (runs ${runs[s].map((r) => ms(r.firstRowMs)).join(", ")}); ` +
          `floor: grouping into rows ${ms(med(s, "groupMs"))}; ratio ${ratio(med(s, "firstRowMs"), med(s, "groupMs"))} (target < 500 ms)`,
      ),
      ...SIZES.map(
        (size, s) =>
          `${size.label}: cards ${med(s, "topCards")} at the top, ${med(s, "endCards")} after all 40 rows (at most ${med(s, "maxCards")} on the way); ` +
          `DOM nodes ${med(s, "topNodes")} at the top, ${med(s, "endNodes")} at the end`,
      ),
      `  300,000 beside 300: cards at the top ${ratio(med(large, "topCards"), med(small, "topCards"))}, at the end ${ratio(med(large, "endCards"), med(small, "endCards"))}; ` +
        `DOM nodes at the top ${ratio(med(large, "topNodes"), med(small, "topNodes"))}, at the end ${ratio(med(large, "endNodes"), med(small, "endNodes"))} (target: equal, bounded)`,
      ...SIZES.map(
        (size, s) =>
          `${size.label}: long tasks during the ${SCROLL_MS / 1000} s scroll: ${med(s, "longTasks")} over 50 ms, longest ${ms(med(s, "longestTask"))} ` +
          `(runs ${runs[s].map((r) => ms(r.longestTask)).join(", ")})`,
      ),
      `  300,000 beside 300: longest task ${ratio(med(large, "longestTask"), med(small, "longestTask"))} (target: none over 100 ms)`,
    ];
    console.log("\n" + lines.join("\n") + "\n");
  } finally {
    for (const space of spaces) await space.close();
  }
});
