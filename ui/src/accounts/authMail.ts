// The account service's mails that the sign-in page asks for: the sign-up
// confirmation once more, and the password reset. Each answers the text key
// of the service's refusal, or null once the mail is on its way; it rejects
// when the service could not be asked at all.
import { SITE_URL } from "../config/appConfig";
import { authErrorKey } from "./authErrors";
import { hostedClient } from "./hostedClient";

export async function resendSignupMail(email: string): Promise<string | null> {
  const { error } = await hostedClient().auth.resend({ type: "signup", email });
  return error ? authErrorKey(error) : null;
}

export async function sendPasswordResetMail(email: string): Promise<string | null> {
  const { error } = await hostedClient().auth.resetPasswordForEmail(email, { redirectTo: `${SITE_URL}/auth/reset-password.html` });
  return error ? authErrorKey(error) : null;
}
