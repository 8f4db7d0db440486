// @vitest-environment jsdom
// The overlay against the player simulator: the property events it shows
// (throttled time, the end of a seek), the keys, hiding after 3 s, the
// binge countdown, the retry countdown's steps, touch taps and scrubbing,
// and a close that a hanging save cannot hold up.
import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { LiveChannel } from "../../live/liveChannels";
import { installFakePlayer, type FakePlayer } from "../../testing/fakePlayer";
import type { LiveTvData } from "../../player/channelSwitcher";
import type { NextEpisode, SeriesMetadata } from "../../playback/playable";

let fake: FakePlayer;

beforeEach(async () => {
  vi.resetModules();
  for (const level of ["info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  fake = installFakePlayer();
  fake.handlers.zoq_db_load = () => {
    throw "no database in this test";
  };
  const { initTexts, i18n } = await import("../../i18n");
  await initTexts();
  await i18n.changeLanguage("en");
  await i18n.loadNamespaces(["player"]);
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const tick = (ms = 0) => act(() => vi.advanceTimersByTimeAsync(ms));
const emitProperty = (name: string, data: unknown) => act(() => fake.emit({ event: "property-change", name, data }));

// The overlay's record of an episode of season 2, with these fields replaced.
const seriesRecord = (over: Partial<SeriesMetadata> = {}): SeriesMetadata => ({
  seriesId: 5,
  seriesName: "Show",
  seasonNumber: 2,
  episodeNumber: 2,
  episodeTitle: "Episode",
  episodeId: "21",
  containerExtension: "ts",
  nextEpisode: null,
  ...over,
});
const nextOf = (over: Partial<NextEpisode> = {}): NextEpisode => ({
  episodeId: "22",
  seasonNumber: 1,
  episodeNumber: 2,
  episodeTitle: "",
  containerExtension: "ts",
  ...over,
});

async function observer(meta: SeriesMetadata | null = null) {
  const { useMpvObserver } = await import("./useMpvObserver");
  const next = vi.fn();
  const hook = renderHook(() => useMpvObserver(true, meta, next, false));
  await tick();
  return { hook, next };
}

describe("property observer", () => {
  it("renders time reports at most every 200 ms unless the time jumps, and ends a seek after two small advances", async () => {
    const { hook } = await observer();
    await emitProperty("time-pos", 10);
    await tick(50);
    await emitProperty("time-pos", 10.1);
    await tick(50);
    await emitProperty("time-pos", 10.15);
    expect(hook.result.current.currentTime).toBe(10);
    expect(hook.result.current.currentTimeRef.current).toBe(10.15);
    await emitProperty("time-pos", 40);
    expect(hook.result.current.currentTime).toBe(40);

    act(() => hook.result.current.setIsSeeking(true));
    await emitProperty("time-pos", 40.5);
    expect(hook.result.current.isSeeking).toBe(true);
    await emitProperty("time-pos", 41);
    expect(hook.result.current.isSeeking).toBe(false);
  });

  it("runs the binge countdown from duration minus its length, frozen while paused", async () => {
    const { preferencesStore } = await import("../../stores/Preferences");
    preferencesStore.setState(
      new Map([
        ["binge_mode", "true"],
        ["binge_countdown", "10"],
      ]),
    );
    const { hook, next } = await observer(seriesRecord({ nextEpisode: nextOf() }));
    await emitProperty("duration", 1500);
    await emitProperty("time-pos", 1489);
    expect(hook.result.current.showBingePopup).toBe(false);
    await emitProperty("time-pos", 1490);
    expect(hook.result.current.showBingePopup).toBe(true);
    expect(hook.result.current.bingeCountdown).toBe(10);
    await tick(3000);
    expect(hook.result.current.bingeCountdown).toBe(7);
    await emitProperty("pause", true);
    await tick(5000);
    expect(hook.result.current.bingeCountdown).toBe(7);
    await emitProperty("pause", false);
    await tick(6000);
    expect(next).not.toHaveBeenCalled();
    await tick(1000);
    expect(next).toHaveBeenCalledTimes(1);
    expect(hook.result.current.showBingePopup).toBe(false);

    // Once per overlay: seeking back before the threshold brings no second popup.
    await emitProperty("time-pos", 1400);
    await emitProperty("time-pos", 1495);
    expect(hook.result.current.showBingePopup).toBe(false);
    preferencesStore.setState(new Map());
  });
});

describe("retry countdown", () => {
  it.each([
    [0, 30, "(1/4)"],
    [1, 60, "(2/4)"],
    [3, 180, "(4/4)"],
  ])("after %s retries it counts %s s, then retries", async (retries, seconds, label) => {
    const { usePlaybackRetryCountdown } = await import("./playerControlsHooks");
    const retry = vi.fn(async () => {});
    const hook = renderHook(() => usePlaybackRetryCountdown({ kind: "network", engine: "mpv" }, retries, retry));
    expect(hook.result.current.secondsLeft).toBe(seconds);
    expect(`(${hook.result.current.attempt}/${hook.result.current.maxAttempts})`).toBe(label);
    await tick((seconds - 1) * 1000);
    expect(retry).not.toHaveBeenCalled();
    await tick(1000);
    expect(retry).toHaveBeenCalledTimes(1);
  });

  it("stops after four retries, and never counts for a kind that is not retryable", async () => {
    const { usePlaybackRetryCountdown } = await import("./playerControlsHooks");
    const retry = vi.fn(async () => {});
    const exhausted = renderHook(() => usePlaybackRetryCountdown({ kind: "server", engine: "mpv" }, 4, retry));
    expect(exhausted.result.current).toMatchObject({ secondsLeft: null, exhausted: true });
    const notFound = renderHook(() => usePlaybackRetryCountdown({ kind: "not_found", httpStatus: 404, engine: "mpv" }, 0, retry));
    expect(notFound.result.current).toMatchObject({ secondsLeft: null, exhausted: false });
    await tick(200_000);
    expect(retry).not.toHaveBeenCalled();
  });
});

const liveChannel = (id: number, category: string) =>
  ({ stream_id: id, name: `C${id}`, category_id: category, stream_type: "live", epg_channel_id: `c${id}` }) as LiveChannel;
const LIVE: LiveTvData = {
  categories: [{ category_id: "1", category_name: "News", parent_id: 0 }],
  streams: [liveChannel(1, "1"), liveChannel(2, "1")],
  currentChannel: liveChannel(1, "1"),
  currentCategoryId: "1",
  favorites: new Set(),
  pinnedCategories: new Set(),
  togglePin: () => {},
  totalChannels: 2,
};

describe("the overlay", () => {
  async function mount(liveTvData: LiveTvData | null = null) {
    const { PlayerProvider } = await import("../../player/PlayerProvider");
    const { PlayerControls } = await import("./PlayerControls");
    const onClose = vi.fn();
    render(
      <PlayerProvider>
        <PlayerControls title="Film" contentId="5" isConnected onClose={onClose} liveTvData={liveTvData} />
        <input data-testid="field" />
      </PlayerProvider>,
    );
    await tick();
    return { onClose };
  }

  it("space pauses (not from a text field), the arrows seek, and the controls hide after 3 s", async () => {
    await mount();
    fireEvent.keyDown(window, { key: " " });
    fireEvent.keyDown(screen.getByTestId("field"), { key: " " });
    fireEvent.keyDown(window, { key: "ArrowRight" });
    fireEvent.keyDown(window, { key: "ArrowLeft" });
    await tick();
    expect(fake.mpv().filter((c) => !c.startsWith("get_property"))).toEqual([
      "set_property pause true",
      "seek 10 relative",
      "seek -10 relative",
    ]);
    const layer = document.querySelector(".player-layer")!;
    expect(layer.className).toContain("visible");
    await tick(3000);
    expect(layer.className).toContain("hidden");
    fireEvent.mouseMove(window);
    expect(layer.className).toContain("visible");
  });

  it("opens the channel switcher from its centre button for a live channel only, keeps the controls up while it is open, and puts it away on lock", async () => {
    await mount();
    expect(document.querySelector(".player-channel-list")).toBeNull();
    cleanup();

    Object.defineProperty(window, "innerWidth", { value: 1280, configurable: true });
    await mount(LIVE);
    const margins = () => fake.calls.filter((c) => c.cmd === "zoq_mpv_set_margins").map((c) => c.args);
    const root = document.querySelector<HTMLElement>(".player-controls")!;
    const layer = document.querySelector(".player-layer")!;
    fireEvent.click(document.querySelector(".player-channel-list")!);
    await tick();
    expect(document.querySelector(".channel-switcher")!.className).toContain("channel-switcher--open");
    expect(root.className).toContain("channel-switcher--open");
    expect(root.style.getPropertyValue("--switcher-offset")).toBe("40vw");
    expect(margins()).toEqual([{ left: 0.4, right: 0, top: 0, bottom: 0 }]);

    // Open, the switcher holds the controls up; a press or the wheel on it is no press on the picture.
    await tick(3500);
    expect(layer.className).toContain("visible");
    const sidebar = document.querySelector<HTMLElement>(".channel-switcher__sidebar")!;
    fireEvent.pointerDown(sidebar, { pointerType: "mouse", pointerId: 1 });
    fireEvent.click(sidebar);
    fireEvent.wheel(sidebar, { deltaY: -100 });
    fireEvent.pointerDown(sidebar, { pointerType: "touch", pointerId: 2 });
    fireEvent.pointerUp(sidebar, { pointerType: "touch", pointerId: 2 });
    await tick(400);
    expect(fake.mpv().filter((c) => /^(set_property (pause|volume)|cycle)/.test(c))).toEqual([]);
    expect(layer.className).toContain("visible");

    fireEvent.click(screen.getByTitle("Lock"));
    await tick();
    expect(document.querySelector(".channel-switcher")!.className).not.toContain("channel-switcher--open");
    expect(root.style.getPropertyValue("--switcher-offset")).toBe("0px");
    expect(margins()).toEqual([
      { left: 0.4, right: 0, top: 0, bottom: 0 },
      { left: 0, right: 0, top: 0, bottom: 0 },
    ]);
    expect(layer.className).toContain("locked");
  });

  it("closes within 2 s even when the position save hangs", async () => {
    fake.handlers.zoq_db_load = () => new Promise(() => {});
    (await import("../../database/SQLite")).setDatabaseName("hanging");
    const { onClose } = await mount();
    await emitProperty("duration", 1000);
    await emitProperty("time-pos", 300);
    fireEvent.click(screen.getByText("✕"));
    await tick(1900);
    expect(onClose).not.toHaveBeenCalled();
    await tick(200);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(fake.mpv()).toContain("set_property panscan 0");
  });

  // The overlay spans 0-900 px, the progress bar 100-900 px (jsdom lays nothing out).
  async function mountLaidOut() {
    const mounted = await mount();
    const box = (left: number, width: number) => () => ({
      left,
      width,
      top: 0,
      height: 50,
      right: left + width,
      bottom: 50,
      x: left,
      y: 0,
      toJSON() {},
    });
    document.querySelector<HTMLElement>(".player-controls")!.getBoundingClientRect = box(0, 900);
    document.querySelector<HTMLElement>(".player-progress")!.getBoundingClientRect = box(100, 800);
    await emitProperty("duration", 1000);
    await emitProperty("time-pos", 100);
    fake.mpv().length = 0;
    return mounted;
  }
  const touch = (x: number, type = "touch", y = 300) => {
    const surface = document.querySelector(".player-controls")!;
    fireEvent.pointerDown(surface, { pointerType: type, pointerId: 1, clientX: x, clientY: y });
    fireEvent.pointerUp(surface, { pointerType: type, pointerId: 1, clientX: x, clientY: y });
    fireEvent.click(surface, { clientX: x, clientY: y });
  };
  const sent = () => fake.mpv().filter((c) => /^(seek|set_property pause)/.test(c));

  it.each([
    ["on the left third skips back", 100, ["seek -10 relative"]],
    ["in the middle toggles pause", 450, ["set_property pause true"]],
    ["on the right third skips forward", 800, ["seek 10 relative"]],
  ])("a double tap %s and leaves the controls as they were", async (_name, x, commands) => {
    await mountLaidOut();
    touch(x);
    await tick(200);
    touch(x + 30);
    await tick(400);
    expect(sent()).toEqual(commands);
    expect(document.querySelector(".player-layer")!.className).toContain("visible");
  });

  it("a single tap toggles the controls after 250 ms; taps far apart or slow are single; the click a touch leaves does not pause", async () => {
    await mountLaidOut();
    const layer = document.querySelector(".player-layer")!;
    touch(450);
    await tick(240);
    expect(layer.className).toContain("visible");
    await tick(100);
    expect(layer.className).toContain("hidden");
    touch(450);
    await tick(100);
    touch(600);
    await tick(200);
    expect(layer.className).toContain("visible");
    await tick(100);
    expect(layer.className).toContain("hidden");
    await tick(400);
    touch(450);
    await tick(300);
    expect(layer.className).toContain("visible");
    expect(sent()).toEqual([]);

    // A mouse click on the same spot pauses after 250 ms.
    touch(450, "mouse");
    await tick(300);
    expect(sent()).toEqual(["set_property pause true"]);
  });

  it.each(["touch", "pen"])("a %s scrub shows its position, seeks on release, and a cancelled one seeks nothing", async (type) => {
    await mountLaidOut();
    const bar = document.querySelector<HTMLElement>(".player-progress")!;
    const fill = bar.querySelector<HTMLElement>(".player-progress__fill")!;
    fireEvent.pointerDown(bar, { pointerType: type, pointerId: 7, clientX: 500 });
    expect(bar.className).toContain("scrubbing");
    expect(fill.style.width).toBe("50%");
    expect(screen.getByText(/8:20 \//)).toBeTruthy();
    fireEvent.pointerMove(bar, { pointerType: type, pointerId: 7, clientX: 300 });
    expect(fill.style.width).toBe("25%");
    await tick(2900);
    fireEvent.pointerMove(bar, { pointerType: type, pointerId: 7, clientX: 40 });
    await tick(2900);
    expect(document.querySelector(".player-layer")!.className).toContain("visible");
    expect(fill.style.width).toBe("0%");
    fireEvent.pointerUp(bar, { pointerType: type, pointerId: 7, clientX: 300 });
    fireEvent.click(bar, { clientX: 300 });
    await tick();
    expect(bar.className).not.toContain("scrubbing");
    expect(sent()).toEqual(["seek 250 absolute"]);

    fireEvent.pointerDown(bar, { pointerType: type, pointerId: 8, clientX: 700 });
    fireEvent.pointerCancel(bar, { pointerType: type, pointerId: 8, clientX: 700 });
    await tick();
    expect(bar.className).not.toContain("scrubbing");
    expect(sent()).toEqual(["seek 250 absolute"]);

    // A mouse press does not scrub; its click seeks at once.
    fireEvent.pointerDown(bar, { pointerType: "mouse", pointerId: 1, clientX: 900 });
    expect(bar.className).not.toContain("scrubbing");
    fireEvent.click(bar, { clientX: 900 });
    await tick();
    expect(sent()).toEqual(["seek 250 absolute", "seek 1000 absolute"]);
  });

  describe("the next-episode offer", () => {
    const next = nextOf({ seasonNumber: 2, episodeNumber: 3, episodeTitle: "Catalogue name", episodeCover: "http://127.0.0.1/cover.jpg" });
    async function offer(meta: Partial<SeriesMetadata>, lookup: ((id: number, season: number) => Promise<unknown[] | null>) | null) {
      const { preferencesStore } = await import("../../stores/Preferences");
      preferencesStore.setState(new Map([["binge_mode", "true"]]));
      (await import("./nextEpisodeArt")).installSeasonEpisodesLookup(lookup as never);
      const { PlayerProvider } = await import("../../player/PlayerProvider");
      const { PlayerControls } = await import("./PlayerControls");
      render(
        <PlayerProvider>
          <PlayerControls title="Episode" contentId="21" isConnected onClose={() => {}} seriesMetadata={seriesRecord(meta)} />
        </PlayerProvider>,
      );
      await tick();
      await emitProperty("duration", 1500);
      await emitProperty("time-pos", 1490);
      await tick();
      return document.querySelector(".binge-popup")!;
    }
    const season = async (id: number, n: number) =>
      id === 77 && n === 2
        ? [
            { episode_number: 3, name: "TMDB name", still_path: "/still.jpg" },
            { episode_number: 4, name: "Other" },
          ]
        : null;

    it.each([
      ["the TMDB still and name", { nextEpisode: next, tmdbId: 77 }, season, "https://image.tmdb.org/t/p/w500/still.jpg", "TMDB name"],
      ["the provider's cover without a lookup", { nextEpisode: next, tmdbId: 77 }, null, next.episodeCover, "Catalogue name"],
      [
        "the provider's cover when TMDB has no such episode",
        { nextEpisode: next, tmdbId: 78 },
        season,
        next.episodeCover,
        "Catalogue name",
      ],
      [
        "the series cover when the episode has none",
        { nextEpisode: { ...next, episodeCover: undefined }, seriesCover: "http://127.0.0.1/series.jpg" },
        season,
        "http://127.0.0.1/series.jpg",
        "Catalogue name",
      ],
    ])("shows %s", async (_name, meta, lookup, image, name) => {
      const popup = await offer(meta, lookup);
      expect(popup.querySelector("img")?.getAttribute("src")).toBe(image);
      expect(popup.querySelector(".binge-popup__name")?.textContent).toBe(name);
      expect(popup.querySelector(".binge-popup__code")?.textContent).toBe("S02E03");
    });

    it("replaces a broken picture, or none, by the play placeholder", async () => {
      const popup = await offer({ nextEpisode: next }, null);
      fireEvent.error(popup.querySelector("img")!);
      expect(popup.querySelector("img")).toBeNull();
      expect(popup.querySelector(".binge-popup__image--placeholder")?.textContent).toBe("▶");
      cleanup();
      const bare = await offer({ nextEpisode: { ...next, episodeCover: undefined } }, null);
      expect(bare.querySelector(".binge-popup__image--placeholder")).not.toBeNull();
    });
  });
});
