// Authentication under /auth/v1: sign-up (e-mail and anonymous), the password
// and refresh-token grants, user read and update, sign-out, and the resend,
// reset and e-mail change mails, which are captured instead of sent.
//
// Error answers follow the client library's protocol: a request that names
// API version 2024-01-01 or later (the library always does) gets
// {code, message} with the version echoed in X-Supabase-Api-Version; an older
// one gets {code: <status>, error_code, msg}.

import crypto from 'node:crypto';
import { promisify } from 'node:util';
import { HttpError, send, readJson, bearer } from './http.mjs';

const scrypt = promisify(crypto.scrypt);

export const API_VERSION = '2024-01-01';
const MIN_PASSWORD = 6;
const MAIL_TOKEN_LIFE_MS = 24 * 3600 * 1000;
const REFRESH_REUSE_MS = 10 * 1000;
const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function authError(status, code, message, extra = {}) {
  return new HttpError(status, { __auth: true, code, message, ...extra });
}

function modernClient(req) {
  const v = req.headers['x-supabase-api-version'];
  return typeof v === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(v) && v >= API_VERSION;
}

export function sendAuthError(req, res, err) {
  const { __auth, code, message, ...extra } = err.body;
  if (modernClient(req)) {
    send(res, err.status, { code, message, ...extra }, { 'X-Supabase-Api-Version': API_VERSION, ...err.headers });
  } else {
    send(res, err.status, { code: err.status, error_code: code, msg: message, ...extra }, err.headers);
  }
}

const sha256 = (text) => crypto.createHash('sha256').update(text).digest('hex');
const newToken = () => crypto.randomBytes(24).toString('base64url');
const iso = (d) => (d ? new Date(d).toISOString() : undefined);

async function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const key = await scrypt(password, salt, 32);
  return `scrypt$${salt.toString('base64')}$${key.toString('base64')}`;
}

async function checkPassword(password, stored) {
  if (typeof stored !== 'string') return false;
  const [kind, salt, key] = stored.split('$');
  if (kind !== 'scrypt') return false;
  const expected = Buffer.from(key, 'base64');
  const got = await scrypt(password, Buffer.from(salt, 'base64'), expected.length);
  return crypto.timingSafeEqual(got, expected);
}

export function userJson(u) {
  const out = {
    id: u.id,
    aud: 'authenticated',
    role: 'authenticated',
    email: u.email ?? '',
    email_confirmed_at: iso(u.email_confirmed_at),
    phone: '',
    confirmation_sent_at: iso(u.confirmation_sent_at),
    confirmed_at: iso(u.email_confirmed_at),
    recovery_sent_at: iso(u.recovery_sent_at),
    new_email: u.new_email ?? undefined,
    email_change_sent_at: iso(u.email_change_sent_at),
    last_sign_in_at: iso(u.last_sign_in_at),
    app_metadata: u.is_anonymous ? {} : { provider: 'email', providers: ['email'] },
    user_metadata: u.user_metadata ?? {},
    identities: u.is_anonymous || !u.email ? [] : [{
      identity_id: u.id,
      id: u.id,
      user_id: u.id,
      identity_data: { email: u.email, email_verified: !!u.email_confirmed_at, sub: u.id },
      provider: 'email',
      email: u.email,
      created_at: iso(u.created_at),
      updated_at: iso(u.updated_at),
      last_sign_in_at: iso(u.last_sign_in_at),
    }],
    created_at: iso(u.created_at),
    updated_at: iso(u.updated_at),
    is_anonymous: u.is_anonymous,
  };
  for (const k of Object.keys(out)) if (out[k] === undefined) delete out[k];
  return out;
}

function validEmail(email) {
  return typeof email === 'string' && email.length <= 255 && EMAIL_RE.test(email.trim());
}

function redirectTarget(url) {
  const raw = url.searchParams.get('redirect_to');
  if (!raw) return null;
  try {
    const u = new URL(raw);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.toString() : null;
  } catch {
    return null;
  }
}

export function createAuth(ctx) {
  const { db, signer } = ctx;

  function mailCooldown(sentAt) {
    const intervalMs = ctx.mailIntervalSeconds * 1000;
    if (!sentAt || intervalMs <= 0) return;
    const left = intervalMs - (Date.now() - new Date(sentAt).getTime());
    if (left > 0) {
      throw authError(429, 'over_email_send_rate_limit',
        `For security purposes, you can only request this after ${Math.ceil(left / 1000)} seconds.`);
    }
  }

  async function captureMail(client, user, kind, email, redirectTo) {
    const token = newToken();
    await client.query(
      'insert into auth.mail_tokens (token_hash, user_id, kind, email) values ($1, $2, $3, $4)',
      [sha256(token), user.id, kind, email]);
    const link = new URL(`${ctx.url()}/auth/v1/verify`);
    link.searchParams.set('token', token);
    link.searchParams.set('type', kind);
    if (redirectTo) link.searchParams.set('redirect_to', redirectTo);
    const subjects = {
      signup: 'Confirm your signup',
      recovery: 'Reset your password',
      email_change: 'Confirm your new e-mail address',
    };
    ctx.mails.push({
      id: ctx.mails.length + 1,
      to: email,
      type: kind,
      subject: subjects[kind],
      link: link.toString(),
      token,
      redirect_to: redirectTo ?? null,
      sent_at: new Date().toISOString(),
    });
  }

  async function issueSession(client, user, method) {
    const session = (await client.query(
      'insert into auth.sessions (user_id) values ($1) returning id', [user.id])).rows[0];
    return sessionAnswer(client, user, session.id, method);
  }

  async function sessionAnswer(client, user, sessionId, method) {
    const refresh = newToken();
    await client.query('insert into auth.refresh_tokens (token_hash, session_id) values ($1, $2)',
      [sha256(refresh), sessionId]);
    const now = Math.floor(Date.now() / 1000);
    const expiresIn = ctx.accessTokenSeconds;
    const claims = {
      iss: `${ctx.url()}/auth/v1`,
      sub: user.id,
      aud: 'authenticated',
      exp: now + expiresIn,
      iat: now,
      email: user.email ?? '',
      phone: '',
      app_metadata: user.is_anonymous ? {} : { provider: 'email', providers: ['email'] },
      user_metadata: user.user_metadata ?? {},
      role: 'authenticated',
      aal: 'aal1',
      amr: [{ method, timestamp: now }],
      session_id: sessionId,
      is_anonymous: user.is_anonymous,
    };
    return {
      access_token: signer.sign(claims),
      token_type: 'bearer',
      expires_in: expiresIn,
      expires_at: now + expiresIn,
      refresh_token: refresh,
      user: userJson(user),
    };
  }

  async function tx(fn) {
    const client = await db.connect();
    try {
      await client.query('begin');
      const out = await fn(client);
      await client.query('commit');
      return out;
    } catch (err) {
      await client.query('rollback').catch(() => {});
      throw err;
    } finally {
      client.release();
    }
  }

  const findByEmail = async (client, email) =>
    (await client.query('select * from auth.users where email = $1', [email.trim().toLowerCase()])).rows[0];

  // The user and session a request's bearer token names.
  async function authenticate(req, client) {
    const token = bearer(req);
    if (!token) throw authError(401, 'no_authorization', 'This endpoint requires a valid Bearer token');
    let claims;
    try {
      claims = signer.verify(token);
    } catch (e) {
      throw authError(403, 'bad_jwt', `invalid JWT: unable to parse or verify signature, ${e.message}`);
    }
    if (claims.role !== 'authenticated' || typeof claims.sub !== 'string') {
      throw authError(403, 'bad_jwt', 'invalid claim: missing sub claim');
    }
    const user = (await client.query('select * from auth.users where id = $1', [claims.sub])).rows[0];
    if (!user) throw authError(403, 'user_not_found', 'User from sub claim in JWT does not exist');
    const session = (await client.query('select id from auth.sessions where id = $1', [claims.session_id])).rows[0];
    if (!session) throw authError(403, 'session_not_found', 'Session from session_id claim in JWT does not exist');
    return { user, claims };
  }

  const badJson = () => authError(400, 'bad_json', 'Could not parse request body as JSON');

  async function body(req) {
    const b = await readJson(req, badJson);
    if (b === undefined) return {};
    if (typeof b !== 'object' || b === null || Array.isArray(b)) throw badJson();
    return b;
  }

  async function signup(req, url) {
    const b = await body(req);
    const { email, password } = b;
    if ((email === undefined || email === '') && (password === undefined || password === '')) {
      // Anonymous sign-in.
      return tx(async (client) => {
        const user = (await client.query(
          `insert into auth.users (is_anonymous, user_metadata, last_sign_in_at)
           values (true, $1, now()) returning *`,
          [JSON.stringify(typeof b.data === 'object' && b.data ? b.data : {})])).rows[0];
        return [200, await issueSession(client, user, 'anonymous')];
      });
    }
    if (!validEmail(email)) throw authError(400, 'email_address_invalid', 'Unable to validate email address: invalid format');
    if (typeof password !== 'string' || password === '') {
      throw authError(422, 'validation_failed', 'Signup requires a valid password');
    }
    if ([...password].length < MIN_PASSWORD) {
      throw authError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD} characters.`,
        { weak_password: { reasons: ['length'] } });
    }
    const hash = await hashPassword(password);
    return tx(async (client) => {
      const lower = email.trim().toLowerCase();
      await client.query('select pg_advisory_xact_lock(hashtext($1))', [lower]);
      let user = await findByEmail(client, lower);
      if (user?.email_confirmed_at) throw authError(422, 'user_already_exists', 'User already registered');
      if (user) {
        mailCooldown(user.confirmation_sent_at);
        user = (await client.query(
          'update auth.users set confirmation_sent_at = now(), updated_at = now() where id = $1 returning *',
          [user.id])).rows[0];
      } else {
        user = (await client.query(
          `insert into auth.users (email, encrypted_password, confirmation_sent_at, user_metadata)
           values ($1, $2, now(), $3) returning *`,
          [lower, hash, JSON.stringify(typeof b.data === 'object' && b.data ? b.data : {})])).rows[0];
      }
      await captureMail(client, user, 'signup', lower, redirectTarget(url));
      // Confirmation is required: the answer is the user, without a session.
      return [200, userJson(user)];
    });
  }

  async function passwordGrant(req) {
    const { email, password } = await body(req);
    if (typeof email !== 'string' || email === '') {
      throw authError(400, 'validation_failed', 'missing email or phone');
    }
    if (typeof password !== 'string') throw authError(400, 'invalid_credentials', 'Invalid login credentials');
    return tx(async (client) => {
      const user = await findByEmail(client, email);
      if (!user || !(await checkPassword(password, user.encrypted_password))) {
        throw authError(400, 'invalid_credentials', 'Invalid login credentials');
      }
      if (!user.email_confirmed_at) throw authError(400, 'email_not_confirmed', 'Email not confirmed');
      const signedIn = (await client.query(
        'update auth.users set last_sign_in_at = now() where id = $1 returning *', [user.id])).rows[0];
      return [200, await issueSession(client, signedIn, 'password')];
    });
  }

  async function refreshGrant(req) {
    const { refresh_token: token } = await body(req);
    const failure = ctx.refreshFailures.shift();
    if (failure) {
      ctx.refreshFailuresAnswered++;
      if (failure.status >= 500) {
        throw authError(failure.status, failure.code ?? 'unexpected_failure',
          failure.message ?? 'Unexpected failure, please check server logs for more information');
      }
      throw authError(failure.status, failure.code ?? 'refresh_token_not_found',
        failure.message ?? 'Invalid Refresh Token: Refresh Token Not Found');
    }
    if (typeof token !== 'string' || token === '') {
      throw authError(400, 'validation_failed', 'Refresh token is required');
    }
    return tx(async (client) => {
      const hash = sha256(token);
      const row = (await client.query(
        `select t.session_id, t.revoked_at from auth.refresh_tokens t where t.token_hash = $1 for update`,
        [hash])).rows[0];
      if (!row) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      if (row.revoked_at && Date.now() - new Date(row.revoked_at).getTime() > REFRESH_REUSE_MS) {
        throw authError(400, 'refresh_token_already_used', 'Invalid Refresh Token: Already Used');
      }
      const user = (await client.query(
        'select u.* from auth.sessions s join auth.users u on u.id = s.user_id where s.id = $1',
        [row.session_id])).rows[0];
      if (!user) throw authError(400, 'refresh_token_not_found', 'Invalid Refresh Token: Refresh Token Not Found');
      if (!row.revoked_at) {
        await client.query('update auth.refresh_tokens set revoked_at = now() where token_hash = $1', [hash]);
      }
      await client.query('update auth.sessions set refreshed_at = now() where id = $1', [row.session_id]);
      return [200, await sessionAnswer(client, user, row.session_id, user.is_anonymous ? 'anonymous' : 'password')];
    });
  }

  async function getUser(req) {
    const client = await db.connect();
    try {
      const { user } = await authenticate(req, client);
      return [200, userJson(user)];
    } finally {
      client.release();
    }
  }

  async function updateUser(req, url) {
    const b = await body(req);
    const passwordHash = typeof b.password === 'string' && b.password !== '' ? await hashPassword(b.password) : null;
    return tx(async (client) => {
      const { user } = await authenticate(req, client);
      let current = user;
      if (b.password !== undefined) {
        if (typeof b.password !== 'string' || [...b.password].length < MIN_PASSWORD) {
          throw authError(422, 'weak_password', `Password should be at least ${MIN_PASSWORD} characters.`,
            { weak_password: { reasons: ['length'] } });
        }
        if (b.current_password !== undefined &&
            !(await checkPassword(String(b.current_password), user.encrypted_password))) {
          throw authError(400, 'invalid_credentials', 'Current password is incorrect');
        }
        if (await checkPassword(b.password, user.encrypted_password)) {
          throw authError(422, 'same_password', 'New password should be different from the old password.');
        }
        current = (await client.query(
          'update auth.users set encrypted_password = $2, updated_at = now() where id = $1 returning *',
          [user.id, passwordHash])).rows[0];
      }
      if (b.email !== undefined) {
        if (!validEmail(b.email)) throw authError(400, 'email_address_invalid', 'Unable to validate email address: invalid format');
        const lower = b.email.trim().toLowerCase();
        if (lower !== current.email) {
          const other = await findByEmail(client, lower);
          if (other) throw authError(422, 'email_exists', 'A user with this email address has already been registered');
          if (current.new_email === lower) mailCooldown(current.email_change_sent_at);
          current = (await client.query(
            `update auth.users set new_email = $2, email_change_sent_at = now(), updated_at = now()
             where id = $1 returning *`, [user.id, lower])).rows[0];
          await captureMail(client, current, 'email_change', lower, redirectTarget(url));
        }
      }
      if (b.data !== undefined) {
        if (typeof b.data !== 'object' || b.data === null || Array.isArray(b.data)) {
          throw authError(400, 'validation_failed', 'data must be an object');
        }
        current = (await client.query(
          `update auth.users set user_metadata = user_metadata || $2::jsonb, updated_at = now()
           where id = $1 returning *`, [user.id, JSON.stringify(b.data)])).rows[0];
      }
      return [200, userJson(current)];
    });
  }

  async function logout(req, url) {
    const scope = url.searchParams.get('scope') ?? 'global';
    if (!['global', 'local', 'others'].includes(scope)) {
      throw authError(400, 'validation_failed', 'Unsupported logout scope');
    }
    return tx(async (client) => {
      const { user, claims } = await authenticate(req, client);
      if (scope === 'local') {
        await client.query('delete from auth.sessions where id = $1', [claims.session_id]);
      } else if (scope === 'others') {
        await client.query('delete from auth.sessions where user_id = $1 and id <> $2', [user.id, claims.session_id]);
      } else {
        await client.query('delete from auth.sessions where user_id = $1', [user.id]);
      }
      return [204, null];
    });
  }

  async function resend(req, url) {
    const b = await body(req);
    if (b.type !== 'signup' && b.type !== 'email_change') {
      throw authError(400, 'validation_failed', 'Missing one of these types: signup, email_change');
    }
    if (!validEmail(b.email)) throw authError(400, 'email_address_invalid', 'Unable to validate email address: invalid format');
    return tx(async (client) => {
      const lower = b.email.trim().toLowerCase();
      if (b.type === 'signup') {
        const user = await findByEmail(client, lower);
        // Nothing is said about addresses that are unknown or already confirmed.
        if (user && !user.email_confirmed_at) {
          mailCooldown(user.confirmation_sent_at);
          await client.query('update auth.users set confirmation_sent_at = now() where id = $1', [user.id]);
          await captureMail(client, user, 'signup', lower, redirectTarget(url));
        }
      } else {
        const user = (await client.query('select * from auth.users where new_email = $1', [lower])).rows[0];
        if (user) {
          mailCooldown(user.email_change_sent_at);
          await client.query('update auth.users set email_change_sent_at = now() where id = $1', [user.id]);
          await captureMail(client, user, 'email_change', lower, redirectTarget(url));
        }
      }
      return [200, {}];
    });
  }

  async function recover(req, url) {
    const b = await body(req);
    if (!validEmail(b.email)) throw authError(400, 'email_address_invalid', 'Unable to validate email address: invalid format');
    return tx(async (client) => {
      const lower = b.email.trim().toLowerCase();
      const user = await findByEmail(client, lower);
      if (user) {
        mailCooldown(user.recovery_sent_at);
        await client.query('update auth.users set recovery_sent_at = now() where id = $1', [user.id]);
        await captureMail(client, user, 'recovery', lower, redirectTarget(url));
      }
      return [200, {}];
    });
  }

  // The link of a captured mail: confirms the address (or the change of it),
  // opens a session and goes to the mail's redirect address with the session
  // in the fragment, or answers the session as JSON without one.
  async function verify(req, url) {
    const token = url.searchParams.get('token');
    const kind = url.searchParams.get('type');
    if (!token || !['signup', 'recovery', 'email_change'].includes(kind)) {
      throw authError(400, 'validation_failed', 'Verify requires a token and a type');
    }
    const answer = await tx(async (client) => {
      const row = (await client.query(
        'delete from auth.mail_tokens where token_hash = $1 and kind = $2 returning *',
        [sha256(token), kind])).rows[0];
      if (!row || Date.now() - new Date(row.created_at).getTime() > MAIL_TOKEN_LIFE_MS) {
        throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
      }
      let user;
      if (kind === 'email_change') {
        const taken = await findByEmail(client, row.email);
        if (taken && taken.id !== row.user_id) {
          throw authError(422, 'email_exists', 'A user with this email address has already been registered');
        }
        user = (await client.query(
          `update auth.users set email = new_email, new_email = null, email_confirmed_at = now(),
             is_anonymous = false, updated_at = now() where id = $1 and new_email = $2 returning *`,
          [row.user_id, row.email])).rows[0];
      } else {
        user = (await client.query(
          `update auth.users set email_confirmed_at = coalesce(email_confirmed_at, now()),
             last_sign_in_at = now(), updated_at = now() where id = $1 returning *`,
          [row.user_id])).rows[0];
      }
      if (!user) throw authError(403, 'otp_expired', 'Email link is invalid or has expired');
      return sessionAnswer(client, user,
        (await client.query('insert into auth.sessions (user_id) values ($1) returning id', [user.id])).rows[0].id,
        'otp');
    });
    const target = redirectTarget(url);
    if (!target) return [200, answer];
    const fragment = new URLSearchParams({
      access_token: answer.access_token,
      expires_at: String(answer.expires_at),
      expires_in: String(answer.expires_in),
      refresh_token: answer.refresh_token,
      token_type: 'bearer',
      type: kind,
    });
    return [303, null, { Location: `${target.split('#')[0]}#${fragment}` }];
  }

  // Routes one request under /auth/v1 (`sub` is the rest of the path).
  async function handle(req, res, url, sub) {
    try {
      let out;
      const m = req.method;
      if (sub === '/signup' && m === 'POST') out = await signup(req, url);
      else if (sub === '/token' && m === 'POST') {
        const grant = url.searchParams.get('grant_type');
        if (grant === 'password') out = await passwordGrant(req);
        else if (grant === 'refresh_token') out = await refreshGrant(req);
        else throw authError(400, 'validation_failed', 'unsupported_grant_type');
      } else if (sub === '/user' && m === 'GET') out = await getUser(req);
      else if (sub === '/user' && m === 'PUT') out = await updateUser(req, url);
      else if (sub === '/logout' && m === 'POST') out = await logout(req, url);
      else if (sub === '/resend' && m === 'POST') out = await resend(req, url);
      else if (sub === '/recover' && m === 'POST') out = await recover(req, url);
      else if (sub === '/verify' && m === 'GET') out = await verify(req, url);
      else throw authError(404, 'not_found', `No route for ${m} /auth/v1${sub}`);
      const [status, payload, headers = {}] = out;
      send(res, status, payload, modernClient(req) ? { 'X-Supabase-Api-Version': API_VERSION, ...headers } : headers);
    } catch (err) {
      if (err instanceof HttpError && err.body?.__auth) sendAuthError(req, res, err);
      else if (err instanceof HttpError) sendAuthError(req, res, authError(err.status, 'validation_failed', err.message));
      else {
        ctx.log(`auth: ${err.stack ?? err}`);
        sendAuthError(req, res, authError(500, 'unexpected_failure',
          'Unexpected failure, please check server logs for more information'));
      }
    }
  }

  return { handle, authenticateToken: authenticate };
}
