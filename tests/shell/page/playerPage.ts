// The page's own player in the real window: the product's player provider,
// engine and controls overlay (with the product's styles and texts) play a
// film, an episode and failing streams from the test's loopback stream
// server, driven the way a user drives them (keys, the close button, the
// next-episode popup). Between the steps the test looks at the screen.
import "../../../ui/src/styles/index.css";
import { invoke } from "../../../ui/src/bridge";
import * as SQLite from "../../../ui/src/database/SQLite";
import { i18n, initTexts } from "../../../ui/src/i18n";
import { observeMpvProperties } from "../../../ui/src/player/mpvEngine";
import type { PlayerValue } from "../../../ui/src/player/PlayerProvider";
import { preferencesStore } from "../../../ui/src/stores/Preferences";
import { mountPlayer } from "../../../ui/src/testing/mountPlayer";
import { saveCredentials } from "../../../ui/src/vault/StorageService";
import { checkList, q, rectOf, sleep, until } from "./pageTools";

export interface PlayerPageConfig {
  mode: "page";
  panel: string;
  goDir: string;
  /** Film ids whose stream answers with a failure, and the kind the page must show. */
  failures: Array<{
    id: number;
    kind: string;
    title: string;
    retryable: boolean;
  }>;
}

const { checks, record, stopAt } = checkList();
let player: PlayerValue | null = null;
let lastTime = 0;
let paused = false;
const times: number[] = [];

function press(key: string) {
  window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
}

const film = (id: number) => ({
  stream_id: id,
  name: `Fixture film ${id}`,
  container_extension: "ts",
});

async function playing(minTime: number, ms = 60_000) {
  return until(() => q(".player-controls") && lastTime > minTime, ms);
}

async function closeWithButton() {
  q<HTMLButtonElement>(".player-close")?.click();
  return until(() => !q(".player-controls") && player?.currentlyPlaying === null && !player?.isTransitioningToPlayer, 10_000);
}

async function film1(config: PlayerPageConfig) {
  void player!.play(film(1));
  record("film plays", (await playing(1.5)) !== null, { lastTime });
  record("page transparent while playing", document.documentElement.classList.contains("player-active"));
  // The controls hide 3 s after the last movement, and on a loaded machine
  // loading the film may take longer than that: the pointer keeps moving
  // while the test looks at the overlay, as a user's hand on the mouse would.
  const mover = setInterval(() => window.dispatchEvent(new MouseEvent("mousemove", { bubbles: true })), 500);
  window.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
  record("the controls show while the test looks", (await until(() => q(".player-layer.visible"), 5000)) !== null);
  await stopAt(config, "playing", {
    title: rectOf(".player-title"),
    bottom: rectOf(".player-bottom-bar"),
  });
  clearInterval(mover);

  press(" ");
  record("space pauses", (await until(() => paused, 5000)) !== null);
  // The overlay draws the paused state a render after the player reports
  // it; the next key is pressed once the button shows it, as a user would.
  record(
    "the play button shows play",
    (await until(() => q(".player-play")?.textContent === "▶", 5000)) !== null,
    q(".player-play")?.textContent,
  );
  press(" ");
  record("space resumes", (await until(() => !paused, 5000)) !== null);
  const before = lastTime;
  press("ArrowRight");
  record("arrow right seeks 10 s", (await until(() => lastTime >= before + 8, 8000)) !== null, { before, after: lastTime });
  const back = lastTime;
  press("ArrowLeft");
  record("arrow left seeks back 10 s", (await until(() => lastTime <= back - 7, 8000)) !== null, { back, after: lastTime });

  // The pointer moves once (the controls show), then rests.
  window.dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
  record("a movement shows the controls", (await until(() => q(".player-layer.visible"), 2000)) !== null);
  const quietFrom = Date.now();
  const hidden = await until(() => q(".player-layer.hidden"), 8000);
  record("overlay hides after 3 s", hidden !== null && Date.now() - quietFrom >= 2500, { after: Date.now() - quietFrom });
  await stopAt(config, "hidden");

  // Past the first 10 s, so that the position is worth keeping.
  const ahead = lastTime;
  press("ArrowRight");
  await until(() => lastTime >= ahead + 8, 8000);
  await sleep(1000);
  const stoppedAt = lastTime;
  record("close returns to the page", (await closeWithButton()) !== null);
  // The class goes once the stop has run its steps, which may be a little
  // after the overlay has gone on a loaded machine.
  record("page opaque after", (await until(() => !document.documentElement.classList.contains("player-active"), 5000)) !== null);
  const db = await SQLite.getDatabase();
  const rows = await db.select<{ time_seconds: number }>("SELECT time_seconds FROM playback_progress WHERE stream_id = 1");
  const saved = rows[0]?.time_seconds ?? 0;
  record("closing saves the position", saved > 10 && Math.abs(saved - stoppedAt) < 3, { saved, stoppedAt });

  times.length = 0;
  lastTime = 0;
  void player!.play(film(1));
  const first = await until(() => times.find((t) => t > 0), 30_000);
  record("playing again resumes there", first !== null && first >= saved - 3, {
    first,
    saved,
  });
  await playing(saved);
  await closeWithButton();
}

async function episode(config: PlayerPageConfig) {
  preferencesStore.setState(
    new Map([
      ["binge_mode", "true"],
      ["binge_countdown", "80"],
    ]),
  );
  const ep = (id: number, num: number, title: string) => ({
    id: String(id),
    episode_num: num,
    title,
    container_extension: "ts",
  });
  const series = {
    series_id: 50,
    name: "Fixture show",
    episodes: { "1": [ep(101, 1, "Pilot"), ep(102, 2, "Second")] },
  };
  player!.setCurrentSeries(series);
  lastTime = 0;
  void player!.play(series.episodes["1"][0], series);
  record("episode plays", (await playing(1)) !== null);
  // With an 80-second countdown on a 90-second episode the popup comes at 10 s.
  const popup = await until(() => q(".binge-popup"), 30_000);
  record("an episode's end offers the next one", popup !== null && (popup.textContent ?? "").includes("S01E02"), popup?.textContent);
  await stopAt(config, "next-episode", { popup: rectOf(".binge-popup") });
  q<HTMLButtonElement>(".binge-popup__play")?.click();
  const next = await until(() => player?.currentlyPlaying?.id === "102" && q(".player-title")?.textContent, 20_000);
  record("the next episode plays", next !== null && next.includes("Episode 2"), next);
  await closeWithButton();
  preferencesStore.setState(new Map());
}

async function failures(config: PlayerPageConfig) {
  for (const failure of config.failures) {
    lastTime = 0;
    void player!.play(film(failure.id));
    const screen = await until(() => q("[data-error-kind]"), 90_000);
    const kind = screen?.getAttribute("data-error-kind");
    const title = screen?.querySelector("h2")?.textContent;
    // The countdown starts with the screen (or never, for a kind not retried).
    const counting = await until(() => q(".playback-error__countdown")?.textContent, failure.retryable ? 5000 : 1500);
    const countdown = counting ?? null;
    record(`failure ${failure.id}: ${failure.kind}`, kind === failure.kind && title === failure.title, { kind, title, countdown });
    record(`failure ${failure.id}: countdown`, failure.retryable ? countdown === "Retrying in 30 s (1/4)" : countdown === null, {
      countdown,
      footer: q(".playback-error__footer")?.textContent,
    });
    if (failure.id === 509)
      await stopAt(config, "error-screen", {
        screen: rectOf("[data-error-kind]"),
      });
    if (failure.id === 503) {
      q<HTMLButtonElement>(".playback-error__retry")?.click();
      const second = await until(
        () => q(".playback-error__countdown")?.textContent?.includes("(2/4)") && q(".playback-error__countdown")?.textContent,
        60_000,
      );
      record("retry now retries, and the next wait is 60 s", second !== null && second.startsWith("Retrying in 60 s"), second);
    }
    await player!.stop();
    await until(() => !q("[data-error-kind]") && !player?.isTransitioningToPlayer, 5000);
  }
}

export async function runPlayerPage(config: PlayerPageConfig): Promise<void> {
  try {
    await initTexts();
    await i18n.changeLanguage("en");
    await i18n.loadNamespaces(["player", "common"]);
    SQLite.setDatabaseName("0a1b2c3d-0000-4000-8000-00000000fa11");
    await SQLite.getDatabase();
    await saveCredentials({
      host: config.panel,
      username: "tester",
      password: "s3cret",
    });
    await observeMpvProperties(["time-pos", "pause"], (name, data) => {
      if (name === "pause") paused = data === true;
      else if (typeof data === "number") {
        lastTime = data;
        times.push(data);
      }
    });
    document.body.innerHTML = '<div id="root"></div>';
    mountPlayer(document.getElementById("root")!, (value) => (player = value));
    await invoke("plugin:window|show", { label: "main" });
    await until(() => player, 10_000);
    await film1(config);
    await episode(config);
    await failures(config);
  } catch (err) {
    record("player page", false, String(err instanceof Error ? err.message : err));
  }
  await invoke("zoq_test_report", { phase: "done", results: checks });
}

export interface PlayerBenchConfig {
  mode: "page-bench";
  panel: string;
  goDir: string;
}

async function dropCounts(): Promise<Record<string, unknown>> {
  const out: Record<string, unknown> = {};
  for (const name of ["frame-drop-count", "decoder-frame-drop-count", "vo-delayed-frame-count"]) {
    out[name] = await invoke("zoq_mpv_command", {
      name: "get_property",
      args: [name],
    }).catch(() => null);
  }
  return out;
}

/**
 * The benchmark's page: a 720p film through the page's player, first with
 * the overlay kept on screen (the pointer moves every half second), then
 * left alone until it hides; the drop counts at each change.
 */
export async function runPlayerPageBench(config: PlayerBenchConfig): Promise<void> {
  try {
    await initTexts();
    await i18n.changeLanguage("en");
    SQLite.setDatabaseName("0a1b2c3d-0000-4000-8000-00000000be7c");
    await SQLite.getDatabase();
    await saveCredentials({
      host: config.panel,
      username: "tester",
      password: "s3cret",
    });
    await observeMpvProperties(["time-pos"], (_name, data) => {
      if (typeof data === "number") lastTime = data;
    });
    document.body.innerHTML = '<div id="root"></div>';
    mountPlayer(document.getElementById("root")!, (value) => (player = value));
    await invoke("plugin:window|show", { label: "main" });
    await until(() => player, 10_000);
    void player!.play({
      stream_id: 1,
      name: "Benchmark film",
      container_extension: "mp4",
    });
    record("playing", (await playing(0.5)) !== null, { lastTime });
    const mover = setInterval(() => window.dispatchEvent(new MouseEvent("mousemove", { bubbles: true })), 500);
    await invoke("zoq_test_report", {
      phase: "playing",
      results: [...checks, { name: "drops", ok: true, detail: await dropCounts() }],
    });
    await invoke("zoq_test_wait_for_file", { path: `${config.goDir}/hide` });
    clearInterval(mover);
    const shown = await dropCounts();
    const hidden = await until(() => q(".player-layer.hidden"), 8000);
    const atHide = await dropCounts();
    await invoke("zoq_test_report", {
      phase: "hidden",
      results: [
        { name: "hidden", ok: hidden !== null, detail: shown },
        { name: "drops at hide", ok: true, detail: atHide },
      ],
    });
    await invoke("zoq_test_wait_for_file", { path: `${config.goDir}/end` });
    record("drops", true, await dropCounts());
  } catch (err) {
    record("player page bench", false, String(err instanceof Error ? err.message : err));
  }
  await invoke("zoq_test_report", { phase: "done", results: checks });
}
