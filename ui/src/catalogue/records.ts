// The catalogue's film and series records as the pages pass them around: a
// film version (one of the provider's streams of a film) and a series.

export interface MovieVersion {
  stream_id: number | string;
  name: string;
  tmdb?: number | string;
  container_extension?: string;
}

export interface SeriesRecord {
  series_id: number | string;
  name: string;
  tmdb?: number | string;
  groupedVersions?: unknown[];
  [key: string]: unknown;
}
