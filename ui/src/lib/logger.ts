// Loggers by module name. Every line is "[Name] message", redacted; debug
// lines are never printed.
import { redactForLog, redactLogValue } from "./redact";

export interface Logger {
  debug(message: string, ...rest: unknown[]): void;
  info(message: string, ...rest: unknown[]): void;
  warn(message: string, ...rest: unknown[]): void;
  error(message: string, ...rest: unknown[]): void;
}

function line(level: "info" | "warn" | "error", name: string, message: string, rest: unknown[]): void {
  console[level](`[${name}] ${redactForLog(String(message))}`, ...rest.map((v) => redactLogValue(v)));
}

export function createLogger(name: string): Logger {
  return {
    debug: () => {},
    info: (message, ...rest) => line("info", name, message, rest),
    warn: (message, ...rest) => line("warn", name, message, rest),
    error: (message, ...rest) => line("error", name, message, rest),
  };
}

/** Rejection handler for fire-and-forget work. */
export function logAsyncFailure(name: string): (err: unknown) => void {
  const log = createLogger(name);
  return (err) => log.warn("Opération asynchrone en échec :", err);
}

/** The message of an error object, else the value as text. */
export function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
