// The opt-in developer log by category. Its switches and filter belong to the
// local user stores; until they land, lines are kept out of the console.
import { redactForLog, redactLogValue } from "../lib/redact";

type Sink = (category: string, message: string, rest: unknown[]) => void;
let sink: Sink = () => {};

export function devLog(category: string, message: string, ...rest: unknown[]): void {
  sink(category, redactForLog(message), rest.map((v) => redactLogValue(v)));
}

/** Installs where developer-log lines go (the store, or a test). */
export function setDevLogSink(next: Sink): void {
  sink = next;
}
