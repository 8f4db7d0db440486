// The search page over a large source, against the real back end: 300,000
// titles (270,000 films, 30,000 series) and 30,000 channels, or fewer. Ours: the time
// from a typed query's debounce to its results drawn (the keystroke to the
// first frame holding the result rows, less the 300 ms debounce), over 2-,
// 3- and 6-character queries that match many names. Floor, in the same run
// and the same page: the same path for queries of the same lengths that
// match nothing (the full-text query, the reply and the "no results" text).
// Prints p50 and p95 per round, the medians of three rounds, the ratio and
// the load average before and after, then where the time of each query goes:
// the bridge's round trip alone, the index query as the page makes it (reply
// parsed), the whole path and the time until every card of the rows is drawn
// (the cards beyond the window's width come after the first frame), and
// whether each query's rows are those of the one ranking query that numbers
// every match by rank; asserts nothing. ZOQ_BENCH_ROUNDS and
// ZOQ_BENCH_REPEATS shorten a quick run (the catalogue stays the same).
import type { Page } from "playwright-core";
import { it } from "vitest";
import { startRig } from "../browser/support";

// ZOQ_BENCH_TITLES sets the number of titles (30000, 100000, 300000 by default):
// nine films for one series, and one channel for every ten titles.
const TITLES = Number(process.env.ZOQ_BENCH_TITLES ?? 300_000);
const CATALOG = { movies: (TITLES * 9) / 10, series: TITLES / 10, live: TITLES / 10, categories: 40 };
const DEBOUNCE_MS = 300;
const ROUNDS = Number(process.env.ZOQ_BENCH_ROUNDS ?? 3);
const REPEATS = Number(process.env.ZOQ_BENCH_REPEATS ?? 6);
// Names are "Film 12 (1987)", "Série 12" and "Chaîne 12".
const QUERIES = ["fi", "se", "ch", "fil", "ser", "cha", "chaine", "film 1"];
const NO_MATCH = ["zq", "zqx", "zqxwvu"];

const rig = startRig({ panel: { username: "viewer", password: "pw", catalog: CATALOG }, browser: true });

const quantile = (xs: number[], q: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const median = (xs: number[]) => quantile(xs, 0.5);
const ms = (x: number) => `${x.toFixed(1)} ms`;
const pct = (part: number, whole: number) => `${whole > 0 ? Math.round((100 * part) / whole) : 0} %`;

/**
 * Clears the field (back to the start state), types `query` in one input event, and times it to the drawn
 * result; with `whole`, also to the frame after which no more cards came (the rows draw the cards beyond the
 * window's width after their first frame).
 */
async function typedQuery(page: Page, query: string): Promise<number>;
async function typedQuery(page: Page, query: string, whole: true): Promise<[number, number]>;
async function typedQuery(page: Page, query: string, whole = false): Promise<number | [number, number]> {
  const [drawn, every] = await page.evaluate(
    async ([q, debounce, wait]) => {
      const input = document.getElementById("global-search-input") as HTMLInputElement;
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      const type = (v: string) => {
        setValue.call(input, v);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      };
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const until = async (test: () => boolean) => {
        while (!test()) await frame();
      };
      type("");
      await until(() => document.querySelector(".search-page__state:not(.search-page__no-results)") !== null);
      const start = performance.now();
      type(q);
      await until(() => document.querySelector(".search-page .carousel-row, .search-row, .search-page__no-results") !== null);
      await frame();
      const drawn = performance.now() - start - debounce;
      if (!wait) return [drawn, drawn];
      const cards = () => document.querySelectorAll(".search-page .carousel-card, .search-tv-card").length;
      let last = performance.now();
      let count = cards();
      for (let still = 0; still < 10;) {
        await frame();
        const n = cards();
        if (n === count) still++;
        else [count, last, still] = [n, performance.now(), 0];
      }
      return [drawn, last - start - debounce];
    },
    [query, DEBOUNCE_MS, whole] as const,
  );
  return whole ? [drawn, every] : drawn;
}

// The ranking every result must keep: every match of every type numbered by rank, at most `limit` of each.
const NUMBERED =
  "SELECT content_id, name, content_type FROM (SELECT content_id, name, content_type, " +
  "ROW_NUMBER() OVER (PARTITION BY content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH ?) " +
  "WHERE type_rank <= ? ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank";

/** For each query, whether the page's search gives the ranking query's rows in its order at this size, and the ranking query's time. */
async function printSameRows(page: Page): Promise<void> {
  const checks = await page.evaluate(
    async ([queries, numbered]) => {
      const m = (window as unknown as { __zoqModules: Record<string, Record<string, (...a: unknown[]) => unknown>> }).__zoqModules;
      const db = (await m.SQLite.getDatabase()) as { select(sql: string, values?: unknown[]): Promise<Record<string, unknown>[]> };
      const out: Array<[string, boolean, number, number]> = [];
      for (const q of queries) {
        const expression = (m.searchIndex.normalizeSearchText(q) as string)
          .split(" ")
          .filter(Boolean)
          .map((w) => `${w}*`)
          .join(" ");
        const t = performance.now();
        const expected = (await db.select(numbered, [expression, 500])).map((r) => ({
          id: r.content_id,
          name: r.name,
          type: r.content_type,
        }));
        const took = performance.now() - t;
        const hits = await m.searchIndex.searchCatalog(q, 500);
        out.push([q, JSON.stringify(hits) === JSON.stringify(expected), expected.length, took]);
      }
      return out;
    },
    [[...QUERIES, ...NO_MATCH], NUMBERED] as const,
  );
  for (const [q, same, n, took] of checks)
    console.log(`  ${JSON.stringify(q)}: ${same ? "the same" : "NOT the same"} ${n} rows as the ranking query (which took ${ms(took)})`);
}

/** Medians per query of the bridge's round trip, the index query as the page makes it, and the whole typed path. */
async function printBreakdown(page: Page): Promise<void> {
  for (const q of [...QUERIES, ...NO_MATCH]) {
    const bridge: number[] = [];
    const index: number[] = [];
    const whole: number[] = [];
    const every: number[] = [];
    for (let i = 0; i < 3; i++) {
      const [b, x] = await page.evaluate(async (query) => {
        const m = (window as unknown as { __zoqModules: Record<string, Record<string, (...a: unknown[]) => Promise<unknown>>> })
          .__zoqModules;
        const db = (await m.SQLite.getDatabase()) as { select(sql: string): Promise<unknown> };
        let t = performance.now();
        await db.select("SELECT 1 AS one");
        const roundTrip = performance.now() - t;
        t = performance.now();
        await m.searchIndex.searchCatalog(query, 500);
        return [roundTrip, performance.now() - t];
      }, q);
      bridge.push(b);
      index.push(x);
      const [drawn, all] = await typedQuery(page, q, true);
      whole.push(drawn);
      every.push(all);
    }
    const [b, x, w] = [median(bridge), median(index), median(whole)];
    console.log(
      `  ${JSON.stringify(q)}: bridge ${ms(b)}, index query ${ms(x)} (${pct(x, w)} of the whole, bridge included), ` +
        `page after the reply ${ms(Math.max(0, w - x))} (${pct(Math.max(0, w - x), w)}), whole ${ms(w)}; ` +
        `every card of the rows drawn ${ms(median(every))}`,
    );
  }
}

it(`search over ${TITLES} titles and ${CATALOG.live} channels`, async () => {
  const { loadavg } = await import("node:os");
  const load = () => loadavg()[0].toFixed(1);
  const { page, close } = await rig.open();
  try {
    await page.goto(rig.server.origin + "/");
    await page.click("text=Continue without an account");
    await page.fill("#source-host", rig.panel.host);
    await page.fill("#source-username", "viewer");
    await page.fill("#source-password", "pw");
    await page.click(".xtream-login__submit");
    await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 900_000 });
    // The page may still be busy with the work that follows a first load (a long task holds the click).
    await page.click(".sidebar-nav .nav-item:nth-child(1)", { timeout: 600_000 });
    await page.waitForSelector("#global-search-input");
    // One untimed pass warms the page's chunks and the database's pages.
    for (const q of [...QUERIES, ...NO_MATCH]) await typedQuery(page, q);

    const loadBefore = load();
    const rounds: Array<{ ours: number[]; floor: number[]; short: number[]; long: number[] }> = [];
    for (let r = 0; r < ROUNDS; r++) {
      const ours: number[] = [];
      const floor: number[] = [];
      // The 2-character queries apart from the longer ones: their prefixes reach most of the catalogue.
      const short: number[] = [];
      const long: number[] = [];
      // Interleaved, so that a change of load reaches both sides alike.
      for (let i = 0; i < REPEATS; i++) {
        for (const q of QUERIES) {
          const t = await typedQuery(page, q);
          ours.push(t);
          (q.length <= 2 ? short : long).push(t);
        }
        for (const q of NO_MATCH) floor.push(await typedQuery(page, q));
      }
      rounds.push({ ours, floor, short, long });
      console.log(
        `round ${r + 1}: ours p50 ${ms(median(ours))} p95 ${ms(quantile(ours, 0.95))} (${ours.length} queries; ` +
          `2 characters p50 ${ms(median(short))} p95 ${ms(quantile(short, 0.95))}, 3 or more p50 ${ms(median(long))} ` +
          `p95 ${ms(quantile(long, 0.95))}); floor p50 ${ms(median(floor))} p95 ${ms(quantile(floor, 0.95))} (${floor.length} queries)`,
      );
    }
    const p50 = median(rounds.map((r) => median(r.ours)));
    const p95 = median(rounds.map((r) => quantile(r.ours, 0.95)));
    const floor50 = median(rounds.map((r) => median(r.floor)));
    const floor95 = median(rounds.map((r) => quantile(r.floor, 0.95)));
    const short95 = median(rounds.map((r) => quantile(r.short, 0.95)));
    const long95 = median(rounds.map((r) => quantile(r.long, 0.95)));
    const rows = await page.$$eval(".search-page .carousel-card, .search-tv-card", (els) => els.length);
    await printBreakdown(page);
    await printSameRows(page);
    console.log(
      `search over ${TITLES} titles, debounced query to results drawn, medians of ${ROUNDS} rounds: p50 ${ms(p50)}, p95 ${ms(p95)} (target under 50 ms; ` +
        `2-character queries p95 ${ms(short95)}, 3 or more ${ms(long95)}); ` +
        `floor (no match) p50 ${ms(floor50)}, p95 ${ms(floor95)}; ratio p95 ${(p95 / floor95).toFixed(2)}, p50 ${(p50 / floor50).toFixed(2)}; ` +
        `${rows} cards on the last screen; load average ${loadBefore} before, ${load()} after`,
    );
  } finally {
    await close();
  }
});
