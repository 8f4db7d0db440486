// The sign-in form: e-mail and password, and the way to the reset mail.
import type { FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { PasswordField } from "../../components/PasswordField";
import { ZoqButton } from "../../components/ZoqButton";
import type { AuthFormProps } from "./authForms";
import { EmailField } from "./EmailField";

export interface SignInFormProps extends AuthFormProps {
  onForgot(): void;
}

export function SignInForm({ fields, onChange, submitting, begin, submit, setError, onForgot }: SignInFormProps) {
  const { t } = useTranslation(["auth", "common"]);
  const { signIn } = useSupabaseAuth();

  const send = async (e: FormEvent) => {
    if (!begin(e)) return;
    await submit(async () => {
      const r = await signIn(fields.email, fields.password);
      if (r.errorKey) setError(t(r.errorKey));
    });
  };

  return (
    <form className="supabase-auth__form" onSubmit={(e) => void send(e)}>
      <EmailField value={fields.email} onChange={(email) => onChange({ email })} />
      <label htmlFor="auth-password">{t("auth:supabase_label_password")}</label>
      <PasswordField
        id="auth-password"
        value={fields.password}
        onChange={(password) => onChange({ password })}
        required
        placeholder={t("auth:supabase_placeholder_password")}
        autoComplete="current-password"
      />
      <button type="button" className="link-button supabase-auth__forgot-link" onClick={onForgot}>
        {t("auth:supabase_forgot_password")}
      </button>
      <ZoqButton type="submit" className="supabase-auth__submit" disabled={submitting}>
        {t("auth:supabase_btn_signin")}
        {submitting && <span className="spinner" aria-hidden="true" />}
      </ZoqButton>
    </form>
  );
}
