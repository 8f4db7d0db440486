// @vitest-environment jsdom
// The provider against the player simulator: the newest request wins, a
// stop during a start leaves nothing playing, the page's transparency and
// memory level follow playback, the retry spacing, the error intake, and
// addresses that never reach a log line whole.
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import type { PlayerValue } from "./PlayerProvider";

type Provider = typeof import("./PlayerProvider");
let fake: FakePlayer;
let provider: Provider;
let player: PlayerValue;
let consoleLines: string[];
let devLines: string[];

const CREDS = { host: "http://panel.test:8080", username: "alice", password: "pa/ss word" };
const film = (id: number) => ({ stream_id: id, name: `Film ${id}`, container_extension: "mkv" });
const channel = (id: number) => ({ stream_id: id, name: `Channel ${id}`, stream_type: "live" });

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  consoleLines = [];
  for (const level of ["info", "warn", "error", "log"] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void consoleLines.push(args.map(String).join(" ")));
  fake = installFakePlayer();
  fake.handlers.zoq_secret_get = () => JSON.stringify(CREDS);
  fake.handlers.zoq_db_load = () => {
    throw "no database in this test";
  };
  devLines = [];
  (await import("../stores/devLog")).setDevLogSink((category, message, rest) =>
    devLines.push(`${category} ${message} ${JSON.stringify(rest)}`),
  );
  provider = await import("./PlayerProvider");
  function Probe() {
    player = provider.usePlayer();
    return null;
  }
  render(
    <provider.PlayerProvider>
      <Probe />
    </provider.PlayerProvider>,
  );
  await act(() => vi.advanceTimersByTimeAsync(0));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.documentElement.className = "";
  document.body.className = "";
});

/** Runs an action to its end, moving the clock along its waits. */
async function run(action: () => Promise<unknown>): Promise<void> {
  let done = false;
  const running = action().finally(() => (done = true));
  for (let i = 0; i < 200 && !done; i++) await act(() => vi.advanceTimersByTimeAsync(50));
  await act(() => running);
}
const settle = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const loads = () => fake.mpv().filter((c) => c.startsWith("loadfile"));
const commands = (...names: string[]) => fake.calls.map((c) => c.cmd).filter((c) => names.includes(c));

describe("requests", () => {
  it("two plays 100 ms apart load and show only the second", async () => {
    const first = player.play(film(1));
    await settle(100);
    const second = player.play(film(2));
    await run(() => Promise.all([first, second]));
    expect(loads()).toEqual(["loadfile http://panel.test:8080/movie/alice/pa%2Fss%20word/2.mkv replace"]);
    expect(player.currentlyPlaying?.stream_id).toBe(2);
    expect(player.isTransitioningToPlayer).toBe(false);
  });

  it("a stop during a launch leaves nothing playing and the page opaque", async () => {
    const launch = player.play(film(1));
    await settle(100);
    const stopping = player.stop();
    await run(() => Promise.all([launch, stopping]));
    expect(loads()).toEqual([]);
    expect(player.currentlyPlaying).toBeNull();
    expect(document.documentElement.classList.contains("player-active")).toBe(false);
    expect(commands("set_webview_transparent")).toEqual([]);
  });

  it("is transparent and low on memory while playing, opaque and trimmed after", async () => {
    await run(() => player.play(film(1)));
    await settle(600);
    expect(document.documentElement.classList.contains("player-active")).toBe(true);
    expect(document.body.classList.contains("player-active")).toBe(true);
    expect(
      commands(
        "set_webview_transparent",
        "set_webview_opaque",
        "set_memory_low",
        "trim_memory_in_player",
        "set_memory_normal",
        "trim_memory",
      ),
    ).toEqual(["set_webview_opaque", "set_memory_low", "set_webview_transparent", "trim_memory_in_player"]);
    fake.calls.length = 0;
    await run(() => player.stop());
    await settle(0);
    expect(document.documentElement.classList.contains("player-active")).toBe(false);
    expect(commands("set_memory_normal", "trim_memory")).toEqual(["set_memory_normal", "trim_memory"]);
    expect(commands("set_webview_opaque")).toEqual(["set_webview_opaque"]);
  });

  it("plays a channel with the account's preferred extension, and switches without a stop", async () => {
    await run(() => player.play(channel(5)));
    await run(() => player.switchChannel(channel(6)));
    expect(loads()).toEqual([
      "loadfile http://panel.test:8080/live/alice/pa%2Fss%20word/5.ts replace",
      "loadfile http://panel.test:8080/live/alice/pa%2Fss%20word/6.ts replace",
    ]);
    expect(fake.mpv().filter((c) => c === "stop")).toHaveLength(1);
    expect(player.currentlyPlaying?.stream_id).toBe(6);
  });

  it("sends a switch's live reset beside the channel's address read, and loads once both have answered", async () => {
    await (await import("./mpvEngine")).ensureMpvConnected();
    // The account's credentials (read once, at the first switch) are held until the test releases them.
    let release: (() => void) | null = null;
    fake.handlers.zoq_secret_get = () => new Promise((resolve) => (release = () => resolve(JSON.stringify(CREDS))));
    const switching = player.switchChannel(channel(6));
    await settle(0);
    const resets = ["set_property speed 1", "set_property aid auto", "set_property sid auto"];
    expect(release).not.toBeNull();
    expect(fake.mpv()).toEqual(resets);
    release!();
    await run(() => switching);
    expect(fake.mpv()).toEqual([...resets, "loadfile http://panel.test:8080/live/alice/pa%2Fss%20word/6.ts replace"]);
    expect(player.currentlyPlaying?.stream_id).toBe(6);

    // A failed load after the reset sent ahead is still the page's error.
    fake.calls.length = 0;
    fake.failNext("loadfile", "mpv command failed: loading failed");
    await run(() => player.switchChannel(channel(7)));
    expect(fake.mpv()).toEqual([...resets, "loadfile http://panel.test:8080/live/alice/pa%2Fss%20word/7.ts replace"]);
    expect(player.playbackError?.kind).toBe("unknown");
    expect(player.currentlyPlaying?.stream_id).toBe(6);
  });
});

describe("failures", () => {
  it("without credentials the launch fails as missing_credentials, and an immediate retry is allowed", async () => {
    fake.handlers.zoq_secret_get = () => null;
    await run(() => player.play(film(1)));
    expect(player.playbackError?.kind).toBe("missing_credentials");
    await run(() => player.retryPlayback());
    expect(player.retryAttempt).toBe(1);
  });

  it("retries at most once in 15 s", async () => {
    await run(() => player.play(film(1)));
    await run(() => player.retryPlayback());
    await run(() => player.retryPlayback());
    expect(player.retryAttempt).toBe(1);
    expect(loads()).toHaveLength(2);
    await settle(15_000);
    await run(() => player.retryPlayback());
    expect(player.retryAttempt).toBe(2);
  });

  it("takes a published stream error while playing, and ignores one while idle", async () => {
    const bus = await import("./PlaybackErrorBus");
    act(() => bus.publishPlaybackError({ kind: "network", engine: "mpv" }));
    expect(player.playbackError).toBeNull();
    await run(() => player.play(film(1)));
    fake.probe = () => 509;
    act(() => fake.emit({ event: "end-file", reason: "error" }));
    await settle(0);
    expect(player.playbackError).toEqual({ kind: "connection_limit", httpStatus: 509, engine: "mpv" });
    expect(devLines).toContain("player ⚠ Playback error: connection_limit (HTTP 509) []");
  });

  it("a failing engine gives the kind unknown", async () => {
    fake.initFailure = "mpv process failed: libmpv missing";
    await run(() => player.play(film(1)));
    expect(player.playbackError?.kind).toBe("unknown");
    expect(player.currentlyPlaying).toBeNull();
  });

  it("no log line nor developer line carries the account's password or user name", async () => {
    fake.failNext("loadfile", "mpv command failed: could not open http://panel.test:8080/movie/alice/pa%2Fss%20word/1.mkv");
    await run(() => player.play(film(1)));
    await run(() => player.play(film(2)));
    const text = [...consoleLines, ...devLines].join("\n");
    expect(text).toContain("Lecture démarrée");
    expect(text).not.toMatch(/alice|pa%2Fss|pa\/ss/);
  });
});

describe("episodes", () => {
  const ep = (id: number, num: number) => ({ id: String(id), episode_num: num, title: `E${num}`, container_extension: "mp4" });
  const series = {
    series_id: 9,
    name: "Show",
    cover: "http://img.test/c.jpg",
    tmdb: 77,
    episodes: { "1": [ep(12, 2), ep(11, 1)], "2": [ep(21, 1)], "3": [] },
  };

  it("plays the next and previous episode across seasons", async () => {
    await run(() => player.play(ep(12, 2), series));
    await run(() => player.playNextEpisode());
    expect(player.currentlyPlaying?.id).toBe("21");
    await run(() => player.playNextEpisode());
    expect(player.currentlyPlaying?.id).toBe("21");
    await run(() => player.playPreviousEpisode());
    expect(player.currentlyPlaying?.id).toBe("12");
    expect(loads().map((l) => l.split("/").pop())).toEqual(["12.mp4 replace", "21.mp4 replace", "12.mp4 replace"]);
  });
});
