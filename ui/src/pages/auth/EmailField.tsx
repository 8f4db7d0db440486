import { useTranslation } from "react-i18next";

/** The e-mail field of the three forms (one at a time on the page). */
export function EmailField({ value, onChange }: { value: string; onChange(value: string): void }) {
  const { t } = useTranslation(["auth", "common"]);
  return (
    <>
      <label htmlFor="auth-email">{t("auth:supabase_label_email")}</label>
      <input
        id="auth-email"
        type="email"
        required
        value={value}
        placeholder={t("auth:supabase_placeholder_email")}
        onChange={(e) => onChange(e.target.value)}
      />
    </>
  );
}
