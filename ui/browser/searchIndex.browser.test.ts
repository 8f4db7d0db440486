// The search index as a first load builds it against the real back end: the
// back end folds the names it can (ASCII and Latin-1), the page normalises
// the others, and every row comes out as the page's normalisation of its
// name, in the tables' order; searches give the rows of the one ranking query
// that numbers every match of every type.
import { describe, expect, it } from "vitest";
import { inPage, signInAsGuest, startRig } from "./support";

const FILMS = [
  "Film 12 (1987)",
  "Œdipe Roi",
  "Amélie",
  "Le Fabuleux Destin d'Amélie Poulain",
  "東京物語 (1953)",
  "Straße der Filme",
  "Łódź Story",
  "Spider-Man: No Way Home",
  "Ĉu Film",
  "Fiction Fiction",
];
const SERIES = ["Série Noire", "Σειρά", "Fil rouge", "Ærø Færgen"];
const CHANNELS = ["Chaîne 1", "Канал Фильм", "Fil Info", "µ Radio"];

function panelBodies(): Record<string, string> {
  const category = (name: string) => [{ category_id: "1", category_name: name, parent_id: 0 }];
  const lists: Record<string, unknown> = {
    get_vod_categories: category("Films"),
    get_series_categories: category("Séries"),
    get_live_categories: category("Chaînes"),
    get_vod_streams: FILMS.map((name, i) => ({
      num: i + 1,
      name,
      stream_type: "movie",
      stream_id: 100 + i,
      stream_icon: "",
      tmdb: "",
      added: "1600000000",
      category_id: "1",
      container_extension: "mp4",
    })),
    get_series: SERIES.map((name, i) => ({
      num: i + 1,
      name,
      series_id: 200 + i,
      cover: "",
      tmdb: "",
      last_modified: "1600000000",
      category_id: "1",
    })),
    get_live_streams: CHANNELS.map((name, i) => ({
      num: i + 1,
      name,
      stream_type: "live",
      stream_id: 300 + i,
      stream_icon: "",
      epg_channel_id: "",
      category_id: "1",
    })),
  };
  return Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, JSON.stringify(v)]));
}

const rig = startRig({ panel: { username: "viewer", password: "pw-fold", bodies: panelBodies() }, browser: true });

const NUMBERED =
  "SELECT content_id, name, content_type FROM (SELECT content_id, name, content_type, " +
  "ROW_NUMBER() OVER (PARTITION BY content_type ORDER BY rank) AS type_rank FROM search_index WHERE normalized_name MATCH ?) " +
  "WHERE type_rank <= ? ORDER BY CASE content_type WHEN 'movie' THEN 0 WHEN 'series' THEN 1 ELSE 2 END, type_rank";

describe("the search index of a first load", () => {
  it("holds every name as the page normalises it, in order, and answers as the ranking query", async () => {
    const { page, harness, close } = await rig.open();
    try {
      await signInAsGuest(page, rig.server.origin, rig.panel, 60_000);
      const guestId = await page.evaluate(() => localStorage.getItem("zoq_guest_space_id"));
      const db = `sqlite:zoqplayer_${guestId}.db`;
      const sql = async <T>(query: string, values: unknown[] = []): Promise<T[]> => {
        const reply = await harness.call("zoq_db_select", { db, query, values });
        if ("err" in reply) throw new Error(reply.err);
        return reply.ok as T[];
      };
      await expect
        .poll(() => sql<{ n: number }>("SELECT count(*) AS n FROM search_index").then((r) => r[0].n), { timeout: 30_000 })
        .toBe(18);

      const index = await sql<{ name: string; normalized_name: string; content_type: string; content_id: number }>(
        "SELECT name, normalized_name, content_type, content_id FROM search_index ORDER BY rowid",
      );
      const names = [...FILMS, ...SERIES, ...CHANNELS];
      const normalized = await inPage(
        page,
        (m, all) => (all as string[]).map((n) => m.searchIndex.normalizeSearchText(n) as string),
        names,
      );
      const types = [...FILMS.map(() => "movie"), ...SERIES.map(() => "series"), ...CHANNELS.map(() => "live")];
      const ids = [...FILMS.map((_, i) => 100 + i), ...SERIES.map((_, i) => 200 + i), ...CHANNELS.map((_, i) => 300 + i)];
      expect(index).toEqual(names.map((name, i) => ({ name, normalized_name: normalized[i], content_type: types[i], content_id: ids[i] })));
      expect(normalized).toEqual(
        expect.arrayContaining(["oedipe roi", "東京物語 1953", "σειρα", "канал фильм", "μ radio", "aero faergen"]),
      );

      for (const [query, expression, limit] of [
        ["fi", "fi*", 500],
        ["fil", "fil*", 2],
        ["œd", "oed*", 500],
        ["ame", "ame*", 500],
        ["фил", "фил*", 500],
      ] as const) {
        const expected = (await sql<{ content_id: number; name: string; content_type: string }>(NUMBERED, [expression, limit])).map(
          (r) => ({ id: r.content_id, name: r.name, type: r.content_type }),
        );
        expect(expected.length).toBeGreaterThan(0);
        const hits = await inPage(
          page,
          (m, arg) => {
            const [q, l] = arg as [string, number];
            return m.searchIndex.searchCatalog(q, l);
          },
          [query, limit],
        );
        expect(hits).toEqual(expected);
      }
    } finally {
      await close();
    }
  });
});
