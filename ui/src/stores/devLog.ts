// The opt-in developer log by category, switched on from the developer
// console (window.enableDevLog / window.disableDevLog) and kept in local storage.
import { redactForLog, redactLogValue } from "../lib/redact";

const CATEGORIES: Record<string, [string, string]> = {
  session: ["#4CAF50", "🔐"],
  player: ["#FF9800", "▶️"],
  nav: ["#2196F3", "🧭"],
  data: ["#9C27B0", "💾"],
  tmdb: ["#E91E63", "🎬"],
  prefs: ["#00BCD4", "⚙️"],
  memory: ["#FF5722", "🧹"],
  sync: ["#3F51B5", "☁️"],
  updater: ["#607D8B", "📦"],
  perf: ["#795548", "⏱️"],
  epg: ["#4a4ad0", "📡"],
};
const OTHER: [string, string] = ["#999", "📝"];

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

type Sink = (category: string, message: string, rest: unknown[]) => void;
let testSink: Sink | null = null;

/** Test hook: receives every line, whatever the switches say. */
export function setDevLogSink(next: Sink | null): void {
  testSink = next;
}

export function devLog(category: string, message: string, ...rest: unknown[]): void {
  testSink?.(
    category,
    redactForLog(message),
    rest.map((v) => redactLogValue(v)),
  );
  if (read("devlog_enabled") !== "true") return;
  const filter = read("devlog_filter");
  if (filter && filter !== category) return;
  const [colour, symbol] = CATEGORIES[category] ?? OTHER;
  console.log(
    `%c${symbol} [${category.toUpperCase()}]%c ${redactForLog(message)}`,
    `color: ${colour}; font-weight: bold`,
    "color: inherit",
    ...rest.map((v) => redactLogValue(v)),
  );
}

export function enableDevLog(filter?: string): void {
  localStorage.setItem("devlog_enabled", "true");
  if (filter) {
    localStorage.setItem("devlog_filter", filter);
    console.log(`✅ DevLog activé (filtre: ${filter})`);
  } else {
    localStorage.removeItem("devlog_filter");
    console.log("✅ DevLog activé (toutes catégories)");
  }
  console.log(`   Catégories: ${Object.keys(CATEGORIES).join(", ")}`);
  console.log("   Pour désactiver: window.disableDevLog()");
}

export function disableDevLog(): void {
  localStorage.removeItem("devlog_enabled");
  localStorage.removeItem("devlog_filter");
  console.log("🔇 DevLog désactivé");
}

if (typeof window !== "undefined") {
  Object.assign(window, { enableDevLog, disableDevLog });
}
