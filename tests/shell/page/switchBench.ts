// The channel-switch benchmark's page: the page's player (provider, engine
// and overlay) plays a live channel from the benchmark's loopback panel, then
// switches from channel to channel the way the in-player switcher does, each
// switch while the picture plays. A switch is timed from the provider's
// switchChannel call to mpv's "playback-restart" of the new channel as the
// page receives it, with the moment the call resolved (the "loadfile" reply)
// beside it. Each kind of stream (MPEG-TS, HLS) gets its own series.
import { invoke } from "../../../ui/src/bridge";
import * as SQLite from "../../../ui/src/database/SQLite";
import { i18n, initTexts } from "../../../ui/src/i18n";
import { listenMpv, observeMpvProperties } from "../../../ui/src/player/mpvEngine";
import type { PlayerValue } from "../../../ui/src/player/PlayerProvider";
import { mountPlayer } from "../../../ui/src/testing/mountPlayer";
import { saveCredentials } from "../../../ui/src/vault/StorageService";
import { checkList, sleep, until } from "./pageTools";

export interface SwitchBenchConfig {
  mode: "switch-bench";
  panel: string;
  /** Series of channels: the container of their streams and the ids, switched to in order. */
  series: Array<{ name: string; extension: string; ids: number[] }>;
  /** How long each channel plays before the next switch. */
  playMs: number;
}

const { checks, record } = checkList();
let player: PlayerValue | null = null;
let lastTime = 0;
// mpv's file events as the page receives them, with their arrival time.
const events: Array<{ event: string; at: number }> = [];

const channel = (id: number, extension: string) => ({
  stream_id: id,
  name: `Channel ${id}`,
  stream_type: "live",
  container_extension: extension,
});

/** The arrival time of the first "playback-restart" after a "file-loaded" past index `from`. */
function restartAfter(from: number): number | null {
  let loadedSeen = false;
  for (let i = from; i < events.length; i += 1) {
    if (events[i].event === "file-loaded") loadedSeen = true;
    else if (loadedSeen && events[i].event === "playback-restart") return events[i].at;
  }
  return null;
}

export async function runSwitchBench(config: SwitchBenchConfig): Promise<void> {
  try {
    await initTexts();
    await i18n.changeLanguage("en");
    SQLite.setDatabaseName("0a1b2c3d-0000-4000-8000-00000000517c");
    await SQLite.getDatabase();
    await saveCredentials({ host: config.panel, username: "tester", password: "s3cret" });
    await observeMpvProperties(["time-pos"], (_name, data) => {
      if (typeof data === "number") lastTime = data;
    });
    await listenMpv((payload) => {
      const event = (payload as { event?: unknown }).event;
      if (event === "file-loaded" || event === "playback-restart") events.push({ event, at: performance.now() });
    });
    document.body.innerHTML = '<div id="root"></div>';
    mountPlayer(document.getElementById("root")!, (value) => (player = value));
    await invoke("plugin:window|show", { label: "main" });
    await until(() => player, 10_000);

    for (const series of config.series) {
      const [first, ...rest] = series.ids;
      lastTime = 0;
      void player!.play(channel(first, series.extension));
      const started = await until(() => lastTime > 0.5, 60_000);
      record(`${series.name}: first channel plays`, started !== null, { lastTime });
      if (!started) continue;
      const switches: Array<{ id: number; resolvedMs: number | null; restartMs: number | null }> = [];
      for (const id of rest) {
        await sleep(config.playMs);
        const from = events.length;
        const t0 = performance.now();
        let resolved: number | null = null;
        void player!.switchChannel(channel(id, series.extension)).then(() => (resolved = performance.now()));
        const restart = await until(() => restartAfter(from), 30_000);
        await until(() => resolved, 5000);
        switches.push({
          id,
          resolvedMs: resolved === null ? null : resolved - t0,
          restartMs: restart === null ? null : restart - t0,
        });
      }
      record(
        series.name,
        switches.every((s) => s.restartMs !== null),
        switches,
      );
      await player!.stop();
      await until(() => !player?.isTransitioningToPlayer && player?.currentlyPlaying === null, 10_000);
    }
  } catch (err) {
    record("switch bench", false, String(err instanceof Error ? err.message : err));
  }
  await invoke("zoq_test_report", { phase: "done", results: checks });
}
