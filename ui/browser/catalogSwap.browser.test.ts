// The refreshed catalogue of a panel whose lists changed, in Chromium against
// the real back end and a fixture panel on 127.0.0.1, on the page's fake
// clock: the automatic refresh writes the new lists, the page prepares the
// new catalogue off screen and installs it only at a tab change, never while
// a video plays.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SHOTS, changePanelCatalog, startRig } from "./support";

const BEFORE = { movies: 30, series: 8, live: 12, categories: 3 };
const AFTER = { movies: 45, series: 8, live: 12, categories: 3 };
const rig = startRig({ panel: { username: "viewer", password: "pw-swap", catalog: BEFORE }, browser: true, shots: true });

/** The number of films in the catalogue the page has installed. */
function installedMovies(page: Page): Promise<number | null> {
  return page.evaluate(() => {
    const m = window.__zoqModules;
    const ix = m.titleLinks.currentIndexes() as { movies: Map<unknown, unknown> } | null;
    return ix ? ix.movies.size : null;
  });
}

const tab = (page: Page, name: "dashboard" | "live") =>
  page
    .locator(".sidebar-nav .nav-item")
    .nth(name === "dashboard" ? 1 : 2)
    .click();

describe("catalogue swap after an automatic refresh", () => {
  it("prepares the changed panel's catalogue off screen and installs it at a tab change, never under the player", async () => {
    const { page, harness, close } = await rig.open({ viewport: { width: 1366, height: 768 } });
    const gate: string[] = [];
    page.on("console", (msg) => {
      if (msg.text().startsWith("[CatalogGate]")) gate.push(msg.text());
    });
    const gateSaid = (text: string, times = 1) =>
      expect.poll(() => gate.filter((l) => l.includes(text)).length, { timeout: 60000 }).toBeGreaterThanOrEqual(times);
    try {
      await page.clock.install();
      await page.goto(rig.server.origin + "/");
      await page.click("text=Continue without an account");
      await page.waitForSelector("[data-page-state=XtreamLoginPage]");
      const guestId = await page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
      const db = `sqlite:zoqplayer_${guestId}.db`;
      const sql = async (query: string) => {
        const reply = await harness.call("zoq_db_execute", { db, query, values: [] });
        if ("err" in reply) throw new Error(reply.err);
      };
      const seq = async () => {
        const reply = await harness.call("zoq_db_select", {
          db,
          query: "SELECT value FROM meta WHERE key = 'catalog_changes_seq'",
          values: [],
        });
        return "ok" in reply ? Number((reply.ok as { value: string }[])[0]?.value ?? 0) : -1;
      };
      await page.fill("#source-host", rig.panel.host);
      await page.fill("#source-username", "viewer");
      await page.fill("#source-password", rig.panel.password);
      await page.click(".xtream-login__submit");
      await page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
      await tab(page, "live");
      await page.click('.tv-categories-sidebar__scroll [data-category-id="1"]');
      await page.waitForSelector('[data-stream-id="1"] .channel-card');
      await expect.poll(() => installedMovies(page)).toBe(30);
      const seqBefore = await seq();

      // The provider's lists change, and the last refresh is older than 12 hours.
      changePanelCatalog(rig.panel, AFTER);
      await sql("UPDATE meta SET value = '2020-01-01T00:00:00.000Z' WHERE key = 'lastUpdate'");
      const listsBefore = rig.panel.requests.filter((r) => r.includes("get_vod_streams")).length;
      await page.clock.fastForward(61_000);
      await expect
        .poll(() => rig.panel.requests.filter((r) => r.includes("get_vod_streams")).length, { timeout: 60000 })
        .toBe(listsBefore + 1);
      await expect.poll(seq, { timeout: 60000 }).toBeGreaterThan(seqBefore);
      await gateSaid("Catalogue neuf préparé");
      expect(await installedMovies(page)).toBe(30);

      // A video starts: the prepared catalogue goes, and two idle minutes under the player install nothing.
      await page.click('[data-stream-id="1"] .channel-card');
      await gateSaid("lecture lancée");
      await page.screenshot({ path: join(SHOTS, "catalog-swap-under-player.png") });
      await page.clock.fastForward(150_000);
      await page.waitForTimeout(500);
      expect(await installedMovies(page)).toBe(30);
      expect(gate.filter((l) => l.includes("Catalogue neuf installé"))).toEqual([]);
      await page.evaluate(() => (window as unknown as { __zoqTest: { stop(): Promise<void> } }).__zoqTest.stop());

      // After the video it is prepared again; it waits on screen until the tab changes.
      await page.clock.fastForward(21_000);
      await gateSaid("Catalogue neuf préparé", 2);
      expect(await installedMovies(page)).toBe(30);
      await tab(page, "dashboard");
      await gateSaid("Catalogue neuf installé (changement d'onglet)");
      await expect.poll(() => installedMovies(page)).toBe(45);
      await page.screenshot({ path: join(SHOTS, "catalog-swap-after-tab-change.png") });
    } finally {
      await close();
    }
  });
});
