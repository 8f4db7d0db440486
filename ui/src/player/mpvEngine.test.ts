// The engine against a player simulator behind a fake bridge: the order of
// commands, the newer request winning at every await, the restart of a gone
// player, the liveness poll and the classification of failed loads.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import type { PlaybackError } from "./PlaybackErrorBus";

type Engine = typeof import("./mpvEngine");
type Bus = typeof import("./PlaybackErrorBus");

let fake: FakePlayer;
let engine: Engine;
let bus: Bus;
let published: PlaybackError[];

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  fake = installFakePlayer();
  engine = await import("./mpvEngine");
  bus = await import("./PlaybackErrorBus");
  published = [];
  bus.subscribePlaybackErrors((e) => published.push(e));
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const A = "http://panel.test:8080/movie/user/pass/1.mp4";
const B = "http://panel.test:8080/movie/user/pass/2.mp4";
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("play", () => {
  it("starts the player once, then stop, loadfile, and the forced unpause 500 ms later", async () => {
    await engine.mpvPlay(A);
    const init = fake.calls.find((c) => c.cmd === "zoq_mpv_init")!.args;
    expect((init.args as string[]).slice(0, 3)).toEqual(["--vo=gpu-next", "--hwdec=auto-safe", "--keep-open=yes"]);
    expect(init.observedProperties).toContain("track-list");
    expect(init.ipcTimeoutMs).toBe(3000);
    expect(fake.mpv()).toEqual(["stop", `loadfile ${A} replace`]);
    await vi.advanceTimersByTimeAsync(499);
    expect(fake.mpv()).not.toContain("set_property pause false");
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.mpv()).toEqual(["stop", `loadfile ${A} replace`, "set_property pause false"]);

    await engine.mpvPlay(B);
    expect(fake.calls.filter((c) => c.cmd === "zoq_mpv_init")).toHaveLength(1);
  });

  it("starts without hardware acceleration when the setting says false", async () => {
    fake.hardwareAcceleration = "false";
    await engine.mpvPlay(A);
    const init = fake.calls.find((c) => c.cmd === "zoq_mpv_init")!.args;
    expect((init.args as string[]).slice(0, 2)).toEqual(["--vo=gpu-next,gpu", "--hwdec=no"]);
  });

  it("loads only the newer of two quick plays, and a stop during a start loads nothing", async () => {
    const first = engine.mpvPlay(A);
    const second = engine.mpvPlay(B);
    await Promise.all([first, second]);
    await vi.advanceTimersByTimeAsync(600);
    expect(fake.mpv()).toEqual(["stop", `loadfile ${B} replace`, "set_property pause false"]);

    fake.calls.length = 0;
    const third = engine.mpvPlay(A);
    const stopping = engine.mpvStop();
    await Promise.all([third, stopping]);
    await vi.advanceTimersByTimeAsync(600);
    expect(fake.mpv().filter((c) => c.startsWith("loadfile"))).toEqual([]);
    expect(fake.mpv()).not.toContain("set_property pause false");
  });

  it("a pause sent before the forced unpause cancels it", async () => {
    await engine.mpvPlay(A);
    await engine.mpvSetProperty("pause", true);
    await vi.advanceTimersByTimeAsync(600);
    expect(fake.mpv().slice(-1)).toEqual(["set_property pause true"]);
  });

  it("sets the start position for a resume and clears it at the next load", async () => {
    await engine.mpvPlay(A, 600);
    await engine.mpvPlay(B);
    await engine.mpvPlay(A);
    expect(fake.mpv().filter((c) => c.startsWith("set_property start"))).toEqual(["set_property start 600", "set_property start none"]);
  });

  it("resets speed and tracks before a live load and a switch", async () => {
    await engine.mpvSwitchChannel("http://panel.test/live/u/p/7.ts", { live: true });
    expect(fake.mpv()).toEqual([
      "set_property speed 1",
      "set_property aid auto",
      "set_property sid auto",
      "loadfile http://panel.test/live/u/p/7.ts replace",
    ]);
  });

  it("sends the property changes before a load side by side, and loads once all have answered", async () => {
    await engine.mpvPlay(A, 600);
    fake.calls.length = 0;
    // The player holds every property reply until the test releases it; "speed" fails.
    const held: Array<() => void> = [];
    fake.handlers.zoq_mpv_command = (a) => {
      if (a.name !== "set_property") return null;
      return new Promise((resolve, reject) =>
        held.push(() => ((a.args as unknown[])[0] === "speed" ? reject("mpv command failed: property unavailable") : resolve(null))),
      );
    };
    const switched = engine.mpvSwitchChannel("http://panel.test/live/u/p/7.ts", { live: true });
    await flush();
    expect(fake.mpv()).toEqual(["set_property speed 1", "set_property aid auto", "set_property sid auto", "set_property start none"]);
    held.splice(0, 3).forEach((release) => release());
    await flush();
    expect(fake.mpv()).not.toContain("loadfile http://panel.test/live/u/p/7.ts replace");
    held.splice(0).forEach((release) => release());
    await switched;
    expect(fake.mpv().at(-1)).toBe("loadfile http://panel.test/live/u/p/7.ts replace");
    expect(console.warn).toHaveBeenCalledWith("[MPV] Could not reset speed:", "mpv command failed: property unavailable");
  });

  it("a switch waits for the live reset sent ahead instead of sending its own; a restarted player gets its own", async () => {
    const C = "http://panel.test/live/u/p/7.ts";
    const resets = ["set_property speed 1", "set_property aid auto", "set_property sid auto"];
    expect(engine.mpvBeginLiveReset()).toBeUndefined();
    expect(fake.mpv()).toEqual([]);
    await engine.mpvPlay(A);
    fake.calls.length = 0;
    let release: (() => void) | null = null;
    fake.handlers.zoq_mpv_command = (a) =>
      a.name === "set_property" && (a.args as unknown[])[0] === "sid" ? new Promise((resolve) => (release = () => resolve(null))) : null;
    const reset = engine.mpvBeginLiveReset();
    const switched = engine.mpvSwitchChannel(C, { live: true, reset });
    await flush();
    expect(fake.mpv()).toEqual(resets);
    release!();
    await switched;
    expect(fake.mpv()).toEqual([...resets, `loadfile ${C} replace`]);

    fake.handlers = {};
    fake.calls.length = 0;
    fake.failNext("loadfile", "mpv process failed: not started");
    await engine.mpvSwitchChannel(C, { live: true, reset: engine.mpvBeginLiveReset() });
    expect(fake.calls.filter((c) => c.cmd === "zoq_mpv_init")).toHaveLength(1);
    // The restarted player's own reset, and the start option cleared as after every restart.
    expect(fake.mpv()).toEqual([...resets, `loadfile ${C} replace`, ...resets, "set_property start none", `loadfile ${C} replace`]);
  });
});

describe("a player that is gone", () => {
  const cases: Array<{ name: string; errors: string[]; restarts: number; loads: number; rejects: string | null }> = [
    {
      name: "process failed: restarted once and reloaded",
      errors: ["mpv process failed: not started"],
      restarts: 2,
      loads: 2,
      rejects: null,
    },
    { name: "IPC error: restarted once", errors: ["IPC communication error: broken pipe"], restarts: 2, loads: 2, rejects: null },
    {
      name: "a second failure reaches the caller",
      errors: ["mpv process failed: not started", "mpv process failed: not started"],
      restarts: 2,
      loads: 2,
      rejects: "mpv process failed: not started",
    },
    {
      name: "a time-out is not taken as gone",
      errors: ["IPC communication error: Timeout after 3000 ms"],
      restarts: 1,
      loads: 1,
      rejects: "Timeout",
    },
    {
      name: "a refused command is an ordinary failure",
      errors: ["mpv command failed: loading failed"],
      restarts: 1,
      loads: 1,
      rejects: "mpv command failed",
    },
  ];
  it.each(cases)("$name", async ({ errors, restarts, loads, rejects }) => {
    fake.failNext("loadfile", ...errors);
    const result = engine.mpvPlay(A).then(
      () => null,
      (e: Error) => e.message,
    );
    const outcome = await result;
    if (rejects === null) expect(outcome).toBeNull();
    else expect(outcome).toContain(rejects);
    expect(fake.calls.filter((c) => c.cmd === "zoq_mpv_init")).toHaveLength(restarts);
    expect(fake.mpv().filter((c) => c.startsWith("loadfile"))).toHaveLength(loads);
  });

  it("the liveness poll takes only false as gone, and reports it only while something is loaded", async () => {
    const states: string[] = [];
    engine.onMpvConnectionChange((s) => states.push(s));
    fake.alive = [null, true, false];
    await engine.mpvPlay(A);
    await vi.advanceTimersByTimeAsync(2000);
    await vi.advanceTimersByTimeAsync(2000);
    expect(published).toEqual([]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(published).toEqual([{ kind: "engine_stopped", engine: "mpv" }]);
    expect(states.slice(-1)).toEqual(["disconnected"]);

    // The next play starts it again; a player that ends while idle is only marked gone.
    fake.alive = [true];
    await engine.mpvPlay(B);
    expect(fake.calls.filter((c) => c.cmd === "zoq_mpv_init")).toHaveLength(2);
    await engine.mpvStop();
    fake.alive = [false];
    await vi.advanceTimersByTimeAsync(2000);
    expect(published).toHaveLength(1);
    expect(states.slice(-1)).toEqual(["disconnected"]);
  });

  it("a failed start reports the error state and the next play tries again", async () => {
    const states: string[] = [];
    engine.onMpvConnectionChange((s) => states.push(s));
    fake.initFailure = "mpv process failed: libmpv missing";
    await expect(engine.mpvPlay(A)).rejects.toThrow("libmpv missing");
    expect(states).toEqual(["disconnected", "connecting", "error"]);
    fake.initFailure = null;
    await engine.mpvPlay(A);
    expect(states.slice(-1)).toEqual(["connected"]);
  });
});

describe("a failed load", () => {
  const statuses: Array<[number | undefined, string]> = [
    [509, "connection_limit"],
    [458, "connection_limit"],
    [429, "connection_limit"],
    [405, "access_denied"],
    [403, "access_denied"],
    [410, "not_found"],
    [404, "not_found"],
    [503, "server"],
    [302, "unknown"],
    [418, "unknown"],
    [undefined, "network"],
  ];
  it.each(statuses)("answering %s is classified as %s", async (status, kind) => {
    fake.probe = () => status;
    await engine.mpvPlay(A);
    fake.emit({ event: "end-file", reason: "error" });
    await flush();
    expect(published).toEqual([status === undefined ? { kind, engine: "mpv" } : { kind, httpStatus: status, engine: "mpv" }]);
    expect(bus.isRetryableKind(kind as PlaybackError["kind"])).toBe(["connection_limit", "server", "network"].includes(kind));
  });

  it("an https load without a certificate bundle is tls_unavailable, without a probe", async () => {
    fake.tlsReady = false;
    await engine.mpvPlay("https://panel.test/movie/u/p/1.mp4");
    fake.emit({ event: "end-file", reason: "error" });
    await flush();
    expect(published).toEqual([{ kind: "tls_unavailable", engine: "mpv" }]);
    expect(fake.calls.some((c) => c.cmd === "probe_stream_status")).toBe(false);
  });

  it("is not reported when the address was replaced while probing, nor after an ordinary end", async () => {
    let answer: (n: number) => void = () => {};
    fake.handlers.probe_stream_status = () => new Promise<number>((r) => (answer = r));
    await engine.mpvPlay(A);
    fake.emit({ event: "end-file", reason: "error" });
    await flush();
    await engine.mpvPlay(B);
    answer(404);
    await flush();
    fake.emit({ event: "end-file", reason: "eof" });
    await flush();
    expect(published).toEqual([]);
  });
});
