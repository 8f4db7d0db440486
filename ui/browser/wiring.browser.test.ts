// What the page's areas do to one another, in Chromium against zoq-harness:
// page changes, the dashboard's scroll and the live view switch trim the web
// view; an empty catalogue, or one whose lists all fail, opens with the
// source alert; leaving the guest space resets the live-TV selection; a full
// reset stops a running guide download and waits for it before deleting; a
// lost account session stops the space's background work and logs the IPTV
// session out; the title-search switch matches the home rows again; and the
// metadata cache's console functions.
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FixturePanel, SHOTS, hostedPresent, inPage, setPanelBodies, startRig, type RigServer } from "./support";

/** A guide address that answers slowly and never ends, so that a download keeps running until it is stopped. */
class EndlessGuide implements RigServer {
  requests = 0;
  closed = 0;
  private server: Server;
  port = 0;

  constructor() {
    this.server = createServer((req, res) => {
      this.requests++;
      res.writeHead(200, { "content-type": "application/xml" });
      res.write('<?xml version="1.0" encoding="UTF-8"?>\n<tv>\n');
      const timer = setInterval(() => res.write(`<!-- ${"x".repeat(2000)} -->\n`), 50);
      req.socket.once("close", () => {
        clearInterval(timer);
        this.closed++;
      });
    });
  }

  async start(): Promise<void> {
    await new Promise<void>((r) => this.server.listen(0, "127.0.0.1", () => r()));
    this.port = (this.server.address() as { port: number }).port;
  }

  get url(): string {
    return `http://127.0.0.1:${this.port}/guide.xml`;
  }

  stop(): Promise<void> {
    this.server.closeAllConnections();
    return new Promise((r) => this.server.close(() => r()));
  }
}

const ACCOUNT = { username: "viewer", password: "pw" };
const LISTS = ["get_vod_streams", "get_series", "get_live_streams", "get_vod_categories", "get_series_categories", "get_live_categories"];
const emptyPanel = new FixturePanel(ACCOUNT.username, ACCOUNT.password);
setPanelBodies(emptyPanel, Object.fromEntries(LISTS.map((l) => [l, "[]"])));
const brokenPanel = new FixturePanel(ACCOUNT.username, ACCOUNT.password);
setPanelBodies(brokenPanel, Object.fromEntries(LISTS.map((l) => [l, "{ not a list"])));
const guide = new EndlessGuide();

const INSTABILITY = "We are detecting instability with the playlist source. Some content may be inaccessible at the moment.";
const tab = (page: Page, index: number) => page.locator(".sidebar-nav .nav-item").nth(index).click();
/** Starts the page's guide download from this address, without waiting for it. */
const startDownload = (page: Page, url: string) =>
  inPage(
    page,
    (m, address) => {
      m.guideService.setGuideUrl(address);
      void (m.guideService.startGuideSync() as Promise<unknown>).catch(() => {});
    },
    url,
  );
/** The live-TV selection the page holds: category and view mode. */
const liveSelection = (page: Page) =>
  inPage(page, (m) => (m.liveSelection.liveSelectionStore as unknown as { getState(): unknown }).getState());
const HOME = 1;
const LIVE = 2;
const SETTINGS = 4;

describe("between the page's areas", () => {
  const rig = startRig({
    panel: { ...ACCOUNT, catalog: { movies: 120, series: 40, live: 30, categories: 4 } },
    servers: [emptyPanel, brokenPanel, guide],
    browser: true,
    shots: true,
  });

  /** A guest with a panel registered, on the main screen; the developer log's lines collected when asked. */
  async function signedIn(options: { host?: string; devLog?: boolean; viewport?: { width: number; height: number } } = {}) {
    const opened = await rig.open({
      viewport: options.viewport,
      prepare: (context) =>
        options.devLog ? context.addInitScript(() => localStorage.setItem("devlog_enabled", "true")) : Promise.resolve(),
    });
    const lines: string[] = [];
    opened.page.on("console", (m) => lines.push(m.text()));
    const { page } = opened;
    await page.goto(rig.server.origin + "/");
    await page.click("text=Continue without an account");
    await page.fill("#source-host", options.host ?? rig.panel.host);
    await page.fill("#source-username", ACCOUNT.username);
    await page.fill("#source-password", ACCOUNT.password);
    await page.click(".xtream-login__submit");
    await page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 60000 });
    return { ...opened, lines };
  }

  it("trims the web view after a tab change, a switch to the guide and the dashboard's scroll coming to rest", async () => {
    const p = await signedIn({ devLog: true, viewport: { width: 1200, height: 700 } });
    try {
      const trims = () => p.calls.filter((c) => c.cmd === "trim_memory").length;
      const purged = (source: string) => p.lines.filter((l) => l.includes(`🧹 Purge déclenchée — source: ${source}`)).length;
      await p.page.waitForTimeout(1500); // the start's own scroll restore settles
      const start = { trims: trims(), pages: purged("page-change"), scrolls: purged("scroll-debounce") };

      await tab(p.page, LIVE);
      await p.page.waitForSelector(".tv-categories-sidebar");
      await expect.poll(() => purged("page-change")).toBe(start.pages + 1);
      await inPage(p.page, (m) => m.Preferences.setEpgEnabled(true));
      await p.page.click(".tv-categories-sidebar__switch button[data-view-mode=epg]");
      await p.page.waitForSelector(".live-tv-page[data-view-mode=epg]");
      await expect.poll(() => purged("page-change")).toBe(start.pages + 2);

      await tab(p.page, HOME);
      await p.page.waitForSelector(".dashboard-page");
      await expect.poll(() => purged("page-change")).toBe(start.pages + 3);
      expect(purged("scroll-debounce")).toBe(start.scrolls);
      await p.page.hover(".dashboard-page");
      for (let i = 0; i < 5; i++) await p.page.mouse.wheel(0, 300);
      expect(await p.page.$eval(".dashboard-page", (el) => el.scrollTop)).toBeGreaterThan(0);
      await expect.poll(() => purged("scroll-debounce"), { timeout: 10000 }).toBe(start.scrolls + 1);
      // Each request reached the back end (whose trim fails fast here: the harness has no web view).
      expect(trims()).toBe(start.trims + 4);
    } finally {
      await p.close();
    }
  });

  it.each([
    ["an empty catalogue", emptyPanel],
    ["a panel whose lists all fail", brokenPanel],
  ])("opens %s with the source alert", async (label, panel) => {
    const p = await signedIn({ host: panel.host });
    try {
      expect(await p.page.$(".session-error-banner")).toBeNull();
      await p.page.waitForSelector(".dashboard-status-alert");
      expect(await p.page.textContent(".dashboard-status-alert")).toContain(INSTABILITY);
      expect(await p.page.getAttribute(".sidebar .sidebar-badge", "class")).toContain("sidebar-badge--error");
      const report = p.calls.filter((c) => c.cmd === "ingest_catalog");
      expect(report).toHaveLength(1);
      await p.page.screenshot({ path: join(SHOTS, `wiring-${label.includes("empty") ? "empty" : "failed"}-catalogue.png`) });
    } finally {
      await p.close();
    }
  });

  it("forgets the live category and the guide view when the guest leaves the space", async () => {
    const p = await signedIn();
    try {
      await inPage(p.page, (m) => m.Preferences.setEpgEnabled(true));
      await tab(p.page, LIVE);
      await p.page.waitForSelector(".tv-categories-sidebar__switch");
      const initial = await liveSelection(p.page);
      await p.page.click('.tv-categories-sidebar__scroll [data-category-id="2"]');
      await p.page.click(".tv-categories-sidebar__switch button[data-view-mode=epg]");
      await p.page.waitForSelector(".live-tv-page[data-view-mode=epg]");
      expect(await liveSelection(p.page)).toEqual({ category: "2", viewMode: "epg" });

      await p.page.click(".logout-button");
      await p.page.click(".confirm-modal-actions button:last-child");
      await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
      expect(await liveSelection(p.page)).toEqual(initial);
      // Back in the same guest space: its saved session resumes, the live tab opens as at first.
      await p.page.click("text=Continue without an account");
      await p.page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 60000 });
      await inPage(p.page, (m) => m.Preferences.setEpgEnabled(true));
      await tab(p.page, LIVE);
      await p.page.waitForSelector(".live-tv-page");
      expect(await p.page.getAttribute(".live-tv-page", "data-view-mode")).toBe("grid");
      expect(await p.page.locator(".tv-categories-sidebar__switch button.active").getAttribute("data-view-mode")).toBe("grid");
    } finally {
      await p.close();
    }
  });

  it("stops a running guide download and waits for it to end before the full reset deletes the files", async () => {
    const p = await signedIn();
    try {
      const requestsBefore = guide.requests;
      await startDownload(p.page, guide.url);
      await expect.poll(() => guide.requests).toBe(requestsBefore + 1);
      expect(await inPage(p.page, (m) => m.guideService.isGuideSyncRunning())).toBe(true);

      await tab(p.page, SETTINGS);
      await p.page.click("[data-section-item=account]");
      await p.page.click("text=Erase everything");
      await p.page.click('.confirm-modal button:has-text("Confirm")');
      await expect.poll(() => p.calls.some((c) => c.cmd === "plugin:process|restart"), { timeout: 30000 }).toBe(true);

      const at = (cmd: string, step: "call" | "reply") => p.bridged.timeline.findIndex((e) => e.cmd === cmd && e.step === step);
      const order = {
        abort: at("abort_epg_sync", "call"),
        downloadEnded: at("fetch_and_parse_epg", "reply"),
        close: at("zoq_db_close", "call"),
        reset: at("full_reset", "call"),
      };
      expect(order.abort).toBeGreaterThan(-1);
      expect(order.abort).toBeLessThan(order.downloadEnded);
      expect(order.downloadEnded).toBeLessThan(order.close);
      expect(order.close).toBeLessThan(order.reset);
      expect(guide.closed).toBeGreaterThanOrEqual(1);
    } finally {
      await p.close();
    }
  });

  it("matches the home rows again when the title search is switched, and offers the metadata cache's console functions", async () => {
    const p = await signedIn();
    try {
      // Off the dashboard, so that only the switch computes its rows.
      await tab(p.page, SETTINGS);
      await p.page.waitForSelector("[data-page=settings]");
      const trending = () =>
        inPage(p.page, (m) =>
          (m.dashboardCache.dashboardCache as unknown as { trending: Array<{ tmdbId: number }> }).trending.map((t) => t.tmdbId),
        );
      await inPage(p.page, async (m) => {
        type Db = { execute(q: string, v?: unknown[]): Promise<unknown>; select(q: string): Promise<unknown[]> };
        const db = (await m.SQLite.getDatabase()) as Db;
        await db.execute("INSERT INTO movies (id, name, tmdb_id, data) VALUES (9001, 'FR - Heat (1995) 4K', NULL, '{}')");
        await m.titleLinks.storeTitleLinks([{ kind: "movie", id: 9001, name: "FR - Heat (1995) 4K", tmdbId: 949, checkedAt: Date.now() }]);
        await db.execute("INSERT OR REPLACE INTO cache_lists (cache_key, data, cached_at, ttl_seconds) VALUES ('trending', ?, ?, 86400)", [
          JSON.stringify([{ id: 949, media_type: "movie", title: "Heat" }]),
          Math.floor(Date.now() / 1000),
        ]);
        // The catalogue as shown, with the stored link applied, registered for the switch.
        const ix = m.lightIndexes.buildLightIndexesFromSQLite(await db.select("SELECT * FROM movies"), [], [], []);
        await m.titleLinks.applyStoredTitleLinks(ix);
        m.titleLinks.rememberLightIndexes(ix);
        const rows = { heroMovies: [], trending: [], nowPlaying: [], onTheAir: [], topRated: [], popular: [] };
        m.dashboardCache.storeBaseRows(rows, m.dashboardCache.baseKeyFor(ix, "en-US"));
      });
      expect(await trending()).toEqual([]);
      await inPage(p.page, (m) => m.Preferences.setTmdbTitleSearch(false));
      await inPage(p.page, (m) => m.Preferences.setTmdbTitleSearch(true));
      await expect.poll(trending).toEqual([949]);
      await inPage(p.page, (m) => m.Preferences.setTmdbTitleSearch(false));
      await expect.poll(trending).toEqual([]);

      const consoleOut = await p.page.evaluate(async () => {
        type Debug = Record<string, () => Promise<unknown>>;
        const w = window as unknown as Debug;
        const db = (await window.__zoqModules.SQLite.getDatabase()) as { execute(q: string, v?: unknown[]): Promise<unknown> };
        const now = Math.floor(Date.now() / 1000);
        for (const [id, at] of [
          [11, now - 7200],
          [12, now - 3600],
        ])
          await db.execute(
            "INSERT INTO tmdb_details_cache (tmdb_id, type, season_number, display_name, full_data, cached_at, ttl_seconds) VALUES (?, 'movie', 0, ?, '{}', ?, 604800)",
            [id, `Film ${id}`, at],
          );
        const stats = (await w.debugTmdbCacheStats()) as { movies: number; lists: number };
        const listed = (await w.debugTmdbCacheList()) as Array<{ tmdb_id: number; age_hours: number }>;
        await w.debugAgeTmdbCache();
        const aged = (await w.debugTmdbCacheList()) as Array<{ age_hours: number }>;
        await w.debugClearTmdbCache();
        const cleared = (await w.debugTmdbCacheStats()) as { total: number };
        return { stats, listed, aged: aged.map((r) => r.age_hours), cleared: cleared.total };
      });
      expect(consoleOut.stats).toMatchObject({ movies: 2 });
      expect(consoleOut.listed.map((r) => [r.tmdb_id, r.age_hours])).toEqual([
        [12, 1],
        [11, 2],
      ]);
      expect(consoleOut.aged).toEqual([192, 192]);
      expect(consoleOut.cleared).toBe(0);
      await expect.poll(() => p.lines).toContain("✅ TMDB cache cleared!");
    } finally {
      await p.close();
    }
  });
});

describe.skipIf(!hostedPresent)("a lost account session", () => {
  const lostGuide = new EndlessGuide();
  const rig = startRig({ hosted: true, panel: ACCOUNT, servers: [lostGuide], browser: true, timeout: 120000 });

  it("stops the resync, clears the home rows, discards the guide download and logs the IPTV session out", async () => {
    const email = `lost-${Date.now()}@example.com`;
    const password = "correct horse 9";
    const seam = (path: string) => fetch(`${rig.hosted.url}/__test/${path}`, { headers: { apikey: rig.hosted.anonKey } });
    await fetch(`${rig.hosted.url}/auth/v1/signup`, {
      method: "POST",
      headers: { apikey: rig.hosted.anonKey, "content-type": "application/json" },
      body: JSON.stringify({ email, password }),
    });
    const mails = (await (await seam(`mails?to=${encodeURIComponent(email)}`)).json()) as Array<{ type: string; link: string }>;
    await fetch(mails.find((m) => m.type === "signup")!.link, { redirect: "manual" });

    const p = await rig.open({
      prepare: (ctx) =>
        ctx.addInitScript(
          ([url, key]) => Object.assign(globalThis, { __ZOQ_TEST_HOSTED_URL__: url, __ZOQ_TEST_HOSTED_KEY__: key }),
          [rig.hosted.url, rig.hosted.anonKey],
        ),
    });
    try {
      await p.page.clock.install();
      await p.page.goto(rig.server.origin + "/");
      await p.page.fill("#auth-email", email);
      await p.page.fill("#auth-password", password);
      await p.page.click(".supabase-auth__submit");
      await p.page.click(".profile-card >> nth=0");
      await p.page.fill("#source-host", rig.panel.host);
      await p.page.fill("#source-username", ACCOUNT.username);
      await p.page.fill("#source-password", ACCOUNT.password);
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 60000 });
      const userId = await inPage(p.page, (m) => (m.LocalSpace.currentSpace() as { id: string }).id);
      const generation = await inPage(p.page, (m) => m.dashboardCache.getDashboardCacheGeneration() as number);
      await startDownload(p.page, lostGuide.url);
      await expect.poll(() => inPage(p.page, (m) => m.guideService.isGuideSyncRunning())).toBe(true);
      const before = p.calls.length;

      // The hosted client drops the session by itself: no sign-out was asked for.
      await inPage(p.page, async (m) => {
        const client = m.hosted.hostedClient() as unknown as { auth: { signOut(o: object): Promise<unknown> } };
        await client.auth.signOut({ scope: "local" });
      });
      await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
      await expect.poll(() => inPage(p.page, (m) => m.guideService.isGuideSyncRunning())).toBe(false);
      const after = p.calls.slice(before).map((c) => c.cmd);
      expect(after).toContain("abort_epg_sync");
      expect(after).toContain("cancel_catalog_ingestion");
      expect(
        p.calls
          .slice(before)
          .filter((c) => c.cmd === "zoq_db_close")
          .map((c) => c.args),
      ).toContainEqual({
        db: `sqlite:zoqplayer_${userId}.db`,
      });
      expect(await inPage(p.page, (m) => m.dashboardCache.getDashboardCacheGeneration())).toBeGreaterThan(generation);
      // The resync schedule is gone: a due turn during playback is no longer noted.
      await inPage(p.page, (m) => m.PlaybackActivity.setPlaybackActive(true));
      await p.page.clock.fastForward(16 * 60_000);
      expect(await inPage(p.page, (m) => m.cloudSync.resyncDue())).toBe(false);
      await inPage(p.page, (m) => m.PlaybackActivity.setPlaybackActive(false));
      expect(await p.page.textContent(".supabase-auth__error")).toBe("Your session has expired. Please sign in again.");
    } finally {
      await p.close();
    }
  }, 180000);
});
