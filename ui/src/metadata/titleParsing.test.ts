import { describe, expect, it } from "vitest";
import {
  buildTitleIndex,
  classifyTitle,
  isSameTitle,
  normalizeTitle,
  parseCatalogTitle,
  pickTmdbCandidate,
  yearOfDate,
  type TmdbCandidate,
} from "./titleParsing";

describe("parseCatalogTitle", () => {
  it.each([
    // The rules' own examples.
    ["FR - Le Parrain (1972) MULTI 1080p", { query: "Le Parrain", year: 1972 }],
    ["The.Matrix.1999.1080p", { query: "The Matrix", year: 1999, withYear: "The Matrix 1999" }],
    ["|EN| Dark S02", { query: "Dark" }],
    ["IT - Gomorra", { query: "Gomorra" }],
    ["IT - THE OFFICE", { query: "IT - THE OFFICE" }],
    ["Blade Runner 2049", { query: "Blade Runner", year: 2049, withYear: "Blade Runner 2049" }],
    // As providers write them.
    ["Dune: Part Two (2024) [4K]", { query: "Dune: Part Two", year: 2024 }],
    ["4K-NF - Stranger Things S04E01", { query: "Stranger Things" }],
    ["Amélie (2001) VOSTFR", { query: "Amélie", year: 2001 }],
    ["DE - Das Boot - Staffel 2", { query: "Das Boot" }],
    ["La Casa de Papel - Temporada 3", { query: "La Casa de Papel" }],
    ["Le Bureau des légendes - Saison 5 - FR", { query: "Le Bureau des légendes" }],
    ["[VIP] Oppenheimer 2023 HDR", { query: "Oppenheimer", year: 2023, withYear: "Oppenheimer 2023" }],
    [
      "EN | Avatar: The Way of Water 2022 FHD",
      { query: "Avatar: The Way of Water", year: 2022, withYear: "Avatar: The Way of Water 2022" },
    ],
    ["Top Gun: Maverick (2022) (FR)", { query: "Top Gun: Maverick", year: 2022 }],
    ["Game_of_Thrones_S01E01", { query: "Game of Thrones" }],
    ["US - The Office (US)", { query: "The Office" }],
    ["NF| Narcos", { query: "Narcos" }],
    ["|AR| مسلسل الحفرة Çukur", { query: "Çukur" }],
    ["千と千尋の神隠し (2001)", { query: "千と千尋の神隠し", year: 2001 }],
    ["Kill Bill (Vol. 1) 2003", { query: "Kill Bill", year: 2003, withYear: "Kill Bill 2003" }],
    ["The Batman (2022) 2021", { query: "The Batman 2021", year: 2022 }],
    ["1917 (2019)", { query: "1917", year: 2019 }],
  ])("%j", (name, expected) => {
    expect(parseCatalogTitle(name)).toEqual(expected);
  });

  it("takes a year hint over the name's own, and gives none for a name of tags only", () => {
    expect(parseCatalogTitle("Heat (1995)", 1996)).toEqual({ query: "Heat", year: 1996 });
    expect(parseCatalogTitle("Heat", 1850)).toEqual({ query: "Heat" });
    for (const name of ["", "   ", "1080p", "|FR| ...", "[HD]"]) expect(parseCatalogTitle(name)).toBeNull();
  });
});

describe("normalizeTitle and yearOfDate", () => {
  it.each([
    ["Amélie & Co.", "amelie and co"],
    ["L'Âge de glace", "lage de glace"],
    ["Łódź – Øresund", "lodz oresund"],
    ["ŞAHİN", "sahin"],
    ["  Mission: Impossible — Fallout ", "mission impossible fallout"],
  ])("%j", (text, expected) => expect(normalizeTitle(text)).toBe(expected));

  it("reads the year of a date", () => {
    expect([yearOfDate("1999-03-31"), yearOfDate("1799-01-01"), yearOfDate(""), yearOfDate(null), yearOfDate("n/a")]).toEqual([
      1999,
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
  });
});

const c = (id: number, title: string, year?: number, original = title): TmdbCandidate => ({ id, titles: [title, original], year });

describe("pickTmdbCandidate", () => {
  it.each([
    [
      "no near match: the title with its year decides",
      "Blade Runner 2049",
      [c(78, "Blade Runner", 1982), c(335984, "Blade Runner 2049", 2017)],
      335984,
    ],
    ["same title a year apart: the same year wins", "Joker (2019)", [c(1, "Joker", 2018), c(2, "Joker", 2019)], 2],
    ["same title a year either side: ambiguous", "Joker (2019)", [c(1, "Joker", 2018), c(2, "Joker", 2020)], 0],
    ["no year, two of the same title: ambiguous", "Dracula", [c(1, "Dracula", 1931), c(2, "Dracula", 1992)], 0],
    ["no year, one of the title", "Dracula", [c(2, "Dracula", 1992), c(3, "Dracula Untold", 2014)], 2],
    ["no Latin letters and no year: never", "千と千尋の神隠し", [c(129, "Spirited Away", 2001, "千と千尋の神隠し")], 0],
    ["non-Latin with a year: by the original title", "千と千尋の神隠し (2001)", [c(129, "Spirited Away", 2001, "千と千尋の神隠し")], 129],
    ["by the original title", "La Haine (1995)", [c(406, "Hate", 1995, "La Haine")], 406],
    ["an alternative of a title with slashes", "Ghost Dog (1999)", [c(4816, "Ghost Dog / The Way of the Samurai", 1999)], 4816],
    ["prefix and subtitle", "Mission Impossible - Fallout (2018)", [c(353081, "Mission Impossible – Fallout", 2018)], 353081],
    ["far years and no title with the year", "Heat (2030)", [c(949, "Heat", 1995)], 0],
    ["ids that are not positive are ignored", "Heat", [c(0, "Heat"), c(-4, "Heat"), c(949, "Heat", 1995)], 949],
  ])("%s", (_, name, candidates, expected) => {
    expect(pickTmdbCandidate(parseCatalogTitle(name)!, candidates)).toBe(expected);
  });
});

describe("isSameTitle", () => {
  it.each([
    ["FR - Le Parrain (1972) 4K", "Le Parrain (1972) MULTI", true],
    ["The.Matrix.1999.1080p", "The Matrix 1999 HDR", true],
    ["Heat (1995)", "Heat (1996)", false],
    ["The Office (US)", "The Office (UK)", false],
    ["Dark", "Dark S01", true],
    ["Dark", "Darker", false],
    ["1080p", "Dark", false],
  ])("%j → %j", (a, b, same) => expect(isSameTitle(a, b)).toBe(same));
});

describe("classifyTitle", () => {
  const index = buildTitleIndex([
    { kind: "movie", tmdbId: 238, titles: ["Le Parrain", "The Godfather"], year: 1972 },
    { kind: "movie", tmdbId: 78, titles: ["Blade Runner"], year: 1982 },
    { kind: "movie", tmdbId: 335984, titles: ["Blade Runner 2049"], year: 2017 },
    { kind: "movie", tmdbId: 11, titles: ["Dune"], year: 1984 },
    { kind: "movie", tmdbId: 12, titles: ["Dune"], year: 1985 },
    { kind: "movie", tmdbId: 13, titles: ["Crash"], year: 1996 },
    { kind: "movie", tmdbId: 14, titles: ["Crash"], year: 2004 },
    { kind: "series", tmdbId: 1399, titles: ["Game of Thrones"], year: 2011 },
    { kind: "movie", tmdbId: 0, titles: ["Ignored"] },
    { kind: "movie", tmdbId: 550, titles: ["Amélie"], year: 2001 },
  ]);
  it.each([
    ["movie", "FR - Le Parrain (1972) 4K", { kind: "sure", tmdbId: 238 }],
    ["movie", "The Godfather 1973", { kind: "sure", tmdbId: 238 }],
    ["movie", "Le Parrain", { kind: "confirm", tmdbId: 238, query: { query: "Le Parrain" } }],
    // No near match for 2049: the title with its year names the other film, to be confirmed.
    ["movie", "Blade Runner 2049", { kind: "confirm", tmdbId: 335984, query: { query: "Blade Runner 2049" } }],
    ["movie", "Dune (1985)", { kind: "sure", tmdbId: 12 }],
    ["movie", "Crash", null], // two films of that title
    ["movie", "Dune (1990)", null],
    ["movie", "Game of Thrones (2011)", null], // a series, not a film
    ["series", "Game of Thrones S01", { kind: "confirm", tmdbId: 1399, query: { query: "Game of Thrones" } }],
    ["movie", "Ignored (2001)", null],
    ["movie", "AMELIE (2001)", { kind: "sure", tmdbId: 550 }],
    ["movie", "Something Else 2001", null],
    ["movie", "", null],
  ] as const)("%s %j", (kind, name, expected) => {
    expect(classifyTitle(kind, name, index)).toEqual(expected);
  });

  it("gives nothing against an empty index", () => {
    expect(classifyTitle("movie", "Le Parrain (1972)", buildTitleIndex([]))).toBeNull();
  });
});
