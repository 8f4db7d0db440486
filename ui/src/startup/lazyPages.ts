// Page modules loaded on demand: the page of each tab of the main shell, the
// preload order, idle preloading, and small timing helpers.
import { createElement, lazy, type ComponentType } from "react";
import type { Tab } from "../navigation/NavigationProvider";

export type LazyPage<P> = ComponentType<P> & { preload(): Promise<ComponentType<P>> };

export function lazyPage<P extends object>(loader: () => Promise<{ default: ComponentType<P> }>): LazyPage<P> {
  let pending: Promise<ComponentType<P>> | undefined;
  let loaded: ComponentType<P> | undefined;
  const preload = (): Promise<ComponentType<P>> => {
    if (!pending) {
      pending = loader().then(
        (m) => (loaded = m.default),
        (err) => {
          pending = undefined;
          throw err;
        },
      );
    }
    return pending;
  };
  const Lazy = lazy(() => preload().then((c) => ({ default: c })));
  let loadedAtFirstRender: boolean | undefined;
  const Page = (props: P) => {
    if (loadedAtFirstRender === undefined) loadedAtFirstRender = loaded !== undefined;
    return loadedAtFirstRender && loaded ? createElement(loaded, props) : createElement(Lazy as unknown as ComponentType<P>, props);
  };
  return Object.assign(Page, { preload });
}

/** A page the main shell shows for a tab; it takes no props. */
export type TabPage = LazyPage<Record<string, never>>;

/**
 * The page of each tab, each made with lazyPage() from its module in
 * pages/<page>/; a tab without a page shows an empty main area.
 */
export const tabPages: Partial<Record<Tab, TabPage>> = {
  live: lazyPage(() => import("../pages/live/LivePage")),
  search: lazyPage(() => import("../pages/search/GlobalSearchPage")),
};

// The pages the shell draws with their own properties: the dashboard, My
// List, a category's grid, the film and series details and the settings.
export const DashboardPage = lazyPage(() => import("../pages/dashboard/DashboardPage"));
export const WatchlistPage = lazyPage(() => import("../pages/watchlist/WatchlistPage"));
export const CategoryDetailPage = lazyPage(() => import("../pages/watchlist/CategoryDetailPage"));
export const MovieDetailPage = lazyPage(() => import("../pages/detail/MovieDetailPage"));
export const SeriesDetailPage = lazyPage(() => import("../pages/detail/SeriesDetailPage"));
export const SettingsPage = lazyPage(() => import("../pages/settings/SettingsPage"));

/** Page modules in preload order; each page adds itself here too. */
export const lazyPages: Array<{ preload(): Promise<unknown> }> = [
  DashboardPage,
  MovieDetailPage,
  SeriesDetailPage,
  WatchlistPage,
  CategoryDetailPage,
  tabPages.live!,
  tabPages.search!,
  SettingsPage,
];

export async function preloadLazyPages(pages = lazyPages): Promise<void> {
  await Promise.allSettled(pages.map((p) => p.preload()));
}

export function whenIdle(fn: () => void, timeout = 3000): () => void {
  const w = globalThis as {
    requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number;
    cancelIdleCallback?: (id: number) => void;
  };
  if (typeof w.requestIdleCallback === "function") {
    const id = w.requestIdleCallback(fn, { timeout });
    return () => w.cancelIdleCallback?.(id);
  }
  const id = setTimeout(fn, 1000);
  return () => clearTimeout(id);
}

export { perfMark } from "../lib/perf";
