// The back end's provider fetch (src/xtream): a GET of a provider address
// through the chosen DNS-over-HTTPS resolver, answered as text. Its failures
// carry the provider markers that backend/errors.ts reads.
import { invoke } from "../bridge";

export function fetchProviderText(url: string, dnsProvider: string): Promise<string> {
  return invoke<string>("iptv_fetch", { url, dnsProvider });
}

/** The reply of a catalogue ingestion (Xtream panel or M3U playlist). */
export interface IngestReport {
  movies_count: number;
  series_count: number;
  live_count: number;
  categories_count: number;
  partial: boolean;
  failed_endpoints: string[];
  too_large_endpoints?: string[];
  progress_relinks?: Array<{ from: number; to: number }>;
  duration_ms?: number;
}

export interface XtreamIngestArgs {
  host: string;
  username: string;
  password: string;
  dbName: string;
  dnsProvider: string;
}

/** Downloads the panel's lists and writes them into the account database. */
export function ingestCatalog(args: XtreamIngestArgs): Promise<IngestReport> {
  return invoke<IngestReport>("ingest_catalog", { ...args });
}

export async function cancelCatalogIngestion(): Promise<void> {
  await invoke("cancel_catalog_ingestion", {});
}
