import { describe, expect, it } from "vitest";
import { episodeMinutes } from "./seriesEpisodes";

describe("episodeMinutes", () => {
  it.each([
    ["00:42:00", "42"],
    ["01:05:30", "65"],
    ["42:10", "42"],
    ["45", "45"],
    ["00:00:00", ""],
    ["", ""],
    [undefined, ""],
    [50, "50"],
  ])("%s reads as %s", (given, minutes) => expect(episodeMinutes(given)).toBe(minutes));
});
