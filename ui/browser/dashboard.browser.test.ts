// The home screen in Chromium against the real back end: an account of the
// hosted stand-in (whose relay answers the metadata lists and details), a
// panel of 20,000 entries on 127.0.0.1 whose films and series carry metadata
// ids, and the dashboard's three modes, the hero, continue watching, the
// detail pages, My List and a category's grid, with screenshots in both
// languages at three window sizes.
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import type { BrowserContext, Page } from "playwright-core";
import { beforeAll, describe, expect, it } from "vitest";
import { BridgedPage, FixtureFiles, HarnessProcess, HOSTED_DIR, SHOTS, hostedPresent, startRig, type Rig } from "./support";

const FILMS = 15000;
const KEY = "0123456789abcdef0123456789abcdef";
const SERIES = 4000;
const LIVE = 1000;
const CATEGORIES = 40;
const NOW_S = Math.floor(Date.now() / 1000);

// The stand-in's films and series; the panel offers each, the first film twice.
const STAND_IN_FILMS = [910001, 910002, 910003, 910004, 910005, 910006];
const STAND_IN_SERIES = [920001, 920002];

function filmName(i: number): string {
  if (i === 0) return "FR - The Salt Cartographer 1080p";
  if (i === 6) return "The Salt Cartographer MULTI";
  return `Film ${i} (${1960 + (i % 60)})`;
}

function panelBodies(): Record<string, string> {
  const cat = (i: number) => String((i % CATEGORIES) + 1);
  const categories = (kind: string) =>
    Array.from({ length: CATEGORIES }, (_, i) => ({ category_id: String(i + 1), category_name: `${kind} ${i + 1}`, parent_id: 0 }));
  const films = Array.from({ length: FILMS }, (_, i) => ({
    num: i + 1,
    name: filmName(i),
    stream_type: "movie",
    stream_id: i + 1,
    stream_icon: i % 10 === 9 ? "" : `http://img.test/movies/${i}.jpg`,
    tmdb: i < 6 ? String(STAND_IN_FILMS[i]) : i === 6 ? "910001" : i % 3 === 0 ? String(100000 + i) : "",
    // The first films came in this week.
    added: String(i < 4 ? NOW_S - 3600 * (i + 1) : 1600000000 + i),
    category_id: cat(i),
    container_extension: i % 2 ? "mkv" : "mp4",
  }));
  const series = Array.from({ length: SERIES }, (_, i) => ({
    num: i + 1,
    name: i < 2 ? ["Station Meridian", "The Quiet Foundry"][i] : `Série ${i}`,
    series_id: i + 1,
    cover: `http://img.test/series/${i}.jpg`,
    tmdb: i < 2 ? String(STAND_IN_SERIES[i]) : i % 2 === 0 ? String(500000 + i) : "",
    last_modified: String(1600000000 + i),
    category_id: cat(i),
  }));
  const live = Array.from({ length: LIVE }, (_, i) => ({
    num: i + 1,
    name: `Chaîne ${i}`,
    stream_type: "live",
    stream_id: i + 1,
    stream_icon: "",
    epg_channel_id: "",
    category_id: cat(i),
  }));
  const episodes = (season: number) =>
    Array.from({ length: 3 }, (_, e) => ({
      id: String(90000 + season * 100 + e),
      episode_num: e + 1,
      title: `Épisode ${e + 1}`,
      container_extension: "mkv",
      info: { duration: "00:42:00" },
    }));
  const lists: Record<string, unknown> = {
    get_vod_streams: films,
    get_series: series,
    get_live_streams: live,
    get_vod_categories: categories("Films"),
    get_series_categories: categories("Séries"),
    get_live_categories: categories("Chaînes"),
    get_series_info: { info: { name: "Station Meridian" }, episodes: { "1": episodes(1), "2": episodes(2) } },
  };
  return Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, JSON.stringify(v)]));
}

// A poster for the panel's icons: a coloured card, so that screenshots show posters.
function poster(path: string): string {
  const n = Number(/(\d+)\.jpg$/.exec(path)?.[1] ?? 0);
  const hue = (n * 47) % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="300"><rect width="200" height="300" fill="hsl(${hue},45%,30%)"/><circle cx="100" cy="120" r="46" fill="hsl(${hue},55%,55%)"/></svg>`;
}

// Started by the describe block below, which needs the hosted stand-in.
let rig: Rig;

// A playlist of films without metadata ids: the metadata stand-in's trending films by their titles and years, among others.
const playlistFiles = new FixtureFiles({});
async function filmPlaylist(): Promise<string> {
  const { createTmdb } = (await import(pathToFileURL(join(HOSTED_DIR, "lib/tmdb.mjs")).href)) as {
    createTmdb(): {
      answer(p: string, sp: URLSearchParams): { results: Array<{ media_type?: string; title?: string; release_date?: string }> };
    };
  };
  const trending = createTmdb()
    .answer("/trending/all/week", new URLSearchParams({ language: "en-US" }))
    .results.filter((r) => r.media_type === "movie" && r.title);
  const names = [
    ...trending.map((r) => `${r.title} (${(r.release_date ?? "").slice(0, 4)})`),
    ...Array.from({ length: 200 }, (_, i) => `Filler Film ${i} (2001)`),
  ];
  const lines = ["#EXTM3U"];
  names.forEach((name, i) => {
    lines.push(`#EXTINF:-1 tvg-logo="http://img.test/movies/${i}.jpg" group-title="Films",${name}`);
    lines.push(`http://127.0.0.1:9/movie/u/p/${i + 1}.mp4`);
  });
  return lines.join("\n") + "\n";
}

async function signUp(email: string, password: string) {
  const created = await fetch(`${rig.hosted.url}/auth/v1/signup`, {
    method: "POST",
    headers: { apikey: rig.hosted.anonKey, "content-type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  expect(created.ok).toBe(true);
  const mails = (await (
    await fetch(`${rig.hosted.url}/__test/mails?to=${encodeURIComponent(email)}`, { headers: { apikey: rig.hosted.anonKey } })
  ).json()) as Array<{ type: string; link: string }>;
  await fetch(mails.find((m) => m.type === "signup")!.link, { redirect: "manual" });
}

/** Routes the image hosts to loopback: metadata images to the stand-in, panel icons to drawn posters. */
async function routeImages(context: BrowserContext) {
  const tmdbOrigin = new URL(rig.hosted.tmdbUrl).origin;
  // The video service's thumbnails and anything else off this machine never load (the later routes come first).
  await context.route(/^https?:\/\/(?!127\.0\.0\.1)/, (route) => route.abort());
  await context.route("https://image.tmdb.org/**", async (route) => {
    const path = new URL(route.request().url()).pathname;
    const answer = await fetch(`${tmdbOrigin}${path}`);
    await route.fulfill({ status: answer.status, contentType: "image/png", body: Buffer.from(await answer.arrayBuffer()) });
  });
  await context.route("http://img.test/**", (route) =>
    route.fulfill({ status: 200, contentType: "image/svg+xml", body: poster(new URL(route.request().url()).pathname) }),
  );
}

interface Session {
  page: Page;
  calls: BridgedPage["calls"];
  harness: HarnessProcess;
  context: BrowserContext;
  close(): Promise<void>;
}

/** A page pointed at the hosted stand-in and its metadata service, with the image hosts routed to loopback. */
function openHostedPage(locale: "en-US" | "fr-FR", viewport: { width: number; height: number }) {
  return rig.open({
    viewport,
    locale,
    prepare: async (context) => {
      await context.addInitScript(
        ([url, key, tmdb]) =>
          Object.assign(globalThis, { __ZOQ_TEST_HOSTED_URL__: url, __ZOQ_TEST_HOSTED_KEY__: key, __ZOQ_TEST_TMDB_URL__: tmdb }),
        [rig.hosted.url, rig.hosted.anonKey, rig.hosted.tmdbUrl],
      );
      await routeImages(context);
    },
  });
}

async function openMain(
  email: string,
  password: string,
  locale: "en-US" | "fr-FR",
  viewport = { width: 1366, height: 768 },
  clock = false,
): Promise<Session> {
  const { page, calls, harness, context, close } = await openHostedPage(locale, viewport);
  if (clock) await page.clock.install();
  await page.goto(rig.server.origin + "/");
  await page.waitForSelector("[data-page-state=SupabaseAuthPage]");
  if (email === GUEST) {
    await page.click(".supabase-auth__guest");
  } else {
    await page.fill("#auth-email", email);
    await page.fill("#auth-password", password);
    await page.click(".supabase-auth__submit");
    await page.waitForSelector("[data-page-state=ProfileSelectorPage]", { timeout: 30000 });
    await page.click(".profile-card >> nth=0");
  }
  await page.waitForSelector("[data-page-state=XtreamLoginPage], [data-page-state=MainApp]", { timeout: 30000 });
  if (await page.$("[data-page-state=XtreamLoginPage]")) {
    await page.fill("#source-host", rig.panel.host);
    await page.fill("#source-username", rig.panel.username);
    await page.fill("#source-password", rig.panel.password);
    await page.click(".xtream-login__submit");
  }
  await page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
  return { page, calls, harness, context, close: () => close() };
}

/** Signs in as no one: the guest mode. */
const GUEST = "";

const rowTitles = (page: Page) => page.$$eval(".dashboard-mode-content .carousel-title", (els) => els.map((e) => e.textContent));
const rowCards = (page: Page, title: string) =>
  page.$$eval(
    ".dashboard-mode-content .carousel-row",
    (rows, t) =>
      Array.from(rows.find((r) => r.querySelector(".carousel-title")?.textContent === t)?.querySelectorAll(".carousel-card") ?? [], (c) =>
        c.getAttribute("aria-label"),
      ),
    title,
  );

/** Scrolls the dashboard down step by step, so that every row mounts on its way. */
async function scrollDashboard(page: Page) {
  for (let i = 0; i < 12; i++) {
    await page.$eval(".dashboard-page", (e) => e.scrollBy(0, 500));
    await page.waitForTimeout(80);
  }
}

/** Scrolls the first category row to its end (its cards are drawn only near the view) and opens "See All". */
async function openFirstSeeAll(page: Page) {
  await page.waitForSelector(".dashboard-mode-content:not(.mode-switching) .iptv-category-section");
  await page.waitForTimeout(300);
  await page.$eval(".iptv-category-section .content-carousel", (e) => (e.scrollLeft = e.scrollWidth));
  await page.click(".iptv-category-section >> nth=0 >> .carousel-card.action-button");
}

/** The labels of a drop-down list's options, read from its list in the body. */
const dropdownLabels = (page: Page, id: string) =>
  page.$$eval(`#${id}-listbox .zoq-dropdown__item-label`, (o) => o.map((x) => x.textContent));

async function shot(page: Page, name: string) {
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

describe.skipIf(!hostedPresent)("the dashboard", () => {
  const email = `home-${Date.now()}@example.com`;
  const password = "correct horse 9";

  rig = startRig({
    hosted: true,
    panel: { username: "viewer", password: "s3cr&t P@ss", bodies: panelBodies() },
    servers: [playlistFiles],
    browser: true,
    shots: true,
    timeout: 120000,
  });
  beforeAll(() => signUp(email, password));

  it("shows the suggestion rows matched to the catalogue, the films and series modes, continue watching and the hero's rotation", async () => {
    const s = await openMain(email, password, "en-US");
    const { page } = s;
    await page.waitForSelector(".hero-banner:not(.skeleton)", { timeout: 30000 });
    await page.waitForSelector(".dashboard-mode-switch");

    // The lists name titles the panel offers and some it does not: only the offered ones show, once each.
    // The stand-in's trending list, all of whose titles the panel offers (two films share a name).
    const { createTmdb } = (await import(pathToFileURL(join(HOSTED_DIR, "lib/tmdb.mjs")).href)) as {
      createTmdb(): { answer(p: string, sp: URLSearchParams): { results: Array<{ title?: string; name?: string }> } };
    };
    const listed = createTmdb().answer("/trending/all/week", new URLSearchParams({ language: "en-US" })).results;
    expect(await rowCards(page, "Trending now")).toEqual(listed.map((r) => r.title ?? r.name));
    const titles = await rowTitles(page);
    expect(titles).toContain("Trending now");
    expect(titles).toContain("Recently added movies");
    await scrollDashboard(page);
    expect(await rowTitles(page)).toContain("New movies this week");
    expect(await rowCards(page, "Recently added movies")).toEqual(expect.arrayContaining(["Nine Lanterns", "Orbit of Small Hours"]));
    expect(await rowCards(page, "Recently added series")).toEqual(["Station Meridian"]);
    // The week's films with a metadata id, newest first, their titles cleaned.
    expect(await rowCards(page, "New movies this week")).toEqual(["The Salt Cartographer", "Film 1", "Film 2", "Film 3"]);
    await shot(page, "dashboard-suggestions-1366-en");

    // A film played earlier shows in continue watching with its share.
    await page.evaluate(async () => {
      const m = (
        window as unknown as {
          __zoqModules: { SQLite: { getDatabase(): Promise<{ execute(q: string, v: unknown[]): Promise<unknown> }> } };
        }
      ).__zoqModules;
      const db = await m.SQLite.getDatabase();
      await db.execute(
        "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, time_seconds, duration_seconds, updated_at, container_extension) VALUES ('movie', 3, 910003, 'Orbit of Small Hours', 2520, 6000, ?, 'mp4')",
        [Date.now()],
      );
      window.dispatchEvent(new CustomEvent("playbackPositionUpdated"));
    });
    await expect.poll(() => rowCards(page, "Continue Watching")).toEqual(["Orbit of Small Hours"]);
    expect(
      await page.$eval(
        ".carousel-row:has(.carousel-title:text-is('Continue Watching')) .card-progress-fill",
        (e) => (e as HTMLElement).style.width,
      ),
    ).toBe("42%");

    // Films mode: one row per category, ten cards then "See All".
    await page.click(".dashboard-mode-btn[data-mode=films]");
    await page.waitForSelector(".iptv-category-section");
    expect(await page.getAttribute(".iptv-category-section", "data-see-all")).toBe("true");
    await page.$eval(".iptv-category-section .content-carousel", (e) => (e.scrollLeft = e.scrollWidth));
    await expect
      .poll(() => page.$$eval(".iptv-category-section >> nth=0 >> .carousel-card", (c) => c.at(-1)?.getAttribute("aria-label")))
      .toBe("See All");
    await shot(page, "dashboard-films-1366-en");

    await page.click(".dashboard-mode-btn[data-mode=series]");
    await page.waitForSelector(".iptv-category-section:has-text('Séries')");
    await shot(page, "dashboard-series-1366-en");
    await s.close();
  }, 240000);

  it("rotates the hero on the clock and holds it under the mouse", async () => {
    const s = await openMain(email, password, "en-US", undefined, true);
    const { page } = s;
    await page.waitForSelector(".hero-banner[data-hero-index]", { timeout: 30000 });
    const dots = await page.$$(".hero-dot");
    expect(dots.length).toBeGreaterThan(1);
    await page.mouse.move(5, 760);
    expect(await page.getAttribute(".hero-banner", "data-hero-index")).toBe("0");
    await page.clock.runFor(18_600);
    await expect.poll(() => page.getAttribute(".hero-banner", "data-hero-index")).toBe("1");
    await page.hover(".hero-content");
    await page.clock.runFor(40_000);
    expect(await page.getAttribute(".hero-banner", "data-hero-index")).toBe("1");
    await s.close();
  }, 240000);

  it("draws the hero at 85% of the view under the rows that rise into it, zooming and fading its picture; My List's grid, badges and moves", async () => {
    for (const viewport of [
      { width: 1920, height: 1080 },
      { width: 1366, height: 768 },
    ]) {
      const s = await openMain(email, password, "en-US", viewport);
      const { page } = s;
      await page.waitForSelector(".hero-banner:not(.skeleton):not(.fading)", { timeout: 30000 });
      await page.waitForSelector(".dashboard-mode-switch");
      const hero = await page.evaluate(() => {
        const banner = document.querySelector(".hero-banner")!.getBoundingClientRect();
        const picture = document.querySelector(".hero-backdrop__picture")!;
        const style = getComputedStyle(picture);
        const mask = getComputedStyle(document.querySelector(".hero-backdrop")!);
        const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
        const modes = document.querySelector(".dashboard-mode-switch")!.getBoundingClientRect();
        // What the pointer meets where the mode buttons cross into the banner.
        const atModes = document.elementFromPoint(modes.left + 4, modes.top + modes.height / 2);
        return {
          height: banner.height,
          rem,
          overlap: banner.bottom - modes.top,
          modesOnTop: atModes?.closest(".dashboard-mode-switch") !== null,
          animation: [style.animationName, style.animationDuration, style.animationDirection, style.animationIterationCount],
          picture: style.backgroundImage,
          mask: mask.maskImage || mask.getPropertyValue("-webkit-mask-image"),
        };
      });
      expect(hero.height).toBeCloseTo(Math.min(0.85 * viewport.height, 56.25 * hero.rem), 0);
      // The rows start 15% of the view's height above the banner's bottom (less the switch's own top margin).
      expect(hero.overlap).toBeCloseTo(0.15 * viewport.height - 1.25 * hero.rem, 0);
      expect(hero.modesOnTop).toBe(true);
      expect(hero.animation).toEqual(["kenBurns", "25s", "alternate", "infinite"]);
      expect(hero.picture).toMatch(/^url\(/);
      expect(hero.mask).toMatch(/^linear-gradient\(rgb\(0, 0, 0\) \d+%, rgba\(0, 0, 0, 0\) 100%\)$/);
      await shot(page, `dashboard-hero-${viewport.width}-en`);

      // My List: three titles, each with its kind's picture badge, in columns of clamp(9.5rem, 12vw, 13rem).
      await page.evaluate(async () => {
        const { Watchlist } = (window as unknown as { __zoqModules: { Watchlist: { addToWatchlist(...a: unknown[]): Promise<void> } } })
          .__zoqModules;
        await Watchlist.addToWatchlist(2, 910002, "movie");
        await Watchlist.addToWatchlist(3, 910003, "movie");
        await Watchlist.addToWatchlist(1, 920001, "series");
      });
      await page.click(".nav-item[title='My List']");
      await expect.poll(() => page.$$eval(".watchlist-card:not(.watchlist-card--skeleton)", (e) => e.length), { timeout: 15000 }).toBe(3);
      const grid = await page.evaluate(() => {
        const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
        const widths = Array.from(document.querySelectorAll(".watchlist-card"), (c) => c.getBoundingClientRect().width);
        const badges = Array.from(document.querySelectorAll<HTMLImageElement>(".watchlist-card .type-badge img"), (i) => [
          i.closest(".watchlist-card")!.getAttribute("data-media-type"),
          i.alt,
          i.complete && i.naturalWidth > 0,
        ]);
        return { rem, widths, badges };
      });
      const column = Math.min(Math.max(9.5 * grid.rem, 0.12 * viewport.width), 13 * grid.rem);
      for (const w of grid.widths) expect(w).toBeCloseTo(column, 0);
      expect(grid.badges).toEqual([
        ["series", "Series", true],
        ["movie", "Film", true],
        ["movie", "Film", true],
      ]);

      // A removal and an addition are animated.
      await page.evaluate(() => {
        const seen: Array<{ target: string; duration: unknown; easing: unknown }> = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (this: Element, frames, options) {
          if (this.closest(".watchlist-grid") && typeof options === "object")
            seen.push({ target: this.className, duration: options.duration, easing: options.easing });
          return animate.call(this, frames, options);
        };
        Object.assign(window, { __gridAnimations: seen });
      });
      const gridAnimations = () =>
        page.evaluate(
          () => (window as unknown as { __gridAnimations: Array<{ target: string; duration: unknown; easing: unknown }> }).__gridAnimations,
        );
      await page.click(".watchlist-card >> nth=0 >> .card-watchlist-btn");
      await expect.poll(() => page.$$eval(".watchlist-card:not(.watchlist-card--skeleton)", (e) => e.length), { timeout: 15000 }).toBe(2);
      await expect.poll(async () => (await gridAnimations()).length, { timeout: 15000 }).toBeGreaterThan(0);
      await page.evaluate(async () => {
        const { Watchlist } = (window as unknown as { __zoqModules: { Watchlist: { addToWatchlist(...a: unknown[]): Promise<void> } } })
          .__zoqModules;
        await Watchlist.addToWatchlist(4, 910004, "movie");
      });
      await expect.poll(() => page.$$eval(".watchlist-card:not(.watchlist-card--skeleton)", (e) => e.length), { timeout: 15000 }).toBe(3);
      const moves = await gridAnimations();
      // The cards that stay move over 250 ms eased in and out; the library fades the leaving card out
      // and the new one in from that same duration.
      expect([...new Set(moves.map((m) => `${m.target.split(" ")[0]} ${m.duration} ${m.easing}`))].sort()).toEqual(
        expect.arrayContaining(["watchlist-card 250 ease-in-out", "watchlist-card 250 ease-out", "watchlist-card 375 ease-in"]),
      );
      await shot(page, `watchlist-${viewport.width}-en`);

      // Asked for reduced motion, the grid moves nothing.
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.click(".nav-item[title='Home']");
      await page.waitForSelector(".dashboard-mode-switch");
      await page.click(".nav-item[title='My List']");
      await expect.poll(() => page.$$eval(".watchlist-card:not(.watchlist-card--skeleton)", (e) => e.length), { timeout: 15000 }).toBe(3);
      const before = (await gridAnimations()).length;
      await page.click(".watchlist-card >> nth=0 >> .card-watchlist-btn");
      await expect.poll(() => page.$$eval(".watchlist-card:not(.watchlist-card--skeleton)", (e) => e.length), { timeout: 15000 }).toBe(2);
      await page.waitForTimeout(300);
      expect((await gridAnimations()).length).toBe(before);
      // Leave the list empty for the other cases.
      await page.evaluate(async () => {
        const { Watchlist } = (
          window as unknown as { __zoqModules: { Watchlist: { removeFromWatchlist(...a: unknown[]): Promise<void> } } }
        ).__zoqModules;
        for (const [id, tmdb] of [
          [2, 910002],
          [3, 910003],
          [4, 910004],
        ])
          await Watchlist.removeFromWatchlist(id, tmdb, "movie");
        await Watchlist.removeFromWatchlist(1, 920001, "series");
      });
      await s.close();
    }
  }, 300000);

  it("fills the suggestions of a playlist of films without metadata ids: skeleton rows while its titles are linked, then the linked titles", async () => {
    playlistFiles.files["/films.m3u"] = await filmPlaylist();
    const { page, close } = await openHostedPage("en-US", { width: 1366, height: 768 });
    try {
      await page.goto(rig.server.origin + "/");
      await page.click(".supabase-auth__guest");
      await page.click("text=M3U link");
      await page.fill("#source-m3u", playlistFiles.url("/films.m3u"));
      await page.click(".xtream-login__submit");
      await page.waitForSelector("[data-page-state=MainApp]", { timeout: 60000 });
      await page.waitForSelector(".dashboard-mode-switch", { timeout: 60000 });
      const shown = () => page.$$eval(".dashboard-mode-content .carousel-title, .dashboard-mode-content .skeleton-line", (e) => e.length);
      await expect.poll(shown, { timeout: 15000 }).toBeGreaterThan(0);
      await shot(page, "dashboard-playlist-linking-1366-en");
      await expect.poll(() => rowCards(page, "Trending now"), { timeout: 90000 }).not.toEqual([]);
      await shot(page, "dashboard-playlist-linked-1366-en");
    } finally {
      await close();
    }
  }, 240000);

  it("opens a film with its two versions and plays it, a series with its seasons, adds and removes from My List and opens a category's grid", async () => {
    const s = await openMain(email, password, "en-US", { width: 1920, height: 1080 });
    const { page, calls } = s;
    await page.waitForSelector(".hero-banner:not(.skeleton)", { timeout: 30000 });
    await scrollDashboard(page);
    await page.click(
      ".carousel-row:has(.carousel-title:text-is('New movies this week')) .carousel-card[aria-label='The Salt Cartographer']",
    );
    await page.waitForSelector(".movie-detail-page.state-ready", { timeout: 20000 });
    expect(await dropdownLabels(page, "source-selector")).toEqual(["FR - The Salt Cartographer 1080p", "The Salt Cartographer MULTI"]);
    // English interface: the MULTI version first.
    expect(await page.textContent("#source-selector .zoq-dropdown__value")).toBe("The Salt Cartographer MULTI");
    await shot(page, "detail-movie-1920-en");

    // My List from the details.
    await page.click(".detail-actions .watchlist-btn");
    await page.waitForSelector(".detail-actions .watchlist-btn--added");

    // The trailer opens through the shell's opener.
    if (await page.$(".detail-trailer-card")) {
      await page.click(".detail-trailer-card");
      await expect.poll(() => calls.filter((c) => c.cmd === "plugin:opener|open_url").length).toBe(1);
      expect(String(calls.find((c) => c.cmd === "plugin:opener|open_url")!.args.url)).toMatch(/^https:\/\/www\.youtube\.com\/watch\?v=/);
      // Where the shell does not open it, the address is shown in a dialog instead.
      // The dialog comes once the opener's refusal is back, which may be after the click returned.
      if (await page.waitForSelector(".confirm-modal-backdrop", { timeout: 15000 }).catch(() => null)) await page.keyboard.press("Escape");
      await page.waitForSelector(".confirm-modal-backdrop", { state: "detached" });
    }

    // My List shows the film; removing it from its card empties the list.
    await page.click(".detail-back-btn");
    await page.waitForSelector(".movie-detail-page", { state: "detached" });
    await page.click(".nav-item[title='My List']");
    await page.waitForSelector(".watchlist-card");
    // The cards are drawn before their names, which come with the list's metadata read.
    await expect.poll(() => page.$$eval(".watchlist-card__name", (e) => e.map((x) => x.textContent))).toEqual(["The Salt Cartographer"]);
    await page.click(".watchlist-card .card-watchlist-btn");
    await page.waitForSelector(".watchlist-empty");

    // A series: its seasons and episodes from the panel, the metadata's titles over them.
    await page.click(".nav-item[title='Home']");
    await page.waitForSelector(".dashboard-mode-switch");
    await page.click(".carousel-row:has(.carousel-title:text-is('Recently added series')) .carousel-card[aria-label='Station Meridian']");
    await page.waitForSelector(".series-detail-page.state-ready .episode-card", { timeout: 20000 });
    expect(await dropdownLabels(page, "season-selector")).toEqual(["Season 1", "Season 2"]);
    expect(await page.$$eval(".episode-card", (e) => e.length)).toBe(3);
    expect(await page.textContent(".episode-card >> nth=0 >> .episode-card__duration")).toBe("42 min");
    // My List from a card of the dashboard, once the series is closed.
    await shot(page, "detail-series-1920-en");
    await page.click(".detail-back-btn");
    await page.waitForSelector(".series-detail-page", { state: "detached" });
    const card = ".carousel-row:has(.carousel-title:text-is('Recently added series')) .carousel-card[aria-label='Station Meridian']";
    await page.hover(card);
    await page.click(`${card} .card-watchlist-btn`);
    await page.waitForSelector(`${card}.carousel-card--in-watchlist`);
    await page.click(`${card} .card-watchlist-btn`);
    await page.waitForSelector(`${card}:not(.carousel-card--in-watchlist)`);

    // A category's "See All" opens its whole grid, drawn only near the view.
    await page.click(".dashboard-mode-btn[data-mode=films]");
    await page.waitForSelector(".iptv-category-section[data-see-all=true]");
    const name = await page.$eval(".iptv-category-section .iptv-category-title", (e) => e.textContent);
    await openFirstSeeAll(page);
    await page.waitForSelector(".category-detail-page .category-detail-card");
    expect(await page.textContent(".category-detail-header h1")).toBe(name);
    expect(await page.textContent(".category-count")).toBe(`${FILMS / CATEGORIES} titles`);
    const mounted = await page.$$eval(".category-detail-card", (e) => e.length);
    expect(mounted).toBeLessThan(60);
    await shot(page, "category-grid-1920-en");
    await page.click(".category-back-btn");
    await page.waitForSelector(".category-detail-page", { state: "detached" });

    // Play starts the player on the chosen version's stream.
    await page.click(".dashboard-mode-btn[data-mode=suggestions]");
    await scrollDashboard(page);
    await page.click(
      ".carousel-row:has(.carousel-title:text-is('New movies this week')) .carousel-card[aria-label='The Salt Cartographer']",
    );
    await page.waitForSelector(".movie-detail-page.state-ready", { timeout: 20000 });
    await page.click(".detail-play-btn");
    // The player starts its engine and records the start of the chosen version (stream 7, the MULTI one).
    await expect.poll(() => calls.some((c) => c.cmd === "zoq_mpv_init"), { timeout: 15000 }).toBe(true);
    await expect
      .poll(() =>
        calls.some(
          (c) =>
            c.cmd === "zoq_db_execute" &&
            String(c.args.query).startsWith("INSERT INTO playback_progress") &&
            (c.args.values as unknown[])[1] === 7,
        ),
      )
      .toBe(true);
    await s.close();
  }, 300000);

  it("picks a season with the keyboard, restarts one episode and then the whole season, and remembers the season", async () => {
    const s = await openMain(email, password, "en-US");
    const { page } = s;
    type Db = { execute(q: string, v?: unknown[]): Promise<unknown>; select(q: string, v?: unknown[]): Promise<Array<{ n: number }>> };
    const sql = (query: string, values: unknown[] = []) =>
      page.evaluate(
        async ([q, v]) => {
          const m = (window as unknown as { __zoqModules: { SQLite: { getDatabase(): Promise<Db> } } }).__zoqModules;
          const db = await m.SQLite.getDatabase();
          return q.startsWith("SELECT") ? db.select(q, v) : db.execute(q, v);
        },
        [query, values] as const,
      );
    const openSeries = async () => {
      await page.waitForSelector(".dashboard-mode-switch", { timeout: 30000 });
      await page.click(".carousel-row:has(.carousel-title:text-is('Recently added series')) .carousel-card[aria-label='Station Meridian']");
      await page.waitForSelector(".series-detail-page.state-ready .episode-card", { timeout: 20000 });
    };
    const firstEpisode = () => page.getAttribute(".episode-card >> nth=0", "data-episode-id");
    await openSeries();
    expect(await firstEpisode()).toBe("90100");

    // The keyboard: Arrow Down opens the list on the chosen season under its button, a second moves down, Enter picks.
    const trigger = "#season-selector .zoq-dropdown__trigger";
    await page.focus(trigger);
    await page.keyboard.press("ArrowDown");
    await page.waitForSelector("#season-selector-listbox.zoq-dropdown__panel--open");
    // The page may still be sliding in: the list ends under its button.
    const offset = () =>
      page.evaluate(
        ([b, l]) => {
          const button = document.querySelector(b)!.getBoundingClientRect();
          const list = document.querySelector(l)!.getBoundingClientRect();
          return [Math.round(list.top - button.bottom), Math.round(list.left - button.left)];
        },
        [trigger, "#season-selector-listbox"] as const,
      );
    await expect.poll(offset, { timeout: 30000 }).toEqual([4, 0]);
    expect(await page.textContent("#season-selector-listbox .zoq-dropdown__item--focused")).toContain("Season 1");
    await page.keyboard.press("ArrowDown");
    await shot(page, "detail-series-seasons-open-1366-en");
    await page.keyboard.press("Enter");
    await expect.poll(firstEpisode).toBe("90200");
    expect(await page.textContent("#season-selector .zoq-dropdown__value")).toBe("Season 2");
    // Escape closes an open list and leaves the page open.
    await page.keyboard.press(" ");
    await page.waitForSelector("#season-selector-listbox.zoq-dropdown__panel--open");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#season-selector-listbox:not(.zoq-dropdown__panel--open)", { state: "attached" });
    expect(await page.$(".series-detail-page")).not.toBeNull();

    // Two episodes of the season were played earlier: each shows its restart button, the season its reset.
    for (const [id, ep] of [
      [90200, 1],
      [90201, 2],
    ])
      await sql(
        "INSERT INTO playback_progress (content_type, stream_id, tmdb_id, title, series_id, season_number, episode_number, time_seconds, duration_seconds, updated_at, container_extension) VALUES ('episode', ?, 920001, 'Station Meridian', 1, 2, ?, 1260, 2520, ?, 'mkv')",
        [id, ep, Date.now()],
      );
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("playbackPositionUpdated")));
    await expect.poll(() => page.$$eval(".episode-card__restart", (e) => e.length)).toBe(2);
    expect(await page.$eval(".episode-card >> nth=0 >> .card-progress-fill", (e) => (e as HTMLElement).style.width)).toBe("50%");
    await page.waitForSelector(".season-reset-btn");
    await shot(page, "detail-series-progress-1366-en");
    const saved = async () =>
      ((await sql("SELECT COUNT(*) AS n FROM playback_progress WHERE stream_id IN (90200, 90201)")) as Array<{ n: number }>)[0].n;

    await page.click(".episode-card >> nth=0 >> .episode-card__restart");
    await page.waitForSelector(".detail-toast");
    await expect.poll(saved).toBe(1);
    expect(await page.$$eval(".episode-card__restart", (e) => e.length)).toBe(1);

    await page.click(".season-reset-btn");
    await expect.poll(saved).toBe(0);
    await page.waitForSelector(".season-reset-btn", { state: "detached" });
    expect(await page.$$eval(".episode-card__restart", (e) => e.length)).toBe(0);

    // The chosen season is the one a later opening shows.
    await page.click(".detail-back-btn");
    await page.waitForSelector(".series-detail-page", { state: "detached" });
    await openSeries();
    await expect.poll(firstEpisode).toBe("90200");
    await s.close();
  }, 240000);

  it("shows the metadata rows and details to a guest, through the guest relay and then with a personal key", async () => {
    const tmdbOrigin = new URL(rig.hosted.tmdbUrl).origin;
    const requests = async () =>
      ((await (await fetch(`${tmdbOrigin}/__test/requests`)).json()) as Array<{ path: string; query: Record<string, string> }>).map(
        (r) => ({ path: r.path, key: r.query.api_key }),
      );
    const { createTmdb } = (await import(pathToFileURL(join(HOSTED_DIR, "lib/tmdb.mjs")).href)) as {
      createTmdb(): { answer(p: string, sp: URLSearchParams): { results: Array<{ title?: string; name?: string }> } };
    };
    const listed = createTmdb()
      .answer("/trending/all/week", new URLSearchParams({ language: "en-US" }))
      .results.map((r) => r.title ?? r.name);
    await fetch(`${tmdbOrigin}/__test/requests`, { method: "DELETE" });

    const s = await openMain(GUEST, "", "en-US");
    const { page } = s;
    await page.waitForSelector(".hero-banner:not(.skeleton)", { timeout: 60000 });
    expect(await rowCards(page, "Trending now")).toEqual(listed);
    const relayed = await requests();
    expect(relayed.map((r) => r.path)).toContain("/trending/all/week");
    expect(relayed.filter((r) => r.key === KEY)).toEqual([]);

    // A personal key: the lists and details come straight from the metadata service with it.
    await page.evaluate(async (key) => {
      type Db = { execute(q: string, v?: unknown[]): Promise<unknown> };
      const m = (window as unknown as { __zoqModules: { SQLite: { getDatabase(): Promise<Db> } } }).__zoqModules;
      const db = await m.SQLite.getDatabase();
      await db.execute("INSERT OR REPLACE INTO meta (key, value) VALUES ('tmdb_personal_key', ?)", [key]);
      await db.execute("DELETE FROM cache_lists");
      await db.execute("DELETE FROM tmdb_details_cache");
    }, KEY);
    await fetch(`${tmdbOrigin}/__test/requests`, { method: "DELETE" });
    await page.reload();
    await page.waitForSelector(".hero-banner:not(.skeleton)", { timeout: 60000 });
    expect(await rowCards(page, "Trending now")).toEqual(listed);
    await page.click(".carousel-row:has(.carousel-title:text-is('Trending now')) .carousel-card[aria-label='The Salt Cartographer']");
    await page.waitForSelector(".movie-detail-page.state-ready", { timeout: 20000 });
    const direct = await requests();
    expect(direct.filter((r) => r.key === KEY).map((r) => r.path)).toEqual(expect.arrayContaining(["/trending/all/week", "/movie/910001"]));
    expect(direct.filter((r) => r.key !== KEY)).toEqual([]);
    await shot(page, "detail-movie-guest-key-1366-en");
    await s.close();
  }, 300000);

  it.each(["en-US", "fr-FR"] as const)(
    "fits every mode, a detail page and a category grid at three sizes in %s",
    async (locale) => {
      const lang = locale.slice(0, 2);
      const s = await openMain(email, password, locale);
      const { page } = s;
      await page.waitForSelector(".hero-banner:not(.skeleton)", { timeout: 30000 });
      await page.waitForSelector(".dashboard-mode-switch");
      for (const [w, h] of [
        [1366, 768],
        [1920, 1080],
        [2560, 1440],
      ]) {
        await page.setViewportSize({ width: w, height: h });
        for (const mode of ["suggestions", "films", "series"]) {
          await page.click(`.dashboard-mode-btn[data-mode=${mode}]`);
          await page.waitForTimeout(500);
          await shot(page, `dashboard-${mode}-${w}-${lang}`);
          // No text key in place of its text, and the mode buttons keep their labels on one line.
          expect(
            await page.$$eval(".dashboard-page *", (els) =>
              els.some((e) => e.childElementCount === 0 && /^[a-z]+:[a-z_]+$/.test(e.textContent ?? "")),
            ),
          ).toBe(false);
          expect(await page.$$eval(".dashboard-mode-btn", (els) => els.every((e) => e.scrollWidth <= e.clientWidth + 1))).toBe(true);
        }
        await page.click(".dashboard-mode-btn[data-mode=films]");
        await openFirstSeeAll(page);
        await page.waitForSelector(".category-detail-card");
        await shot(page, `category-grid-${w}-${lang}`);
        await page.click(".category-back-btn");
        await page.waitForSelector(".category-detail-page", { state: "detached" });
        await page.click(".dashboard-mode-btn[data-mode=suggestions]");
        await page.waitForTimeout(400);
        await page.click(".carousel-row >> nth=0 >> .carousel-card >> nth=0");
        await page.waitForSelector(".movie-detail-page.state-ready, .series-detail-page.state-ready", { timeout: 20000 });
        await shot(page, `detail-${w}-${lang}`);
        const buttons = await page.$$eval(".detail-actions > *", (els) =>
          els.map((e) => e.getBoundingClientRect()).map((r) => [r.left, r.right, r.top]),
        );
        for (let i = 1; i < buttons.length; i++)
          if (buttons[i][2] === buttons[i - 1][2]) expect(buttons[i][0]).toBeGreaterThanOrEqual(buttons[i - 1][1]);
        await page.click(".detail-back-btn");
        await page.waitForSelector(".movie-detail-page, .series-detail-page", { state: "detached" });
      }
      await s.close();
    },
    300000,
  );
});
