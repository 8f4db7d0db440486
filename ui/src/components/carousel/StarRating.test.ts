import { describe, expect, it } from "vitest";
import { chooseBackdrop, ratingStars } from "./StarRating";

const url = (p: string, s: string) => `img/${s}${p}`;

describe("detail display pieces", () => {
  it.each([
    [9.0, "★★★★★"],
    [0, "☆☆☆☆☆"],
    [5.0, "★★★☆☆"],
    [6.9, "★★★☆☆"],
    [7.0, "★★★★☆"],
  ])("ratingStars(%d) = %s", (vote, stars) => expect(ratingStars(vote)).toBe(stars));

  it.each([
    [
      "language-free backdrops only, by index",
      {
        images: {
          backdrops: [
            { file_path: "/fr.jpg", iso_639_1: "fr" },
            { file_path: "/a.jpg", iso_639_1: null },
            { file_path: "/b.jpg", iso_639_1: null },
          ],
        },
      },
      [],
      3,
      "img/original/b.jpg",
    ],
    ["the fallback pictures without backdrops", { images: { backdrops: [] } }, ["", "x.jpg"], 4, "x.jpg"],
    ["the details' own backdrop next", { backdrop_path: "/own.jpg" }, [], 0, "img/original/own.jpg"],
    ["the fallback address last", null, [], 0, "poster.jpg"],
  ])("chooseBackdrop: %s", (_n, details, images, index, expected) => {
    expect(chooseBackdrop(details, images, "poster.jpg", index, url)).toBe(expected);
  });
});
