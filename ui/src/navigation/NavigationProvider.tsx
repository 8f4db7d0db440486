// What the main shell shows: the active tab, the open film, series or
// category detail, and the stack of details open before the current one.
import { createContext, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import type { MovieVersion, SeriesRecord } from "../catalogue/records";
import { purgeOnPageChange } from "../playback/MemoryPurge";
import { devLog } from "../stores/devLog";
import { notifyCalmMoment, resetDashboardMemory } from "./pageHooks";

export type Tab = "search" | "dashboard" | "live" | "watchlist" | "settings";
export const TABS: readonly Tab[] = ["search", "dashboard", "live", "watchlist", "settings"];

export interface SelectedMovie {
  tmdbId: number;
  versions: MovieVersion[];
}
export interface CategoryDetail {
  categoryId: string;
  categoryName: string;
  items: unknown[];
  type: "movies" | "series";
}
export type StackEntry =
  { type: "movie"; movie: SelectedMovie } | { type: "series"; series: SeriesRecord } | { type: "category"; category: CategoryDetail };

export interface NavigationState {
  activeTab: Tab;
  selectedMovie: SelectedMovie | null;
  selectedSeries: SeriesRecord | null;
  categoryDetail: CategoryDetail | null;
  navigationStack: StackEntry[];
}

export const initialNavigation: NavigationState = {
  activeTab: "dashboard",
  selectedMovie: null,
  selectedSeries: null,
  categoryDetail: null,
  navigationStack: [],
};

/** The entry of the detail open now, film first, then series, then category. */
function openEntry(s: NavigationState): StackEntry | null {
  if (s.selectedMovie) return { type: "movie", movie: s.selectedMovie };
  if (s.selectedSeries) return { type: "series", series: s.selectedSeries };
  if (s.categoryDetail) return { type: "category", category: s.categoryDetail };
  return null;
}

function pushOpen(s: NavigationState): StackEntry[] {
  const entry = openEntry(s);
  return entry ? [...s.navigationStack, entry] : s.navigationStack;
}

// Pure transitions, shared by the provider and its tests.
export const transitions = {
  setActiveTab: (_s: NavigationState, tab: Tab): NavigationState => ({ ...initialNavigation, activeTab: tab }),
  navigateToMovie: (s: NavigationState, tmdbId: number, versions: MovieVersion[]): NavigationState => ({
    ...s,
    navigationStack: pushOpen(s),
    selectedMovie: { tmdbId, versions },
    selectedSeries: null,
  }),
  navigateToSeries: (s: NavigationState, series: SeriesRecord): NavigationState => ({
    ...s,
    navigationStack: pushOpen(s),
    selectedSeries: series,
    selectedMovie: null,
  }),
  navigateToCategory: (s: NavigationState, category: CategoryDetail): NavigationState => ({
    ...s,
    navigationStack: pushOpen(s),
    categoryDetail: category,
    selectedMovie: null,
    selectedSeries: null,
  }),
  goBack: (s: NavigationState): NavigationState => {
    const closed = { ...s, selectedMovie: null, selectedSeries: null, categoryDetail: null };
    if (s.navigationStack.length === 0) return closed;
    const entry = s.navigationStack[s.navigationStack.length - 1];
    const rest = s.navigationStack.slice(0, -1);
    if (entry.type === "movie") return { ...closed, navigationStack: rest, selectedMovie: entry.movie };
    if (entry.type === "series") return { ...closed, navigationStack: rest, selectedSeries: entry.series };
    return { ...closed, navigationStack: rest, categoryDetail: entry.category };
  },
};

export interface NavigationValue extends NavigationState {
  searchQuery: string;
  activeCategoryId: string;
  setActiveTab(tab: Tab): void;
  navigateToMovie(tmdbId: number, versions: MovieVersion[]): void;
  navigateToSeries(series: SeriesRecord): void;
  navigateToCategory(category: CategoryDetail): void;
  goBack(): void;
  closeMovieDetail(): void;
  closeSeriesDetail(): void;
  closeCategoryDetail(): void;
  setSearchQuery(query: string): void;
  setActiveCategoryId(id: string): void;
}

const NavigationContext = createContext<NavigationValue | null>(null);

export function NavigationProvider({ children }: { children?: ReactNode }) {
  const [state, setState] = useState<NavigationState>(initialNavigation);
  const [searchQuery, setSearchQuery] = useState("");
  const [activeCategoryId, setActiveCategoryId] = useState("all");
  // Operations read the latest state synchronously (several may run in one event).
  const current = useRef(state);
  // The operations never change: they read the latest state through `current`.
  const actions = useMemo(() => {
    const apply = (next: NavigationState) => {
      current.current = next;
      setState(next);
    };
    return {
      setActiveTab(tab: Tab) {
        notifyCalmMoment();
        void purgeOnPageChange();
        resetDashboardMemory();
        apply(transitions.setActiveTab(current.current, tab));
        devLog("nav", `Tab → ${tab}`);
      },
      navigateToMovie(tmdbId: number, versions: MovieVersion[]) {
        void purgeOnPageChange();
        apply(transitions.navigateToMovie(current.current, tmdbId, versions));
        devLog("nav", `→ Movie (tmdbId: ${tmdbId}, ${versions.length} version${versions.length > 1 ? "s" : ""})`);
      },
      navigateToSeries(series: SeriesRecord) {
        void purgeOnPageChange();
        apply(transitions.navigateToSeries(current.current, series));
        devLog("nav", `→ Series (${series.name})`);
      },
      navigateToCategory(category: CategoryDetail) {
        void purgeOnPageChange();
        apply(transitions.navigateToCategory(current.current, category));
        devLog("nav", `→ Category "${category.categoryName}" (${category.type})`);
      },
      goBack() {
        void purgeOnPageChange();
        const depth = current.current.navigationStack.length;
        apply(transitions.goBack(current.current));
        devLog("nav", `← Retour (stack: ${depth})`);
      },
      closeMovieDetail: () => apply({ ...current.current, selectedMovie: null }),
      closeSeriesDetail: () => apply({ ...current.current, selectedSeries: null }),
      closeCategoryDetail: () => apply({ ...current.current, categoryDetail: null }),
      setSearchQuery,
      setActiveCategoryId,
    };
  }, []);

  const value = useMemo<NavigationValue>(
    () => ({ ...state, searchQuery, activeCategoryId, ...actions }),
    [state, searchQuery, activeCategoryId, actions],
  );
  return <NavigationContext.Provider value={value}>{children}</NavigationContext.Provider>;
}

export function useNavigation(): NavigationValue {
  const value = useContext(NavigationContext);
  if (!value) throw new Error("useNavigation must be used within a NavigationProvider");
  return value;
}
