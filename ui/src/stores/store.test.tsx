// @vitest-environment jsdom
import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { getDatabase, resetDatabaseName, resetDatabaseSingleton, setDatabaseName } from "../database/SQLite";
import { installFakeShell } from "../testing/fakeShell";
import { hiddenCategoriesStore, setAllHidden } from "./HiddenCategories";
import { liveTvBookmarksStore, toggleFavorite } from "./LiveTvBookmarks";
import { getPreference, preferencesStore, resetPreferences, setPreference } from "./Preferences";
import { createStore, useStore, type Store } from "./store";

afterEach(cleanup);

describe("the store primitive", () => {
  it("tells its subscribers of each change, not of a same value, until they leave", () => {
    const store = createStore({ n: 0 });
    const seen: number[] = [];
    const leave = store.subscribe(() => seen.push(store.getState().n));
    store.setState({ n: 1 });
    store.setState((s) => ({ n: s.n + 1 }));
    store.setState(store.getState());
    leave();
    store.setState({ n: 9 });
    expect(seen).toEqual([1, 2]);
  });

  it("renders a view again when its selected part changes, and only then", () => {
    const store = createStore({ a: 1, b: "x" });
    const renders: number[] = [];
    function View({ from }: { from: Store<{ a: number; b: string }> }) {
      const a = useStore(from, (s) => s.a);
      renders.push(a);
      return <p>{a}</p>;
    }
    const { container } = render(<View from={store} />);
    act(() => store.setState((s) => ({ ...s, b: "y" })));
    act(() => store.setState((s) => ({ ...s, a: 2 })));
    expect(container.textContent).toBe("2");
    expect(renders).toEqual([1, 2]);
  });
});

// The local stores on the primitive: a change shows to subscribers at once,
// and a failed write is undone where the store says so.
describe("the local stores' changes", () => {
  const SPACE = "0b2f4c6e-1a3b-4c5d-8e9f-a0b1c2d3e4f5";
  let failWrites: RegExp | null = null;
  const leaving: Array<() => void> = [];

  beforeEach(async () => {
    failWrites = null;
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeShell({
      zoq_db_load: ({ db }) => db,
      zoq_db_select: () => [],
      zoq_db_execute: ({ query }) => {
        if (failWrites?.test(String(query))) throw "database is locked (code: 5)";
        return [1, 0];
      },
    });
    resetDatabaseSingleton();
    setDatabaseName(SPACE);
    await getDatabase();
  });
  afterEach(() => {
    leaving.splice(0).forEach((leave) => leave());
    resetDatabaseName();
    vi.restoreAllMocks();
  });

  function watch<T>(store: Store<T>): T[] {
    const seen: T[] = [];
    leaving.push(store.subscribe(() => seen.push(store.getState())));
    return seen;
  }

  it("shows a favourite at once and takes it back when its write fails", async () => {
    failWrites = /live_tv_favorites/;
    const seen = watch(liveTvBookmarksStore);
    expect(await toggleFavorite(42)).toBe(false);
    expect(seen.map((s) => [...s.favorites])).toEqual([[42], []]);
  });

  it("replaces a kind's hidden categories in one change", async () => {
    const seen = watch(hiddenCategoriesStore);
    await setAllHidden("live", ["3", "4"]);
    await setAllHidden("movie", ["9"]);
    await setAllHidden("live", []);
    expect(seen.map((s) => [...s].sort())).toEqual([["3::live", "4::live"], ["3::live", "4::live", "9::movie"], ["9::movie"]]);
  });

  it("shows a saved preference, keeps the value when its write fails, and empties on reset", async () => {
    const seen = watch(preferencesStore);
    await setPreference("dns_provider", "quad9");
    failWrites = /user_preferences/;
    await setPreference("dns_provider", "google");
    expect(getPreference("dns_provider")).toBe("quad9");
    resetPreferences();
    expect(seen.map((m) => Object.fromEntries(m))).toEqual([{ dns_provider: "quad9" }, {}]);
  });
});
