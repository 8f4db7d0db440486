// The interface texts: i18next with the React binding and the browser
// language detector. French and English modules are loaded on demand.
import i18n, { type BackendModule, type InitOptions, type ReadCallback } from "i18next";
import LanguageDetector from "i18next-browser-languagedetector";
import { initReactI18next } from "react-i18next";
import { createLogger } from "../lib/logger";

export const NAMESPACES = ["common", "dashboard", "settings", "player", "auth", "navigation", "details", "search", "tv"] as const;
export const LANGUAGE_STORAGE_KEY = "zoq_language";

type TextModule = { default: Record<string, Record<string, string>> };

const loaders: Record<string, () => Promise<TextModule>> = {
  fr: () => import("./locales/fr"),
  en: () => import("./locales/en"),
};

const log = createLogger("i18n");
const loading = new Map<string, Promise<TextModule>>();

function load(language: string): Promise<TextModule> {
  let promise = loading.get(language);
  if (!promise) {
    promise = loaders[language]();
    loading.set(language, promise);
    // A failed import is forgotten so that the next read imports again.
    promise.catch(() => loading.delete(language));
  }
  return promise;
}

/** Test hook: replaces a language's loader. */
export function setTextLoader(language: string, loader: () => Promise<TextModule>): void {
  loaders[language] = loader;
  loading.delete(language);
}

export const textBackend: BackendModule = {
  type: "backend",
  init() {},
  read(language: string, namespace: string, callback: ReadCallback) {
    if (!Object.prototype.hasOwnProperty.call(loaders, language)) {
      callback(null, {});
      return;
    }
    load(language).then(
      (module) => callback(null, module.default[namespace] ?? {}),
      (err) => {
        log.error(`Textes « ${language} » illisibles`, err);
        callback(err as Error, false);
      },
    );
  },
};

/** The options of the text system (also used by its tests on a fresh instance). */
export const textOptions: InitOptions = {
  debug: false,
  fallbackLng: (code: string) => (code && code.toLowerCase().startsWith("fr") ? [] : ["en"]),
  ns: [...NAMESPACES],
  defaultNS: "common",
  interpolation: { escapeValue: false },
  detection: {
    order: ["localStorage", "navigator"],
    lookupLocalStorage: LANGUAGE_STORAGE_KEY,
    caches: ["localStorage"],
  },
  load: "all",
  react: { useSuspense: false },
};

let initialisation: Promise<unknown> | undefined;

/** Starts the text system once; the start-up awaits the returned promise. */
export function initTexts(): Promise<unknown> {
  if (!initialisation) {
    initialisation = i18n.use(textBackend).use(LanguageDetector).use(initReactI18next).init(textOptions);
  }
  return initialisation;
}

/** "fr" when the language in force is French, otherwise "en". */
export function interfaceLanguage(): "fr" | "en" {
  const code = i18n.resolvedLanguage || i18n.language || "";
  return code.toLowerCase().startsWith("fr") ? "fr" : "en";
}

export function tmdbLanguage(): "fr-FR" | "en-US" {
  return interfaceLanguage() === "en" ? "en-US" : "fr-FR";
}

/** The language button of the sign-in, profile and source pages. */
export function toggleLanguage(): Promise<unknown> {
  return i18n.changeLanguage(interfaceLanguage() === "fr" ? "en" : "fr");
}

export { i18n };
