// @vitest-environment jsdom
import { createInstance } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { afterEach, describe, expect, it } from "vitest";
import en from "./locales/en";
import fr from "./locales/fr";
import table from "./textTable.fixture.json";
import { LANGUAGE_STORAGE_KEY, NAMESPACES, textBackend, textOptions } from "./index";

type Texts = Record<string, Record<string, string>>;
const modules: Record<string, Texts> = { en, fr };
const fixture = table as unknown as Record<string, { keys: string[]; rows: Record<string, [string, string]> }>;
const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

describe("text tables", () => {
  it("hold the nine namespaces with exactly the listed keys, in order, in both languages", () => {
    expect(Object.keys(fixture).sort()).toEqual([...NAMESPACES].sort());
    for (const [lang, texts] of Object.entries(modules)) {
      expect(Object.keys(texts).sort(), lang).toEqual([...NAMESPACES].sort());
      for (const ns of NAMESPACES) expect(Object.keys(texts[ns]), `${lang}:${ns}`).toEqual(fixture[ns].keys);
    }
  });

  it("have no empty text and the same placeholders in both languages", () => {
    for (const ns of NAMESPACES) {
      for (const key of fixture[ns].keys) {
        expect(en[ns as keyof typeof en][key as never], `${ns}:${key}`).not.toBe("");
        expect(fr[ns as keyof typeof fr][key as never], `${ns}:${key}`).not.toBe("");
        expect(placeholders((fr as Texts)[ns][key]), `${ns}:${key}`).toEqual(placeholders((en as Texts)[ns][key]));
      }
    }
  });

  it("give the fixed rows word for word", () => {
    for (const ns of NAMESPACES) {
      for (const [key, [english, french]] of Object.entries(fixture[ns].rows)) {
        expect((en as Texts)[ns][key], `${ns}:${key}`).toBe(english);
        expect((fr as Texts)[ns][key], `${ns}:${key}`).toBe(french);
      }
    }
  });
});

describe("English texts quoted where they are used", () => {
  it.each([
    ["common", "local_db_reset_button", "Reset this device"],
    ["common", "unnamed_category", "Uncategorized"],
    ["details", "similar_movies", "Similar Movies"],
    ["details", "reset_progress", "Start from beginning"],
    ["search", "placeholder_global", "Search movies, series, channels..."],
    ["settings", "account_delete_confirm", "I understand, delete my account"],
    ["auth", "supabase_accept_terms", "I am at least 15 and accept the"],
  ])("%s:%s", (ns, key, english) => {
    expect((en as Texts)[ns][key]).toBe(english);
  });
});

async function textSystem(browserLanguages: string[]) {
  Object.defineProperty(navigator, "languages", { value: browserLanguages, configurable: true });
  const i18n = createInstance();
  await i18n
    .use(textBackend)
    .use(LanguageDetector)
    .init({ ...textOptions });
  return i18n;
}

describe("language detection and lookup", () => {
  afterEach(() => localStorage.clear());

  it.each([
    ["fr-FR", "Chargement..."],
    ["fr-CA", "Chargement..."],
    ["en-GB", "Loading..."],
    ["de-DE", "Loading..."],
  ])("a first start with the browser in %s shows %s and stores the detected code", async (lang, text) => {
    const i18n = await textSystem([lang]);
    expect(i18n.t("common:loading")).toBe(text);
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe(lang);
  });

  it("prefers the stored choice to the browser language, and a switch is stored", async () => {
    localStorage.setItem(LANGUAGE_STORAGE_KEY, "en");
    const i18n = await textSystem(["fr-FR"]);
    expect(i18n.t("navigation:live")).toBe("Live TV");
    await i18n.changeLanguage("fr");
    expect(i18n.t("navigation:live")).toBe("TV en direct");
    expect(localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("fr");
  });

  it("fills placeholders without escaping, in both languages", async () => {
    const i18n = await textSystem(["en-US"]);
    expect(i18n.t("player:error_retry_countdown", { seconds: 5, attempt: 2, max: 3 })).toMatch(/5 s \(2\/3\)$/);
    expect(i18n.t("navigation:unavailable_message", { title: "A & B" })).toContain("“A & B”");
    await i18n.changeLanguage("fr");
    expect(i18n.t("player:error_retry_countdown", { seconds: 5, attempt: 2, max: 3 })).toMatch(/5 s \(2\/3\)$/);
    expect(i18n.t("navigation:unavailable_message", { title: "A & B" })).toContain("« A & B »");
    expect(i18n.t("auth:supabase_signup_cooldown", { seconds: 9 })).toContain("9s");
  });
});
