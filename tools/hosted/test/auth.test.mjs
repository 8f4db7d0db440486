import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { start, client, mails, seam, uniqueEmail, confirmedUser } from './helpers.mjs';

let hosted;
before(async () => { hosted = await start(); });
after(async () => { await hosted?.stop(); });

const claimsOf = (token) => JSON.parse(Buffer.from(token.split('.')[1], 'base64url').toString('utf8'));

describe('sign-up and sign-in', () => {
  test('sign-up mails a confirmation; sign-in works only once it is opened', async () => {
    const sb = client(hosted);
    const email = uniqueEmail('signup');
    const password = 'ten chars ok';
    const up = await sb.auth.signUp({ email, password });
    assert.equal(up.error, null);
    assert.equal(up.data.session, null, 'confirmation is required: no session yet');
    assert.equal(up.data.user.email, email);

    const early = await sb.auth.signInWithPassword({ email, password });
    assert.equal(early.error?.code, 'email_not_confirmed');
    assert.equal(early.error?.status, 400);

    const [mail] = await mails(hosted, email);
    assert.equal(mail.type, 'signup');
    const opened = await fetch(mail.link, { redirect: 'manual' });
    assert.equal(opened.status, 200);
    const again = await fetch(mail.link, { redirect: 'manual' });
    assert.equal(again.status, 403, 'a link works once');

    const { data, error } = await sb.auth.signInWithPassword({ email, password });
    assert.equal(error, null);
    const claims = claimsOf(data.session.access_token);
    assert.equal(claims.sub, data.user.id);
    assert.equal(claims.role, 'authenticated');
    assert.ok(claims.exp > Date.now() / 1000 + 3000);
    assert.ok(Math.abs(claims.iat - Date.now() / 1000) < 120);
    assert.equal(claims.session_id.length, 36);

    const user = await sb.auth.getUser(data.session.access_token);
    assert.equal(user.error, null);
    assert.equal(user.data.user.email, email);
    assert.ok(user.data.user.email_confirmed_at);
  });

  test('refused sign-ups and sign-ins carry the codes the page maps', async () => {
    const existing = await confirmedUser(hosted, 'exists');
    const sb = client(hosted);
    const cases = [
      { name: 'bad address', call: () => sb.auth.signUp({ email: 'not-an-address', password: 'long enough' }), code: 'email_address_invalid', status: 400 },
      { name: 'short password', call: () => sb.auth.signUp({ email: uniqueEmail(), password: '12345' }), code: 'weak_password', status: 422 },
      { name: 'address taken', call: () => sb.auth.signUp({ email: existing.email, password: 'another one!' }), code: 'user_already_exists', status: 422 },
      { name: 'wrong password', call: () => sb.auth.signInWithPassword({ email: existing.email, password: 'wrong password' }), code: 'invalid_credentials', status: 400 },
      { name: 'unknown address', call: () => sb.auth.signInWithPassword({ email: uniqueEmail(), password: 'whatever12' }), code: 'invalid_credentials', status: 400 },
    ];
    for (const c of cases) {
      const { error } = await c.call();
      assert.equal(error?.code, c.code, c.name);
      assert.equal(error?.status, c.status, c.name);
    }
    const { error } = await sb.auth.signInWithPassword({ email: existing.email, password: 'wrong password' });
    assert.equal(error.name, 'AuthApiError');
    assert.match(error.message, /Invalid login credentials/);
  });

  test('a second mail to one address within the interval is refused with the seconds to wait', async () => {
    const sb = client(hosted);
    const email = uniqueEmail('cooldown');
    assert.equal((await sb.auth.signUp({ email, password: 'ten chars ok' })).error, null);
    for (const call of [
      () => sb.auth.signUp({ email, password: 'ten chars ok' }),
      () => sb.auth.resend({ type: 'signup', email }),
    ]) {
      const { error } = await call();
      assert.equal(error?.code, 'over_email_send_rate_limit');
      assert.equal(error?.status, 429);
      const seconds = Number(/after (\d+) second/i.exec(error.message)?.[1]);
      assert.ok(seconds > 0 && seconds <= 60, error.message);
    }
    assert.equal((await mails(hosted, email)).length, 1);
  });

  test('resend and reset mails are captured, with the reset redirect', async () => {
    const fresh = await start({ mailIntervalSeconds: 0 });
    try {
      const sb = client(fresh);
      const email = uniqueEmail('mails');
      await sb.auth.signUp({ email, password: 'ten chars ok' });
      assert.equal((await sb.auth.resend({ type: 'signup', email })).error, null);
      const redirectTo = 'https://maker.example/auth/reset-password.html';
      assert.equal((await sb.auth.resetPasswordForEmail(email, { redirectTo })).error, null);
      // Unknown addresses are answered alike, without a mail.
      assert.equal((await sb.auth.resetPasswordForEmail(uniqueEmail('nobody'))).error, null);
      const got = await mails(fresh);
      assert.deepEqual(got.map((m) => [m.to, m.type]), [[email, 'signup'], [email, 'signup'], [email, 'recovery']]);
      assert.equal(got[2].redirect_to, redirectTo);
      const opened = await fetch(got[2].link, { redirect: 'manual' });
      assert.equal(opened.status, 303);
      const location = new URL(opened.headers.get('location'));
      assert.equal(`${location.origin}${location.pathname}`, redirectTo);
      const fragment = new URLSearchParams(location.hash.slice(1));
      assert.equal(fragment.get('type'), 'recovery');
      assert.equal(claimsOf(fragment.get('access_token')).email, email);
    } finally {
      await fresh.stop();
    }
  });
});

describe('sessions', () => {
  test('a refresh gives new tokens; the old refresh token is spent', async () => {
    const { sb, session } = await confirmedUser(hosted, 'refresh');
    const { data, error } = await sb.auth.refreshSession();
    assert.equal(error, null);
    assert.notEqual(data.session.refresh_token, session.refresh_token);
    assert.equal(claimsOf(data.session.access_token).session_id, claimsOf(session.access_token).session_id);

    const unknown = await fetch(`${hosted.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: hosted.anonKey, 'Content-Type': 'application/json', 'X-Supabase-Api-Version': '2024-01-01' },
      body: JSON.stringify({ refresh_token: 'never-issued' }),
    });
    assert.equal(unknown.status, 400);
    assert.equal(unknown.headers.get('x-supabase-api-version'), '2024-01-01');
    assert.equal((await unknown.json()).code, 'refresh_token_not_found');
  });

  test('a refresh answered 500 keeps the session; one answered 400 refresh_token_not_found ends it', async (t) => {
    const { sb, session } = await confirmedUser(hosted, 'seam');
    const events = [];
    sb.auth.onAuthStateChange((event) => events.push(event));

    // The library retries a 500 with a growing delay (200, 400, 800 ms...):
    // three of them in a row still end in a renewed session.
    const pending = async () => (await (await fetch(`${hosted.url}/__test/refresh-failures`,
      { headers: { apikey: hosted.anonKey } })).json());
    const before500 = (await pending()).answered;
    await seam(hosted, 'refresh-failures', { status: 500, times: 3 });
    const renewed = await sb.auth.refreshSession();
    assert.equal(renewed.error, null);
    assert.notEqual(renewed.data.session.refresh_token, session.refresh_token);
    assert.equal((await sb.auth.getSession()).data.session?.refresh_token, renewed.data.session.refresh_token);
    assert.deepEqual(await pending(), { pending: 0, answered: before500 + 3 });
    assert.ok(!events.includes('SIGNED_OUT'));

    // The library ends a session on a definitive refusal only once its access
    // token has expired, as at a real renewal: take a short-lived token first.
    await seam(hosted, 'settings', { accessTokenSeconds: 1 });
    t.after(() => seam(hosted, 'settings', { accessTokenSeconds: 3600 }));
    const short = await sb.auth.refreshSession();
    assert.equal(short.error, null);
    const expiresAt = short.data.session.expires_at * 1000;
    while (Date.now() <= expiresAt + 200) await new Promise((r) => setTimeout(r, 100));

    await seam(hosted, 'refresh-failures', { status: 400, code: 'refresh_token_not_found' });
    const refused = await sb.auth.refreshSession();
    assert.equal(refused.error?.name, 'AuthApiError');
    assert.equal(refused.error?.code, 'refresh_token_not_found');
    assert.equal(refused.error?.status, 400);
    assert.equal((await sb.auth.getSession()).data.session, null);
    assert.ok(events.includes('SIGNED_OUT'), `events: ${events}`);
  });

  test('the refused refresh bodies name their code both ways the page reads it', async () => {
    const send = (headers) => fetch(`${hosted.url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { apikey: hosted.anonKey, 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify({ refresh_token: 'x' }),
    });
    await seam(hosted, 'refresh-failures', { status: 400, code: 'refresh_token_not_found', times: 2 });
    assert.deepEqual(await (await send({ 'X-Supabase-Api-Version': '2024-01-01' })).json(),
      { code: 'refresh_token_not_found', message: 'Invalid Refresh Token: Refresh Token Not Found' });
    assert.deepEqual(await (await send({})).json(),
      { code: 400, error_code: 'refresh_token_not_found', msg: 'Invalid Refresh Token: Refresh Token Not Found' });
    await seam(hosted, 'refresh-failures', { status: 500 });
    const failed = await send({ 'X-Supabase-Api-Version': '2024-01-01' });
    assert.equal(failed.status, 500);
    assert.equal((await failed.json()).code, 'unexpected_failure');
  });

  test('local sign-out ends that session only', async () => {
    const first = await confirmedUser(hosted, 'signout');
    const second = client(hosted);
    const other = await second.auth.signInWithPassword({ email: first.email, password: first.password });
    assert.equal(other.error, null);

    assert.equal((await first.sb.auth.signOut({ scope: 'local' })).error, null);
    assert.equal((await first.sb.auth.getSession()).data.session, null);
    const ended = await client(hosted).auth.getUser(first.session.access_token);
    assert.equal(ended.error?.name, 'AuthSessionMissingError');
    const reuse = await client(hosted).auth.refreshSession({ refresh_token: first.session.refresh_token });
    assert.equal(reuse.error?.code, 'refresh_token_not_found');

    assert.equal((await second.auth.getUser(other.data.session.access_token)).error, null);
  });

  test('anonymous sign-in gives a session of its own user', async () => {
    const sb = client(hosted);
    const { data, error } = await sb.auth.signInAnonymously();
    assert.equal(error, null);
    assert.equal(data.user.is_anonymous, true);
    const claims = claimsOf(data.session.access_token);
    assert.equal(claims.is_anonymous, true);
    assert.equal(claims.role, 'authenticated');
    assert.equal((await sb.auth.refreshSession()).error, null);
  });

  test('requests without the key, or with a token of another signer, are refused', async () => {
    for (const path of ['/auth/v1/user', '/rest/v1/user_profiles', '/functions/v1/delete-account', '/__test/mails']) {
      assert.equal((await fetch(`${hosted.url}${path}`)).status, 401, path);
    }
    const other = await start();
    try {
      const foreign = await client(hosted).auth.getUser(other.anonKey);
      assert.equal(foreign.error?.status, 403);
      const badKey = await fetch(`${hosted.url}/rest/v1/user_profiles`, { headers: { apikey: other.anonKey } });
      assert.equal(badKey.status, 401);
    } finally {
      await other.stop();
    }
  });
});

describe('user update', () => {
  test('password change checks the current password and refuses the same one', async () => {
    const { sb, email, password } = await confirmedUser(hosted, 'password');
    const cases = [
      { attrs: { password: 'brand new secret', current_password: 'not the current' }, code: 'invalid_credentials' },
      { attrs: { password, current_password: password }, code: 'same_password' },
      { attrs: { password: 'short' }, code: 'weak_password' },
    ];
    for (const c of cases) {
      const { error } = await sb.auth.updateUser(c.attrs);
      assert.equal(error?.code, c.code, JSON.stringify(c.attrs));
    }
    assert.equal((await sb.auth.updateUser({ password: 'brand new secret', current_password: password })).error, null);
    const signIn = client(hosted);
    assert.equal((await signIn.auth.signInWithPassword({ email, password })).error?.code, 'invalid_credentials');
    assert.equal((await signIn.auth.signInWithPassword({ email, password: 'brand new secret' })).error, null);
  });

  test('an e-mail change is mailed to the new address and applied when confirmed', async () => {
    const { sb, session } = await confirmedUser(hosted, 'email');
    const taken = await confirmedUser(hosted, 'taken');
    assert.equal((await sb.auth.updateUser({ email: taken.email })).error?.code, 'email_exists');
    assert.equal((await sb.auth.updateUser({ email: 'no-at-sign' })).error?.code, 'email_address_invalid');

    const next = uniqueEmail('new');
    const { data, error } = await sb.auth.updateUser({ email: next });
    assert.equal(error, null);
    assert.equal(data.user.new_email, next);
    const [mail] = await mails(hosted, next);
    assert.equal(mail.type, 'email_change');
    assert.equal((await fetch(mail.link, { redirect: 'manual' })).status, 200);
    const user = await client(hosted).auth.getUser(session.access_token);
    assert.equal(user.data.user.email, next);
  });
});
