// What the sign-in page's forms share: the fields they keep while the user
// moves between them, the sign-up cooldown, and the maker's site pages.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { SITE_URL } from "../../config/appConfig";
import { interfaceLanguage } from "../../i18n";

export const MIN_PASSWORD = 10;
export const SIGNUP_COOLDOWN_S = 62;
const LAST_SIGNUP_KEY = "zoq_last_signup_ts";

/** The fields typed so far; the e-mail and password stay when the form changes. */
export interface AuthFields {
  email: string;
  password: string;
  confirm: string;
  terms: boolean;
}

/** What the page gives the sign-in and register forms. */
export interface AuthFormProps {
  fields: AuthFields;
  onChange(change: Partial<AuthFields>): void;
  submitting: boolean;
  /** Starts a submit: false (with the message shown) when the e-mail or the password is missing. */
  begin(e: FormEvent): boolean;
  /** Runs the request with the submit button busy. */
  submit(request: () => Promise<void>): Promise<void>;
  setError(text: string | null): void;
}

export const emptyFields: AuthFields = { email: "", password: "", confirm: "", terms: false };

export const missingCredentials = (f: AuthFields): boolean => f.email.trim() === "" || f.password.trim() === "";

export function readLocal(key: string): string | null {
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

export const sitePage = (fr: string, en: string) => `${SITE_URL}/${interfaceLanguage() === "fr" ? fr : en}`;

export interface SignupCooldown {
  /** Seconds left before the next sign-up; 0 when it may go. */
  seconds: number;
  /** A sign-up (or the service's request to wait) happened now: wait this long. */
  signedUp(seconds: number): void;
}

/**
 * The wait between two sign-ups. The time of the last one is kept in local
 * storage, so that the wait goes on over a restart of the page.
 */
export function useSignupCooldown(): SignupCooldown {
  const [seconds, setSeconds] = useState(0);
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);

  const start = useCallback((from: number) => {
    if (ticker.current) clearInterval(ticker.current);
    setSeconds(from);
    ticker.current = setInterval(() => {
      setSeconds((s) => {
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
      if (left > 0) start(left);
    }
    return () => {
      if (ticker.current) clearInterval(ticker.current);
    };
  }, [start]);

  const signedUp = useCallback(
    (wait: number) => {
      writeLocal(LAST_SIGNUP_KEY, String(Date.now()));
      start(wait);
    },
    [start],
  );
  return { seconds, signedUp };
}
