// The product page in the real window, the guide grid after a guide download
// of the same session: the whole page runs here as it ships, with the guide
// download pointed at the test's loopback XMLTV file. A guest registers the
// panel account and turns the guide on; the page reloads, and the resume's
// automatic check starts the download, which the test holds open. The guide
// view of the guided category is drawn meanwhile; once the test lets the
// download end, the view shows each drawn channel's programme on air now.
// At each stop the test looks at the screen and at the rows reported.
import { getDatabase } from "../../../ui/src/database/SQLite";
import { isGuideSyncRunning, waitForGuideSync } from "../../../ui/src/guide/guideService";
import { setDevLogSink } from "../../../ui/src/stores/devLog";
import { setEpgEnabled } from "../../../ui/src/stores/Preferences";
import { invoke } from "../../../ui/src/bridge";
import { signIn, startProductPage, type LiveSwitcherConfig } from "./liveSwitcher";
import { checkList, q, rectOf, sleep, until, type Check } from "./pageTools";

export interface LiveGuideConfig {
  mode: "live-guide";
  panel: LiveSwitcherConfig["panel"];
  guide: string;
  goDir: string;
  categoryId: string;
  /** The number that ends the name of the category's last channel. */
  lastChannel: number;
}

// The checks of the first load, kept across the reload.
const BEFORE_RELOAD = "zoq_test_live_guide_checks";

/** What each drawn programme row shows: its channel, its blocks and the titles of those marked live. */
function drawnRows() {
  return [...document.querySelectorAll(".guide-tv-grid__row")].map((r) => ({
    name: r.getAttribute("aria-label") ?? "",
    blocks: r.querySelectorAll(".guide-program").length,
    live: [...r.querySelectorAll(".guide-program--live .guide-program__title")].map((t) => t.textContent ?? ""),
  }));
}

// What the page says, in order: the session's lines and the developer lines
// of the guide view. After a guide download the session reads the catalogue
// again with the channels' new guide links, and the open view then reloads
// for the new channel list.
const said: string[] = [];
const info = console.info.bind(console);
console.info = (...args: unknown[]) => {
  said.push(String(args[0]));
  info(...args);
};
setDevLogSink((_category, message) => said.push(message));

/** Whether the page said lines holding these texts, in this order. */
function saidInOrder(...texts: string[]): boolean {
  let at = -1;
  for (const text of texts) {
    at = said.findIndex((line, i) => i > at && line.includes(text));
    if (at < 0) return false;
  }
  return true;
}

async function count(sql: string): Promise<number> {
  const db = await getDatabase();
  const rows = await db.select<{ n: number }>(sql);
  return Number(rows[0]?.n ?? 0);
}

export async function runLiveGuide(config: LiveGuideConfig): Promise<void> {
  const { checks, record, stopAt } = checkList();
  const kept = sessionStorage.getItem(BEFORE_RELOAD);
  try {
    await startProductPage(config.guide);
    if (kept === null) {
      const signedIn = await signIn(config);
      record("the panel's account opens the main interface", signedIn);
      if (!signedIn) throw new Error("no main interface");
      record("no guide download at the sign-in, the guide being off", !isGuideSyncRunning());
      await setEpgEnabled(true);
      sessionStorage.setItem(BEFORE_RELOAD, JSON.stringify(checks));
      location.reload();
      return;
    }
    checks.push(...(JSON.parse(kept) as Check[]));

    // The reload resumes the session, and its automatic check starts the download.
    const resumed = await until(() => q("[data-page-state=MainApp] .sidebar"), 240_000);
    record("the reload resumes the session", resumed !== null && !q("#source-host"));
    record("the resume starts the guide download", (await until(isGuideSyncRunning, 120_000)) !== null);

    // The guide view of the guided category, while the download runs.
    q<HTMLElement>(".sidebar-nav .nav-item:nth-child(3)")?.click();
    (await until(() => q<HTMLElement>(`.tv-categories-sidebar__scroll [data-category-id="${config.categoryId}"]`), 60_000))?.click();
    (await until(() => q<HTMLElement>('.tv-categories-sidebar__switch [data-view-mode="epg"]'), 60_000))?.click();
    const drawn = await until(() => q(".guide-tv-grid__row"), 60_000);
    record("the guide view draws its rows during the download", drawn !== null && isGuideSyncRunning(), {
      rows: drawnRows().length,
      blocks: document.querySelectorAll(".guide-program").length,
    });
    await stopAt(config, "drawn", {
      guideSwitch: rectOf(".tv-categories-sidebar__switch .active"),
    });

    // The test has let the download end: the open view shows the programmes on air now.
    await waitForGuideSync();
    record("the guide download ends", (await count("SELECT COUNT(*) AS n FROM epg_programs")) > 0, {
      linked: await count("SELECT COUNT(*) AS n FROM live WHERE matched_epg_id IS NOT NULL"),
    });
    record(
      "the session reads the channels' guide links again",
      (await until(
        () => saidInOrder("LightIndex rebuilt after EPG update", "[GuideTv] Reset: category changed", "[GuideTv] Day loaded"),
        120_000,
      )) !== null,
    );
    const live = await until(() => !q(".guide-tv-grid__loading") && q(".guide-program--live"), 60_000);
    record("the open guide view shows live programmes", live !== null);
    await sleep(500);
    // Where the body is scrolled, beside the current-time line's offset on the axis.
    const body = q<HTMLElement>(".guide-tv-grid__body");
    const marker = q<HTMLElement>(".guide-time-marker");
    await stopAt(config, "top", {
      scroll: body &&
        marker && {
          left: body.scrollLeft,
          width: body.clientWidth,
          max: body.scrollWidth - body.clientWidth,
          marker: parseFloat(marker.style.left),
        },
      rows: drawnRows(),
      live: rectOf(".guide-program--live"),
      grid: rectOf(".guide-tv-grid__body"),
    });

    // The end of the category.
    if (body) {
      body.scrollTop = body.scrollHeight;
      body.dispatchEvent(new Event("scroll"));
    }
    const end = await until(() => drawnRows().some((r) => r.name.endsWith(` ${config.lastChannel}`)), 30_000);
    record("the guide view scrolls to the category's last channel", end !== null);
    await sleep(500);
    // The last live block: the rows drawn above the screen come first.
    const lastLive = [...document.querySelectorAll(".guide-program--live")].pop()?.getBoundingClientRect();
    await stopAt(config, "end", {
      rows: drawnRows(),
      live: lastLive && {
        x: Math.round(lastLive.x),
        y: Math.round(lastLive.y),
        width: Math.round(lastLive.width),
        height: Math.round(lastLive.height),
      },
    });
  } catch (err) {
    record("live guide page", false, String(err instanceof Error ? err.message : err));
  }
  sessionStorage.removeItem(BEFORE_RELOAD);
  await invoke("zoq_test_report", { phase: "done", results: checks });
}
