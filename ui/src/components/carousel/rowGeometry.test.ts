import { describe, expect, it } from "vitest";
import { rowGeometry, visibleSlots } from "./rowGeometry";

describe("rowGeometry", () => {
  it.each([
    // A narrow window keeps the 9.5 rem floor, a wide one the 15.625 rem cap, between them 13 %.
    [16, 1000, 1.25, 152],
    [16, 1366, 1.25, 177.58],
    [16, 1920, 1.25, 249.6],
    [16, 2560, 1.25, 250],
    [20, 1920, 1.75, 249.6],
  ])("rem %d, window %d, gap %d rem: card %d px", (rem, width, gapRem, card) => {
    const g = rowGeometry(rem, width, gapRem);
    expect(g.cardWidth).toBeCloseTo(card, 2);
    expect(g.cardHeight).toBeCloseTo(1.5 * card, 2);
    expect(g.slot).toBeCloseTo(card + gapRem * rem, 2);
    expect(g.rowHeight).toBeCloseTo(1.5 * card + 3 * rem, 2);
  });

  it.each([
    ["start of a long row", 0, 1000, 200, 1000, { first: 0, last: 7 }],
    ["middle of a long row", 10_000, 1000, 200, 1000, { first: 47, last: 57 }],
    ["end of a row", 10_000, 1000, 200, 52, { first: 47, last: 51 }],
    ["scrolled past a row that shrank", 50_000, 1000, 200, 10, { first: 9, last: 9 }],
    ["empty row", 0, 1000, 200, 0, { first: 0, last: -1 }],
  ])("visibleSlots: %s", (_name, left, view, slot, count, expected) => {
    expect(visibleSlots(left, view, slot, count)).toEqual(expected);
  });
});
