// Where the local stores hand their changes for the hosted tables. The
// cloud synchronisation installs its writers here; until it does (and for a
// guest, who has no sync user) the writes go nowhere and the local copy is
// the only one.

export interface CloudWriters {
  setSyncUser(userId: string | null): void;
  preference(key: string, value: string, updatedAt: number): void;
  bookmark(kind: "favorite" | "pinned_category", id: string, added: boolean): void;
  hiddenBatch(type: string, ids: string[]): Promise<boolean>;
  watchlistAdd(streamId: number, tmdbId: number, type: "movie" | "series"): void;
  watchlistRemove(streamId: number, type: "movie" | "series", tmdbId: number): void;
}

const none: CloudWriters = {
  setSyncUser: () => {},
  preference: () => {},
  bookmark: () => {},
  hiddenBatch: async () => true,
  watchlistAdd: () => {},
  watchlistRemove: () => {},
};

let writers: CloudWriters = none;

export function installCloudWriters(next: CloudWriters | null): void {
  writers = next ?? none;
}

export function cloud(): CloudWriters {
  return writers;
}
