import { useState } from "react";
import { useTranslation } from "react-i18next";

/** A password field with its show/hide eye button (kept out of the tab order). */
export function PasswordField(props: {
  id: string;
  value: string;
  onChange(v: string): void;
  disabled?: boolean;
  placeholder?: string;
  autoComplete?: string;
  required?: boolean;
}) {
  const { t } = useTranslation("common");
  const [shown, setShown] = useState(false);
  return (
    <div className="password-field">
      <input
        id={props.id}
        type={shown ? "text" : "password"}
        value={props.value}
        disabled={props.disabled}
        placeholder={props.placeholder}
        autoComplete={props.autoComplete}
        required={props.required}
        onChange={(e) => props.onChange(e.target.value)}
      />
      <button
        type="button"
        className="password-field__eye"
        tabIndex={-1}
        aria-label={t(shown ? "common:password_hide" : "common:password_show")}
        onClick={() => setShown(!shown)}>
        {shown ? "🙈" : "👁"}
      </button>
    </div>
  );
}
