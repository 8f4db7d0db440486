import { describe, expect, it } from "vitest";
import { ROW_DRAG, STRIP_DRAG, throwStep } from "./useInertiaScroll";

const samples = (...pts: Array<[number, number]>) => pts.map(([x, t]) => ({ x, t }));

describe("throwStep", () => {
  it.each([
    ["a quick leftward throw scrolls right", ROW_DRAG, samples([500, 0], [300, 40]), 50, 125],
    ["a quick rightward throw scrolls left", ROW_DRAG, samples([300, 0], [500, 40]), 50, -125],
    ["a release after holding still 80 ms does not glide", ROW_DRAG, samples([500, 0], [300, 40]), 121, 0],
    ["samples spanning 10 ms or less are no throw", ROW_DRAG, samples([500, 0], [400, 10]), 15, 0],
    ["a slow drag is no throw", ROW_DRAG, samples([500, 0], [497, 100]), 110, 0],
    ["the strip glides after a short span", STRIP_DRAG, samples([500, 0], [490, 5]), 50, 32],
    ["a single sample never glides", ROW_DRAG, samples([500, 0]), 1, 0],
  ])("%s", (_name, tuning, s, now, step) => {
    expect(throwStep(s, now, tuning)).toBeCloseTo(step, 5);
  });
});
