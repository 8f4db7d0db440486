// Fixed texts shown by every copy of a view that a page draws many times (the
// cards of a row): looked up once per language for all the copies, where a
// `useTranslation` in each card cost its own subscription to the text system
// and its own lookups, on every render of every card.
import { useSyncExternalStore } from "react";
import { i18n } from "./index";

/** A hook giving `keys` (name → "namespace:key") as texts, the same object until the texts change. */
export function sharedTexts<K extends string>(keys: Readonly<Record<K, string>>): () => Readonly<Record<K, string>> {
  let texts: Readonly<Record<K, string>> | null = null;
  const listeners = new Set<() => void>();
  const changed = () => {
    texts = null;
    for (const listener of [...listeners]) listener();
  };
  // A text may read otherwise after a language change or texts loaded (the
  // store, which receives added texts, exists once the text system started).
  for (const e of ["languageChanged", "loaded", "initialized"]) i18n.on(e, changed);
  let store: typeof i18n.store | undefined;
  const read = () => {
    if (i18n.store && store !== i18n.store) {
      store = i18n.store;
      store.on("added", changed);
      texts = null;
    }
    texts ??= Object.fromEntries(Object.entries<string>(keys).map(([name, key]) => [name, i18n.t(key)])) as Record<K, string>;
    return texts;
  };
  const subscribe = (listener: () => void) => {
    listeners.add(listener);
    return () => listeners.delete(listener);
  };
  return () => useSyncExternalStore(subscribe, read);
}
