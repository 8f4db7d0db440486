// The dashboard's rows as the catalogue load prepares them. Inert for now:
// the rows computed from the indexes and TMDB (with their cache and its
// generation) fill these bodies later, behind the same calls.
import type { LightIndexes } from "./lightIndexes";

export interface DashboardRematch {
  generation: number;
  base: unknown;
  genres: unknown;
}

let generation = 0;

export function clearDashboardCache(): void {
  generation += 1;
}

/** The metadata language changed: the cached rows name titles in the other language. */
export function resetDashboardCache(): void {
  generation += 1;
}

export function getDashboardCacheGeneration(): number {
  return generation;
}

export async function computeDashboardRematch(indexes: LightIndexes, options: { network: boolean }): Promise<DashboardRematch> {
  void indexes;
  void options;
  return { generation, base: null, genres: null };
}

/** Installs computed rows; rows of an older generation are refused. */
export function installDashboardRematch(rematch: DashboardRematch): boolean {
  return rematch.generation === generation;
}
