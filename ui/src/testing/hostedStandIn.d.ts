export interface StandIns {
  url: string;
  anonKey: string;
  tmdbUrl: string;
  stop(): Promise<void>;
  confirmedUser(name: string): Promise<{ email: string; password: string }>;
  tmdbSeam(path: string, body?: unknown): Promise<Response>;
  forgetTmdbRequests(): Promise<Response>;
}
export function startStandIns(): Promise<StandIns>;
