import { describe, expect, it } from "vitest";
import { gridGeometry, visibleGridRows } from "./CategoryDetailPage";

describe("category grid", () => {
  it.each([
    [1280, { columns: 4, cardWidth: 256, cardHeight: 384, rowHeight: 408 }],
    [600, { columns: 1, cardWidth: 416, cardHeight: 624, rowHeight: 648 }],
    [1920, { columns: 6, cardWidth: 269, cardHeight: 403.5, rowHeight: 427.5 }],
  ])("a page %d px wide", (width, expected) => expect(gridGeometry(width)).toEqual(expected));

  it.each([
    ["top", 0, 900, 408, 1000, { first: 0, last: 5 }],
    ["far down keeps three rows each side", 40_800, 900, 408, 1000, { first: 97, last: 105 }],
    ["bottom", 1_000_000, 900, 408, 1000, { first: 999, last: 999 }],
    ["no rows", 0, 900, 408, 0, { first: 0, last: -1 }],
  ])("visible rows: %s", (_n, top, height, row, rows, expected) => expect(visibleGridRows(top, height, row, rows)).toEqual(expected));
});
