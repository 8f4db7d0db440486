// Misspelled domains of large webmail services and the domain meant.
export const EMAIL_DOMAIN_TYPOS: Record<string, string> = {
  "gmial.com": "gmail.com",
  "gmai.com": "gmail.com",
  "gmaill.com": "gmail.com",
  "gmal.com": "gmail.com",
  "gmail.con": "gmail.com",
  "gnail.com": "gmail.com",
  "gamil.com": "gmail.com",
  "gmail.co": "gmail.com",
  "hotmial.com": "hotmail.com",
  "hotmal.com": "hotmail.com",
  "hotmaill.com": "hotmail.com",
  "hotmail.con": "hotmail.com",
  "hotmai.com": "hotmail.com",
  "yaho.com": "yahoo.com",
  "yahooo.com": "yahoo.com",
  "yhoo.com": "yahoo.com",
  "yahoo.con": "yahoo.com",
  "yaoo.com": "yahoo.com",
  "outlok.com": "outlook.com",
  "outloo.com": "outlook.com",
  "outlookk.com": "outlook.com",
  "outlook.con": "outlook.com",
  "oulook.com": "outlook.com",
  "iclod.com": "icloud.com",
  "icloud.con": "icloud.com",
  "icoud.com": "icloud.com",
  "orange.fe": "orange.fr",
  "oragne.fr": "orange.fr",
};

export function emailSuggestion(email: string): string | null {
  const parts = email.split("@");
  if (parts.length !== 2 || parts[0] === "" || parts[1] === "") return null;
  const fixed = EMAIL_DOMAIN_TYPOS[parts[1].trim().toLowerCase()];
  return fixed ? `${parts[0]}@${fixed}` : null;
}
