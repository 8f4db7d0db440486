// @vitest-environment jsdom
// Channel-logo rules: slugs, countries and aliases against a small index, the
// lookup order, the cache (misses included) and the Picon fallbacks.
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell } from "../testing/fakeShell";
import { resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { Picon } from "./Picon";
import { channelCountry, channelSlug, lookupPicon, peekPicon, PICON_ALIASES, resetPiconsForTest, resolvePicon } from "./picons";

const BASE = "http://127.0.0.1:9/logos";

describe("channel slug", () => {
  it.each([
    ["", ""],
    ["TF1 HD", "tf1"],
    ["TF1 FHD [FR]", "tf1"],
    ["BBC One", "bbc-one"],
    ["L'Équipe", "lequipe"],
    ["Canal+ Sport", "canal-plus-sport"],
    ["Arts & Crafts", "arts-and-crafts"],
    ["E! Entertainment", "e-entertainment"],
    ["Mr. Bean: The Show?", "mr-bean-the-show"],
    ['"Quoted"   Name__TV', "quoted-name-tv"],
    ["Sky Sports 4K UHD", "sky-sports"],
    ["Movie H.265 H_264 hevc", "movie"],
    ["HDTV", "hdtv"],
    ["Ultra Nature ULTRA", "nature"],
    ["--Rai  Uno--", "rai-uno"],
  ])("%j -> %j", (name, slug) => expect(channelSlug(name)).toBe(slug));
});

describe("channel country", () => {
  it.each([
    ["BBC One", "uk"],
    ["TF1", "fr"],
    ["CNN [US]", "us"],
    ["Arte [XX] German", "de"],
    ["ITV 2 [DE]", "de"],
    ["France 24 English", "fr"],
    ["American Heroes", "us"],
    ["RAI 1", "it"],
    ["RTBF La Une", "be"],
    ["Sky Italia Italy", "uk"],
    ["Canal Portugal", "pt"],
    ["Spanish Cinema", "es"],
    ["Artemis", "fr"],
  ])("%j -> %j", (name, code) => expect(channelCountry(name)).toBe(code));
});

describe("aliases", () => {
  it.each([
    ["tf1", "france/tf1-fr"],
    ["lequipe", "france/lequipe-fr"],
    ["l-equipe", "france/lequipe-fr"],
    ["nrj12", "france/nrj-12-fr"],
    ["bfmtv", "france/bfm-tv-fr"],
    ["rmcstory", "france/rmc-story-fr"],
    ["rmcdecouverte", "france/rmc-decouverte-fr"],
    ["cherie25", "france/cherie-25-fr"],
    ["france-info", "france/franceinfo-fr"],
    ["canal", "france/canal-plus-fr"],
    ["la-une", "belgium/rtbf-la-une-be"],
    ["la-deux", "belgium/rtbf-la-deux-be"],
    ["rtbf-la-une", "belgium/rtbf-la-une-be"],
    ["plug-rtl", "belgium/plug-rtl-be"],
    ["ocs-geants", "france/ocs-geants-fr"],
  ])("%s -> %s", (slug, path) => expect(PICON_ALIASES[slug]).toBe(path));

  it("holds the 57 channel slugs", () => expect(Object.keys(PICON_ALIASES)).toHaveLength(57));
});

describe("lookup in the index", () => {
  const index = new Set(["tf1-fr", "bbc-one-uk", "lequipe-fr", "rtbf-la-une-be", "m6-fr", "cnn", "eurosport-1-fr"]);
  it.each([
    ["TF1 HD", `${BASE}/countries/france/tf1-fr.png`],
    ["TF1 FHD [FR]", `${BASE}/countries/france/tf1-fr.png`],
    ["BBC One", `${BASE}/countries/united-kingdom/bbc-one-uk.png`],
    ["L'Équipe", `${BASE}/countries/france/lequipe-fr.png`],
    ["La Une", `${BASE}/countries/belgium/rtbf-la-une-be.png`],
    ["Eurosport 1", `${BASE}/countries/france/eurosport-1-fr.png`],
    ["CNN [US]", `${BASE}/countries/united-states/cnn.png`],
    ["France 2", null], // an alias whose logo the index lacks
    ["Unknown Channel", null],
  ])("%j -> %j", (name, url) => expect(lookupPicon(name, index, BASE)).toBe(url));

  it("gives nothing without a repository base", () => expect(lookupPicon("TF1", index, "")).toBeNull());
});

describe("resolving and caching", () => {
  let loads: number;
  let fail: boolean;
  let stored: unknown[][];
  beforeEach(() => {
    loads = 0;
    fail = false;
    stored = [];
    resetDatabaseSingleton();
    setDatabaseName("picons");
    installFakeShell({
      zoq_db_load: ({ db }) => db,
      zoq_db_execute: ({ values }) => {
        stored.push(values as unknown[]);
        return [1, 0];
      },
      zoq_db_select: () => [],
    });
    resetPiconsForTest(async () => {
      loads++;
      if (fail) throw new Error("offline");
      return ["tf1-fr", "bbc-one-uk"];
    }, BASE);
  });
  afterEach(cleanup);

  it("answers a found logo, a miss with the provider icon, and a known miss from the cache without the index", async () => {
    expect(await resolvePicon("TF1 HD")).toBe(`${BASE}/countries/france/tf1-fr.png`);
    expect(await resolvePicon("Nowhere TV", "http://p/icon.png")).toBe("http://p/icon.png");
    expect(await resolvePicon("Nowhere TV")).toBeNull();
    expect(loads).toBe(1);
    await new Promise((r) => setTimeout(r, 10));
    expect(stored.some((v) => v[0] === "nowhere-tv" && v[1] === null)).toBe(true);
    expect(await resolvePicon("Nowhere TV", "http://p/icon.png")).toBe("http://p/icon.png");
    expect(await resolvePicon("TF1 FHD [FR]")).toBe(`${BASE}/countries/france/tf1-fr.png`);
    expect(loads).toBe(1);
  });

  it("notes no miss while no repository is configured, so a later repository still finds the logo", async () => {
    resetPiconsForTest(async () => ["tf1-fr"], "");
    expect(await resolvePicon("TF1 HD", "http://p/tf1.png")).toBe("http://p/tf1.png");
    expect(peekPicon("TF1 HD", "http://p/tf1.png")).toEqual({ url: "http://p/tf1.png", isPending: false });
    await new Promise((r) => setTimeout(r, 10));
    expect(stored).toEqual([]);
    resetPiconsForTest(async () => ["tf1-fr"], BASE);
    expect(await resolvePicon("TF1 HD", "http://p/tf1.png")).toBe(`${BASE}/countries/france/tf1-fr.png`);
  });

  it("shares one index load, and forgets a failed one", async () => {
    fail = true;
    expect(await resolvePicon("TF1", "http://p/tf1.png")).toBe("http://p/tf1.png");
    expect(loads).toBe(1);
    fail = false;
    const peeked = peekPicon("BBC One");
    expect(peeked).toEqual({ url: null, isPending: true });
    await Promise.all([resolvePicon("BBC One"), resolvePicon("TF1")]);
    expect(loads).toBe(2);
    expect(peekPicon("Nowhere").isPending).toBe(false);
  });

  it("shows the placeholder for a '/picon/' provider icon, and the provider icon after a broken logo", async () => {
    const { container, rerender } = render(<Picon channelName="Nowhere" xtreamIcon="http://p/picon/x.png" size="xxlarge" />);
    await act(async () => {});
    expect(container.querySelector(".channel-logo--xxlarge .channel-logo__initials")?.textContent).toBe("TV");
    expect(container.querySelector("img")).toBeNull();

    rerender(<Picon channelName="Nowhere 2" xtreamIcon="http://p/ok.png" />);
    await act(async () => {});
    const img = container.querySelector("img")!;
    expect(img.getAttribute("src")).toBe("http://p/ok.png");
    fireEvent.error(img);
    expect(container.querySelector(".channel-logo__placeholder")).not.toBeNull();
  });
});
