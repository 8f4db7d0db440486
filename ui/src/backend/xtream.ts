// The back end's provider fetch (src/xtream): a GET of a provider address
// through the chosen DNS-over-HTTPS resolver, answered as text. Its failures
// carry the provider markers that backend/errors.ts reads.
import { invoke } from "../bridge";

export function fetchProviderText(url: string, dnsProvider: string): Promise<string> {
  return invoke<string>("iptv_fetch", { url, dnsProvider });
}
