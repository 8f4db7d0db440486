// The catalogue of a large source in the page, against the real back end:
// the first login of the source (time to the main interface, the share of
// each step, the long tasks), resuming a saved session (time to the main
// interface with the indexes built, and the page's heap after it) and the
// full rebuild of the search index, each beside its floor measured on the
// same catalogue in the same run. Prints the medians of three runs and the
// ratios; asserts nothing.
//
// ZOQ_BENCH_TITLES sets the number of titles (300000 by default: 240,000
// films, 30,000 series and as many channels; the same shares at any size).
// ZOQ_BENCH_REBUILD=0 leaves the rebuild's runs out.
import { loadavg } from "node:os";
import type { CDPSession, Page } from "playwright-core";
import { it } from "vitest";
import { startRig } from "../browser/support";

const TITLES = Number(process.env.ZOQ_BENCH_TITLES ?? 300_000);
const CATALOG = { movies: (TITLES * 8) / 10, series: TITLES / 10, live: TITLES / 10, categories: 40 };
const RUNS = 3;
const WITH_REBUILD = process.env.ZOQ_BENCH_REBUILD !== "0";
const load = () =>
  loadavg()
    .map((x) => x.toFixed(1))
    .join(" ");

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

it(`first login and resume of a ${TITLES}-title catalogue, and the rebuild of its search index`, async () => {
  const { page, bridged, harness, context, close } = await rig.open({
    prepare: (context) =>
      context.addInitScript(() => {
        new MutationObserver((_, observer) => {
          if (document.querySelector("[data-page-state=MainApp] .sidebar")) {
            window.__mainReadyAt = performance.now();
            observer.disconnect();
          }
        }).observe(document, { subtree: true, childList: true });
        // Every task of the page's main thread over 50 ms, from the page's start (start on the wall clock).
        window.__longTasks = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__longTasks.push({ start: performance.timeOrigin + e.startTime, duration: e.duration });
        }).observe({ type: "longtask", buffered: true });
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

    // The first login, step by step: each back-end command's span as the harness answers it (wall clock,
    // ms since the epoch, like the page's marks below), until the search index's swap is in.
    const spans: Array<{ cmd: string; query: string; start: number; end: number }> = [];
    const call = harness.call.bind(harness);
    let tracing = true;
    harness.call = async (cmd: string, args: unknown) => {
      const start = performance.timeOrigin + performance.now();
      const reply = await call(cmd, args);
      if (tracing) {
        const query = String((args as { query?: unknown }).query ?? "");
        spans.push({ cmd, query, start, end: performance.timeOrigin + performance.now() });
      }
      return reply;
    };
    const loadBefore = load();
    await page.fill("#source-host", rig.panel.host);
    await page.fill("#source-username", "viewer");
    await page.fill("#source-password", "pw");
    const loginStarted = performance.timeOrigin + performance.now();
    await page.click(".xtream-login__submit");
    await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 600_000 });
    const swapped = () => spans.some((s) => s.query.includes("ALTER TABLE search_index RENAME TO"));
    for (let i = 0; i < 1200 && !swapped(); i++) await new Promise((r) => setTimeout(r, 100));
    // What the page does at once after the swap (the marks' clear, the counts) is in before it is read.
    await new Promise((r) => setTimeout(r, 1000));
    tracing = false;
    const pageMarks = await page.evaluate((since) => {
      // The login's own mark: a guide remap's announcement reads the indexes again after the main interface.
      const at = (name: string) => {
        const e = performance.getEntriesByName(name).find((m) => performance.timeOrigin + m.startTime >= since);
        return e ? performance.timeOrigin + e.startTime : NaN;
      };
      return {
        main: performance.timeOrigin + window.__mainReadyAt!,
        indexed: at("zoq:catalog-indexed"),
        longTasks: window.__longTasks ?? [],
      };
    }, loginStarted);
    const span = (cmd: string, match = "") => spans.find((s) => s.cmd === cmd && s.query.includes(match));
    const ingest = span("ingest_catalog")!;
    const light = span("load_light_catalog")!;
    const swap = span("zoq_db_execute", "ALTER TABLE search_index RENAME TO");
    const loginMs = pageMarks.main - loginStarted;
    const searchInMs = swap ? swap.end - loginStarted : NaN;
    const loginSteps: Array<[string, number]> = [
      ["sign-in to the ingestion (authentication, account state, provider check)", ingest.start - loginStarted],
      ["ingest_catalog", ingest.end - ingest.start],
      ["ingestion to the light catalogue's request", light.start - ingest.end],
      ["load_light_catalog answered by the back end", light.end - light.start],
      ["its reply into the page, parsed, indexes built", pageMarks.indexed - light.end],
      ["indexes to the main interface (the login's steps after them, its 500 ms pause)", pageMarks.main - pageMarks.indexed],
    ];
    // Every command of the login until the search index is in, by name: count, summed time, first start and last end after the sign-in.
    const byCommand = new Map<string, { n: number; ms: number; first: number; last: number }>();
    for (const c of spans) {
      const key = c.cmd === "zoq_db_execute" || c.cmd === "zoq_db_select" ? `${c.cmd} ${c.query.slice(0, 40).replace(/\s+/g, " ")}` : c.cmd;
      const e = byCommand.get(key) ?? { n: 0, ms: 0, first: c.start - loginStarted, last: 0 };
      e.n++;
      e.ms += c.end - c.start;
      e.last = c.end - loginStarted;
      byCommand.set(key, e);
    }
    const commandLines = [...byCommand.entries()]
      .filter(([, e]) => e.ms >= 50)
      .sort((a, b) => b[1].ms - a[1].ms)
      .map(([k, e]) => `    ${k}: ${e.n} calls, ${ms(e.ms)} in all, from ${ms(e.first)} to ${ms(e.last)}`);
    const overMain = pageMarks.longTasks.filter((t) => t.start >= pageMarks.main);
    const loginTasks = pageMarks.longTasks.filter((t) => t.start >= loginStarted);
    const longest = (ts: Array<{ duration: number }>) => (ts.length ? Math.max(...ts.map((t) => t.duration)) : 0);

    // The floor of the first login: ingest_catalog alone of the same panel into a database of its own.
    const ingestFloor: number[] = [];
    for (let i = 0; i < (WITH_REBUILD ? 1 : RUNS); i++) {
      const t0 = performance.now();
      const reply = await harness.call("ingest_catalog", {
        host: rig.panel.host,
        username: "viewer",
        password: "pw",
        dbName: `zoqplayer_00000000-0000-4000-8000-0000000000${10 + i}.db`,
        dnsProvider: "cloudflare",
      });
      if ("err" in reply) throw new Error(reply.err);
      ingestFloor.push(performance.now() - t0);
    }
    harness.call = call;
    const loadAfterLogin = load();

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
    const stepSpans = new Map<string, { start: number; end: number }>();
    harness.call = async (cmd: string, args: unknown) => {
      const t0 = performance.now();
      const reply = await call(cmd, args);
      if (steps) {
        const step = stepOf(cmd, String((args as { query?: unknown }).query ?? ""));
        const span = stepSpans.get(step);
        const t1 = performance.now();
        if (span && t0 <= span.end) span.end = t1;
        else {
          if (span) steps.set(step, (steps.get(step) ?? 0) + span.end - span.start);
          stepSpans.set(step, { start: t0, end: t1 });
        }
      }
      return reply;
    };
    const closeSpans = () => {
      for (const [step, span] of stepSpans) steps!.set(step, (steps!.get(step) ?? 0) + span.end - span.start);
      stepSpans.clear();
    };
    for (let i = 0; i < (WITH_REBUILD ? RUNS : 0); i++) {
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
    harness.call = call;

    const resume = median(resumes.map((r) => r.resumeMs));
    const heap = median(resumes.map((r) => r.heap));
    const transfer = median(floors.map((f) => f.transferMs));
    const parse = median(floors.map((f) => f.parseMs));
    const bytes = median(floors.map((f) => f.bytes));
    const floor = transfer + parse;
    const rebuild = WITH_REBUILD ? median(rebuilds.map((r) => r.ms)) : 0;
    const insert = WITH_REBUILD ? median(inserts) : 0;
    const ingestAlone = median(ingestFloor);
    const lines = [
      `catalogue: ${CATALOG.movies} films, ${CATALOG.series} series, ${CATALOG.live} channels; load average before the login ${loadBefore}, after it ${loadAfterLogin}, at the end ${load()}`,
      `first login to the main interface: ${ms(loginMs)}; search index in ${ms(searchInMs)} after the sign-in`,
      `  floor: ingest_catalog alone ${ms(ingestAlone)} (runs ${ingestFloor.map(ms).join(", ")}); ratio ${(loginMs / ingestAlone).toFixed(2)}x (target <= 2x)`,
      `  steps: ` + loginSteps.map(([k, v]) => `${k} ${ms(v)} (${Math.round((100 * v) / loginMs)} %)`).join(", "),
      `  commands of the login taking 50 ms or more in all (times after the sign-in):`,
      ...commandLines,
      `  long tasks over 50 ms from the sign-in: ${loginTasks.length}, longest ${ms(longest(loginTasks))}; after the main interface: ${overMain.length}, longest ${ms(longest(overMain))}` +
        ` (the longest five: ${[...overMain]
          .sort((a, b) => b.duration - a.duration)
          .slice(0, 5)
          .map((t) => ms(t.duration))
          .join(", ")})`,
      `resume to the main interface: ${ms(resume)} (runs ${resumes.map((r) => ms(r.resumeMs)).join(", ")})`,
      `  floor: load_light_catalog reply ${ms(transfer)} + JSON.parse ${ms(parse)} = ${ms(floor)}; ratio ${(resume / floor).toFixed(2)}x (target <= 1.5x, and < 2000 ms)`,
      `page heap after the resume: ${mb(heap)} (login page without catalogue: ${mb(emptyHeap)}); reply ${mb(bytes)}; ratio ${(heap / bytes).toFixed(2)}x (target <= 3x)`,
      ...(WITH_REBUILD
        ? [
            `rebuildSearchIndex: ${ms(rebuild)}, ${median(rebuilds.map((r) => r.trips))} round trips (runs ${rebuilds.map((r) => ms(r.ms)).join(", ")})`,
            `  floor: one bare FTS5 insert of the same ${rows} rows in the same database ${ms(insert)}; ratio ${(rebuild / insert).toFixed(2)}x (target <= 2x)`,
            `  after it: the old table dropped ${oldDrops.map(ms).join(", ")} after each rebuild resolved (the new rows already in place)`,
          ]
        : ["rebuildSearchIndex: not run (ZOQ_BENCH_REBUILD=0)"]),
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
