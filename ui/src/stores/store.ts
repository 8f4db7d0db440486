// The one way the page's local state tells of a change: a store holds a
// value and its subscribers, and views read it through useSyncExternalStore,
// so every view of a store sees the same value in a render.
import { useSyncExternalStore } from "react";

export interface Store<T> {
  getState(): T;
  /** Replaces the state (or derives it from the current one); subscribers run when it changed. */
  setState(next: T | ((state: T) => T)): void;
  /** Runs `listener` after each change; answers the unsubscribe. */
  subscribe(listener: () => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    setState(next) {
      const value = typeof next === "function" ? (next as (state: T) => T)(state) : next;
      if (Object.is(value, state)) return;
      state = value;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

/**
 * The store's state, or the part `select` picks from it; the component
 * renders again when that changes. `select` answers a part of the state (or a
 * plain value), never a new object, or every read would count as a change.
 */
export function useStore<T>(store: Store<T>): T;
export function useStore<T, S>(store: Store<T>, select: (state: T) => S): S;
export function useStore<T, S>(store: Store<T>, select?: (state: T) => S): T | S {
  const read = () => (select ? select(store.getState()) : store.getState());
  return useSyncExternalStore(store.subscribe, read, read);
}
