// HS256 JSON Web Tokens signed with a secret made for this run only.

import crypto from 'node:crypto';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const HEADER = b64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));

export class JwtError extends Error {
  constructor(message, expired = false) {
    super(message);
    this.expired = expired;
  }
}

export function makeSigner(secret = crypto.randomBytes(32)) {
  const mac = (data) => crypto.createHmac('sha256', secret).update(data).digest();

  function sign(claims) {
    const body = b64url(JSON.stringify(claims));
    return `${HEADER}.${body}.${b64url(mac(`${HEADER}.${body}`))}`;
  }

  function verify(token) {
    if (typeof token !== 'string') throw new JwtError('missing token');
    const parts = token.split('.');
    if (parts.length !== 3) throw new JwtError('token is malformed');
    let header;
    let claims;
    try {
      header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
      claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      throw new JwtError('token is malformed');
    }
    if (header?.alg !== 'HS256') throw new JwtError('signing method not accepted');
    const expected = mac(`${parts[0]}.${parts[1]}`);
    const given = Buffer.from(parts[2], 'base64url');
    if (given.length !== expected.length || !crypto.timingSafeEqual(given, expected)) {
      throw new JwtError('signature is invalid');
    }
    if (!claims || typeof claims !== 'object') throw new JwtError('token is malformed');
    if (typeof claims.exp !== 'number' || claims.exp * 1000 <= Date.now()) {
      throw new JwtError('token is expired', true);
    }
    return claims;
  }

  return { sign, verify };
}
