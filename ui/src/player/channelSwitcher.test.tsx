// @vitest-environment jsdom
// The in-player switcher narrowing the picture through the player's margins
// (open, close, a debounced resize, Escape), its channel filter, and the
// guide banner's timing against a fake guide.
import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePlayer, type FakePlayer } from "../testing/fakePlayer";
import type { LiveChannel } from "../live/liveChannels";
import { filterSwitcherChannels, switcherWidthRatio, useChannelSwitcher, type LiveTvData } from "./channelSwitcher";

const channel = (id: number, category: string): LiveChannel =>
  ({ stream_id: id, name: `C${id}`, category_id: category, stream_type: "live", epg_channel_id: `c${id}` }) as LiveChannel;
const DATA: LiveTvData = {
  categories: [
    { category_id: "1", category_name: "News", parent_id: 0 },
    { category_id: "2", category_name: "Kids", parent_id: 0 },
  ],
  streams: [channel(1, "1"), channel(2, "2"), channel(3, "1")],
  currentChannel: channel(3, "1"),
  currentCategoryId: "1",
  favorites: new Set(),
  pinnedCategories: new Set(),
  togglePin: () => {},
  totalChannels: 3,
};

let fake: FakePlayer;
const margins = () => fake.calls.filter((c) => c.cmd === "zoq_mpv_set_margins").map((c) => c.args);
const resizeTo = (width: number) => {
  Object.defineProperty(window, "innerWidth", { value: width, configurable: true });
  window.dispatchEvent(new Event("resize"));
};

beforeEach(() => {
  fake = installFakePlayer();
  vi.useFakeTimers();
  Object.defineProperty(window, "innerWidth", { value: 1280, configurable: true });
});
afterEach(() => vi.useRealTimers());

describe("channel switcher", () => {
  it.each([
    [1280, 0.4],
    [600, (12 * 16 + 14 * 16) / 600],
    [3000, (16 * 16 + 22 * 16) / 3000],
  ])("takes this share of a %i px window: %f", (width, ratio) => expect(switcherWidthRatio(width, 16)).toBeCloseTo(ratio, 6));

  it("narrows the picture when open, re-applies it once after resizes, and gives it back on Escape", async () => {
    const { result } = renderHook(() => useChannelSwitcher(DATA));
    await act(async () => result.current.toggle());
    expect(result.current.isOpen).toBe(true);
    expect(result.current.selectedCategoryId).toBe("1");
    expect(result.current.filteredChannels.map((c) => c.stream_id)).toEqual([1, 3]);
    expect(result.current.activeChannelId).toBe(3);
    expect(result.current.leftMarginRatio).toBeCloseTo(0.4);
    expect(margins()).toEqual([{ left: 0.4, right: 0, top: 0, bottom: 0 }]);

    await act(async () => {
      resizeTo(1600);
      vi.advanceTimersByTime(100);
      resizeTo(1000);
      vi.advanceTimersByTime(149);
    });
    expect(margins()).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(1));
    expect(margins()).toHaveLength(2);
    expect(margins()[1].left).toBeCloseTo(switcherWidthRatio(1000, 16), 6);

    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(result.current.isOpen).toBe(false);
    expect(result.current.leftMarginRatio).toBe(0);
    expect(margins().at(-1)).toEqual({ left: 0, right: 0, top: 0, bottom: 0 });
  });

  it("does not open without a live channel, and gives the picture back when the overlay goes", async () => {
    const none = renderHook(() => useChannelSwitcher(null));
    await act(async () => none.result.current.toggle());
    expect(none.result.current.isOpen).toBe(false);
    expect(margins()).toEqual([]);

    const { result, unmount } = renderHook(() => useChannelSwitcher(DATA));
    await act(async () => result.current.toggle());
    unmount();
    expect(margins().at(-1)).toEqual({ left: 0, right: 0, top: 0, bottom: 0 });
  });

  it.each([
    ["", [1, 2, 3]],
    ["2", [2]],
    ["favorites", []],
  ])("category %j shows %j", (selected, ids) => expect(filterSwitcherChannels(DATA, selected).map((c) => c.stream_id)).toEqual(ids));
});

describe("guide banner", () => {
  it("shows for 5 s after a channel starts, then only with the controls; nothing with the guide off", async () => {
    vi.resetModules();
    const guide = await import("../guide/guideService");
    vi.spyOn(guide, "getNowAndNext").mockResolvedValue({
      now: { title: "News", startTs: 0, stopTs: 3600, progress: 50 },
      next: { title: "Film", startTs: 3600, stopTs: 7200, progress: 0 },
    });
    const prefs = await import("../stores/Preferences");
    const { useChannelEpg } = await import("../pages/player/guideBanner");
    prefs.preferencesStore.setState(new Map([["epg_enabled", "true"]]));
    const item = channel(1, "1");
    const { result, rerender } = renderHook(({ controls }) => useChannelEpg(item, true, controls), { initialProps: { controls: false } });
    await act(async () => {});
    expect(result.current.isVisible).toBe(true);
    expect(result.current.nowProgram?.title).toBe("News");
    expect(guide.getNowAndNext).toHaveBeenCalledWith("c1");
    await act(async () => vi.advanceTimersByTime(5000));
    expect(result.current.isVisible).toBe(false);
    rerender({ controls: true });
    expect(result.current.isVisible).toBe(true);

    act(() => prefs.preferencesStore.setState(new Map()));
    await act(async () => {});
    expect(result.current.isVisible).toBe(false);
    expect(result.current.nowProgram).toBeNull();
  });
});
