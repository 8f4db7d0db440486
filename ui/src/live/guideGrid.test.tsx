// @vitest-environment jsdom
// The guide grid's first position: the body is scrolled so that now sits in
// its middle, at the body's real size, and the programmes drawn on the first
// screen are those around now at that size; a reload (after a guide
// download) draws a new body, centred the same way.
import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { DayProgram } from "../guide/guideService";
import { GuideGrid } from "./GuideGrid";
import type { LiveChannel } from "./liveChannels";

const ORIGIN = 1_700_006_400; // a UTC midnight
const NOW_MS = (ORIGIN + 12 * 3600) * 1000;
const CHANNELS = [{ stream_id: 1, name: "One", epg_channel_id: "one", category_id: "1" } as LiveChannel];
// A programme every 30 minutes over the whole day.
const PROGRAMS = new Map<string, DayProgram[]>([
  [
    "one",
    Array.from({ length: 48 }, (_, i) => ({
      channelId: "one",
      title: `P${i}`,
      startTs: ORIGIN + i * 1800,
      stopTs: ORIGIN + (i + 1) * 1800,
    })),
  ],
]);

// jsdom lays nothing out: the body reports the size under test and keeps the offset it is given.
let view = { width: 0, height: 0 };
const offsets = new WeakMap<Element, number>();
beforeAll(() => {
  const isBody = (el: Element) => el.classList.contains("guide-tv-grid__body");
  Object.defineProperty(HTMLElement.prototype, "clientWidth", {
    configurable: true,
    get() {
      return isBody(this) ? view.width : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "clientHeight", {
    configurable: true,
    get() {
      return isBody(this) ? view.height : 0;
    },
  });
  Object.defineProperty(HTMLElement.prototype, "scrollLeft", {
    configurable: true,
    get() {
      return offsets.get(this) ?? 0;
    },
    set(v: number) {
      offsets.set(this, v);
    },
  });
});
afterEach(cleanup);

const grid = (isLoading: boolean) => (
  <GuideGrid
    channels={CHANNELS}
    onChannelClick={() => {}}
    programs={isLoading ? new Map() : PROGRAMS}
    originTs={ORIGIN}
    totalMinutes={1440}
    isLoading={isLoading}
    error={null}
    loadedDays={new Set([ORIGIN])}
    loadDay={() => {}}
    now={() => NOW_MS}
  />
);
const drawnStarts = () =>
  [...document.querySelectorAll("[data-guide-start]")].map((e) => (Number(e.getAttribute("data-guide-start")) - ORIGIN) / 60);

describe("guide grid first position", () => {
  // 16 px per rem: 4 px per minute; now is 720 minutes after the origin (2880 px).
  it.each([
    // width, height, scroll offset, first and last programme drawn (minutes after the origin)
    [1280, 720, 2880 - 640, 450, 960],
    [1920, 1080, 2880 - 960, 390, 1020],
  ])("centres now in a %i x %i body and draws the programmes around it", (width, height, offset, firstStart, lastStart) => {
    view = { width, height };
    render(grid(false));
    expect(document.querySelector(".guide-tv-grid__body")!.scrollLeft).toBe(offset);
    const starts = drawnStarts();
    expect(starts[0]).toBe(firstStart);
    expect(starts.at(-1)).toBe(lastStart);
  });

  it("centres the body drawn after a reload and draws the programmes around now again", () => {
    view = { width: 1280, height: 720 };
    const { rerender } = render(grid(false));
    rerender(grid(true));
    expect(document.querySelector(".guide-tv-grid__body")).toBeNull();
    rerender(grid(false));
    expect(document.querySelector(".guide-tv-grid__body")!.scrollLeft).toBe(2880 - 640);
    const starts = drawnStarts();
    expect(starts[0]).toBe(450);
    expect(starts.at(-1)).toBe(960);
  });
});
