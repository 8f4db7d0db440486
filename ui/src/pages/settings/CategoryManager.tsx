// The category manager of the source section: the categories of each kind
// with their counts, hidden or shown one by one or all at once.
import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { ZoqButton } from "../../components/ZoqButton";
import type { LightIndexes } from "../../catalogue/lightIndexes";
import { devLog } from "../../stores/devLog";
import { getHiddenCategoryIds, setAllHidden } from "../../stores/HiddenCategories";
import { itemsPerCategory, type CategoryKind } from "./settingsData";

const KINDS: ReadonlyArray<{ kind: CategoryKind; label: string; icon: string }> = [
  { kind: "movie", label: "tab_movies", icon: "🎬" },
  { kind: "series", label: "tab_series", icon: "📺" },
  { kind: "live", label: "tab_live", icon: "🖥️" },
];

export function CategoryManager({ indexes, onClose }: { indexes: LightIndexes; onClose(): void }) {
  const { t } = useTranslation("settings");
  const [hidden, setHidden] = useState<Set<string>>(
    () => new Set(KINDS.flatMap(({ kind }) => [...getHiddenCategoryIds(kind)].map((id) => `${id}::${kind}`))),
  );
  const [kind, setKind] = useState<CategoryKind>("movie");
  const [query, setQuery] = useState("");
  const [saving, setSaving] = useState(false);
  const items = useMemo(() => itemsPerCategory(indexes), [indexes]);
  const all = useMemo(() => [...indexes.categories.values()], [indexes]);
  const ofKind = all.filter((c) => c.type === kind);
  const shown = ofKind.filter((c) => c.name.toLowerCase().includes(query.toLowerCase()));
  const keyOf = (id: string) => `${id}::${kind}`;
  const hiddenOfKind = (k: CategoryKind) => all.filter((c) => c.type === k && hidden.has(`${c.id}::${k}`)).length;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const batch = (fn: (isHidden: boolean) => boolean) =>
    setHidden((prev) => {
      const next = new Set(prev);
      for (const c of ofKind) {
        if (fn(prev.has(keyOf(c.id)))) next.add(keyOf(c.id));
        else next.delete(keyOf(c.id));
      }
      return next;
    });

  const validate = async () => {
    setSaving(true);
    try {
      for (const { kind: k } of KINDS) {
        const ids = [...hidden].filter((key) => key.endsWith(`::${k}`)).map((key) => key.slice(0, -`::${k}`.length));
        await setAllHidden(k, ids);
      }
      onClose();
    } catch (err) {
      devLog("data", "[CategoryManager] Validate failed:", err);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="confirm-modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div className="settings-panel settings-categories" role="dialog" aria-modal="true">
        <div className="settings-panel__header">
          <h3>{t("category_manager_title")}</h3>
          <button type="button" className="settings-panel__close" aria-label={t("close")} onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="settings-tabs" role="tablist">
          {KINDS.map((k) => {
            const h = hiddenOfKind(k.kind);
            return (
              <button key={k.kind} type="button" role="tab" className={kind === k.kind ? "active" : ""} onClick={() => setKind(k.kind)}>
                <span aria-hidden="true">{k.icon} </span>
                {t(k.label)}
                {h > 0 && <span className="settings-badge">{`${h}/${all.filter((c) => c.type === k.kind).length}`}</span>}
              </button>
            );
          })}
        </div>
        <div className="settings-categories__search">
          <input autoFocus placeholder={t("search_categories")} value={query} onChange={(e) => setQuery(e.target.value)} />
          {query && (
            <button type="button" aria-label="✕" onClick={() => setQuery("")}>
              ✕
            </button>
          )}
        </div>
        <div className="settings-form__buttons">
          <ZoqButton size="xs" variant="secondary" onClick={() => batch(() => true)}>
            {t("batch_hide_all")}
          </ZoqButton>
          <ZoqButton size="xs" variant="secondary" onClick={() => batch(() => false)}>
            {t("batch_show_all")}
          </ZoqButton>
          <ZoqButton size="xs" variant="secondary" onClick={() => batch((h) => !h)}>
            {t("batch_invert")}
          </ZoqButton>
        </div>
        <ul className="settings-categories__list">
          {shown.length === 0 && <li>{t("no_categories")}</li>}
          {shown.map((c) => {
            const isHidden = hidden.has(keyOf(c.id));
            return (
              <li key={c.id} className={isHidden ? "hidden-category" : ""}>
                <label>
                  <input
                    type="checkbox"
                    checked={!isHidden}
                    onChange={() =>
                      setHidden((prev) => {
                        const next = new Set(prev);
                        if (isHidden) next.delete(keyOf(c.id));
                        else next.add(keyOf(c.id));
                        return next;
                      })
                    }
                  />
                  {c.name} ({items.get(keyOf(c.id)) ?? 0})
                </label>
              </li>
            );
          })}
        </ul>
        <div className="settings-panel__footer">
          <span>{t("categories_hidden_count", { hidden: hiddenOfKind(kind), total: ofKind.length })}</span>
          <ZoqButton size="sm" disabled={saving} onClick={() => void validate()}>
            {saving ? "..." : t("btn_validate")}
          </ZoqButton>
        </div>
      </div>
    </div>
  );
}
