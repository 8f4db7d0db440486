// The catalogue of a large source in the page, against the real back end:
// resuming a saved session (time to the main interface with the indexes
// built, and the page's heap after it) and the full rebuild of the search
// index, each beside its floor measured on the same catalogue in the same
// run. Prints the medians of three runs and the ratios; asserts nothing.
import type { CDPSession, Page } from "playwright-core";
import { it } from "vitest";
import { startRig } from "../browser/support";

const CATALOG = { movies: 240_000, series: 30_000, live: 30_000, categories: 40 };
const RUNS = 3;

const rig = startRig({ panel: { username: "viewer", password: "pw", catalog: CATALOG }, browser: true });

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x: number) => `${x.toFixed(0)} ms`;
const mb = (x: number) => `${(x / 1e6).toFixed(1)} MB`;

declare global {
  interface Window {
    __mainReadyAt?: number;
    __zoqHarnessInvoke: (request: string) => Promise<string>;
  }
}

async function heapAfterGc(cdp: CDPSession): Promise<number> {
  await cdp.send("HeapProfiler.collectGarbage");
  return (await cdp.send("Runtime.getHeapUsage")).usedSize;
}

/** One resume of the saved session: from `resumeSession` to the main interface drawn. */
async function resumeOnce(page: Page, cdp: CDPSession): Promise<{ resumeMs: number; heap: number }> {
  await page.reload();
  await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 120_000 });
  const resumeMs = await page.evaluate(() => {
    const start = performance.getEntriesByName("zoq:resume-start").at(-1)!.startTime;
    return window.__mainReadyAt! - start;
  });
  return { resumeMs, heap: await heapAfterGc(cdp) };
}

/** The floor of a resume: the bare reply of `load_light_catalog` into the page, and `JSON.parse` of its text. */
async function replyFloor(page: Page, dbName: string): Promise<{ transferMs: number; parseMs: number; bytes: number }> {
  return page.evaluate(async (db) => {
    const t0 = performance.now();
    const text = await window.__zoqHarnessInvoke(JSON.stringify({ cmd: "load_light_catalog", args: { dbName: db } }));
    const t1 = performance.now();
    JSON.parse(text);
    const t2 = performance.now();
    return { transferMs: t1 - t0, parseMs: t2 - t1, bytes: new TextEncoder().encode(text).length };
  }, dbName);
}

it("resume of a 300,000-title catalogue and the rebuild of its search index", async () => {
  const { page, bridged, harness, context, close } = await rig.open({
    prepare: (context) =>
      context.addInitScript(() => {
        new MutationObserver((_, observer) => {
          if (document.querySelector("[data-page-state=MainApp] .sidebar")) {
            window.__mainReadyAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { subtree: true, childList: true });
      }),
  });
  try {
    const cdp = await context.newCDPSession(page);
    await page.goto(rig.server.origin + "/");
    await page.click("text=Continue without an account");
    await page.waitForSelector("[data-page-state=XtreamLoginPage]");
    const emptyHeap = await heapAfterGc(cdp);
    const guestId = await page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
    const dbName = `zoqplayer_${guestId}.db`;
    const db = `sqlite:${dbName}`;

    const loginStarted = Date.now();
    await page.fill("#source-host", rig.panel.host);
    await page.fill("#source-username", "viewer");
    await page.fill("#source-password", "pw");
    await page.click(".xtream-login__submit");
    await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 600_000 });
    const loginMs = Date.now() - loginStarted;

    const resumes: Array<{ resumeMs: number; heap: number }> = [];
    const floors: Array<{ transferMs: number; parseMs: number; bytes: number }> = [];
    for (let i = 0; i < RUNS; i++) {
      resumes.push(await resumeOnce(page, cdp));
      floors.push(await replyFloor(page, dbName));
    }

    // The rebuild as a catalogue load runs it, then the same rows in one bare FTS5 insert in the same database.
    const exec = async (query: string) => {
      const reply = await harness.call("zoq_db_execute", { db, query, values: [] });
      if ("err" in reply) throw new Error(reply.err);
    };
    await exec(
      "CREATE VIRTUAL TABLE IF NOT EXISTS bench_search_floor USING fts5(name, normalized_name, content_type, content_id UNINDEXED)",
    );
    const rebuilds: Array<{ ms: number; trips: number; steps: Map<string, number> }> = [];
    const inserts: number[] = [];
    const oldDrops: number[] = [];
    let rows = 0;
    // Where a rebuild's time goes: each command's answer as the harness gives it, by step.
    const call = harness.call.bind(harness);
    let steps: Map<string, number> | null = null;
    const stepOf = (cmd: string, query: string) =>
      cmd === "zoq_db_select"
        ? query.includes("FROM meta")
          ? "marks"
          : "reading names"
        : query.startsWith("BEGIN IMMEDIATE;")
          ? "swap"
          : query.startsWith("DROP TABLE IF EXISTS search_index_old")
            ? "dropping the old table"
            : query.includes("INSERT INTO search_index_next") || query.includes("INSERT INTO temp.search_folded")
              ? "writing rows"
              : query.includes("CREATE VIRTUAL TABLE")
                ? "new table"
                : "marks";
    // Calls of one step that run at once (the reads) count once: from the first start to the last answer.
    const spans = new Map<string, { start: number; end: number }>();
    harness.call = async (cmd: string, args: unknown) => {
      const t0 = performance.now();
      const reply = await call(cmd, args);
      if (steps) {
        const step = stepOf(cmd, String((args as { query?: unknown }).query ?? ""));
        const span = spans.get(step);
        const t1 = performance.now();
        if (span && t0 <= span.end) span.end = t1;
        else {
          if (span) steps.set(step, (steps.get(step) ?? 0) + span.end - span.start);
          spans.set(step, { start: t0, end: t1 });
        }
      }
      return reply;
    };
    const closeSpans = () => {
      for (const [step, span] of spans) steps!.set(step, (steps!.get(step) ?? 0) + span.end - span.start);
      spans.clear();
    };
    for (let i = 0; i < RUNS; i++) {
      const before = bridged.calls.length;
      steps = new Map();
      const rebuildMs = await page.evaluate(async () => {
        const t0 = performance.now();
        await window.__zoqModules.searchIndex.rebuildSearchIndex();
        return performance.now() - t0;
      });
      closeSpans();
      rebuilds.push({ ms: rebuildMs, trips: bridged.calls.length - before, steps });
      steps = null;
      // The old table, renamed aside by the swap, is dropped after it: waited for here, so that the floor never shares its time.
      const t1 = performance.now();
      for (;;) {
        const left = await harness.call("zoq_db_select", {
          db,
          query: "SELECT count(*) AS n FROM sqlite_master WHERE name = 'search_index_old'",
          values: [],
        });
        if (Number(((left as { ok: Array<{ n: number }> }).ok ?? [{ n: 1 }])[0].n) === 0) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      oldDrops.push(performance.now() - t1);
      await exec("DELETE FROM bench_search_floor");
      const t0 = performance.now();
      await exec("INSERT INTO bench_search_floor SELECT name, normalized_name, content_type, content_id FROM search_index");
      inserts.push(performance.now() - t0);
      const count = await harness.call("zoq_db_select", { db, query: "SELECT COUNT(*) AS n FROM bench_search_floor", values: [] });
      rows = Number(((count as { ok: Array<{ n: number }> }).ok ?? [{ n: 0 }])[0].n);
    }
    await exec("DROP TABLE bench_search_floor");

    const resume = median(resumes.map((r) => r.resumeMs));
    const heap = median(resumes.map((r) => r.heap));
    const transfer = median(floors.map((f) => f.transferMs));
    const parse = median(floors.map((f) => f.parseMs));
    const bytes = median(floors.map((f) => f.bytes));
    const floor = transfer + parse;
    const rebuild = median(rebuilds.map((r) => r.ms));
    const insert = median(inserts);
    const lines = [
      `catalogue: ${CATALOG.movies} films, ${CATALOG.series} series, ${CATALOG.live} channels; first login (ingestion, indexes, search index) ${ms(loginMs)}`,
      `resume to the main interface: ${ms(resume)} (runs ${resumes.map((r) => ms(r.resumeMs)).join(", ")})`,
      `  floor: load_light_catalog reply ${ms(transfer)} + JSON.parse ${ms(parse)} = ${ms(floor)}; ratio ${(resume / floor).toFixed(2)}x (target <= 1.5x, and < 2000 ms)`,
      `page heap after the resume: ${mb(heap)} (login page without catalogue: ${mb(emptyHeap)}); reply ${mb(bytes)}; ratio ${(heap / bytes).toFixed(2)}x (target <= 3x)`,
      `rebuildSearchIndex: ${ms(rebuild)}, ${median(rebuilds.map((r) => r.trips))} round trips (runs ${rebuilds.map((r) => ms(r.ms)).join(", ")})`,
      `  floor: one bare FTS5 insert of the same ${rows} rows in the same database ${ms(insert)}; ratio ${(rebuild / insert).toFixed(2)}x (target <= 2x)`,
      `  after it: the old table dropped ${oldDrops.map(ms).join(", ")} after each rebuild resolved (the new rows already in place)`,
      ...rebuilds.map((r, i) => {
        const known = [...r.steps.values()].reduce((a, b) => a + b, 0);
        const parts = [
          ...r.steps.entries(),
          ["page (folding names, building statements, the page's side of the bridge)", Math.max(0, r.ms - known)] as const,
        ];
        return `  rebuild run ${i + 1}: ` + parts.map(([k, v]) => `${k} ${ms(v)} (${Math.round((100 * v) / r.ms)} %)`).join(", ");
      }),
    ];
    console.log("\n" + lines.join("\n") + "\n");
  } finally {
    await close();
  }
});
