// Every playback failure travels here: the engine's load-error watch and
// liveness poll, the stall and live-end watchdogs, and the provider's own
// launch failures. The provider is the one subscriber that shows them.

export type PlaybackErrorKind =
  | "connection_limit"
  | "access_denied"
  | "not_found"
  | "server"
  | "network"
  | "unknown"
  | "tls_unavailable"
  | "engine_stopped"
  | "missing_credentials"
  | "invalid_stream";

export interface PlaybackError {
  kind: PlaybackErrorKind;
  httpStatus?: number;
  detail?: string;
  engine: "mpv";
}

type Subscriber = (error: PlaybackError) => void;
const subscribers = new Set<Subscriber>();

export function publishPlaybackError(error: PlaybackError): void {
  for (const subscriber of [...subscribers]) subscriber(error);
}

export function subscribePlaybackErrors(subscriber: Subscriber): () => void {
  subscribers.add(subscriber);
  return () => {
    subscribers.delete(subscriber);
  };
}

const RETRYABLE: ReadonlySet<PlaybackErrorKind> = new Set(["connection_limit", "server", "network"]);

export function isRetryableKind(kind: PlaybackErrorKind): boolean {
  return RETRYABLE.has(kind);
}

// Provider answers by status; 500 and above is the server's own trouble.
const STATUS_KINDS: ReadonlyArray<[readonly number[], PlaybackErrorKind]> = [
  [[458, 460, 429, 509], "connection_limit"],
  [[401, 403, 405, 407], "access_denied"],
  [[404, 410], "not_found"],
];

export function classifyHttpStatus(status?: number | null): PlaybackErrorKind {
  if (status === undefined || status === null || !(status > 0)) return "network";
  for (const [statuses, kind] of STATUS_KINDS) if (statuses.includes(status)) return kind;
  return status >= 500 ? "server" : "unknown";
}
