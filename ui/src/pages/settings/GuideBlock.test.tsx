// @vitest-environment jsdom
// The guide block of the source section against the real guide service on a
// real SQLite file (sqlite3 behind the fake bridge): the status line follows
// the back end's "epg-progress" steps of a download, one started here or one
// already running when the block opens, ends on "done" with the counts, and a
// download that fails twice switches the guide off.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../../testing/fakePlayer";
import { temporaryDatabaseFile } from "../../testing/sqliteFile";

// Each statement runs the sqlite3 program: slow under a loaded machine.
vi.setConfig({ testTimeout: 30_000 });

let temp: { file: string; remove(): void };
let fake: FakePlayer;
let fetches: Array<{ resolve(v: unknown): void; reject(e: unknown): void }>;
let guide: typeof import("../../guide/guideService");
let db: import("../../database/SQLite").DatabaseHandle;

beforeEach(async () => {
  vi.resetModules();
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  temp = temporaryDatabaseFile();
  fake = installFakePlayer({ databaseFile: temp.file });
  fetches = [];
  fake.handlers.fetch_and_parse_epg = () => new Promise((resolve, reject) => fetches.push({ resolve, reject }));
  fake.handlers.abort_epg_sync = () => null;
  fake.handlers.cancel_epg_abort = () => null;
  const SQLite = await import("../../database/SQLite");
  SQLite.setDatabaseName("guide");
  db = await SQLite.getDatabase();
  guide = await import("../../guide/guideService");
  guide.setGuideUrl("http://127.0.0.1:9/guide.xml.gz");
  const { initTexts, i18n } = await import("../../i18n");
  await initTexts();
  await i18n.changeLanguage("en");
  await i18n.loadNamespaces(["settings"]);
});

afterEach(() => {
  cleanup();
  temp.remove();
  vi.restoreAllMocks();
});

async function openBlock(guideOn: boolean) {
  const prefs = await import("../../stores/Preferences");
  prefs.preferencesStore.setState(new Map([["epg_enabled", String(guideOn)]]));
  const { GuideBlock } = await import("./GuideBlock");
  render(<GuideBlock />);
}
const status = () => document.querySelector(".settings-guide__status")?.textContent ?? "";
const waitForStatus = (text: string) => waitFor(() => expect(status()).toBe(text), { timeout: 10_000 });
const waitForFetch = (n: number) => waitFor(() => expect(fetches).toHaveLength(n), { timeout: 10_000 });
const step = (phase: string, progress: number, count = 0) => act(() => fake.emitEvent("epg-progress", { phase, progress, count }));
const programmes = (n: number) =>
  db.execute(
    `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n}) ` +
      "INSERT INTO epg_programs (channel_id, title, start_ts, stop_ts) SELECT 'c', 'P' || i, 4000000000 + i, 4000000001 + i FROM n",
  );

describe("guide block", () => {
  it("shows each step of a download already running when it opens, then the counts once it is done", async () => {
    const running = guide.startGuideSync();
    await waitForFetch(1);
    await openBlock(true);
    await waitForStatus("(1/4) Downloading TV guide… 0%");

    for (const [phase, progress, text] of [
      ["download", 35, "(1/4) Downloading TV guide… 35%"],
      ["parse", 60, "(2/4) Parsing programs… 60%"],
      ["insert", 80, "(3/4) Saving to database… 80%"],
      ["mapping", 95, "(4/4) Linking channels together… 95%"],
      ["cleanup", 99, "Updating the TV guide…"],
    ] as const) {
      await step(phase, progress);
      expect(status()).toBe(text);
    }

    await programmes(1500);
    fetches[0].resolve({ programs_count: 1500, channels_count: 1, duration_ms: 5 });
    await running;
    await step("done", 100, 1500);
    await waitForStatus("✓ 1.5K programs");
  });

  it("ends the syncing line when a download it did not start fails without a done step", async () => {
    await programmes(2000);
    const running = guide.startGuideSync();
    await waitForFetch(1);
    await openBlock(true);
    await step("parse", 30);
    await waitForStatus("(2/4) Parsing programs… 30%");
    fetches[0].reject("connection reset");
    await expect(running).rejects.toThrow("connection reset");
    await waitForStatus("✓ 2K programs");
    expect(fetches).toHaveLength(1);
  });

  it("turned on, starts one download and shows its steps until it is done", async () => {
    await openBlock(false);
    expect(status()).toBe("Never updated");
    fireEvent.click(screen.getByRole("switch"));
    await waitForFetch(1);
    await step("parse", 42);
    await waitForStatus("(2/4) Parsing programs… 42%");

    await programmes(999);
    fetches[0].resolve({ programs_count: 999, channels_count: 1, duration_ms: 5 });
    await step("done", 100, 999);
    await waitForStatus("✓ 999 programs");
    expect(fetches).toHaveLength(1);
  });

  it("retries a failed download once, then switches the guide off with the error", async () => {
    await openBlock(false);
    fireEvent.click(screen.getByRole("switch"));
    await waitForFetch(1);
    fetches[0].reject("connection refused");
    await waitForFetch(2);
    fetches[1].reject("connection refused");
    await waitForStatus("⚠ EPG sync failed. Please try again.");
    expect((screen.getByRole("switch") as HTMLInputElement).checked).toBe(false);
    const prefs = await import("../../stores/Preferences");
    await waitFor(() => expect(prefs.getEpgEnabled()).toBe(false));
  });
});
