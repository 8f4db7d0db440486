// The product page in the real window, watching television: the whole page
// (its start-up, session, live-TV page and player) runs here as it ships,
// with the guide download pointed at the test's loopback XMLTV file. The
// script drives it as a user would: guest mode, the panel account typed into
// the source form, the guide switched on and downloaded, a channel of the
// live-TV page clicked; then, while it plays, the overlay's "TV Channels"
// button opens the channel switcher and Escape closes it. At each stop the
// test looks at the screen; the page reports what the player says (playing,
// the picture's margins) and what the banner shows.
import { invoke } from "../../../ui/src/bridge";
import { getNowAndNext, setGuideUrl, startGuideSync, waitForGuideSync } from "../../../ui/src/guide/guideService";
import { observeMpvProperties } from "../../../ui/src/player/mpvEngine";
import { switcherWidthRatio } from "../../../ui/src/player/channelSwitcher";
import { setEpgEnabled } from "../../../ui/src/stores/Preferences";
import { checkList, q, rectOf, sleep, until, untilAsync, untilStill } from "./pageTools";

export interface LiveSwitcherConfig {
  mode: "live-switcher";
  panel: { host: string; user: string; pass: string };
  guide: string;
  goDir: string;
  categoryId: string;
  streamId: number;
  guideId: string;
}

const { checks, record, stopAt } = checkList();
let lastTime = 0;

// Sets an input's value the way typing does, so that React hears it.
function type(selector: string, value: string): void {
  const input = q<HTMLInputElement>(selector)!;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

/** The player's left margin ratio, as the player itself holds it. */
async function marginLeft(): Promise<number | null> {
  const value = await invoke("zoq_mpv_command", {
    name: "get_property",
    args: ["video-margin-ratio-left"],
  });
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

const pointerMoves = () => window.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));

/** Runs the whole product page in the test page's document, its guide download pointed at `guide`. */
export async function startProductPage(guide: string): Promise<void> {
  // The test page's own look goes: the product page styles its document itself.
  document.head.querySelectorAll("style").forEach((s) => s.remove());
  document.documentElement.style.background = "#020a19";
  document.body.style.cssText = "margin:0;background:#020a19";
  document.body.innerHTML = '<div id="root"></div>';
  setGuideUrl(guide);
  await import("../../../ui/src/main");
}

/** Guest mode, then the panel account typed into the source form; true once the main interface shows. */
export async function signIn(config: { panel: LiveSwitcherConfig["panel"] }): Promise<boolean> {
  // Guest mode when the account page shows (a build without the hosted
  // service may go straight to the source form).
  let guest = false;
  const form = await until(() => {
    const button = q<HTMLButtonElement>("[data-page-state=SupabaseAuthPage] .supabase-auth__guest");
    if (button && !guest) {
      guest = true;
      button.click();
    }
    return q("[data-page-state=XtreamLoginPage] #source-host");
  }, 180_000);
  if (!form) return false;
  type("#source-host", config.panel.host);
  type("#source-username", config.panel.user);
  type("#source-password", config.panel.pass);
  await sleep(300);
  q<HTMLButtonElement>(".xtream-login__submit")?.click();
  return (await until(() => q("[data-page-state=MainApp] .sidebar"), 240_000)) !== null;
}

async function playChannel(config: LiveSwitcherConfig): Promise<boolean> {
  // The live-TV tab, the channel's category, then its card.
  q<HTMLElement>(".sidebar-nav .nav-item:nth-child(3)")?.click();
  const category = await until(() => q<HTMLElement>(`.tv-categories-sidebar__scroll [data-category-id="${config.categoryId}"]`), 60_000);
  category?.click();
  const card = await until(() => q<HTMLElement>(`[data-stream-id="${config.streamId}"] .channel-card`), 60_000);
  record("the live-TV page shows the channel", card !== null, rectOf(`[data-stream-id="${config.streamId}"]`));
  card?.click();
  return (await until(() => q(".player-controls") && lastTime > 1.5, 120_000)) !== null;
}

export async function runLiveSwitcher(config: LiveSwitcherConfig): Promise<void> {
  try {
    await observeMpvProperties(["time-pos"], (_name, data) => {
      if (typeof data === "number") lastTime = data;
    });
    await startProductPage(config.guide);

    const signedIn = await signIn(config);
    record("the panel's account opens the main interface", signedIn);
    if (!signedIn) throw new Error("no main interface");

    // The guide is switched on, and downloaded through the page's guide service.
    await setEpgEnabled(true);
    // (An automatic download may be running already: then that one brings it.)
    await waitForGuideSync();
    const synced = await startGuideSync().then(
      (r) => r,
      (err: unknown) => ({
        error: String(err instanceof Error ? err.message : err),
      }),
    );
    await waitForGuideSync();
    const guide = await getNowAndNext(config.guideId);
    record("the guide downloads", guide.now !== null, { synced, guide });

    const plays = await playChannel(config);
    record("the channel plays", plays, {
      lastTime,
      playing: q(".player-title")?.textContent,
    });
    if (!plays) throw new Error("the channel does not play");

    // With the controls shown, the banner follows them. They hide 3 s after
    // the last movement: the pointer keeps moving while the test looks.
    pointerMoves();
    const mover = setInterval(pointerMoves, 500);
    const banner = await until(() => q(".epg-banner--visible .epg-banner__now .epg-banner__title")?.textContent, 30_000);
    record("the banner shows the programme on now", banner === guide.now?.title, { banner, want: guide.now?.title });
    await stopAt(config, "playing", {
      banner: {
        now: banner,
        next: q(".epg-banner--visible .epg-banner__next .epg-banner__title")?.textContent ?? null,
        box: rectOf(".epg-banner--visible"),
        title: rectOf(".epg-banner--visible .epg-banner__now .epg-banner__title"),
      },
      marginLeft: await marginLeft().catch(() => null),
    });
    clearInterval(mover);

    // The overlay's "TV Channels" button opens the switcher, and the picture narrows.
    pointerMoves();
    const button = await until(() => q<HTMLButtonElement>(".player-layer.visible .player-channel-list"), 10_000);
    button?.click();
    const open = await until(() => q(".channel-switcher--open .channel-switcher__grid--visible .channel-card"), 30_000);
    const ratio = switcherWidthRatio();
    const narrowed = await untilAsync(async () => {
      const m = await marginLeft();
      return m !== null && Math.abs(m - ratio) < 0.001 ? m : null;
    }, 30_000);
    record("the switcher opens", open !== null, {
      sidebar: rectOf(".channel-switcher__sidebar"),
      grid: rectOf(".channel-switcher__grid"),
    });
    record("the player's left margin is the switcher's share", narrowed !== null, { ratio, marginLeft: await marginLeft() });
    // The switcher's transition is over before the test looks: its panels'
    // places are read once no animation moves them.
    const moving = await untilStill([".channel-switcher__sidebar", ".channel-switcher__grid"], 30_000);
    await sleep(500);
    await stopAt(config, "switcher", {
      moving,
      ratio,
      marginLeft: narrowed,
      innerWidth: window.innerWidth,
      sidebar: rectOf(".channel-switcher__sidebar"),
      grid: rectOf(".channel-switcher__grid"),
      active: q(`.channel-switcher [data-stream-id="${config.streamId}"]`) !== null,
    });

    // Escape closes it, and the picture takes the whole width again.
    const before = lastTime;
    window.dispatchEvent(
      new KeyboardEvent("keydown", {
        key: "Escape",
        bubbles: true,
        cancelable: true,
      }),
    );
    const closed = await until(() => !q(".channel-switcher--open"), 10_000);
    const widened = await untilAsync(async () => ((await marginLeft()) === 0 ? 0 : null), 30_000);
    record("Escape closes the switcher and the picture widens", closed !== null && widened === 0, { marginLeft: await marginLeft() });
    record("the channel still plays", (await until(() => lastTime > before + 1 && q(".player-controls"), 30_000)) !== null, {
      before,
      lastTime,
    });
  } catch (err) {
    record("live switcher page", false, String(err instanceof Error ? err.message : err));
  }
  await invoke("zoq_test_report", { phase: "done", results: checks });
}
