import { describe, expect, it } from "vitest";
import { catalogIconUrl, categoryKey } from "./lightCatalogue";

describe("light catalogue entries", () => {
  it.each([
    [{ iconPrefixId: -1, iconSuffix: "a.png" }, ["http://x/"], ""],
    [{ iconPrefixId: 0, iconSuffix: "" }, ["http://x/"], ""],
    [{ iconPrefixId: 0, iconSuffix: "t/p/w500/abc.jpg" }, ["https://image.tmdb.org/"], "https://image.tmdb.org/t/p/w342/abc.jpg"],
    [{ iconPrefixId: 3, iconSuffix: "logo.png" }, ["http://x/"], "logo.png"],
    [{ iconPrefixId: 0, iconSuffix: "t/p/w500/abc.jpg" }, ["http://other.example/"], "http://other.example/t/p/w500/abc.jpg"],
  ])("catalogIconUrl %#", (entry, prefixes, expected) => {
    expect(catalogIconUrl(entry, prefixes)).toBe(expected);
  });

  it("keys a category by type and id", () => {
    expect(categoryKey("movies", 12)).toBe("movies:12");
  });
});
