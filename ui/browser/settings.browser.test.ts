// The settings page in Chromium against the real back end: a guest with a
// fixture panel on 127.0.0.1 opens the settings tab, goes through every
// section in English and French at two window sizes (screenshots saved), and
// uses the controls whose effect lands in the back end: the guide counts in
// short form, the hardware-acceleration switch and its restart dialog, the
// preference writes, the per-kind reset and the category manager.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { FixturePanel, SHOTS, startRig } from "./support";

const SECTIONS = ["sources", "general", "dashboard", "data", "account", "about"] as const;
// A second provider, for the change of source from the editor.
const otherPanel = new FixturePanel("neighbour", "pw-other", { movies: 7, series: 3, live: 5, categories: 2 });
const rig = startRig({
  panel: { username: "viewer", password: "pw-settings", catalog: { movies: 40, series: 12, live: 20, categories: 4 } },
  servers: [otherPanel],
  browser: true,
  shots: true,
});

/** A guest with the fixture panel registered, on the settings page. */
async function openSettings(reportingAddress?: string) {
  const { page, calls, harness, close } = await rig.open({
    viewport: { width: 1366, height: 768 },
    prepare: reportingAddress
      ? (context) => context.addInitScript((dsn) => ((globalThis as Record<string, unknown>).__ZOQ_TEST_DSN__ = dsn), reportingAddress)
      : undefined,
  });
  await page.goto(rig.server.origin + "/");
  await page.click("text=Continue without an account");
  await page.waitForSelector("[data-page-state=XtreamLoginPage]");
  const guestId = await page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
  const db = `sqlite:zoqplayer_${guestId}.db`;
  await page.fill("#source-host", rig.panel.host);
  await page.fill("#source-username", "viewer");
  await page.fill("#source-password", rig.panel.password);
  await page.click(".xtream-login__submit");
  await page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
  await page.locator(".sidebar-nav .nav-item").nth(4).click();
  await page.waitForSelector("[data-page=settings] [data-section=sources]");
  return {
    page,
    calls,
    async sql<T>(query: string): Promise<T[]> {
      const reply = await harness.call("zoq_db_select", { db, query, values: [] });
      if ("err" in reply) throw new Error(reply.err);
      return reply.ok as T[];
    },
    async exec(query: string): Promise<void> {
      const reply = await harness.call("zoq_db_execute", { db, query, values: [] });
      if ("err" in reply) throw new Error(reply.err);
    },
    async appSetting(key: string): Promise<unknown> {
      const reply = await harness.call("get_app_setting", { key });
      return "ok" in reply ? reply.ok : reply.err;
    },
    close,
  };
}

async function showSection(page: Page, id: (typeof SECTIONS)[number]): Promise<void> {
  await page.click(`[data-section-item=${id}]`);
  await page.waitForSelector(`[data-section=${id}]`);
  // The section's entry animation ends before the look.
  await page.waitForTimeout(350);
}

describe("settings page", () => {
  it("shows every section in English and French at 1366x768 and 2560x1440", async () => {
    const p = await openSettings();
    try {
      for (const language of ["en", "fr"] as const) {
        if (language === "fr") {
          await showSection(p.page, "general");
          await p.page.selectOption("[data-section=general] select >> nth=0", "fr");
          await p.page.waitForSelector("text=Paramètres");
          // The interface switches before the preference is written.
          await expect
            .poll(() => p.sql<{ value: string }>("SELECT value FROM user_preferences WHERE key = 'language'"))
            .toEqual([{ value: "fr" }]);
        }
        for (const [width, height] of [
          [1366, 768],
          [2560, 1440],
        ]) {
          await p.page.setViewportSize({ width, height });
          for (const id of SECTIONS) {
            await showSection(p.page, id);
            await p.page.screenshot({ path: join(SHOTS, `settings-${id}-${language}-${width}x${height}.png`) });
          }
        }
      }
    } finally {
      await p.close();
    }
  });

  it("writes the guide's programme count in short form and the catalogue figures of the panel", async () => {
    const p = await openSettings();
    try {
      await p.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12345) INSERT INTO epg_programs (channel_id, title, start_ts, stop_ts) SELECT 'c' || (i % 7), 'P' || i, 4000000000 + i, 4000000001 + i FROM n",
      );
      await p.exec("UPDATE live SET matched_epg_id = 'c1' WHERE id IN (SELECT id FROM live LIMIT 3)");
      await p.exec(
        "INSERT INTO user_preferences (key, value, updated_at) VALUES ('epg_enabled', 'true', 1) ON CONFLICT(key) DO UPDATE SET value = 'true'",
      );
      await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      // The preference store reads its rows again when the page opens anew.
      await p.page.reload();
      await p.page.waitForSelector("[data-page-state=MainApp]", { timeout: 30000 });
      await p.page.locator(".sidebar-nav .nav-item").nth(4).click();
      await p.page.waitForSelector("[data-section=sources]");
      await p.page.waitForFunction(() => document.querySelector(".settings-guide__status")?.textContent?.includes("12K"));
      expect(await p.page.textContent(".settings-guide__status")).toBe("✓ 12K programs • 3 channels matched");
      const figures = await p.page.locator("[data-section=sources] .settings-figure__value").allTextContents();
      expect(figures).toEqual(["20", "40", "12"]);
      await expect(p.page.locator("[data-block=auto-refresh]").count()).resolves.toBe(1);
    } finally {
      await p.close();
    }
  });

  it("asks to restart before the hardware acceleration changes: Later keeps it, Restart writes it", async () => {
    const p = await openSettings();
    try {
      await showSection(p.page, "general");
      const toggle = p.page.locator("[data-section=general] [role=switch]").last();
      await p.page.waitForFunction(() => !document.querySelectorAll<HTMLInputElement>("[data-section=general] [role=switch]")[2]?.disabled);
      expect(await toggle.isChecked()).toBe(true);
      await toggle.click({ force: true });
      await p.page.click("text=Later");
      expect(await toggle.isChecked()).toBe(true);
      expect(await p.appSetting("hardware_acceleration")).toBe("true");
      await toggle.click({ force: true });
      await p.page.screenshot({ path: join(SHOTS, "settings-hardware-restart-dialog-en.png") });
      await p.page.click('.confirm-modal button:has-text("Restart")');
      await p.page.waitForFunction(() => !document.querySelector(".confirm-modal"));
      expect(await p.appSetting("hardware_acceleration")).toBe("false");
      expect(await toggle.isChecked()).toBe(false);
      expect(p.calls.some((c) => c.cmd === "plugin:process|restart")).toBe(true);
    } finally {
      await p.close();
    }
  });

  it("stores the controls' preferences and hides categories through the manager", async () => {
    const p = await openSettings();
    try {
      await showSection(p.page, "dashboard");
      await p.page.click("[data-carousel=popular]");
      await p.page.click('[data-genre="12"]');
      await expect
        .poll(() =>
          p.sql<{ key: string; value: string }>(
            "SELECT key, value FROM user_preferences WHERE key IN ('disabled_carousels', 'enabled_genres') ORDER BY key",
          ),
        )
        .toEqual([
          { key: "disabled_carousels", value: '["popular"]' },
          { key: "enabled_genres", value: "[28,35,12]" },
        ]);
      await showSection(p.page, "sources");
      await p.page.click("text=Manage categories");
      await p.page.waitForSelector(".settings-categories");
      await p.page.click("text=Hide all");
      await p.page.click("text=Invert");
      await p.page.click("text=Invert");
      await p.page.screenshot({ path: join(SHOTS, "settings-category-manager-en.png") });
      await p.page.click("text=Done");
      await p.page.waitForFunction(() => !document.querySelector(".settings-categories"));
      const hidden = await p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM hidden_categories WHERE type = 'movie'");
      const movieCategories = await p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM categories WHERE type = 'movie'");
      expect(hidden[0].n).toBe(movieCategories[0].n);
      expect(hidden[0].n).toBeGreaterThan(0);

      await showSection(p.page, "data");
      await p.page.click("[data-reset=movie]");
      const confirm = p.page.locator(".settings-reset-dialog .zoq-btn--red");
      expect(await confirm.isDisabled()).toBe(true);
      await p.page.click(".settings-reset-dialog >> text=Details cache");
      await confirm.click();
      await p.page.waitForSelector(".settings-toast--success");
      expect(await p.page.textContent(".settings-toast--success")).toBe("✓ 0 movie(s) reset");
    } finally {
      await p.close();
    }
  });

  it("switches the source to a playlist file from the editor's file button, and shows a bad file's error in the editor", async () => {
    const p = await openSettings();
    try {
      const playlist = (count: number) =>
        "#EXTM3U\n" +
        Array.from(
          { length: count },
          (_, i) => `#EXTINF:-1 group-title="Groupe ${i % 2}",Chaîne ${i}\nhttp://127.0.0.1:9/live/${i}.ts\n`,
        ).join("");
      const editor = p.page.locator("[data-section=sources] .settings-form");
      await p.page.click('[data-section=sources] button:has-text("Edit")');
      await editor.locator('[role=tab]:has-text("M3U link")').click();
      await p.page.setInputFiles("[data-section=sources] .local-playlist-input", {
        name: "empty.m3u",
        mimeType: "audio/x-mpegurl",
        buffer: Buffer.from(""),
      });
      await expect.poll(() => editor.locator(".settings-error-line").textContent()).toBe("This file is empty.");
      expect(p.calls.filter((c) => c.cmd === "ingest_m3u")).toHaveLength(0);
      await p.page.screenshot({ path: join(SHOTS, "settings-source-file-error-en.png") });

      await p.page.setInputFiles("[data-section=sources] .local-playlist-input", {
        name: "Ma liste.m3u",
        mimeType: "audio/x-mpegurl",
        buffer: Buffer.from(playlist(15)),
      });
      await p.page.waitForFunction(() => !document.querySelector("[data-section=sources] .settings-form"), undefined, { timeout: 60000 });
      // Another provider than the panel: the page asks before it replaces the catalogue.
      await p.page.waitForSelector(".confirm-modal");
      await p.page.screenshot({ path: join(SHOTS, "settings-source-file-provider-change-en.png") });
      expect(p.calls.filter((c) => c.cmd === "ingest_m3u")).toHaveLength(0);
      await p.page.click(".confirm-modal-actions button:last-child");
      await expect.poll(() => p.calls.filter((c) => c.cmd === "ingest_m3u").length, { timeout: 60000 }).toBe(1);
      const ingests = p.calls.filter((c) => c.cmd === "ingest_m3u");
      expect(ingests).toHaveLength(1);
      expect(String(ingests[0].args.url)).toMatch(/^zoq-file:\/\/[0-9a-f]{32}\/Ma%20liste\.m3u$/);
      await expect
        .poll(() => p.page.textContent("[data-section=sources] .settings-source", { timeout: 1000 }).catch(() => null), { timeout: 60000 })
        .toContain("File on this device: Ma liste.m3u");
      await expect.poll(() => p.page.locator("[data-section=sources] .settings-figure__value").first().textContent()).toBe("15");
      // The load ends: its progress line goes.
      await p.page.waitForFunction(
        () => !document.querySelector("[data-section=sources]")?.textContent?.includes("Refreshing"),
        undefined,
        {
          timeout: 30000,
        },
      );
      await p.page.screenshot({ path: join(SHOTS, "settings-source-file-en.png") });
    } finally {
      await p.close();
    }
  });

  it("changes the source to another provider's account once the user confirms it, and a refusal deletes nothing", async () => {
    const p = await openSettings();
    try {
      const editor = p.page.locator("[data-section=sources] .settings-form");
      const typeAccount = async () => {
        await p.page.click('[data-section=sources] button:has-text("Edit")');
        await editor.locator('input[aria-label="Server"]').fill(otherPanel.host);
        await editor.locator('input[aria-label="Username"]').fill("neighbour");
        await editor.locator("input[type=password]").fill("pw-other");
        await editor.locator('button:has-text("Save")').click();
      };
      // Refused: the question goes, the banner says how to go on, the old catalogue stays.
      await typeAccount();
      await p.page.waitForSelector(".confirm-modal");
      expect(await p.page.textContent(".confirm-modal-title")).toBe("Change provider?");
      await p.page.click('.confirm-modal button:has-text("Cancel")');
      await p.page.waitForSelector(".session-error-banner");
      expect(await p.page.textContent(".session-error-banner span")).toContain("Change cancelled: nothing was deleted.");
      expect((await p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM movies"))[0].n).toBe(40);
      expect(otherPanel.requests.filter((r) => r.includes("get_vod_streams"))).toEqual([]);

      // The same change again, confirmed from the question: the other provider's catalogue replaces the first.
      await typeAccount();
      await p.page.waitForSelector(".confirm-modal");
      await p.page.screenshot({ path: join(SHOTS, "settings-source-provider-change-en.png") });
      await p.page.click('.confirm-modal button:has-text("Continue")');
      await expect.poll(() => p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM movies").then((r) => r[0].n), { timeout: 60000 }).toBe(7);
      await expect
        .poll(() => p.page.textContent("[data-section=sources] .settings-source", { timeout: 1000 }).catch(() => null), { timeout: 60000 })
        .toContain(otherPanel.host);
      expect(await p.page.$(".session-error-banner")).toBeNull();
      expect(otherPanel.requests.filter((r) => r.includes("get_vod_streams")).length).toBe(1);
      await p.page.screenshot({ path: join(SHOTS, "settings-source-provider-changed-en.png") });
    } finally {
      await p.close();
    }
  });

  it("offers only what this build has: no account buttons or report form without their services, and this build's libraries", async () => {
    const p = await openSettings();
    try {
      // The source manager is announced, marked as coming, with nothing to click.
      const placeholder = p.page.locator("[data-section=sources] .settings-card--placeholder");
      expect(await placeholder.textContent()).toContain("📂 Source manager");
      expect(await placeholder.textContent()).toContain("Soon");
      expect(await placeholder.locator("button, a, input").count()).toBe(0);
      await showSection(p.page, "account");
      // The test build has no account service: the guest card offers the erase alone.
      expect(await p.page.locator("[data-section=account] button").allTextContents()).toEqual(["Erase everything"]);
      await p.page.screenshot({ path: join(SHOTS, "settings-guest-card-without-accounts-en.png") });
      await showSection(p.page, "about");
      // No error-report address in this page: no report form that could not send.
      expect(await p.page.locator("[data-section=about] textarea, [data-section=about] .settings-report").count()).toBe(0);
      expect(await p.page.textContent("[data-section=about]")).not.toContain("Report");
      await p.page.click('[data-section=about] button:has-text("Open source licenses")');
      const rows = await p.page.locator(".settings-licenses tr td:first-child").allTextContents();
      expect(rows.slice(0, 6)).toEqual(["libmpv", "FFmpeg (libavcodec, libavformat, …)", "WebKitGTK", "GTK", "SQLite", "libcurl"]);
      expect((await p.page.textContent(".settings-panel"))!).not.toContain("mpv.exe");
      await p.page.screenshot({ path: join(SHOTS, "settings-licences-en.png") });
      await p.page.locator(".settings-licenses .settings-link").first().click();
      await expect
        .poll(() => p.calls.find((c) => c.cmd === "plugin:opener|open_url")?.args.url)
        .toBe("https://sources.debian.org/src/mpv/0.35.1-4/");
    } finally {
      await p.close();
    }
  });

  it("says a report was sent once the reporting service took it, and keeps one that could not leave", async () => {
    // A reporting address on a port where nothing listens: the report cannot leave.
    const dead = rig.server.dsn.replace(`:${rig.server.port}/`, ":9/");
    for (const [dsn, delivered] of [
      [rig.server.dsn, true],
      [dead, false],
    ] as const) {
      const p = await openSettings(dsn);
      try {
        const before = rig.server.reports.length;
        await showSection(p.page, "about");
        await p.page.click('[data-section=about] button:has-text("Report a bug")');
        await p.page.fill("[data-section=about] textarea", "The guide is empty on channel 3");
        await p.page.click('[data-section=about] .settings-report button:has-text("Send")');
        if (delivered) {
          await p.page.waitForSelector("[data-section=about] .settings-success-line");
          expect(await p.page.textContent("[data-section=about] .settings-success-line")).toBe("✓ Thank you, your report was sent.");
          const sent = rig.server.reports.slice(before).map((r) => r.body);
          expect(sent.some((b) => b.includes('"type":"feedback"') && b.includes("] The guide is empty on channel 3"))).toBe(true);
        } else {
          await p.page.waitForSelector("[data-section=about] .settings-report .settings-error-line", { timeout: 30000 });
          expect(await p.page.locator("[data-section=about] .settings-success-line").count()).toBe(0);
          expect(await p.page.inputValue("[data-section=about] textarea")).toBe("The guide is empty on channel 3");
        }
        await p.page.screenshot({ path: join(SHOTS, `settings-report-${delivered ? "sent" : "not-sent"}-en.png`) });
      } finally {
        await p.close();
      }
    }
  });

  it("erases a guest's device data through the full reset and asks for a restart", async () => {
    const p = await openSettings();
    try {
      const guestId = await p.page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
      expect((await p.sql<{ n: number }>("SELECT COUNT(*) AS n FROM movies"))[0].n).toBe(40);
      await showSection(p.page, "account");
      await p.page.click("text=Erase everything");
      await p.page.waitForSelector(".confirm-modal");
      expect(await p.page.locator(".confirm-modal input[type=checkbox]").count()).toBe(0);
      await p.page.screenshot({ path: join(SHOTS, "settings-guest-reset-dialog-en.png") });
      await p.page.click('.confirm-modal button:has-text("Confirm")');
      await expect.poll(() => p.calls.some((c) => c.cmd === "plugin:process|restart"), { timeout: 20000 }).toBe(true);
      const reset = p.calls.find((c) => c.cmd === "full_reset");
      expect(reset?.args).toEqual({ dbName: `zoqplayer_${guestId}.db` });
      expect(p.calls.some((c) => c.cmd === "poster_cache_clear")).toBe(true);
      expect(await p.page.evaluate(() => Object.keys(localStorage))).toEqual([]);
      await expect(p.sql("SELECT COUNT(*) AS n FROM movies")).rejects.toThrow();
    } finally {
      await p.close();
    }
  });
});
