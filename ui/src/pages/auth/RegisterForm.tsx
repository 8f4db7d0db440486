// The register form: e-mail, password and its confirmation, the terms, the
// check of a misspelled webmail domain, and the wait between two sign-ups.
import { useState, type FormEvent } from "react";
import { Trans, useTranslation } from "react-i18next";
import { emailSuggestion } from "../../accounts/emailTypos";
import { useSupabaseAuth } from "../../session/SupabaseAuthProvider";
import { PasswordField } from "../../components/PasswordField";
import { ZoqButton } from "../../components/ZoqButton";
import { openExternalLink } from "../../platform/externalLink";
import { MIN_PASSWORD, sitePage, type AuthFormProps, type SignupCooldown } from "./authForms";
import { EmailField } from "./EmailField";

export interface RegisterFormProps extends AuthFormProps {
  cooldown: SignupCooldown;
  /** The account was created for this address; a confirmation mail is on its way. */
  onRegistered(email: string): void;
}

export function RegisterForm(props: RegisterFormProps) {
  const { fields, onChange, submitting, begin, submit, cooldown, setError, onRegistered } = props;
  const { t } = useTranslation(["auth", "common"]);
  const { signUp } = useSupabaseAuth();
  const [suggestion, setSuggestion] = useState<string | null>(null);

  const send = async (e: FormEvent) => {
    if (!begin(e)) return;
    if (fields.password.length < MIN_PASSWORD) return setError(t("auth:supabase_error_password_length"));
    if (fields.confirm !== fields.password) return setError(t("auth:supabase_error_password_mismatch"));
    if (!fields.terms) return setError(t("auth:supabase_error_terms_required"));
    const suggested = emailSuggestion(fields.email);
    if (suggested && !suggestion) {
      setSuggestion(suggested);
      return;
    }
    if (cooldown.seconds > 0) return setError(t("auth:supabase_signup_cooldown", { seconds: cooldown.seconds }));
    const { email, password } = fields;
    await submit(async () => {
      const r = await signUp(email, password);
      if (r.error) {
        const wait = /after (\d+) second/i.exec(r.error);
        if (wait) {
          const seconds = Number(wait[1]) + 2;
          cooldown.signedUp(seconds);
          setError(t("auth:supabase_signup_cooldown", { seconds }));
        } else {
          setError(t(r.errorKey ?? "auth:auth_error_generic"));
        }
        return;
      }
      setSuggestion(null);
      onRegistered(email);
    });
  };

  return (
    <>
      {suggestion && (
        <div className="supabase-auth__suggestion">
          <p>
            <Trans i18nKey="auth:supabase_email_suggestion" values={{ suggested: suggestion }} components={{ strong: <strong /> }} />
          </p>
          <button
            type="button"
            onClick={() => {
              onChange({ email: suggestion });
              setSuggestion(null);
            }}>
            {t("auth:supabase_email_suggestion_confirm")}
          </button>
          <button type="button" onClick={() => setSuggestion(null)}>
            {t("auth:supabase_email_suggestion_dismiss")}
          </button>
        </div>
      )}
      <form className="supabase-auth__form" onSubmit={(e) => void send(e)}>
        <EmailField
          value={fields.email}
          onChange={(email) => {
            onChange({ email });
            setSuggestion(null);
          }}
        />
        <label htmlFor="auth-password">{t("auth:supabase_label_password")}</label>
        <PasswordField
          id="auth-password"
          value={fields.password}
          onChange={(password) => onChange({ password })}
          required
          placeholder={t("auth:supabase_placeholder_password")}
          autoComplete="new-password"
        />
        <label htmlFor="auth-confirm">{t("auth:supabase_label_confirm_password")}</label>
        <PasswordField
          id="auth-confirm"
          value={fields.confirm}
          onChange={(confirm) => onChange({ confirm })}
          required
          autoComplete="new-password"
        />
        <label className="supabase-auth__terms">
          <input type="checkbox" checked={fields.terms} onChange={(e) => onChange({ terms: e.target.checked })} />
          {t("auth:supabase_accept_terms")}{" "}
          <button type="button" className="link-button" onClick={() => void openExternalLink(sitePage("conditions.html", "terms.html"))}>
            {t("auth:supabase_terms_link")}
          </button>
        </label>
        <ZoqButton type="submit" className="supabase-auth__submit" disabled={submitting || !fields.terms || cooldown.seconds > 0}>
          {cooldown.seconds > 0 ? t("auth:supabase_signup_cooldown", { seconds: cooldown.seconds }) : t("auth:supabase_btn_register")}
          {submitting && <span className="spinner" aria-hidden="true" />}
        </ZoqButton>
      </form>
    </>
  );
}
