// The sign-in synchronisation of a large account, against the real back end
// and the hosted stand-in on 127.0.0.1: `syncOnLogin` of an empty device
// whose cloud holds 2,000 My List titles, 5,000 playback positions and 2,000
// hidden categories (time and hosted requests, until everything it started
// has settled), beside the floor: a bare paged read of the same rows with the
// same client library in the same page. Three interleaved runs; prints, per
// run, the time covered by account-database calls and by hosted requests and
// the slowest of them, then medians, ratios and the load average; asserts
// nothing.
import { loadavg } from "node:os";
import { it } from "vitest";
import { inPage, startRig } from "../browser/support";

const TITLES = 2000;
const POSITIONS = 5000;
const HIDDEN = 2000;
const RUNS = 3;

const rig = startRig({ hosted: true, browser: true });

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
it("syncOnLogin of a large account beside a bare paged read", async () => {
  const email = `bench-${Date.now()}@example.com`;
  const password = "correct horse bench";
  const headers = { apikey: rig.hosted.anonKey, "content-type": "application/json" };
  await fetch(`${rig.hosted.url}/auth/v1/signup`, { method: "POST", headers, body: JSON.stringify({ email, password }) });
  const mails = (await (await fetch(`${rig.hosted.url}/__test/mails?to=${encodeURIComponent(email)}`, { headers })).json()) as Array<{
    type: string;
    link: string;
  }>;
  await fetch(mails.find((m) => m.type === "signup")!.link, { redirect: "manual" });

  const { page, close } = await rig.open({
    viewport: { width: 1280, height: 800 },
    locale: null,
    prepare: (context) =>
      context.addInitScript(
        ([url, key]) => Object.assign(globalThis, { __ZOQ_TEST_HOSTED_URL__: url, __ZOQ_TEST_HOSTED_KEY__: key }),
        [rig.hosted.url, rig.hosted.anonKey],
      ),
  });
  let requests = 0;
  page.on("request", (r) => void (r.url().includes("/rest/v1/") && requests++));
  await page.goto(rig.server.origin + "/");
  await page.waitForSelector("[data-page-state=SupabaseAuthPage]", { timeout: 60000 });
  await page.fill("#auth-email", email);
  await page.fill("#auth-password", password);
  await page.click(".supabase-auth__submit");
  await page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 60000 });

  // The cloud's rows, written once in large requests.
  await inPage(
    page,
    async (m, a) => {
      const [titles, positions, hidden] = a as number[];
      const user = (m.LocalSpace.currentSpace() as unknown as { id: string }).id;
      type T = { upsert(rows: unknown[]): Promise<{ error: unknown }> };
      const client = m.hosted.hostedClient() as unknown as { from(t: string): T };
      const put = async (table: string, rows: unknown[]) => {
        for (let i = 0; i < rows.length; i += 1000) {
          const { error } = await client.from(table).upsert(rows.slice(i, i + 1000));
          if (error) throw new Error(JSON.stringify(error));
        }
      };
      await put(
        "user_watchlist",
        Array.from({ length: titles }, (_, i) => ({
          user_id: user,
          tmdb_id: 10_000 + i,
          media_type: i % 2 ? "series" : "movie",
          stream_id: 1 + i,
        })),
      );
      const at = new Date(1_700_000_000_000).toISOString();
      await put(
        "user_playback_progress",
        Array.from({ length: positions }, (_, i) => ({
          user_id: user,
          stream_id: 100_000 + i,
          content_type: "movie",
          tmdb_id: 0,
          title: `Film ${i}`,
          time_seconds: 60 + i,
          duration_seconds: 5400,
          updated_at: at,
        })),
      );
      await put(
        "user_hidden_categories",
        Array.from({ length: hidden }, (_, i) => ({
          user_id: user,
          category_id: String(i),
          category_type: ["movie", "series", "live"][i % 3],
        })),
      );
    },
    [TITLES, POSITIONS, HIDDEN],
  );

  const ours: number[] = [];
  const ourRequests: number[] = [];
  const floor: number[] = [];
  const floorRequests: number[] = [];
  for (let run = 0; run < RUNS; run++) {
    // An empty device: no local rows, no baselines.
    await inPage(page, async (m) => {
      const db = (await m.SQLite.getDatabase()) as { execute(q: string): Promise<unknown> };
      for (const t of ["watchlist", "playback_progress", "hidden_categories", "live_tv_favorites", "live_tv_pinned_categories"])
        await db.execute(`DELETE FROM ${t}`);
      await db.execute("DELETE FROM meta WHERE key LIKE 'sync_baseline:%'");
      m.cloudSync.invalidateBaselines();
    });
    requests = 0;
    const took = await inPage(page, async (m) => {
      const user = (m.LocalSpace.currentSpace() as unknown as { id: string }).id;
      // Where the time goes: every call of the account database (through the
      // bridge) and every hosted request, on the page's clock.
      type Handle = Record<"execute" | "select", (q: string, v?: unknown[]) => Promise<unknown>>;
      const proto = Object.getPrototypeOf(await m.SQLite.getDatabase()) as Handle;
      const original = { execute: proto.execute, select: proto.select };
      const calls: Array<{ what: string; t0: number; t1: number }> = [];
      for (const name of ["execute", "select"] as const)
        proto[name] = async function (this: unknown, q: string, v?: unknown[]) {
          const t0 = performance.now();
          try {
            return await original[name].call(this, q, v);
          } finally {
            calls.push({ what: `${name} ${q.replace(/\s+/g, " ").slice(0, 60)} [${v?.length ?? 0}]`, t0, t1: performance.now() });
          }
        };
      performance.setResourceTimingBufferSize(10_000);
      performance.clearResourceTimings();
      const start = performance.now();
      let result: { errors: string[]; pulled: Record<string, number> };
      try {
        result = (await m.cloudSync.syncOnLogin(user)) as typeof result;
        await m.cloudSync.waitForLoginSync();
      } finally {
        Object.assign(proto, original);
      }
      const end = performance.now();
      if (result.errors.length) throw new Error(result.errors.join("; "));
      const net = (performance.getEntriesByType("resource") as PerformanceResourceTiming[])
        .filter((e) => e.name.includes("/rest/v1/") && e.startTime >= start)
        .map((e) => ({ what: `GET ${new URL(e.name).pathname.slice(9)}`, t0: e.startTime, t1: e.responseEnd }));
      // The time covered by at least one interval of the list.
      const covered = (xs: Array<{ t0: number; t1: number }>) => {
        let sum = 0;
        let upTo = -Infinity;
        for (const x of [...xs].sort((a, b) => a.t0 - b.t0)) {
          if (x.t1 > upTo) sum += x.t1 - Math.max(x.t0, upTo);
          upTo = Math.max(upTo, x.t1);
        }
        return sum;
      };
      const phases = {
        database: covered(calls),
        network: covered(net),
        either: covered([...calls, ...net]),
        slowest: [...calls, ...net]
          .sort((a, b) => b.t1 - b.t0 - (a.t1 - a.t0))
          .slice(0, 8)
          .map((c) => `${(c.t1 - c.t0).toFixed(0)} ms @${(c.t0 - start).toFixed(0)} ${c.what}`),
        databaseCalls: calls.length,
      };
      return { ms: end - start, pulled: result.pulled, phases };
    });
    ours.push(took.ms);
    ourRequests.push(requests);
    if (run === 0) console.log("pulled", JSON.stringify(took.pulled));
    const p = took.phases;
    console.log(
      `  run ${run + 1}: ${took.ms.toFixed(0)} ms; database calls ${p.databaseCalls} covering ${p.database.toFixed(0)} ms, ` +
        `hosted requests covering ${p.network.toFixed(0)} ms, either ${p.either.toFixed(0)} ms, neither ${(took.ms - p.either).toFixed(0)} ms`,
    );
    for (const line of p.slowest) console.log(`    ${line}`);

    requests = 0;
    floor.push(
      await inPage(page, async (m) => {
        const user = (m.LocalSpace.currentSpace() as unknown as { id: string }).id;
        type Q = {
          select(c: string): Q;
          eq(k: string, v: string): Q;
          order(c: string): Q;
          range(a: number, b: number): Promise<{ data: unknown[] }>;
        };
        const client = m.hosted.hostedClient() as unknown as { from(t: string): Q };
        const start = performance.now();
        for (const [table, order] of [
          ["user_preferences", "key"],
          ["user_watchlist", "stream_id"],
          ["user_playback_progress", "stream_id"],
          ["user_livetv_bookmarks", "item_id"],
          ["user_hidden_categories", "category_id"],
        ]) {
          for (let from = 0; ; from += 1000) {
            const { data } = await client
              .from(table)
              .select("*")
              .eq("user_id", user)
              .order(order)
              .range(from, from + 999);
            if (data.length < 1000) break;
          }
        }
        return performance.now() - start;
      }),
    );
    floorRequests.push(requests);
  }
  const [ms, base] = [median(ours), median(floor)];
  console.log(`syncOnLogin, empty device (${TITLES} titles, ${POSITIONS} positions, ${HIDDEN} hidden categories):`);
  console.log(`  runs ${ours.map((x) => x.toFixed(0)).join(" / ")} ms, floor runs ${floor.map((x) => x.toFixed(0)).join(" / ")} ms`);
  console.log(
    `  median ${ms.toFixed(0)} ms, floor (bare paged read) ${base.toFixed(0)} ms, ratio ${(ms / base).toFixed(2)}x (target ≤ 2x)`,
  );
  console.log(
    `  load average ${loadavg()
      .map((x) => x.toFixed(2))
      .join(" ")}`,
  );
  console.log(
    `  hosted requests ${median(ourRequests)}, floor ${median(floorRequests)}, ratio ${(median(ourRequests) / median(floorRequests)).toFixed(2)}x`,
  );
  await close();
}, 1_800_000);
