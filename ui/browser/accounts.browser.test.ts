// From first start to a registered source, in Chromium against the real back
// end: the account database through the generic database commands, the
// vault through a real Secret Service, the Xtream check through iptv_fetch
// against a panel on 127.0.0.1, and the guest space.
import { readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { HarnessProcess, MD_SIZE, SHOTS, buttonSize, inPage, startRig } from "./support";

const rig = startRig({ panel: { username: "viewer", password: "s3cr&t P@ss" }, browser: true, shots: true });

async function openPage(options: { harness?: HarnessProcess } = {}) {
  const { page, calls, harness, close } = await rig.open(options);
  const logs: string[] = [];
  page.on("console", (m) => logs.push(m.text()));
  await page.goto(rig.server.origin + "/");
  return { page, calls, harness, logs, close };
}

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";

function dbFile(harness: HarnessProcess, name: string): string {
  const walk = (dir: string): string | null => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        const found = walk(path);
        if (found) return found;
      } else if (entry.name === name) return path;
    }
    return null;
  };
  const found = walk(harness.dir);
  if (!found) throw new Error(`${name} not found under ${harness.dir}`);
  return found;
}

const PAGE_TABLES = [
  "cache_lists",
  "categories",
  "content_preferences",
  "epg_channels",
  "epg_programs",
  "hidden_categories",
  "iptv_sources",
  "lightmaps_cache",
  "live",
  "live_tv_favorites",
  "live_tv_pinned_categories",
  "m3u_tmdb_links",
  "meta",
  "movies",
  "picon_cache",
  "playback_progress",
  "search_index",
  "series",
  "title_tmdb_posters",
  "tmdb_details_cache",
  "user_preferences",
  "watchlist",
  "xtream_series_cache",
];

describe("account database on the real back end", () => {
  it("creates every table on an empty space, FTS5 included, and one open serves concurrent callers", async () => {
    const p = await openPage();
    const tables = await inPage(
      p.page,
      async (m, id) => {
        m.SQLite.setDatabaseName(id);
        const [a, b] = (await Promise.all([m.SQLite.getDatabase(), m.SQLite.getDatabase()])) as Array<{
          select(q: string): Promise<Array<{ name: string }>>;
        }>;
        if (a !== b) throw new Error("two handles");
        const rows = await a.select(
          "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'search_index_%' ORDER BY name",
        );
        await (a as unknown as { execute(q: string, v: unknown[]): Promise<unknown> }).execute(
          "INSERT INTO search_index (name, normalized_name, content_type, content_id) VALUES (?, ?, ?, ?)",
          ["Le Film", "le film", "movie", 7],
        );
        const hits = await a.select("SELECT content_id AS name FROM search_index WHERE search_index MATCH 'film'");
        return { tables: rows.map((r) => r.name), hits };
      },
      SPACE,
    );
    expect(tables.tables).toEqual(PAGE_TABLES);
    expect(tables.hits).toEqual([{ name: 7 }]);
    expect(p.calls.filter((c) => c.cmd === "zoq_db_load")).toEqual([{ cmd: "zoq_db_load", args: { db: `sqlite:zoqplayer_${SPACE}.db` } }]);
    await p.close();
  });

  it("upgrades an older file and keeps its rows; the start-up clean-up drops empty positions and stale caches only", async () => {
    const p = await openPage();
    const key = `sqlite:zoqplayer_${SPACE}.db`;
    // An older file: no sort_order, no guide columns, no search table.
    for (const query of [
      "CREATE TABLE movies (id INTEGER PRIMARY KEY, tmdb_id INTEGER, name TEXT NOT NULL, icon TEXT, category_id TEXT, added INTEGER, rating REAL, data TEXT, container_extension TEXT)",
      "CREATE TABLE live (id INTEGER PRIMARY KEY, name TEXT NOT NULL, icon TEXT, category_id TEXT, data TEXT)",
      "INSERT INTO movies (id, name) VALUES (1, 'Kept')",
      "CREATE TABLE watchlist (stream_id INTEGER NOT NULL, tmdb_id INTEGER DEFAULT 0, type TEXT NOT NULL, added_at INTEGER NOT NULL, updated_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (stream_id, type))",
      "INSERT INTO watchlist (stream_id, tmdb_id, type, added_at) VALUES (5, 500, 'movie', 1)",
    ]) {
      await p.harness.call("zoq_db_load", { db: key });
      expect(await p.harness.call("zoq_db_execute", { db: key, query, values: [] })).not.toHaveProperty("err");
    }
    await p.harness.call("zoq_db_close", { db: key });
    const result = await inPage(
      p.page,
      async (m, id) => {
        m.SQLite.setDatabaseName(id);
        const db = (await m.SQLite.getDatabase()) as {
          select(q: string): Promise<unknown[]>;
          execute(q: string, v?: unknown[]): Promise<unknown>;
        };
        const eightDaysAgo = Math.floor(Date.now() / 1000) - 8 * 86400;
        await db.execute(
          "INSERT INTO playback_progress (content_type, stream_id, title, time_seconds, duration_seconds, updated_at) VALUES ('movie', 1, 'a', 0, 0, 1), ('movie', 2, 'b', 5, 100, 1)",
        );
        await db.execute(
          "INSERT INTO tmdb_details_cache (tmdb_id, type, full_data, cached_at, ttl_seconds) VALUES (500, 'movie', '{}', ?, 1), (600, 'movie', '{}', ?, 1)",
          [eightDaysAgo, eightDaysAgo],
        );
        // A new open after a close runs the clean-up again.
        await m.SQLite.closeDatabaseConnection();
        const again = (await m.SQLite.getDatabase()) as typeof db;
        await new Promise((r) => setTimeout(r, 500));
        return {
          movies: await again.select("SELECT id, name, sort_order FROM movies"),
          live: await again.select("SELECT epg_channel_id, match_method, matched_epg_id, geo_hint, sort_order FROM live"),
          positions: await again.select("SELECT stream_id FROM playback_progress"),
          caches: await again.select("SELECT tmdb_id FROM tmdb_details_cache"),
        };
      },
      SPACE,
    );
    expect(result).toEqual({
      movies: [{ id: 1, name: "Kept", sort_order: 0 }],
      live: [],
      positions: [{ stream_id: 2 }],
      caches: [{ tmdb_id: 500 }],
    });
    await p.close();
  });

  it("an open interrupted by leaving the space fails and installs nothing; before any space the name is missing", async () => {
    const p = await openPage();
    const result = await inPage(
      p.page,
      async (m, id) => {
        const text = (e: unknown) => (e instanceof Error ? e.message : String(e));
        const before = await Promise.resolve(m.SQLite.getDatabase()).catch(text);
        m.SQLite.setDatabaseName(id);
        const opening = Promise.resolve(m.SQLite.getDatabase()).catch(text);
        const closing = m.SQLite.closeDatabaseConnection();
        m.SQLite.resetDatabaseName();
        await closing;
        return { before, during: await opening, open: m.SQLite.getOpenDatabase(), of: m.SQLite.isDatabaseOf(id) };
      },
      SPACE,
    );
    expect(result).toEqual({
      before: "[SQLite] dbName is null — setDatabaseName(uid) must be called before any DB access",
      during: "[SQLite] Base fermée pendant son ouverture",
      open: null,
      of: false,
    });
    await p.close();
  });

  it("detects a damaged file, and clears the damage once the file is gone", async () => {
    const first = await openPage();
    await inPage(
      first.page,
      async (m, id) => {
        m.SQLite.setDatabaseName(id);
        await m.SQLite.getDatabase();
        await m.SQLite.closeDatabaseConnection();
      },
      SPACE,
    );
    const dir = first.harness.dir;
    const file = dbFile(first.harness, `zoqplayer_${SPACE}.db`);
    await first.close(true);
    const bytes = readFileSync(file);
    bytes.fill(0x5a, 0, 4096);
    writeFileSync(file, bytes);
    const p = await openPage({ harness: new HarnessProcess(rig.keyring.env(), dir) });
    const result = await inPage(
      p.page,
      async (m, id) => {
        m.SQLite.setDatabaseName(id);
        const openError = await Promise.resolve(m.SQLite.getDatabase()).then(
          () => null,
          (e: unknown) => e,
        );
        const corruption = m.errors.isCorruptionError(openError);
        const check = await m.LocalDatabase.checkLocalDatabase();
        const damaged = m.LocalDatabase.isLocalDatabaseDamaged();
        m.SQLite.setDatabaseName("1b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5");
        const otherSpaceDamaged = m.LocalDatabase.isLocalDatabaseDamaged();
        m.SQLite.setDatabaseName(id);
        return { openFailed: openError !== null, corruption, check, damaged, otherSpaceDamaged };
      },
      SPACE,
    );
    expect(result).toEqual({ openFailed: true, corruption: true, check: "corrupt", damaged: true, otherSpaceDamaged: false });
    expect(p.logs).toContain("[LocalDatabase] Base locale abîmée : réinitialisation proposée");
    // Once the file is gone (as after a reset) the check clears the damage.
    rmSync(file);
    expect(
      await inPage(p.page, async (m) => [await m.LocalDatabase.checkLocalDatabase(), m.LocalDatabase.isLocalDatabaseDamaged()]),
    ).toEqual(["missing", false]);
    await p.close();
  });
});

describe("vault and stores of a space", () => {
  it("keeps the credentials of each space in its own vault entry, readable back from the back end", async () => {
    const p = await openPage();
    const other = "2b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
    const result = await inPage(
      p.page,
      async (m, spaces) => {
        const [a, b] = spaces as [string, string];
        m.LocalSpace.openSpace({ kind: "account", id: a });
        await m.StorageService.saveCredentials({ host: "http://p.example.com", username: "u", password: "pw", extra: "dropped" });
        const cached = await m.StorageService.getCredentials();
        m.LocalSpace.closeSpace();
        m.LocalSpace.openSpace({ kind: "account", id: b });
        const otherSpace = await m.StorageService.getCredentials();
        return { cached, otherSpace };
      },
      [SPACE, other],
    );
    expect(result).toEqual({ cached: { host: "http://p.example.com", username: "u", password: "pw" }, otherSpace: null });
    expect(await p.harness.call("zoq_secret_get", { user: `iptv_credentials_${SPACE}` })).toEqual({
      ok: '{"host":"http://p.example.com","username":"u","password":"pw"}',
    });
    // Text that is not JSON reads as no credentials.
    await p.harness.call("zoq_secret_set", { user: `iptv_credentials_${other}`, value: "{not json" });
    expect(await inPage(p.page, (m) => m.StorageService.getCredentials())).toBeNull();
    expect(p.logs).toContain("[StorageService] getCredentials: EXCEPTION caught: identifiants enregistrés illisibles (JSON invalide)");
    await p.close();
  });

  it("stores preferences, bookmarks and hidden categories in the space's database", async () => {
    const p = await openPage();
    const result = await inPage(
      p.page,
      async (m, id) => {
        m.LocalSpace.openSpace({ kind: "guest", id });
        const db = (await m.SQLite.getDatabase()) as {
          execute(q: string, v?: unknown[]): Promise<unknown>;
          select(q: string): Promise<unknown[]>;
        };
        await db.execute(
          "INSERT INTO user_preferences (key, value, updated_at) VALUES ('binge_countdown', '0', 1), ('subtitle_scale', 'abc', 1), ('enabled_genres', '[28,', 1)",
        );
        await m.Preferences.initPreferences();
        const read = {
          countdown: m.Preferences.getBingeCountdown(),
          scale: m.Preferences.getSubtitleScale(),
          genres: m.Preferences.getEnabledGenres(),
          language: m.Preferences.getPreference("language"),
          dns: m.Preferences.getDnsProvider(),
        };
        await m.Preferences.setPreference("dns_provider", "quad9");
        await m.Preferences.toggleCarousel("trending");
        await m.Preferences.toggleCarousel("nope");
        await m.LiveTvBookmarks.initLiveTvBookmarks();
        const fav = await m.LiveTvBookmarks.toggleFavorite(42);
        const pin = await m.LiveTvBookmarks.togglePinnedCategory("7");
        const unpin = await m.LiveTvBookmarks.togglePinnedCategory("7");
        await m.HiddenCategories.setAllHidden("live", ["3", "4"]);
        await m.HiddenCategories.setAllHidden("movie", ["9"]);
        await m.HiddenCategories.setAllHidden("live", []);
        return {
          read,
          fav,
          pin,
          unpin,
          prefs: await db.select(
            "SELECT key, value, updated_at > 0 AS stamped FROM user_preferences WHERE key IN ('language', 'dns_provider', 'disabled_carousels') ORDER BY key",
          ),
          favorites: await db.select("SELECT stream_id FROM live_tv_favorites"),
          pinned: await db.select("SELECT category_id FROM live_tv_pinned_categories"),
          hidden: await db.select("SELECT category_id, type FROM hidden_categories"),
        };
      },
      SPACE,
    );
    expect(result).toEqual({
      read: { countdown: 15, scale: 1, genres: [28, 35], language: "en", dns: "cloudflare" },
      fav: true,
      pin: true,
      unpin: false,
      prefs: [
        { key: "disabled_carousels", value: '["trending"]', stamped: 1 },
        { key: "dns_provider", value: "quad9", stamped: 1 },
        { key: "language", value: "en", stamped: 0 },
      ],
      favorites: [{ stream_id: 42 }],
      pinned: [],
      hidden: [{ category_id: "9", type: "movie" }],
    });
    // One line per read of the broken list: the direct read and the carousel toggle's.
    expect(p.logs.filter((l) => l.startsWith("[Preferences] Corrupted JSON in SQLite, using default:"))).toHaveLength(2);
    await p.close();
  });
});

/** Where the element is on screen. */
function placeOf(page: Page, selector: string) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  });
}

describe("first start as a guest", () => {
  it("opens a guest space, checks the Xtream account through iptv_fetch and keeps the credentials in the vault", async () => {
    const p = await openPage();
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    await p.page.screenshot({ path: join(SHOTS, "sign-in-guest-only.png") });
    // This build has no account service: the page offers the guest mode alone.
    expect(
      await p.page.$$eval(".supabase-auth__tab, .supabase-auth__form, .supabase-auth__or, .supabase-auth__subtitle, input", (els) =>
        els.map((e) => e.className || e.tagName),
      ),
    ).toEqual([]);
    expect(await p.page.textContent(".supabase-auth__guest-hint")).toBe("Everything stays on this device, nothing is sent to Zoq.");
    // The guest button, left at the button's default size, takes the md size.
    expect(await buttonSize(p.page, ".supabase-auth__guest")).toEqual(MD_SIZE);
    await expect.poll(() => p.calls.filter((c) => c.cmd === "plugin:window|show").length).toBe(1);
    await p.page.click("text=Continue without an account");
    await p.page.waitForSelector("[data-page-state=XtreamLoginPage]");
    await p.page.screenshot({ path: join(SHOTS, "source-form.png") });
    expect(await buttonSize(p.page, ".xtream-login__submit")).toEqual(MD_SIZE);
    await p.page.click(".xtream-login__tab:nth-child(2)");
    expect(await buttonSize(p.page, ".local-playlist-button")).toEqual(MD_SIZE);
    await p.page.click(".xtream-login__tab:nth-child(1)");
    const guestId = await p.page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
    expect(guestId).toMatch(/^[a-f0-9]{8}-[a-f0-9]{4}-4[a-f0-9]{3}-[89ab][a-f0-9]{3}-[a-f0-9]{12}$/);
    expect(await p.page.evaluate(() => localStorage.getItem("zoq_guest_mode"))).toBe("1");

    // A wrong password: the panel refuses, the form stays.
    await p.page.fill("#source-host", `127.0.0.1:${rig.panel.port}/`);
    await p.page.fill("#source-username", "viewer");
    await p.page.fill("#source-password", "wrong");
    const placed = { toggle: await placeOf(p.page, ".language-toggle"), box: await placeOf(p.page, ".xtream-login__box") };
    await p.page.click(".xtream-login__submit");
    await p.page.waitForSelector(".session-error-banner");
    expect(await p.page.textContent(".session-error-banner span")).toBe("Connection failed. Please check your credentials or link.");
    // The banner floats over the top of the screen: nothing under it moved.
    expect({ toggle: await placeOf(p.page, ".language-toggle"), box: await placeOf(p.page, ".xtream-login__box") }).toEqual(placed);
    await p.page.screenshot({ path: join(SHOTS, "source-form-error.png") });

    await p.page.fill("#source-password", rig.panel.password);
    await p.page.click(".xtream-login__submit");
    await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
    await p.page.screenshot({ path: join(SHOTS, "main-after-source.png") });
    const fetches = p.calls.filter((c) => c.cmd === "iptv_fetch").map((c) => c.args);
    expect(fetches.at(-1)).toEqual({
      url: `${rig.panel.host}/player_api.php?username=viewer&password=s3cr%26t%20P%40ss`,
      dnsProvider: "cloudflare",
    });
    const stored = await p.harness.call("zoq_secret_get", { user: `iptv_credentials_${guestId}` });
    expect(JSON.parse((stored as { ok: string }).ok)).toEqual({ host: rig.panel.host, username: "viewer", password: rig.panel.password });
    // The guest space has a database of its own; no credential reached it or local storage.
    const file = dbFile(p.harness, `zoqplayer_${guestId}.db`);
    expect(readFileSync(file).includes(Buffer.from(rig.panel.password))).toBe(false);
    const storage = await p.page.evaluate(() => JSON.stringify({ ...localStorage }));
    expect(storage).not.toContain("s3cr");
    for (const line of p.logs) expect(line).not.toContain("s3cr&t");

    // The catalogue is in the guest space: the next start resumes the saved session without the form.
    const key = `sqlite:zoqplayer_${guestId}.db`;
    const before = p.calls.length;
    await p.page.reload();
    await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
    const afterReload = p.calls.slice(before);
    expect(afterReload.some((c) => c.cmd === "ingest_catalog" || String(c.args.url ?? "").includes("action="))).toBe(false);
    expect(afterReload).toContainEqual({ cmd: "zoq_secret_get", args: { user: `iptv_credentials_${guestId}` } });
    expect(afterReload).toContainEqual({ cmd: "zoq_db_load", args: { db: key } });

    // Leaving guest mode closes the space.
    await p.page.click(".logout-button");
    await p.page.waitForSelector(".confirm-modal");
    await p.page.screenshot({ path: join(SHOTS, "confirm-dialog.png") });
    await p.page.click(".confirm-modal-actions button:last-child");
    await p.page.waitForSelector("[data-page-state=SupabaseAuthPage]");
    expect(p.calls.filter((c) => c.cmd === "zoq_db_close").map((c) => c.args)).toContainEqual({ db: `sqlite:zoqplayer_${guestId}.db` });
    expect(await inPage(p.page, (m) => m.LocalSpace.currentSpace())).toBeNull();
    await p.close();
  });

  it("copies a 5 MiB playlist file picked in the form into the space's list folder, byte for byte", async () => {
    const p = await openPage();
    await p.page.click("text=Continue without an account");
    await p.page.waitForSelector("[data-page-state=XtreamLoginPage]");
    await p.page.click("text=M3U link");
    const lines = ["#EXTM3U"];
    for (let i = 0, size = 0; size < 5 * 1024 * 1024; i++) {
      const line = `#EXTINF:-1 group-title="Grp ${i % 9}",Chaîne ${i}\nhttp://127.0.0.1:9/live/${i}.ts`;
      lines.push(line);
      size += line.length + 1;
    }
    const buffer = Buffer.from(lines.join("\n"), "utf8").subarray(0, 5 * 1024 * 1024);
    await p.page.setInputFiles(".local-playlist-input", { name: "Ma Liste.m3u", mimeType: "audio/x-mpegurl", buffer });
    await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
    const guestId = await p.page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
    const writes = p.calls.filter((c) => c.cmd === "m3u_file_write");
    expect(writes.map((c) => c.args.offset)).toEqual([0, 2097152, 4194304]);
    const id = String(writes[0].args.id);
    const stored = JSON.parse(((await p.harness.call("zoq_secret_get", { user: `iptv_credentials_${guestId}` })) as { ok: string }).ok);
    expect(stored).toEqual({ host: "m3u:file/ma liste.m3u", username: "", password: "", m3u: { url: `zoq-file://${id}/Ma%20Liste.m3u` } });
    const copy = dbFile(p.harness, `${id}.m3u`);
    expect(copy.split("/").at(-2)).toBe("m3u_files");
    expect(readFileSync(copy).equals(buffer)).toBe(true);
    await p.close();
  });
});
