// Shared set-up of the tests: one running stand-in per test file and clients
// of the real client library pointed at it.

import { createClient } from '@supabase/supabase-js';
import { startHosted } from '../index.mjs';

// Node 20 has no WebSocket; the page's tables never use realtime channels.
class NoRealtimeSocket {
  constructor() { throw new Error('realtime is not used'); }
}

export async function start(options = {}) {
  return startHosted({ log: () => {}, ...options });
}

export function client(hosted, options = {}) {
  return createClient(hosted.url, hosted.anonKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false, ...options.auth },
    realtime: { transport: NoRealtimeSocket },
    global: options.global,
  });
}

export async function mails(hosted, to) {
  const r = await fetch(`${hosted.url}/__test/mails${to ? `?to=${encodeURIComponent(to)}` : ''}`,
    { headers: { apikey: hosted.anonKey } });
  return r.json();
}

export async function seam(hosted, path, body) {
  const r = await fetch(`${hosted.url}/__test/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', apikey: hosted.anonKey },
    body: JSON.stringify(body),
  });
  if (r.status !== 204 && r.status !== 200) throw new Error(`seam ${path}: ${r.status} ${await r.text()}`);
}

let counter = 0;
export const uniqueEmail = (tag = 'user') => `${tag}-${process.pid}-${++counter}@example.test`;

// Registers an address, opens its confirmation link and signs in; answers
// the signed-in client and its session.
export async function confirmedUser(hosted, tag) {
  const email = uniqueEmail(tag);
  const password = 'correct horse battery';
  const sb = client(hosted);
  const { error } = await sb.auth.signUp({ email, password });
  if (error) throw error;
  const [mail] = (await mails(hosted, email)).filter((m) => m.type === 'signup');
  const v = await fetch(mail.link, { redirect: 'manual' });
  if (v.status !== 200) throw new Error(`confirmation failed: ${v.status}`);
  const { data, error: signInError } = await sb.auth.signInWithPassword({ email, password });
  if (signInError) throw signInError;
  return { sb, email, password, user: data.user, session: data.session };
}
