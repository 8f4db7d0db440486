import { describe, expect, it } from "vitest";
import { cleanDisplayTitle } from "./displayTitle";

describe("cleanDisplayTitle", () => {
  it.each([
    ["FR - Le Film 1080p (2020)", "Le Film"],
    ["multi: Dune 2021", "Dune"],
    ["VOST -- Shogun", "Shogun"],
    ["EN:Heat 4K HDR", "Heat"],
    // A mark inside a word is part of the title.
    ["Birthday Party HD", "Birthday Party"],
    ["Heat.HEVC.x265", "Heat."],
    ["Alien (1979)", "Alien"],
    ["1917", "1917"],
    ["Blade Runner 2049", "Blade Runner"],
    ["Frankenstein", "Frankenstein"],
    ["  FR Le Film", "FR Le Film"],
    ["", ""],
  ])("%j gives %j", (input, expected) => {
    expect(cleanDisplayTitle(input)).toBe(expected);
  });
});
