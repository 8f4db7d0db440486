// From a registered source to the main interface, in Chromium against the
// real back end: the catalogue ingested from a fixture panel or playlist on
// 127.0.0.1, the light indexes and the search index built from what the back
// end wrote, the resume without any download, cancel, and the failures that
// must leave the form filled.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FixtureFiles, FixturePanel, SHOTS, inPage, startRig } from "./support";

const CATALOG = { movies: 12000, series: 3000, live: 5000, categories: 4 };

function playlist(count: number): string {
  const lines = ["#EXTM3U"];
  for (let i = 0; i < count; i++) {
    lines.push(`#EXTINF:-1 tvg-id="c${i}.test" tvg-logo="http://logos.test/${i}.png" group-title="Groupe ${i % 3}",Chaîne ${i}`);
    lines.push(`http://127.0.0.1:9/live/u/p/${i}.ts`);
  }
  return lines.join("\n") + "\n";
}

const files = new FixtureFiles({ "/list.m3u": playlist(40), "/empty.m3u": "#EXTM3U\n" });
const rig = startRig({
  panel: { username: "viewer", password: "s3cr&t P@ss", catalog: CATALOG },
  servers: [files],
  browser: true,
  shots: true,
});

declare global {
  interface Window {
    __progressSeen: string[];
  }
}

async function openAsGuest() {
  const { bridged, harness, close } = await rig.open();
  await bridged.page.goto(rig.server.origin + "/");
  await bridged.page.click("text=Continue without an account");
  await bridged.page.waitForSelector("[data-page-state=XtreamLoginPage]");
  const guestId = await bridged.page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
  const db = `sqlite:zoqplayer_${guestId}.db`;
  return {
    page: bridged.page,
    calls: bridged.calls,
    harness,
    guestId: guestId!,
    async sql<T>(query: string): Promise<T[]> {
      const reply = await harness.call("zoq_db_select", { db, query, values: [] });
      if ("err" in reply) throw new Error(reply.err);
      return reply.ok as T[];
    },
    async vault(): Promise<unknown> {
      const reply = await harness.call("zoq_secret_get", { user: `iptv_credentials_${guestId}` });
      return "ok" in reply ? reply.ok : reply.err;
    },
    close: () => close(),
  };
}

/** Records every progress text the form shows. */
async function watchProgress(page: Page): Promise<void> {
  await page.evaluate(() => {
    window.__progressSeen = [];
    new MutationObserver(() => {
      const text = document.querySelector(".xtream-login__progress p")?.textContent;
      if (text && window.__progressSeen.at(-1) !== text) window.__progressSeen.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

/** The session's indexes, as plain values. */
function snapshot(page: Page) {
  return inPage(page, (m) => {
    const ix = m.titleLinks.currentIndexes() as unknown as Record<string, Map<unknown, Record<string, unknown>>> | null;
    if (!ix) return null;
    return {
      movies: ix.movies.size,
      series: ix.series.size,
      live: ix.live.size,
      moviesByTmdb: [...ix.moviesByTmdb].map(([k, v]) => [k, v.id]),
      seriesByTmdb: [...ix.seriesByTmdb].map(([k, v]) => [k, v.id]),
      categories: [...ix.categories].map(([k, v]) => [k, v.name]),
    };
  });
}

describe("catalogue of an Xtream source", () => {
  it("registers the panel, shows the steps, reaches the main interface with indexes equal to the panel, then resumes without any download", async () => {
    const p = await openAsGuest();
    try {
      await watchProgress(p.page);
      await p.page.fill("#source-host", rig.panel.host);
      await p.page.fill("#source-username", "viewer");
      await p.page.fill("#source-password", rig.panel.password);
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector(".xtream-login__progress");
      await p.page.screenshot({ path: join(SHOTS, "session-progress.png") });
      // A later step too: the ingestion itself, past the account check.
      await p.page.waitForFunction(() => /Syncing: [1-9]\d*%/.test(document.querySelector(".xtream-login__progress p")?.textContent ?? ""));
      await p.page.screenshot({ path: join(SHOTS, "session-progress-later.png") });
      await p.page.waitForSelector("[data-page-state=MainApp] .sidebar", { timeout: 60000 });
      await p.page.screenshot({ path: join(SHOTS, "session-main.png") });
      const seen = await p.page.evaluate(() => window.__progressSeen);
      expect(seen.filter((s) => s !== "Syncing: 0%")).toEqual(expect.arrayContaining(["Syncing: 10%"]));
      expect(seen).toContain("Syncing: 100%");

      const ingests = p.calls.filter((c) => c.cmd === "ingest_catalog");
      expect(ingests.map((c) => c.args)).toEqual([
        {
          host: rig.panel.host,
          username: "viewer",
          password: rig.panel.password,
          dbName: `zoqplayer_${p.guestId}.db`,
          dnsProvider: "cloudflare",
        },
      ]);
      expect(p.calls.some((c) => c.cmd === "load_light_catalog")).toBe(true);

      // Counts per kind, the TMDB maps (the later of two films sharing an id wins), categories by key.
      await expect.poll(() => snapshot(p.page).then((s) => s !== null)).toBe(true);
      const ix = (await snapshot(p.page))!;
      expect([ix.movies, ix.series, ix.live]).toEqual([CATALOG.movies, CATALOG.series, CATALOG.live]);
      const films = Array.from({ length: CATALOG.movies }, (_, i) => i).filter((i) => i % 3 === 0 && i !== 0);
      expect(new Map(ix.moviesByTmdb as Array<[number, number]>)).toEqual(new Map(films.map((i) => [i === 3 ? 10000 : 10000 + i, i + 1])));
      const shows = Array.from({ length: CATALOG.series }, (_, i) => i).filter((i) => i % 2 === 0);
      expect(new Map(ix.seriesByTmdb as Array<[number, number]>)).toEqual(new Map(shows.map((i) => [50000 + i, i + 1])));
      const cats = await p.sql<{ id: string; name: string; type: string }>("SELECT id, name, type FROM categories");
      expect(cats).toHaveLength(3 * CATALOG.categories);
      expect(new Map(ix.categories as Array<[string, string]>)).toEqual(
        new Map(cats.map((c) => [`${c.type}:${c.id}`, c.name === "—" ? "Uncategorized" : c.name])),
      );

      // The search index follows the main interface: once it no longer lags behind the catalogue,
      // every named row is in it, and a search finds a film by its unaccented name.
      await expect
        .poll(() => p.sql("SELECT key FROM meta WHERE key IN ('search_dirty', 'search_pending')"), { timeout: 120_000 })
        .toEqual([]);
      const [indexed] = await p.sql<{ n: number }>(
        "SELECT (SELECT COUNT(*) FROM search_index) - ((SELECT COUNT(*) FROM movies WHERE name != '') + (SELECT COUNT(*) FROM series WHERE name != '') + (SELECT COUNT(*) FROM live WHERE name != '')) AS n",
      );
      expect(indexed.n).toBe(0);
      const [byType] = await p.sql<{ m: number; s: number; l: number }>(
        "SELECT SUM(content_type = 'movie') AS m, SUM(content_type = 'series') AS s, SUM(content_type = 'live') AS l FROM search_index",
      );
      expect(byType).toEqual({ m: CATALOG.movies, s: CATALOG.series, l: CATALOG.live });
      // Each row's searchable form is the page's normalisation of its name, folded by the back end
      // (ASCII and Latin-1 names, here both), and the rows stand in the tables' order.
      const index = await p.sql<{ name: string; normalized_name: string; content_type: string; content_id: number }>(
        "SELECT name, normalized_name, content_type, content_id FROM search_index ORDER BY rowid",
      );
      const tables = await p.sql<{ name: string; type: string; id: number }>(
        "SELECT name, 'movie' AS type, id FROM (SELECT name, id FROM movies WHERE name != '' ORDER BY rowid) UNION ALL " +
          "SELECT name, 'series', id FROM (SELECT name, id FROM series WHERE name != '' ORDER BY rowid) UNION ALL " +
          "SELECT name, 'live', id FROM (SELECT name, id FROM live WHERE name != '' ORDER BY rowid)",
      );
      const normalized = await inPage(
        p.page,
        (m, names) => (names as string[]).map((n) => (m.searchIndex.normalizeSearchText as (t: string) => string)(n)),
        tables.map((r) => r.name),
      );
      expect(index).toEqual(
        tables.map((r, i) => ({ name: r.name, normalized_name: normalized[i], content_type: r.type, content_id: r.id })),
      );
      expect(new Set(tables.map((r) => /^[\x00-\x7f]*$/.test(r.name)))).toEqual(new Set([true, false]));
      expect(await inPage(p.page, (m) => m.searchIndex.searchCatalog("serie 12", 5))).toEqual(
        expect.arrayContaining([{ id: 13, name: "Série 12", type: "series" }]),
      );
      expect(await p.sql("SELECT key FROM meta WHERE key IN ('search_dirty', 'search_pending')")).toEqual([]);

      // The credentials are in the vault only.
      expect(JSON.parse(String(await p.vault()))).toEqual({ host: rig.panel.host, username: "viewer", password: rig.panel.password });
      expect(await p.sql("SELECT value FROM meta WHERE value LIKE '%s3cr%'")).toEqual([]);

      // The next start resumes the saved session without downloading anything.
      const before = p.calls.length;
      await p.page.reload();
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
      await expect
        .poll(() => snapshot(p.page).then((s) => s && [s.movies, s.series, s.live]))
        .toEqual([CATALOG.movies, CATALOG.series, CATALOG.live]);
      const after = p.calls.slice(before).map((c) => c.cmd);
      expect(after).toContain("load_light_catalog");
      for (const cmd of ["ingest_catalog", "ingest_m3u"]) expect(after).not.toContain(cmd);
      // Only the account check (in the background) reaches the panel; no list is asked for.
      const fetched = p.calls.slice(before).filter((c) => c.cmd === "iptv_fetch");
      expect(fetched.every((c) => !String(c.args.url).includes("action="))).toBe(true);
      await p.page.screenshot({ path: join(SHOTS, "session-resumed.png") });
    } finally {
      await p.close();
    }
  });

  it("gives the same indexes from the column reply and from the row reads of the same catalogue", async () => {
    const p = await openAsGuest();
    try {
      await p.page.fill("#source-host", rig.panel.host);
      await p.page.fill("#source-username", "viewer");
      await p.page.fill("#source-password", rig.panel.password);
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
      const same = await inPage(p.page, async (m) => {
        const plain = (ix: Record<string, unknown>) =>
          JSON.stringify(Object.entries(ix).map(([k, v]) => [k, v instanceof Map ? [...v] : v]));
        const compact = (await m.Catalog.loadLightIndexes({ remember: false })) as Record<string, unknown>;
        const rows = (await m.Catalog.loadLightIndexesFromRows()) as Record<string, unknown>;
        return { equal: plain(compact) === plain(rows), prefixes: (compact.iconPrefixes as string[]).length };
      });
      expect(same).toEqual({ equal: true, prefixes: 3 });
    } finally {
      await p.close();
    }
  });

  it("cancel on the progress screen stops the back end's ingestion and gives the form back, still filled, with nothing saved", async () => {
    const slow = new FixturePanel("viewer", "pw", { movies: 10, series: 2, live: 2, categories: 2 });
    slow.stalled.add("get_vod_streams");
    await slow.start();
    const p = await openAsGuest();
    try {
      await p.page.fill("#source-host", slow.host);
      await p.page.fill("#source-username", "viewer");
      await p.page.fill("#source-password", "pw");
      await p.page.click(".xtream-login__submit");
      await expect.poll(() => p.calls.some((c) => c.cmd === "ingest_catalog"), { timeout: 20000 }).toBe(true);
      await p.page.click(".xtream-login__cancel");
      await p.page.waitForSelector(".xtream-login__progress", { state: "detached" });
      expect(p.calls.map((c) => c.cmd)).toContain("cancel_catalog_ingestion");
      expect(await p.page.inputValue("#source-host")).toBe(slow.host);
      expect(await p.page.inputValue("#source-username")).toBe("viewer");
      expect(await p.page.locator(".xtream-login__submit").isEnabled()).toBe(true);
      await p.page.screenshot({ path: join(SHOTS, "session-cancelled.png") });
      expect(await p.vault()).toBeNull();
      expect(await p.sql("SELECT key FROM meta WHERE key = 'lastProvider'")).toEqual([]);
      expect(await p.page.locator("[data-page-state=MainApp]").count()).toBe(0);
    } finally {
      await p.close();
      await slow.stop();
    }
  });
});

describe("catalogue of an M3U source", () => {
  it("loads a playlist by its address through ingest_m3u into the indexes", async () => {
    const p = await openAsGuest();
    try {
      await p.page.click("text=M3U link");
      await p.page.fill("#source-m3u", files.url("/list.m3u"));
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
      expect(p.calls.filter((c) => c.cmd === "ingest_m3u").map((c) => c.args)).toEqual([
        { url: files.url("/list.m3u"), dbName: `zoqplayer_${p.guestId}.db`, dnsProvider: "cloudflare" },
      ]);
      expect(files.requests).toContain("/list.m3u");
      expect(p.calls.some((c) => c.cmd === "ingest_catalog" || c.cmd === "iptv_fetch")).toBe(false);
      const ix = (await snapshot(p.page))!;
      expect(ix.live).toBe(40);
      // The search index follows the main interface.
      await expect
        .poll(() => p.sql("SELECT key FROM meta WHERE key IN ('search_dirty', 'search_pending')"), { timeout: 120_000 })
        .toEqual([]);
      const [count] = await p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM search_index WHERE content_type = 'live'");
      expect(count.n).toBe(40);
      expect(JSON.parse(String(await p.vault()))).toEqual({
        host: `m3u:127.0.0.1:${files.port}`,
        username: "",
        password: "",
        m3u: { url: files.url("/list.m3u") },
      });
    } finally {
      await p.close();
    }
  });

  it("an unreachable address ends on the error with the form still filled", async () => {
    const url = "http://127.0.0.1:9/list.m3u";
    const p = await openAsGuest();
    try {
      await p.page.click("text=M3U link");
      await p.page.fill("#source-m3u", url);
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector(".session-error-banner", { timeout: 60000 });
      expect(await p.page.textContent(".session-error-banner span")).toMatch(/Connection failed|provider|unavailable/i);
      expect(await p.page.inputValue("#source-m3u")).toBe(url);
      expect(await p.page.locator("[data-page-state=XtreamLoginPage]").count()).toBe(1);
      expect(p.calls.filter((c) => c.cmd === "ingest_m3u")).toHaveLength(1);
      expect(await p.vault()).toBeNull();
      await p.page.screenshot({ path: join(SHOTS, "session-m3u-error-unreachable.png") });
    } finally {
      await p.close();
    }
  });

  it("an empty playlist opens the main screen with the source alert", async () => {
    const p = await openAsGuest();
    try {
      await p.page.click("text=M3U link");
      await p.page.fill("#source-m3u", files.url("/empty.m3u"));
      await p.page.click(".xtream-login__submit");
      await p.page.waitForSelector("[data-page-state=MainApp] .dashboard-status-alert", { timeout: 60000 });
      expect(await p.page.$(".session-error-banner")).toBeNull();
      expect(await p.page.getAttribute(".sidebar .sidebar-badge", "class")).toContain("sidebar-badge--error");
      expect(p.calls.filter((c) => c.cmd === "ingest_m3u")).toHaveLength(1);
    } finally {
      await p.close();
    }
  });

  it("loads a playlist file picked in the form through ingest_m3u", async () => {
    const p = await openAsGuest();
    try {
      await p.page.click("text=M3U link");
      await p.page.setInputFiles(".local-playlist-input", {
        name: "Liste.m3u",
        mimeType: "audio/x-mpegurl",
        buffer: Buffer.from(playlist(25)),
      });
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
      const ingests = p.calls.filter((c) => c.cmd === "ingest_m3u");
      expect(ingests).toHaveLength(1);
      expect(String(ingests[0].args.url)).toMatch(/^zoq-file:\/\/[0-9a-f]{32}\/Liste\.m3u$/);
      expect((await snapshot(p.page))!.live).toBe(25);
    } finally {
      await p.close();
    }
  });
});
