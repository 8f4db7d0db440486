// The sign-in page: sign in, register (with the sign-up cooldown and the
// e-mail typo check), the reset mail, and going on as a guest.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { Trans, useTranslation } from "react-i18next";
import logoUrl from "../../assets/logo.svg";
import { authErrorKey } from "../../accounts/authErrors";
import { emailSuggestion } from "../../accounts/emailTypos";
import { hostedClient } from "../../accounts/hostedClient";
import { useSupabaseAuth } from "../../accounts/SupabaseAuthProvider";
import { LanguageToggle } from "../../components/LanguageToggle";
import { PasswordField } from "../../components/PasswordField";
import { ZoqButton } from "../../components/ZoqButton";
import { SITE_URL } from "../../config/appConfig";
import { interfaceLanguage } from "../../i18n";
import { openExternalLink } from "../../platform/externalLink";

const MIN_PASSWORD = 10;
export const SIGNUP_COOLDOWN_S = 62;
const LAST_SIGNUP_KEY = "zoq_last_signup_ts";
const DELETED_ELSEWHERE_KEY = "zoq_account_deleted_elsewhere";

function readLocal(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeLocal(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // The cooldown then lasts for this run only.
  }
}

const sitePage = (fr: string, en: string) => `${SITE_URL}/${interfaceLanguage() === "fr" ? fr : en}`;

export function SupabaseAuthPage({ initialMode = "login", onContinueAsGuest }: {
  initialMode?: "login" | "register";
  onContinueAsGuest?: () => void;
}) {
  const { t } = useTranslation(["auth", "common"]);
  const { signIn, signUp, enterGuestMode, sessionExpired } = useSupabaseAuth();
  const [mode, setMode] = useState<"login" | "register">(initialMode);
  const [forgot, setForgot] = useState(false);
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [expiredNotice, setExpiredNotice] = useState(sessionExpired);
  const [deletedNotice, setDeletedNotice] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [sendingReset, setSendingReset] = useState(false);
  const [resending, setResending] = useState(false);
  const [resent, setResent] = useState(false);
  const [terms, setTerms] = useState(false);
  const [suggestion, setSuggestion] = useState<string | null>(null);
  const [cooldown, setCooldown] = useState(0);
  const [registeredEmail, setRegisteredEmail] = useState<string | null>(null);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);

  const startCooldown = useCallback((seconds: number) => {
    if (ticker.current) clearInterval(ticker.current);
    setCooldown(seconds);
    ticker.current = setInterval(() => {
      setCooldown((s) => {
        if (s <= 1) {
          if (ticker.current) clearInterval(ticker.current);
          ticker.current = null;
          return 0;
        }
        return s - 1;
      });
    }, 1000);
  }, []);

  useEffect(() => {
    const last = Number(readLocal(LAST_SIGNUP_KEY));
    if (last > 0) {
      const left = Math.ceil(SIGNUP_COOLDOWN_S - (Date.now() - last) / 1000);
      if (left > 0) startCooldown(left);
    }
    if (readLocal(DELETED_ELSEWHERE_KEY) !== null) {
      setDeletedNotice(true);
      try {
        localStorage.removeItem(DELETED_ELSEWHERE_KEY);
      } catch {
        // Shown once more at the next start at worst.
      }
    }
    return () => {
      if (ticker.current) clearInterval(ticker.current);
    };
  }, [startCooldown]);

  useEffect(() => {
    if (sessionExpired) setExpiredNotice(true);
  }, [sessionExpired]);

  const clearMessages = () => {
    setError(null);
    setSuccess(null);
    setExpiredNotice(false);
    setDeletedNotice(false);
  };

  const switchMode = (next: "login" | "register") => {
    setMode(next);
    setForgot(false);
    setSuggestion(null);
    clearMessages();
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    clearMessages();
    if (email.trim() === "" || password.trim() === "") {
      setError(t("auth:supabase_error_required"));
      return;
    }
    if (mode === "register") {
      if (password.length < MIN_PASSWORD) return setError(t("auth:supabase_error_password_length"));
      if (confirm !== password) return setError(t("auth:supabase_error_password_mismatch"));
      if (!terms) return setError(t("auth:supabase_error_terms_required"));
      const suggested = emailSuggestion(email);
      if (suggested && !suggestion) {
        setSuggestion(suggested);
        return;
      }
      if (cooldown > 0) return setError(t("auth:supabase_signup_cooldown", { seconds: cooldown }));
    }
    setSubmitting(true);
    try {
      if (mode === "login") {
        const r = await signIn(email, password);
        if (r.errorKey) setError(t(r.errorKey));
        return;
      }
      const r = await signUp(email, password);
      if (r.error) {
        const wait = /after (\d+) second/i.exec(r.error);
        if (wait) {
          const seconds = Number(wait[1]) + 2;
          writeLocal(LAST_SIGNUP_KEY, String(Date.now()));
          startCooldown(seconds);
          setError(t("auth:supabase_signup_cooldown", { seconds }));
        } else {
          setError(t(r.errorKey ?? "auth:auth_error_generic"));
        }
        return;
      }
      writeLocal(LAST_SIGNUP_KEY, String(Date.now()));
      startCooldown(SIGNUP_COOLDOWN_S);
      setRegisteredEmail(email);
      setSuggestion(null);
      setSuccess(t("auth:supabase_success_registered"));
      setMode("login");
      setPassword("");
      setConfirm("");
    } finally {
      setSubmitting(false);
    }
  };

  const resend = async () => {
    if (!registeredEmail || resending || resent) return;
    setResending(true);
    try {
      const { error: err } = await hostedClient().auth.resend({ type: "signup", email: registeredEmail });
      if (err) setError(t(authErrorKey(err)));
      else {
        setSuccess(t("auth:supabase_success_resent"));
        setResent(true);
        setTimeout(() => setResent(false), SIGNUP_COOLDOWN_S * 1000);
      }
    } catch {
      setError(t("auth:supabase_error_resend_failed"));
    } finally {
      setResending(false);
    }
  };

  const sendReset = async () => {
    setError(null);
    if (email.trim() === "") return setError(t("auth:supabase_error_forgot_email"));
    setSendingReset(true);
    try {
      const { error: err } = await hostedClient().auth.resetPasswordForEmail(email, { redirectTo: `${SITE_URL}/auth/reset-password.html` });
      if (err) setError(t(authErrorKey(err)));
      else {
        setSuccess(t("auth:supabase_success_reset_sent"));
        setForgot(false);
      }
    } catch {
      setError(t("auth:supabase_error_reset_failed"));
    } finally {
      setSendingReset(false);
    }
  };

  const shownError =
    error ?? (deletedNotice ? t("auth:supabase_account_deleted_elsewhere") : expiredNotice ? t("auth:supabase_session_expired") : null);
  const errorBox = shownError && <div className="supabase-auth__error" role="alert">{shownError}</div>;
  const successBox = success && (
    <div className="supabase-auth__success">
      <p>{success}</p>
      {registeredEmail && (
        <>
          <button type="button" className="supabase-auth__resend" disabled={resending || resent} onClick={() => void resend()}>
            {t(resending ? "auth:supabase_btn_resending" : resent ? "auth:supabase_btn_resent" : "auth:supabase_btn_resend")}
          </button>
          <p className="supabase-auth__hint">{t("auth:supabase_confirmation_hint")}</p>
        </>
      )}
    </div>
  );
  const emailField = (
    <>
      <label htmlFor="auth-email">{t("auth:supabase_label_email")}</label>
      <input id="auth-email" type="email" required value={email} placeholder={t("auth:supabase_placeholder_email")}
        onChange={(e) => {
          setEmail(e.target.value);
          setSuggestion(null);
        }} />
    </>
  );

  return (
    <div className="supabase-auth">
      <LanguageToggle />
      <div className="supabase-auth__card">
        <img className="supabase-auth__logo" src={logoUrl} alt="Zoq Player" />
        {forgot ? (
          <div className="supabase-auth__forgot">
            <h2>{t("auth:supabase_forgot_password")}</h2>
            <p>{t("auth:supabase_forgot_text")}</p>
            {errorBox}
            {successBox}
            {emailField}
            <ZoqButton disabled={sendingReset} onClick={() => void sendReset()}>{t("auth:supabase_btn_send_reset")}</ZoqButton>
            <button type="button" className="link-button" onClick={() => setForgot(false)}>{"← "}{t("auth:supabase_forgot_back")}</button>
          </div>
        ) : (
          <>
            <p className="supabase-auth__subtitle">{t(mode === "login" ? "auth:supabase_subtitle_login" : "auth:supabase_subtitle_register")}</p>
            <div className="supabase-auth__tabs">
              {(["login", "register"] as const).map((m) => (
                <button key={m} type="button" className={`supabase-auth__tab${mode === m ? " supabase-auth__tab--active" : ""}`}
                  onClick={() => switchMode(m)}>
                  {t(m === "login" ? "auth:supabase_tab_signin" : "auth:supabase_tab_register")}
                </button>
              ))}
            </div>
            {errorBox}
            {successBox}
            {suggestion && (
              <div className="supabase-auth__suggestion">
                <p><Trans i18nKey="auth:supabase_email_suggestion" values={{ suggested: suggestion }} components={{ strong: <strong /> }} /></p>
                <button type="button" onClick={() => { setEmail(suggestion); setSuggestion(null); }}>{t("auth:supabase_email_suggestion_confirm")}</button>
                <button type="button" onClick={() => setSuggestion(null)}>{t("auth:supabase_email_suggestion_dismiss")}</button>
              </div>
            )}
            <form className="supabase-auth__form" onSubmit={(e) => void submit(e)}>
              {emailField}
              <label htmlFor="auth-password">{t("auth:supabase_label_password")}</label>
              <PasswordField id="auth-password" value={password} onChange={setPassword} required
                placeholder={t("auth:supabase_placeholder_password")} autoComplete={mode === "login" ? "current-password" : "new-password"} />
              {mode === "login" && (
                <button type="button" className="link-button supabase-auth__forgot-link" onClick={() => { setForgot(true); clearMessages(); }}>
                  {t("auth:supabase_forgot_password")}
                </button>
              )}
              {mode === "register" && (
                <>
                  <label htmlFor="auth-confirm">{t("auth:supabase_label_confirm_password")}</label>
                  <PasswordField id="auth-confirm" value={confirm} onChange={setConfirm} required autoComplete="new-password" />
                  <label className="supabase-auth__terms">
                    <input type="checkbox" checked={terms} onChange={(e) => setTerms(e.target.checked)} />
                    {t("auth:supabase_accept_terms")}{" "}
                    <button type="button" className="link-button" onClick={() => void openExternalLink(sitePage("conditions.html", "terms.html"))}>
                      {t("auth:supabase_terms_link")}
                    </button>
                  </label>
                </>
              )}
              <ZoqButton type="submit" className="supabase-auth__submit"
                disabled={submitting || (mode === "register" && (!terms || cooldown > 0))}>
                {mode === "register" && cooldown > 0
                  ? t("auth:supabase_signup_cooldown", { seconds: cooldown })
                  : t(mode === "login" ? "auth:supabase_btn_signin" : "auth:supabase_btn_register")}
                {submitting && <span className="spinner" aria-hidden="true" />}
              </ZoqButton>
            </form>
          </>
        )}
        <div className="supabase-auth__or">{t("auth:supabase_or")}</div>
        <ZoqButton variant="secondary" className="supabase-auth__guest" onClick={() => (onContinueAsGuest ? onContinueAsGuest() : enterGuestMode())}>
          {t("auth:supabase_btn_guest")}
        </ZoqButton>
        <p className="supabase-auth__guest-hint">{t("auth:supabase_guest_hint")}</p>
        <div className="supabase-auth__footer">
          <button type="button" className="link-button" onClick={() => void openExternalLink(sitePage("conditions.html", "terms.html"))}>{t("auth:supabase_footer_terms")}</button>
          {" · "}
          <button type="button" className="link-button" onClick={() => void openExternalLink(sitePage("confidentialite.html", "privacy.html"))}>{t("auth:supabase_footer_privacy")}</button>
        </div>
      </div>
    </div>
  );
}
