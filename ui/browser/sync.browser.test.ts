// Two devices, one account: two page instances in Chromium, each with its own
// zoq-harness data folder (so its own account database), signed in to the
// same user on the hosted account service's local stand-in. The page's own
// synchronisation modules are driven in each page, and every outcome is read
// both in the hosted tables and in each device's account database.
import type { Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { hostedPresent, startRig, type Modules, type Rig } from "./support";

// Started by the describe block below, which needs the hosted stand-in.
let rig: Rig;
let user = "";
const devices: Array<{ page: Page; logs: string[]; close(): Promise<void> }> = [];

/** Runs a function of the page's modules in the page, with the signed-in user's id. */
function inPage<T>(page: Page, fn: (m: Modules, user: string, arg: unknown) => Promise<T> | T, arg?: unknown): Promise<T> {
  return page.evaluate(
    ([source, u, a]) => {
      const f = new Function(`return (${source})`)() as (m: unknown, user: string, arg: unknown) => unknown;
      return f(window.__zoqModules, u, a);
    },
    [fn.toString(), user, arg] as const,
  ) as Promise<T>;
}

const sql = <T = Record<string, unknown>>(page: Page, query: string, values: readonly unknown[] = []) =>
  inPage<T[]>(
    page,
    async (m, _u, a) => {
      const [q, v] = a as [string, unknown[]];
      const db = (await m.SQLite.getDatabase()) as { select(q: string, v: unknown[]): Promise<T[]> };
      return db.select(q, v);
    },
    [query, values],
  );
const exec = (page: Page, query: string, values: readonly unknown[] = []) =>
  inPage(
    page,
    async (m, _u, a) => {
      const [q, v] = a as [string, unknown[]];
      const db = (await m.SQLite.getDatabase()) as { execute(q: string, v: unknown[]): Promise<unknown> };
      await db.execute(q, v);
    },
    [query, values],
  );

/** The user's rows of a hosted table as the page's client reads them. */
const cloud = <T = Record<string, unknown>>(page: Page, table: string, columns: string, order: string) =>
  inPage<T[]>(
    page,
    async (m, u, a) => {
      const [t, c, o] = a as [string, string, string];
      type Q = { select(c: string): Q; eq(k: string, v: string): Q; order(c: string): Promise<{ data: T[]; error: unknown }> };
      const client = m.hosted.hostedClient() as unknown as { from(t: string): Q };
      const { data, error } = await client.from(t).select(c).eq("user_id", u).order(o);
      if (error) throw new Error(JSON.stringify(error));
      return data;
    },
    [table, columns, order],
  );

type Result = { pushed: Record<string, number>; pulled: Record<string, number>; errors: string[] };
/** A sign-in synchronisation, with what it left running. */
const syncOnLogin = (page: Page) =>
  inPage<Result>(page, async (m, u) => {
    const result = (await m.cloudSync.syncOnLogin(u)) as Result;
    await m.cloudSync.waitForLoginSync();
    return JSON.parse(JSON.stringify(result));
  });
const resyncAll = (page: Page) => inPage<Result>(page, async (m, u) => JSON.parse(JSON.stringify(await m.cloudSync.resyncAll(u))));

const LOCAL_TABLES = ["watchlist", "playback_progress", "live_tv_favorites", "live_tv_pinned_categories", "hidden_categories"];

async function openDevice() {
  const { page, close } = await rig.open({
    viewport: { width: 1280, height: 800 },
    prepare: (context) =>
      context.addInitScript(
        ([url, key]) => Object.assign(globalThis, { __ZOQ_TEST_HOSTED_URL__: url, __ZOQ_TEST_HOSTED_KEY__: key }),
        [rig.hosted.url, rig.hosted.anonKey],
      ),
  });
  const logs: string[] = [];
  page.on("console", (m) => logs.push(m.text()));
  return { page, logs, close: () => close() };
}

describe.skipIf(!hostedPresent)("cloud synchronisation between two devices", () => {
  rig = startRig({ hosted: true, browser: true, timeout: 120000 });
  beforeAll(async () => {
    const email = `sync-${Date.now()}@example.com`;
    const password = "correct horse sync";
    const headers = { apikey: rig.hosted.anonKey, "content-type": "application/json" };
    const created = await fetch(`${rig.hosted.url}/auth/v1/signup`, { method: "POST", headers, body: JSON.stringify({ email, password }) });
    expect(created.ok).toBe(true);
    const mails = (await (await fetch(`${rig.hosted.url}/__test/mails?to=${encodeURIComponent(email)}`, { headers })).json()) as Array<{
      type: string;
      link: string;
    }>;
    await fetch(mails.find((m) => m.type === "signup")!.link, { redirect: "manual" });
    for (let i = 0; i < 2; i++) {
      const d = await openDevice();
      await d.page.goto(rig.server.origin + "/");
      await d.page.waitForSelector("[data-page-state=SupabaseAuthPage]", { timeout: 60000 });
      await d.page.fill("#auth-email", email);
      await d.page.fill("#auth-password", password);
      await d.page.click(".supabase-auth__submit");
      await d.page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 60000 });
      devices.push(d);
    }
    user = await inPage(devices[0].page, (m) => (m.LocalSpace.currentSpace() as unknown as { id: string }).id);
  }, 240000);
  afterAll(async () => {
    for (const d of devices) await d.close();
  });

  // Each case starts from an empty cloud and two empty devices with no baselines.
  beforeEach(async () => {
    for (const d of devices) await inPage(d.page, (m, u) => m.cloudSync.setSyncUser(u));
    expect(await inPage(devices[0].page, (m) => m.cloudSync.purgeCloudData())).toEqual([]);
    for (const d of devices) {
      for (const t of LOCAL_TABLES) await exec(d.page, `DELETE FROM ${t}`);
      await exec(d.page, "DELETE FROM meta WHERE key LIKE 'sync_baseline:%'");
      await exec(d.page, "DELETE FROM user_preferences WHERE key LIKE 'test_%'");
      await inPage(d.page, async (m, u) => {
        void u;
        m.cloudSync.invalidateBaselines();
        m.PlaybackActivity.setPlaybackActive(false);
        await Promise.all([m.LiveTvBookmarks.reloadFromDb(), m.HiddenCategories.reloadFromDb()]);
      });
      d.logs.length = 0;
    }
  });

  const [A, B] = [() => devices[0].page, () => devices[1].page];
  const position = (stream: number, title: string, time: number, updatedAt: number, poster: string | null = null) =>
    [
      "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, poster_url, time_seconds, duration_seconds, updated_at) VALUES ('movie', ?, 0, ?, ?, ?, 5400, ?) ON CONFLICT(stream_id) DO UPDATE SET title = excluded.title, time_seconds = excluded.time_seconds, updated_at = excluded.updated_at",
      [stream, title, poster, time, updatedAt],
    ] as const;

  it("fills an empty device from the cloud on its first sign-in and deletes nothing anywhere", async () => {
    await exec(
      A(),
      "INSERT INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (101, 11, 'movie', 1, 1), (102, 0, 'movie', 2, 2), (201, 21, 'series', 3, 3)",
    );
    await exec(A(), ...position(501, "Film", 600, 1_700_000_000_000));
    await exec(A(), "INSERT INTO live_tv_favorites (stream_id, added_at) VALUES (7, 1), (8, 1)");
    await exec(A(), "INSERT INTO live_tv_pinned_categories (category_id, added_at) VALUES ('news', 1)");
    await exec(A(), "INSERT INTO hidden_categories (category_id, type) VALUES ('12', 'movie'), ('40', 'live')");
    await exec(A(), "INSERT INTO user_preferences (key, value, updated_at) VALUES ('test_theme', 'dark', 1700000000000)");
    const pushed = await syncOnLogin(A());
    expect(pushed.errors).toEqual([]);
    expect(pushed.pushed).toMatchObject({ watchlist: 3, playback: 1, liveTv: 3, hiddenCategories: 2 });

    const pulled = await syncOnLogin(B());
    expect(pulled.errors).toEqual([]);
    expect(pulled.pulled).toMatchObject({ watchlist: 3, playback: 1, liveTv: 3, hiddenCategories: 2 });
    expect(await sql(B(), "SELECT stream_id, tmdb_id, type FROM watchlist ORDER BY stream_id")).toEqual([
      { stream_id: 101, tmdb_id: 11, type: "movie" },
      { stream_id: 102, tmdb_id: 0, type: "movie" },
      { stream_id: 201, tmdb_id: 21, type: "series" },
    ]);
    expect(await sql(B(), "SELECT stream_id, title, time_seconds, updated_at FROM playback_progress")).toEqual([
      { stream_id: 501, title: "Film", time_seconds: 600, updated_at: 1_700_000_000_000 },
    ]);
    expect(await sql(B(), "SELECT stream_id FROM live_tv_favorites ORDER BY stream_id")).toEqual([{ stream_id: 7 }, { stream_id: 8 }]);
    expect(await sql(B(), "SELECT category_id FROM live_tv_pinned_categories")).toEqual([{ category_id: "news" }]);
    expect(await sql(B(), "SELECT category_id, type FROM hidden_categories ORDER BY type")).toEqual([
      { category_id: "40", type: "live" },
      { category_id: "12", type: "movie" },
    ]);
    expect(await sql(B(), "SELECT value FROM user_preferences WHERE key = 'test_theme'")).toEqual([{ value: "dark" }]);
    // The pull is remembered: the next exchange on either device moves nothing.
    for (const page of [A(), B()]) {
      const again = await resyncAll(page);
      expect(again.errors).toEqual([]);
      for (const kind of ["watchlist", "playback", "liveTv", "hiddenCategories"])
        expect([kind, again.pushed[kind], again.pulled[kind]]).toEqual([kind, 0, 0]);
    }
    expect(await cloud(A(), "user_watchlist", "stream_id", "stream_id")).toHaveLength(3);
    expect(await sql(A(), "SELECT COUNT(*) AS n FROM live_tv_favorites")).toEqual([{ n: 2 }]);
  }, 120000);

  it("copies instead of deleting when the cloud is empty or a device lost most of its items", async () => {
    const favourites = Array.from({ length: 10 }, (_, i) => `(${100 + i}, 1)`).join(", ");
    await exec(A(), `INSERT INTO live_tv_favorites (stream_id, added_at) VALUES ${favourites}`);
    expect((await resyncAll(A())).pushed.liveTv).toBe(10);

    // The cloud is wiped behind the device's back: its 10 favourites go back up.
    await inPage(A(), async (m, u) => {
      const client = m.hosted.hostedClient() as unknown as {
        from(t: string): { delete(): { eq(k: string, v: string): Promise<unknown> } };
      };
      await client.from("user_livetv_bookmarks").delete().eq("user_id", u);
    });
    const refilled = await resyncAll(A());
    expect(refilled.pushed.liveTv).toBe(10);
    expect(devices[0].logs).toContain("[Sync] Cloud empty: 10 local removals skipped");
    expect(await sql(A(), "SELECT COUNT(*) AS n FROM live_tv_favorites")).toEqual([{ n: 10 }]);

    // A device that lost 8 of 10 without the cloud hearing of it gets them back.
    await exec(A(), "DELETE FROM live_tv_favorites WHERE stream_id >= 102");
    const restored = await resyncAll(A());
    expect(restored.pulled.liveTv).toBe(8);
    expect(devices[0].logs).toContain("[Sync] 8/10 cloud removals skipped (mass removal)");
    expect(await cloud(A(), "user_livetv_bookmarks", "item_id", "item_id")).toHaveLength(10);

    // Two removals are real ones: they leave the cloud and then the other device.
    await syncOnLogin(B());
    await exec(A(), "DELETE FROM live_tv_favorites WHERE stream_id IN (100, 101)");
    await resyncAll(A());
    expect(await cloud(A(), "user_livetv_bookmarks", "item_id", "item_id")).toHaveLength(8);
    await resyncAll(B());
    expect(await sql(B(), "SELECT COUNT(*) AS n FROM live_tv_favorites WHERE stream_id IN (100, 101)")).toEqual([{ n: 0 }]);
    expect(await sql(B(), "SELECT COUNT(*) AS n FROM live_tv_favorites")).toEqual([{ n: 8 }]);
  }, 120000);

  it("keeps the later updated_at of a position and of a preference on both devices", async () => {
    await exec(A(), ...position(501, "Film", 100, 1_700_000_001_000));
    await exec(A(), "INSERT INTO user_preferences (key, value, updated_at) VALUES ('test_speed', 'slow', 1700000001000)");
    await resyncAll(A());
    await resyncAll(B());
    await exec(B(), ...position(501, "Film", 300, 1_700_000_002_000));
    await exec(B(), "UPDATE user_preferences SET value = 'fast', updated_at = 1700000002000 WHERE key = 'test_speed'");
    // A later but older write on A does not win over B's.
    await exec(A(), ...position(501, "Film", 200, 1_700_000_001_500));
    await resyncAll(B());
    await resyncAll(A());
    for (const page of [A(), B()]) {
      expect(await sql(page, "SELECT time_seconds, updated_at FROM playback_progress WHERE stream_id = 501")).toEqual([
        { time_seconds: 300, updated_at: 1_700_000_002_000 },
      ]);
      expect(await sql(page, "SELECT value FROM user_preferences WHERE key = 'test_speed'")).toEqual([{ value: "fast" }]);
    }
    const [row] = await cloud<{ time_seconds: number; updated_at: string }>(
      A(),
      "user_playback_progress",
      "time_seconds,updated_at",
      "stream_id",
    );
    expect(row.time_seconds).toBe(300);
    expect(Date.parse(row.updated_at)).toBe(1_700_000_002_000);
  }, 120000);

  it("loses no title when two titles swap their numbers in My List", async () => {
    await exec(
      A(),
      "INSERT INTO watchlist (stream_id, tmdb_id, type, added_at, updated_at) VALUES (101, 11, 'movie', 1, 1), (102, 22, 'movie', 2, 2), (103, 33, 'movie', 3, 3)",
    );
    await resyncAll(A());
    await resyncAll(B());
    // The renumbered catalogue gives 11 the number 102 and 22 the number 101 (and 33 moves to a free one).
    await exec(A(), "UPDATE watchlist SET stream_id = -stream_id");
    await exec(A(), "UPDATE watchlist SET stream_id = CASE tmdb_id WHEN 11 THEN 102 WHEN 22 THEN 101 ELSE 104 END");
    await inPage(A(), async (m, u) => {
      await m.cloudSync.pushWatchlistUpdates(
        [
          { tmdb_id: 11, media_type: "movie", stream_id: 102, provider_hash: null },
          { tmdb_id: 22, media_type: "movie", stream_id: 101, provider_hash: null },
          { tmdb_id: 33, media_type: "movie", stream_id: 104, provider_hash: null },
        ],
        u,
      );
    });
    const expected = [
      { stream_id: 101, tmdb_id: 22 },
      { stream_id: 102, tmdb_id: 11 },
      { stream_id: 104, tmdb_id: 33 },
    ];
    expect(await cloud(A(), "user_watchlist", "stream_id,tmdb_id", "stream_id")).toEqual(expected);
    // B's catalogue is renumbered the same way; the full exchanges agree: no title lost, no duplicate.
    await exec(B(), "UPDATE watchlist SET stream_id = -stream_id");
    await exec(B(), "UPDATE watchlist SET stream_id = CASE tmdb_id WHEN 11 THEN 102 WHEN 22 THEN 101 ELSE 104 END");
    expect((await resyncAll(A())).errors).toEqual([]);
    expect((await resyncAll(B())).errors).toEqual([]);
    expect(await cloud(A(), "user_watchlist", "stream_id,tmdb_id", "stream_id")).toEqual(expected);
    expect(await sql(B(), "SELECT stream_id, tmdb_id FROM watchlist ORDER BY stream_id")).toEqual(expected);

    // The same swap found by a full exchange (no relink push) is placed too.
    await exec(A(), "UPDATE watchlist SET stream_id = -stream_id");
    await exec(A(), "UPDATE watchlist SET stream_id = CASE tmdb_id WHEN 11 THEN 101 WHEN 22 THEN 102 ELSE 104 END");
    expect((await resyncAll(A())).errors).toEqual([]);
    expect(await cloud(A(), "user_watchlist", "stream_id,tmdb_id", "stream_id")).toEqual([
      { stream_id: 101, tmdb_id: 11 },
      { stream_id: 102, tmdb_id: 22 },
      { stream_id: 104, tmdb_id: 33 },
    ]);
  }, 120000);

  it("raises the refused flag on a value the service finds too large and clears it after a clean exchange or a new user", async () => {
    const refused = (page: Page) => inPage<boolean>(page, (m) => m.cloudSync.cloudWritesRefused() as boolean);
    await inPage(A(), (m) => m.Preferences.setPreference("test_note", "x".repeat(70_000)));
    await expect.poll(() => refused(A()), { timeout: 20000 }).toBe(true);
    // While the value stays too large every full exchange fails on it and the flag stays.
    const failing = await resyncAll(A());
    expect(failing.errors.some((e) => e.startsWith("[Sync] Supabase upsert prefs:"))).toBe(true);
    expect(await refused(A())).toBe(true);
    await inPage(A(), (m) => m.Preferences.setPreference("test_note", "short"));
    expect((await resyncAll(A())).errors).toEqual([]);
    expect(await refused(A())).toBe(false);
    expect(await cloud(A(), "user_preferences", "value", "key")).toContainEqual({ value: "short" });

    await inPage(A(), (m) => m.Preferences.setPreference("test_note", "y".repeat(70_000)));
    await expect.poll(() => refused(A()), { timeout: 20000 }).toBe(true);
    await inPage(A(), (m, u) => {
      m.cloudSync.setSyncUser(null);
      m.cloudSync.setSyncUser(u);
    });
    expect(await refused(A())).toBe(false);
    await inPage(A(), (m) => m.Preferences.setPreference("test_note", "short again"));
  }, 120000);

  it("sends a 600-character title cut to 500 and a poster off the image host as null, and keeps the full title on the device", async () => {
    const title = "Ω".repeat(600);
    await exec(A(), ...position(777, title, 60, 1_700_000_003_000, "http://panel.example/poster.jpg"));
    await exec(A(), ...position(778, "Short", 60, 1_700_000_003_000, "http://image.tmdb.org/t/p/w342/a.jpg"));
    expect((await resyncAll(A())).errors).toEqual([]);
    const rows = await cloud<{ stream_id: number; title: string; poster_url: string | null }>(
      A(),
      "user_playback_progress",
      "stream_id,title,poster_url",
      "stream_id",
    );
    expect(rows.map((r) => [r.stream_id, [...r.title].length, r.poster_url])).toEqual([
      [777, 500, null],
      [778, 5, "https://image.tmdb.org/t/p/w342/a.jpg"],
    ]);
    expect(await inPage(A(), (m) => m.cloudSync.cloudWritesRefused())).toBe(false);
    const [local] = await sql<{ title: string }>(A(), "SELECT title FROM playback_progress WHERE stream_id = 777");
    expect([...local.title]).toHaveLength(600);
    await resyncAll(B());
    const [pulled] = await sql<{ title: string }>(B(), "SELECT title FROM playback_progress WHERE stream_id = 777");
    expect(pulled.title).toBe("Ω".repeat(500));
  }, 120000);

  it("holds a scheduled exchange while a video plays and runs it when playback ends", async () => {
    await exec(B(), "INSERT INTO hidden_categories (category_id, type) VALUES ('99', 'series')");
    await resyncAll(B());
    await inPage(A(), (m, u) => {
      m.PlaybackActivity.setPlaybackActive(true);
      m.cloudSync.startResync(u);
      window.dispatchEvent(new Event("online"));
    });
    // The network-back run is due after 3 s but waits for the video.
    await new Promise((r) => setTimeout(r, 5000));
    expect(await inPage(A(), (m) => m.cloudSync.resyncDue())).toBe(true);
    expect(await sql(A(), "SELECT category_id FROM hidden_categories")).toEqual([]);
    await inPage(A(), (m) => m.PlaybackActivity.setPlaybackActive(false));
    await expect
      .poll(() => sql(A(), "SELECT category_id, type FROM hidden_categories"), { timeout: 30000 })
      .toEqual([{ category_id: "99", type: "series" }]);
    await inPage(A(), async (m) => {
      await m.cloudSync.waitForResync();
      await m.cloudSync.stopResync();
    });
    expect(devices[0].logs.some((l) => l.includes("Resync planned (every 15 min, network back, app foreground)"))).toBe(true);
  }, 120000);
});
