// The live-TV views' rules: the channel model of the light catalogue, the
// grid geometry, and the guide grid's day merges and render windows.
import { describe, expect, it } from "vitest";
import { buildLightIndexesFromSQLite } from "../catalogue/lightIndexes";
import { channelGridGeometry } from "./gridGeometry";
import { mergePrograms, renderWindow, totalMinutesOf } from "./guideDays";
import { programBlock } from "./GuideGrid";
import { channelsOfSelection, guideIdsOf, liveChannelList, OTHER_CATEGORY_ID } from "./liveChannels";

describe("channel model", () => {
  const ix = buildLightIndexesFromSQLite(
    [],
    [],
    [
      { id: 1, name: "TF1", category_id: "10", icon: "http://i/1.png", epg_channel_id: "tf1.fr", matched_epg_id: "" },
      { id: 2, name: "Lost", category_id: "99", icon: "", epg_channel_id: "", matched_epg_id: "m2" },
      { id: 3, name: "M6", category_id: "11", epg_channel_id: "m6.fr", matched_epg_id: "m6.match" },
      { id: 4, name: "W9", category_id: "10", epg_channel_id: "tf1.fr" },
    ],
    [
      { id: "10", name: "News", type: "live" },
      { id: "11", name: "Fun", type: "live" },
      { id: "99", name: "Films", type: "movie" },
    ],
  );

  it("puts a channel outside any live category under the last category, 'other'", () => {
    const list = liveChannelList(ix);
    expect(list.categories.map((c) => c.category_id)).toEqual(["10", "11", OTHER_CATEGORY_ID]);
    expect(list.streams.map((s) => [s.stream_id, s.category_id])).toEqual([
      [1, "10"],
      [2, OTHER_CATEGORY_ID],
      [3, "11"],
      [4, "10"],
    ]);
    expect(liveChannelList(ix)).toBe(list);
  });

  it("selects favourites in catalogue order, and guide ids once each with the matched id first", () => {
    const { streams } = liveChannelList(ix);
    expect(channelsOfSelection(streams, "favorites", new Set([4, 1])).map((s) => s.stream_id)).toEqual([1, 4]);
    expect(channelsOfSelection(streams, "10", new Set()).map((s) => s.stream_id)).toEqual([1, 4]);
    expect(guideIdsOf(streams)).toEqual(["tf1.fr", "m2", "m6.match"]);
  });
});

describe("grid geometry", () => {
  it.each([
    { width: 1000, max: undefined, guide: false, want: { columns: 3, cardWidth: 298, rowHeight: 298, gap: 24 } },
    { width: 1000, max: undefined, guide: true, want: { columns: 3, cardWidth: 298, rowHeight: 358, gap: 24 } },
    { width: 2000, max: undefined, guide: false, want: { columns: 5, cardWidth: 369, rowHeight: 369, gap: 24 } },
    { width: 200, max: undefined, guide: false, want: { columns: 1, cardWidth: 144, rowHeight: 144, gap: 24 } },
    { width: 20, max: undefined, guide: false, want: { columns: 1, cardWidth: -36, rowHeight: -36, gap: 24 } },
    { width: 300, max: 2, guide: false, want: { columns: 2, cardWidth: 134, rowHeight: 134, gap: 12 } },
    { width: null, max: undefined, guide: false, want: { columns: 5, cardWidth: 280, rowHeight: 280, gap: 24 } },
    { width: null, max: 2, guide: false, want: { columns: 2, cardWidth: 280, rowHeight: 280, gap: 12 } },
  ])("$width px, max $max, guide $guide", ({ width, max, guide, want }) => {
    expect(channelGridGeometry(width, 10, { maxColumns: max, guideEnabled: guide })).toMatchObject(want);
  });
});

describe("guide days", () => {
  const p = (channelId: string, startTs: number, stopTs: number, title = "T") => ({ channelId, title, startTs, stopTs });
  it("merges a day without duplicates, sorted by start", () => {
    const merged = mergePrograms(
      new Map([["a", [p("a", 100, 200), p("a", 300, 400)]]]),
      new Map([
        ["a", [p("a", 300, 400), p("a", 200, 300), p("a", 300, 400, "Other")]],
        ["b", [p("b", 0, 50)]],
      ]),
    );
    expect(merged.get("a")!.map((x) => `${x.startTs}${x.title}`)).toEqual(["100T", "200T", "300T", "300Other"]);
    expect(merged.get("b")).toHaveLength(1);
  });

  it.each([
    [[], 1440],
    [[0], 1440],
    [[0, 86400], 2880],
    [[0, 86400, 172800], 4320],
  ])("loaded days %j give %i minutes", (days, minutes) => expect(totalMinutesOf(0, new Set(days))).toBe(minutes));

  it.each([
    // [scrollTop, scrollLeft, firstRow, lastRow, fromMin, toMin] at 64 px rows, 4 px per minute, 1280 x 720
    [0, 0, 0, 17, -90, 420],
    [6400, 2000, 90, 119, 390, 930],
    [31280, 0, 480, 499, -90, 420],
    [64000, 0, 498, 499, -90, 420], // past the end: never an empty window
  ])("scrolled to %i/%i: rows %i-%i, minutes %i-%i", (top, left, firstRow, lastRow, from, to) => {
    const w = renderWindow({ scrollTop: top, scrollLeft: left, width: 1280, height: 720 }, 64, 4, 0, 500, 4320);
    expect(w).toEqual({ firstRow, lastRow, fromTs: from * 60, toTs: to * 60 });
  });

  it.each([
    [
      { startTs: 3600, stopTs: 7200 },
      { left: 15, width: 15 },
    ],
    [
      { startTs: -3600, stopTs: 1800 },
      { left: 0, width: 7.5 },
    ],
    [
      { startTs: 60, stopTs: 120 },
      { left: 0.25, width: 0.5 },
    ],
  ])("block of %j", (prog, block) => expect(programBlock(prog, 0)).toEqual(block));
});
