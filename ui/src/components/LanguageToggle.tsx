import { useTranslation } from "react-i18next";
import { interfaceLanguage, toggleLanguage } from "../i18n";

/** The globe button of the sign-in, profile and source pages. */
export function LanguageToggle() {
  const { t } = useTranslation("common");
  return (
    <button
      type="button"
      className="language-toggle lang-toggle"
      aria-label={t("common:toggle_language")}
      onClick={() => void toggleLanguage()}>
      <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
        <circle cx="12" cy="12" r="9" />
        <path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" />
      </svg>
      <span>{interfaceLanguage().toUpperCase()}</span>
    </button>
  );
}
