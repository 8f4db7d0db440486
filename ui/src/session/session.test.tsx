// @vitest-environment jsdom
// The session's rules against a fake bridge: the provider check's host rules,
// a provider change refused and confirmed, a second login during the first's
// ingestion, the search index of a first login rebuilt behind the main
// interface, the resume of an empty catalogue, and cancel.
import { act, cleanup, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { i18n, initTexts } from "../i18n";
import { installFakeShell } from "../testing/fakeShell";
import { clearCredentials, resetKeyringUser, setKeyringUser } from "../vault/StorageService";
import { SessionProvider, useSession, type SessionValue } from "./SessionProvider";

const auth = vi.hoisted(() => ({ user: null as { id: string } | null }));
const titleLinked = vi.hoisted(() => ({ movies: 0, series: 0, calls: 0 }));
vi.mock("./SupabaseAuthProvider", () => ({
  useSupabaseAuth: () => ({ isDbReady: true, spaceKey: 1, user: auth.user }),
}));
vi.mock("../metadata/titleLinks", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../metadata/titleLinks")>()),
  countTitleLinked: async () => {
    titleLinked.calls++;
    return { movies: titleLinked.movies, series: titleLinked.series };
  },
}));

const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
const EMPTY_CATALOG = {
  iconPrefixes: [],
  movies: { id: [], name: [], iconPrefixId: [], iconSuffix: [], tmdbId: [], categoryId: [], added: [], containerExtension: [] },
  series: { id: [], name: [], iconPrefixId: [], iconSuffix: [], tmdbId: [], categoryId: [], added: [] },
  live: { id: [], name: [], iconPrefixId: [], iconSuffix: [], categoryId: [], epgChannelId: [], matchedEpgId: [], matchMethod: [] },
  categories: [],
};
const ONE_FILM = {
  ...EMPTY_CATALOG,
  movies: {
    ...EMPTY_CATALOG.movies,
    id: [7],
    name: ["Film"],
    iconPrefixId: [-1],
    iconSuffix: [""],
    tmdbId: [0],
    categoryId: ["1"],
    added: [0],
    containerExtension: ["mp4"],
  },
};
const REPORT = { movies_count: 1, series_count: 0, live_count: 0, categories_count: 0, partial: false, failed_endpoints: [] };

/** A fake back end: the meta table, the vault, the statements run, and the ingestion as the test wants it. */
function fakeBackEnd(
  options: {
    meta?: Record<string, string>;
    vault?: string;
    catalog?: unknown;
    ingest?: (args: Record<string, unknown>) => unknown;
    /** A statement's answer held until the promise given for it resolves. */
    hold?: (sql: string) => Promise<unknown> | undefined;
    /** The guide remap after the ingestion succeeds (it fails by default: no guide in this space). */
    remapOk?: boolean;
    /** Rows of user_preferences. */
    preferences?: Record<string, string>;
  } = {},
) {
  const meta = new Map(Object.entries(options.meta ?? {}));
  const vault = new Map<string, string>(options.vault ? [[`iptv_credentials_${SPACE}`, options.vault]] : []);
  const statements: string[] = [];
  /** The meta keys written, in order. */
  const metaWrites: string[] = [];
  const calls = installFakeShell({
    zoq_db_load: ({ db }) => db,
    zoq_db_execute: async ({ query, values }) => {
      const sql = String(query);
      statements.push(sql);
      const v = values as unknown[];
      if (sql.startsWith("INSERT OR REPLACE INTO meta (key, value) VALUES (?, ?)")) {
        meta.set(String(v[0]), String(v[1]));
        metaWrites.push(String(v[0]));
      }
      if (sql.startsWith("INSERT OR REPLACE INTO meta (key, value) VALUES ('search_dirty', '1')")) metaWrites.push("search_dirty");
      await options.hold?.(sql);
      return [0, 0];
    },
    zoq_db_select: ({ query, values }) => {
      const sql = String(query);
      if (sql.startsWith("SELECT value FROM meta WHERE key = ?")) {
        const value = meta.get(String((values as unknown[])[0]));
        return value === undefined ? [] : [{ value }];
      }
      if (sql.includes("EXISTS(SELECT 1 FROM live)")) return [{ found: 1 }];
      if (sql.startsWith("SELECT key, value FROM user_preferences"))
        return Object.entries(options.preferences ?? {}).map(([key, value]) => ({ key, value }));
      return [];
    },
    zoq_secret_get: ({ user }) => vault.get(String(user)) ?? null,
    zoq_secret_set: ({ user, value }) => void vault.set(String(user), String(value)),
    zoq_secret_delete: ({ user }) => void vault.delete(String(user)),
    iptv_fetch: () => JSON.stringify({ user_info: { auth: 1, status: "Active" } }),
    ingest_catalog: (args) => (options.ingest ? options.ingest(args) : REPORT),
    ingest_m3u: () => REPORT,
    load_light_catalog: () => options.catalog ?? ONE_FILM,
    remap_epg: () => {
      if (!options.remapOk) throw "no guide in this space";
      return null;
    },
    cancel_catalog_ingestion: () => null,
    cancel_m3u_ingestion: () => null,
  });
  return { meta, vault, statements, metaWrites, calls };
}

const wrapper = ({ children }: { children: ReactNode }) => <SessionProvider>{children}</SessionProvider>;

async function mountSession(): Promise<{ current: SessionValue }> {
  return (await mountWithRerender()).result;
}

async function mountWithRerender() {
  const hook = renderHook(() => useSession(), { wrapper });
  await waitFor(() => expect(hook.result.current.isCheckingSavedSession).toBe(false));
  return hook;
}

const creds = (host: string) => ({ host, username: "u", password: "p" });
const WIPE = [
  "DELETE FROM playback_progress",
  "DELETE FROM live_tv_favorites",
  "DELETE FROM live_tv_pinned_categories",
  "DELETE FROM content_preferences WHERE content_type = 'player'",
  "DELETE FROM hidden_categories",
  "DELETE FROM xtream_series_cache",
];
const CATALOGUE_CLEAR = ["DELETE FROM movies", "DELETE FROM series", "DELETE FROM live", "DELETE FROM categories"];
const deletes = (statements: string[]) => statements.filter((s) => WIPE.includes(s) || CATALOGUE_CLEAR.includes(s));

beforeAll(async () => {
  localStorage.setItem("zoq_language", "en");
  await initTexts();
  await i18n.loadNamespaces(["common", "auth"]);
});
beforeEach(() => {
  resetDatabaseSingleton();
  setDatabaseName(SPACE);
  setKeyringUser(SPACE);
});
afterEach(async () => {
  cleanup();
  auth.user = null;
  Object.assign(titleLinked, { movies: 0, series: 0, calls: 0 });
  await clearCredentials();
  resetKeyringUser();
  vi.restoreAllMocks();
});

describe("provider check of a login", () => {
  it.each([
    ["http://panel.test:8080", "HTTP://Panel.Test:8080/", false],
    ["http://panel.test", "https://panel.test:443", false],
    ["http://panel.test", "http://panel.test:80/", false],
    ["http://panel.test:8080", "http://panel.test:8081", true],
    ["http://panel.test/a", "http://panel.test/b", true],
    ["http://panel.test", "http://other.test", true],
  ])("last provider %s, login to %s: change asked = %s", async (last, host, asked) => {
    const back = fakeBackEnd({ meta: { lastProvider: last } });
    const session = await mountSession();
    await act(() => session.current.login(creds(host)));
    expect(session.current.pendingProviderChange !== null).toBe(asked);
    expect(back.calls.some((c) => c.cmd === "ingest_catalog")).toBe(!asked);
    expect(session.current.isLoggedIn).toBe(!asked);
    expect(deletes(back.statements).filter((s) => WIPE.includes(s))).toEqual([]);
  });

  it("refusing keeps the old source and its data; confirming wipes the provider data and nothing else", async () => {
    const back = fakeBackEnd({ meta: { lastProvider: "http://old.test" } });
    const session = await mountSession();
    await act(() => session.current.login(creds("http://new.test")));
    expect(session.current.pendingProviderChange).toMatchObject({ to: "http://new.test" });
    act(() => session.current.confirmProviderChange(false));
    expect(session.current.sessionError).toBe(i18n.t("common:provider_change_cancelled"));
    expect(deletes(back.statements)).toEqual([]);
    expect(back.meta.get("lastProvider")).toBe("http://old.test");
    expect(back.vault.size).toBe(0);

    await act(() => session.current.login(creds("http://new.test")));
    act(() => session.current.confirmProviderChange(true));
    await waitFor(() => expect(session.current.isLoggedIn).toBe(true), { timeout: 30_000 });
    // My List, the preferences and the rest of the space stay.
    expect(deletes(back.statements)).toEqual([...WIPE, ...CATALOGUE_CLEAR]);
    expect(back.statements.filter((s) => /^DELETE FROM (watchlist|user_preferences)\b|^DELETE FROM meta$/.test(s))).toEqual([]);
    expect(back.meta.get("lastProvider")).toBe("http://new.test");
    expect(JSON.parse(back.vault.get(`iptv_credentials_${SPACE}`)!)).toEqual(creds("http://new.test"));
  });
});

describe("concurrent flows", () => {
  it("a second login during the first's ingestion ends the first: it saves nothing and its catalogue is never loaded", async () => {
    let releaseFirst: (v: unknown) => void = () => {};
    const back = fakeBackEnd({
      ingest: (args) => (args.username === "first" ? new Promise((r) => (releaseFirst = r)) : REPORT),
    });
    const session = await mountSession();
    let first: Promise<void> = Promise.resolve();
    act(() => {
      first = session.current.login({ host: "http://panel.test", username: "first", password: "p" });
    });
    await waitFor(() => expect(back.calls.some((c) => c.cmd === "ingest_catalog")).toBe(true));
    let second: Promise<void> = Promise.resolve();
    act(() => {
      second = session.current.login({ host: "http://panel.test", username: "second", password: "p" });
    });
    // The second login cancels the first's ingestion and waits for it to end before it writes.
    await waitFor(() => expect(back.calls.some((c) => c.cmd === "cancel_catalog_ingestion")).toBe(true));
    expect(back.calls.filter((c) => c.cmd === "ingest_catalog")).toHaveLength(1);
    await act(async () => {
      releaseFirst(REPORT);
      await first;
      await second;
    });
    expect(session.current.isLoggedIn).toBe(true);
    const ingests = back.calls.filter((c) => c.cmd === "ingest_catalog").map((c) => c.args.username);
    expect(ingests).toEqual(["first", "second"]);
    // Only the second's catalogue was read into indexes, and only its credentials reached the vault.
    const cmds = back.calls.map((c) => c.cmd);
    expect(cmds.filter((c) => c === "load_light_catalog")).toHaveLength(1);
    expect(cmds.lastIndexOf("load_light_catalog")).toBeGreaterThan(cmds.lastIndexOf("ingest_catalog"));
    expect(back.calls.filter((c) => c.cmd === "zoq_secret_set").map((c) => JSON.parse(String(c.args.value)).username)).toEqual(["second"]);
  });

  it("a login whose user signs out during the ingestion stops there: nothing saved, no indexes, the form back", async () => {
    let release: (v: unknown) => void = () => {};
    const back = fakeBackEnd({ ingest: () => new Promise((r) => (release = r)) });
    auth.user = { id: SPACE };
    const { result: session, rerender } = await mountWithRerender();
    let running: Promise<void> = Promise.resolve();
    act(() => {
      running = session.current.login(creds("http://panel.test"));
    });
    await waitFor(() => expect(back.calls.some((c) => c.cmd === "ingest_catalog")).toBe(true));
    // Same generation and same database file: only the user tells that the flow is stale.
    auth.user = null;
    rerender();
    await act(async () => {
      release(REPORT);
      await running;
    });
    expect(back.calls.some((c) => c.cmd === "load_light_catalog")).toBe(false);
    expect([session.current.isLoggedIn, session.current.lightIndexes, session.current.isLoading]).toEqual([false, null, false]);
    expect(back.vault.size).toBe(0);
    expect(back.meta.has("lastProvider")).toBe(false);
  });

  it("cancel during the ingestion stops the back end's run and returns to the form with nothing saved", async () => {
    const back = fakeBackEnd({ ingest: () => new Promise(() => {}) });
    const session = await mountSession();
    act(() => void session.current.login(creds("http://panel.test")));
    await waitFor(() => expect(session.current.isLoading).toBe(true));
    await waitFor(() => expect(back.calls.some((c) => c.cmd === "ingest_catalog")).toBe(true));
    await act(() => session.current.cancelLogin());
    expect(back.calls.map((c) => c.cmd)).toEqual(expect.arrayContaining(["cancel_catalog_ingestion", "cancel_m3u_ingestion"]));
    expect([session.current.isLoading, session.current.progress, session.current.isLoggedIn]).toEqual([false, 0, false]);
    expect(back.vault.size).toBe(0);
    expect(back.meta.has("lastProvider")).toBe(false);
  });
});

describe("what follows a first login's catalogue load", () => {
  it("is marked lagging before the load's saves, rebuilt once the main interface shows, and waited for by the next login", async () => {
    let releaseSwap: () => void = () => {};
    const swapHeld = new Promise<void>((r) => (releaseSwap = r));
    const back = fakeBackEnd({ hold: (sql) => (sql.includes("ALTER TABLE search_index RENAME TO") ? swapHeld : undefined) });
    const { whenSearchIndexBuilt } = await import("../search/searchIndexBuild");
    const session = await mountSession();
    await act(() => session.current.login(creds("http://panel.test")));
    // The main interface is up while the rebuild still waits for its swap.
    expect(session.current.isLoggedIn).toBe(true);
    await waitFor(() => expect(back.statements.some((s) => s.includes("ALTER TABLE search_index RENAME TO"))).toBe(true));
    // A stop before the rebuild's end leaves the catch-up to do it: the marks come before what the load saves.
    expect(back.metaWrites.indexOf("search_dirty")).toBeGreaterThanOrEqual(0);
    expect(back.metaWrites.indexOf("search_dirty")).toBeLessThan(back.metaWrites.indexOf("lastUpdate"));
    expect(back.metaWrites.indexOf("lastUpdate")).toBeLessThan(back.metaWrites.indexOf("lastProvider"));
    let built = false;
    void whenSearchIndexBuilt().then(() => (built = true));
    // A second login waits for the rebuild before it starts its ingestion.
    let second: Promise<void> = Promise.resolve();
    act(() => {
      second = session.current.login(creds("http://panel.test"));
    });
    await act(() => new Promise((r) => setTimeout(r, 50)));
    expect(built).toBe(false);
    expect(back.calls.filter((c) => c.cmd === "ingest_catalog")).toHaveLength(1);
    await act(async () => {
      releaseSwap();
      await second;
    });
    expect(built).toBe(true);
    expect(back.calls.filter((c) => c.cmd === "ingest_catalog")).toHaveLength(2);
    // Each login rebuilt the whole index once, after its own ingestion.
    const swapsAndIngests = () =>
      back.calls
        .map((c) => (c.cmd === "zoq_db_execute" && String(c.args.query).includes("ALTER TABLE search_index RENAME TO") ? "swap" : c.cmd))
        .filter((c) => c === "ingest_catalog" || c === "swap");
    await waitFor(() => expect(swapsAndIngests()).toEqual(["ingest_catalog", "swap", "ingest_catalog", "swap"]));
  });

  it.each([
    [false, 1],
    [true, 2],
  ])("after a remap that succeeded, guide on = %s: the catalogue is read %i times", async (guideOn, reads) => {
    const back = fakeBackEnd({ remapOk: true });
    const prefs = await import("../stores/Preferences");
    const session = await mountSession();
    if (guideOn) await prefs.setEpgEnabled(true);
    try {
      // The remap ends during the login (its reply comes at once here): by the login's end it has been announced or not.
      await act(() => session.current.login(creds("http://panel.test")));
      await waitFor(() => expect(back.calls.filter((c) => c.cmd === "load_light_catalog")).toHaveLength(reads));
      expect(back.calls.filter((c) => c.cmd === "load_light_catalog")).toHaveLength(reads);
    } finally {
      if (guideOn) await prefs.setEpgEnabled(false);
    }
  });

  it("a manual refresh still rebuilds it before it ends", async () => {
    const back = fakeBackEnd({ vault: JSON.stringify(creds("http://panel.test")), meta: { lastProvider: "http://panel.test" } });
    const session = await mountSession();
    await act(() => session.current.resumeSession());
    await act(() => session.current.refreshSources());
    const cmds = back.calls.map((c) =>
      c.cmd === "zoq_db_execute" && String(c.args.query).includes("ALTER TABLE search_index RENAME TO") ? "swap" : c.cmd,
    );
    expect(cmds.filter((c) => c === "ingest_catalog" || c === "swap")).toEqual(["ingest_catalog", "swap"]);
  });
});

describe("resume", () => {
  it("resumes an empty catalogue with saved credentials, without any ingestion", async () => {
    const back = fakeBackEnd({
      vault: JSON.stringify(creds("http://panel.test")),
      catalog: EMPTY_CATALOG,
      meta: { lastProvider: "http://panel.test" },
    });
    const session = await mountSession();
    await act(() => session.current.resumeSession());
    expect(session.current.isLoggedIn).toBe(true);
    expect(session.current.iptvStatus).toBe("error");
    expect(session.current.lightIndexes?.movies.size).toBe(0);
    expect(back.calls.some((c) => c.cmd === "ingest_catalog" || c.cmd === "ingest_m3u")).toBe(false);
  });

  it("asks for the catalogue beside the account state and builds the indexes in the stored language", async () => {
    const prefs = await import("../stores/Preferences");
    prefs.resetPreferences();
    const back = fakeBackEnd({
      vault: JSON.stringify(creds("http://panel.test")),
      meta: { lastProvider: "http://panel.test" },
      preferences: { language: "fr" },
      catalog: { ...ONE_FILM, categories: [["1", "", "movie"]] },
    });
    const session = await mountSession();
    try {
      await act(() => session.current.resumeSession());
      expect(session.current.isLoggedIn).toBe(true);
      const cmds = back.calls.map((c) =>
        c.cmd === "zoq_db_select" && String(c.args.query).startsWith("SELECT key, value FROM user_preferences") ? "preferences" : c.cmd,
      );
      expect(cmds.indexOf("load_light_catalog")).toBeGreaterThanOrEqual(0);
      expect(cmds.indexOf("load_light_catalog")).toBeLessThan(cmds.lastIndexOf("preferences"));
      expect(cmds.filter((c) => c === "load_light_catalog")).toHaveLength(1);
      expect([...session.current.lightIndexes!.categories.values()].map((c) => c.name)).toEqual(["Sans catégorie"]);
    } finally {
      await i18n.changeLanguage("en");
      prefs.resetPreferences();
    }
  });

  it("without saved credentials ends on its error", async () => {
    fakeBackEnd();
    const session = await mountSession();
    await act(() => session.current.resumeSession());
    expect([session.current.isLoggedIn, session.current.sessionError, session.current.isLoadingSavedData]).toEqual([
      false,
      i18n.t("common:no_saved_data"),
      false,
    ]);
  });
});

describe("title-link counts", () => {
  it("a changed count reaches the settings' rates once, 2 s after the first My List change that shows it", async () => {
    fakeBackEnd({
      vault: JSON.stringify(creds("http://panel.test")),
      meta: { lastProvider: "http://panel.test" },
      catalog: { ...ONE_FILM, movies: { ...ONE_FILM.movies, tmdbId: [550] } },
    });
    const session = await mountSession();
    await act(() => session.current.resumeSession());
    await waitFor(() => expect(session.current.settingsContentCounts).toBeDefined());
    expect(session.current.settingsContentCounts!.tmdbMovieTitleRate).toBe(0);
    const before = titleLinked.calls;
    // An unchanged count starts nothing.
    act(() => void window.dispatchEvent(new CustomEvent("watchlistUpdated")));
    await waitFor(() => expect(titleLinked.calls).toBe(before + 1));
    titleLinked.movies = 1;
    // The 2 s delay on a fake clock, moved once the three counts are taken.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      act(() => {
        for (let i = 0; i < 3; i++) window.dispatchEvent(new CustomEvent("watchlistUpdated"));
      });
      await vi.waitFor(() => expect(titleLinked.calls).toBe(before + 4), { timeout: 30_000 });
      await act(() => vi.advanceTimersByTimeAsync(1999));
      expect(session.current.settingsContentCounts!.tmdbMovieTitleRate).toBe(0);
      await act(() => vi.advanceTimersByTimeAsync(1));
      await vi.waitFor(() => expect(session.current.settingsContentCounts!.tmdbMovieTitleRate).toBe(100), { timeout: 30_000 });
    } finally {
      vi.useRealTimers();
    }
    // One count per change event, and one when the timer takes it: the three events started one timer.
    expect(titleLinked.calls).toBe(before + 5);
  });
});

describe("indexes shared with the title links", () => {
  it("registers the very indexes the session shows, and never a load it dropped", async () => {
    fakeBackEnd({ vault: JSON.stringify(creds("http://panel.test")), meta: { lastProvider: "http://panel.test" } });
    const links = await import("../metadata/titleLinks");
    const session = await mountSession();
    await act(() => session.current.resumeSession());
    expect(session.current.lightIndexes).not.toBeNull();
    expect(links.currentIndexes()).toBe(session.current.lightIndexes);
    // A guide remap reads the indexes again; a logout meanwhile drops what it read.
    await act(async () => {
      window.dispatchEvent(new CustomEvent("epgUpdated"));
      await session.current.logout();
      await new Promise((r) => setTimeout(r, 300));
    });
    expect(session.current.lightIndexes).toBeNull();
    expect(links.currentIndexes()).toBeNull();
  });
});
