// The table interface under /rest/v1/<table>: the subset of the query
// protocol the client library's query builder sends for the page's tables.
//
// Every request runs in its own transaction as the role of its token
// ("anon" or "authenticated") with the token's claims in
// request.jwt.claims, so row-level security decides which rows it reaches.
// SQL is built from quoted identifiers taken from the database's own catalog
// and from numbered parameters only; request text never enters the SQL.

import { HttpError, send, readJson, bearer } from './http.mjs';

const ROLES = new Set(['anon', 'authenticated']);
const OPS = {
  eq: '=', neq: '<>', gt: '>', gte: '>=', lt: '<', lte: '<=', like: 'like', ilike: 'ilike',
};
const RESERVED = new Set(['select', 'order', 'limit', 'offset', 'on_conflict', 'columns', 'or', 'and', 'not.or', 'not.and']);

const q = (name) => `"${name.replace(/"/g, '""')}"`;

function restError(status, code, message, details = null, hint = null) {
  return new HttpError(status, { code, message, details, hint });
}
const parseError = (details) => restError(400, 'PGRST100', `"failed to parse filter (${details})"`, details);

export async function loadCatalog(db) {
  const cols = await db.query(`
    select c.relname as tbl, a.attname as col, format_type(a.atttypid, a.atttypmod) as type
    from pg_class c
    join pg_namespace n on n.oid = c.relnamespace
    join pg_attribute a on a.attrelid = c.oid
    where n.nspname = 'public' and c.relkind = 'r' and a.attnum > 0 and not a.attisdropped
    order by c.relname, a.attnum`);
  const pks = await db.query(`
    select c.relname as tbl, a.attname as col
    from pg_index i
    join pg_class c on c.oid = i.indrelid
    join pg_namespace n on n.oid = c.relnamespace
    join pg_attribute a on a.attrelid = c.oid and a.attnum = any(i.indkey)
    where n.nspname = 'public' and i.indisprimary`);
  const tables = new Map();
  for (const r of cols.rows) {
    if (!tables.has(r.tbl)) tables.set(r.tbl, { name: r.tbl, columns: new Map(), primaryKey: [] });
    tables.get(r.tbl).columns.set(r.col, r.type);
  }
  for (const r of pks.rows) tables.get(r.tbl)?.primaryKey.push(r.col);
  return tables;
}

// Splits at top-level commas, keeping parenthesised groups and quoted values whole.
function splitTop(text) {
  const parts = [];
  let depth = 0;
  let quoted = false;
  let cur = '';
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (quoted) {
      cur += ch;
      if (ch === '\\' && i + 1 < text.length) cur += text[++i];
      else if (ch === '"') quoted = false;
    } else if (ch === '"') { quoted = true; cur += ch; }
    else if (ch === '(') { depth++; cur += ch; }
    else if (ch === ')') { depth--; if (depth < 0) throw parseError(text); cur += ch; }
    else if (ch === ',' && depth === 0) { parts.push(cur); cur = ''; }
    else cur += ch;
  }
  if (quoted || depth !== 0) throw parseError(text);
  parts.push(cur);
  return parts;
}

function unquote(v) {
  if (v.length >= 2 && v.startsWith('"') && v.endsWith('"')) {
    return v.slice(1, -1).replace(/\\(.)/g, '$1');
  }
  return v;
}

class Query {
  constructor(table) {
    this.table = table;
    this.params = [];
  }

  param(value) {
    this.params.push(value);
    return `$${this.params.length}`;
  }

  column(name) {
    if (!this.table.columns.has(name)) {
      throw restError(400, '42703', `column ${this.table.name}.${name} does not exist`);
    }
    return q(name);
  }

  // One condition "[not.]op.value" on a column, as SQL.
  condition(colName, expr, inLogic) {
    const col = this.column(colName);
    let negate = false;
    let rest = expr;
    if (rest.startsWith('not.')) { negate = true; rest = rest.slice(4); }
    const dot = rest.indexOf('.');
    if (dot < 0) throw parseError(expr);
    const op = rest.slice(0, dot);
    let value = rest.slice(dot + 1);
    if (inLogic && op !== 'in') value = unquote(value);
    let sql;
    if (OPS[op]) {
      if (op === 'like' || op === 'ilike') value = value.replace(/\*/g, '%');
      sql = `${col} ${OPS[op]} ${this.param(value)}`;
    } else if (op === 'is') {
      const forms = { null: 'is null', not_null: 'is not null', true: 'is true', false: 'is false', unknown: 'is unknown' };
      if (!forms[value.toLowerCase()]) throw parseError(expr);
      sql = `${col} ${forms[value.toLowerCase()]}`;
    } else if (op === 'in') {
      if (!value.startsWith('(') || !value.endsWith(')')) throw parseError(expr);
      const inner = value.slice(1, -1);
      const items = inner === '' ? [] : splitTop(inner).map((s) => unquote(s.trim()));
      const type = this.table.columns.get(colName);
      sql = `${col} = any(${this.param(items)}::${type}[])`;
    } else {
      throw parseError(expr);
    }
    return negate ? `not (${sql})` : sql;
  }

  // A logic tree "(a.eq.1,and(b.is.null,c.in.(1,2)))" joined with `joiner`.
  logic(text, joiner) {
    if (!text.startsWith('(') || !text.endsWith(')')) throw parseError(text);
    const items = splitTop(text.slice(1, -1)).map((s) => s.trim());
    if (!items.length || items.some((s) => s === '')) throw parseError(text);
    const parts = items.map((item) => {
      const m = /^(not\.)?(and|or)(\(.*\))$/s.exec(item);
      if (m) {
        const inner = this.logic(m[3], m[2] === 'and' ? 'and' : 'or');
        return m[1] ? `not ${inner}` : inner;
      }
      const dot = item.indexOf('.');
      if (dot < 0) throw parseError(item);
      return this.condition(item.slice(0, dot), item.slice(dot + 1), true);
    });
    return `(${parts.join(` ${joiner} `)})`;
  }

  where(searchParams) {
    const conds = [];
    for (const [key, value] of searchParams) {
      if (key === 'or' || key === 'and') conds.push(this.logic(value, key));
      else if (key === 'not.or' || key === 'not.and') conds.push(`not ${this.logic(value, key.slice(4))}`);
      else if (!RESERVED.has(key)) conds.push(this.condition(key, value, false));
    }
    return conds.length ? conds.join(' and ') : 'true';
  }

  selectList(text) {
    if (text === null || text.trim() === '' || text.trim() === '*') return '*';
    return text.split(',').map((s) => {
      const name = s.trim();
      if (name === '*') return '*';
      if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) {
        throw restError(400, 'PGRST100', `"failed to parse select parameter (${text})"`, text);
      }
      return this.column(name);
    }).join(', ');
  }

  orderBy(text) {
    if (!text) return '';
    const terms = text.split(',').map((term) => {
      const [name, ...mods] = term.trim().split('.');
      let sql = this.column(name);
      for (const m of mods) {
        if (m === 'asc') sql += ' asc';
        else if (m === 'desc') sql += ' desc';
        else if (m === 'nullsfirst') sql += ' nulls first';
        else if (m === 'nullslast') sql += ' nulls last';
        else throw restError(400, 'PGRST100', `"failed to parse order (${text})"`, text);
      }
      return sql;
    });
    return ` order by ${terms.join(', ')}`;
  }
}

function nonNegativeInt(text, what) {
  if (text === null || text === undefined) return null;
  if (!/^\d+$/.test(text)) throw restError(400, 'PGRST100', `"failed to parse ${what} (${text})"`, text);
  return Number(text);
}

function parsePrefer(req) {
  const out = {};
  const raw = req.headers.prefer;
  const text = Array.isArray(raw) ? raw.join(',') : raw ?? '';
  for (const tok of text.split(',')) {
    const [k, v] = tok.trim().split('=');
    if (k && v) out[k] = v;
  }
  return out;
}

function wantsObject(req) {
  const accept = req.headers.accept ?? '';
  if (accept.includes('application/vnd.pgrst.object+json')) return true;
  const types = accept.split(',').map((t) => t.split(';')[0].trim()).filter(Boolean);
  if (types.length === 0 || types.some((t) => ['*/*', 'application/json', 'application/*',
    'application/vnd.pgrst.array+json'].includes(t))) return false;
  throw restError(406, 'PGRST107', `None of these media types are available: ${accept}`);
}

// HTTP status of a database error, as the query protocol gives it.
function statusOf(code, role) {
  if (code === '23505' || code === '23503') return 409;
  if (code === '42501') return role === 'anon' ? 401 : 403;
  if (code === '42P01' || code === '42883') return 404;
  if (code === '25006') return 405;
  if (/^(08|53|54)/.test(code)) return 503;
  if (/^(21|22|23|42|P0)/.test(code)) return 400;
  return 500;
}

function payloadColumns(table, rows, columnsParam) {
  let names;
  if (columnsParam) {
    names = columnsParam.split(',').map((s) => unquote(s.trim())).filter(Boolean);
  } else {
    names = [...new Set(rows.flatMap((r) => Object.keys(r)))];
  }
  for (const n of names) {
    if (!table.columns.has(n)) {
      throw restError(400, 'PGRST204', `Could not find the '${n}' column of '${table.name}' in the schema cache`);
    }
  }
  return names;
}

export function createRest(ctx) {
  const { db, signer } = ctx;

  function roleAndClaims(req) {
    const token = bearer(req) ?? req.headers.apikey;
    let claims;
    try {
      claims = signer.verify(token);
    } catch (e) {
      if (e.expired) throw restError(401, 'PGRST303', 'JWT expired');
      throw restError(401, 'PGRST301', `JWT could not be verified: ${e.message}`);
    }
    if (!ROLES.has(claims.role)) {
      throw restError(401, 'PGRST301', 'JWT role is not accepted by this service');
    }
    return claims;
  }

  async function handle(req, res, url, tableName) {
    let role = 'anon';
    try {
      const table = ctx.tables.get(tableName);
      if (!table) {
        throw restError(404, 'PGRST205', `Could not find the table 'public.${tableName}' in the schema cache`);
      }
      const claims = roleAndClaims(req);
      role = claims.role;
      const sp = url.searchParams;
      const prefer = parsePrefer(req);
      const single = wantsObject(req);
      const query = new Query(table);
      const m = req.method;
      let sql;
      let status;
      let representation = true;
      let rangeStart = 0;

      if (m === 'GET' || m === 'HEAD') {
        const cols = query.selectList(sp.get('select'));
        const where = query.where(sp);
        const order = query.orderBy(sp.get('order'));
        let limit = nonNegativeInt(sp.get('limit'), 'limit');
        let offset = nonNegativeInt(sp.get('offset'), 'offset') ?? 0;
        const range = /^(\d+)-(\d*)$/.exec(req.headers.range ?? '');
        if (range && sp.get('offset') === null && sp.get('limit') === null) {
          offset = Number(range[1]);
          if (range[2] !== '') limit = Math.max(0, Number(range[2]) - offset + 1);
        }
        const limitSql = limit === null ? '' : ` limit ${query.param(limit)}`;
        const offsetSql = offset ? ` offset ${query.param(offset)}` : '';
        sql = `select coalesce(json_agg(r), '[]'::json) as body, count(*)::int as n from (select ${cols} from public.${q(table.name)} where ${where}${order}${limitSql}${offsetSql}) r`;
        status = 200;
        rangeStart = offset;
      } else if (m === 'POST') {
        const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
        const rows = Array.isArray(body) ? body : [body];
        if (body === undefined || rows.some((r) => typeof r !== 'object' || r === null || Array.isArray(r))) {
          throw restError(400, 'PGRST102', 'Empty or invalid json');
        }
        const cols = payloadColumns(table, rows, sp.get('columns'));
        const colList = cols.map(q).join(', ');
        const target = sp.get('on_conflict')
          ? sp.get('on_conflict').split(',').map((s) => s.trim())
          : table.primaryKey;
        let conflict = '';
        if (prefer.resolution === 'merge-duplicates' || prefer.resolution === 'ignore-duplicates') {
          const targetSql = target.map((c) => query.column(c)).join(', ');
          const sets = cols.map((c) => `${q(c)} = excluded.${q(c)}`).join(', ');
          conflict = prefer.resolution === 'ignore-duplicates' || !sets
            ? ` on conflict (${targetSql}) do nothing`
            : ` on conflict (${targetSql}) do update set ${sets}`;
        }
        const returning = query.selectList(sp.get('select'));
        const source = `from json_populate_recordset(null::public.${q(table.name)}, ${query.param(JSON.stringify(rows))}::json)`;
        const insert = cols.length
          ? `insert into public.${q(table.name)} as t (${colList}) select ${colList} ${source}`
          : `insert into public.${q(table.name)} as t select ${source}`;
        sql = `with m as (${insert}${conflict} returning ${returning === '*' ? 't.*' : returning}) select coalesce(json_agg(m), '[]'::json) as body, count(*)::int as n from m`;
        status = 201;
        representation = prefer.return === 'representation';
      } else if (m === 'PATCH') {
        const body = await readJson(req, () => restError(400, 'PGRST102', 'Empty or invalid json'));
        if (typeof body !== 'object' || body === null || Array.isArray(body)) {
          throw restError(400, 'PGRST102', 'Empty or invalid json');
        }
        const cols = payloadColumns(table, [body], null);
        const where = query.where(sp);
        const returning = query.selectList(sp.get('select'));
        if (!cols.length) {
          sql = `select '[]'::json as body, 0 as n`;
        } else {
          const colList = cols.map(q).join(', ');
          sql = `with m as (update public.${q(table.name)} set (${colList}) = (select ${colList} from json_populate_record(null::public.${q(table.name)}, ${query.param(JSON.stringify(body))}::json)) where ${where} returning ${returning}) select coalesce(json_agg(m), '[]'::json) as body, count(*)::int as n from m`;
        }
        representation = prefer.return === 'representation';
        status = representation ? 200 : 204;
      } else if (m === 'DELETE') {
        const where = query.where(sp);
        const returning = query.selectList(sp.get('select'));
        sql = `with m as (delete from public.${q(table.name)} where ${where} returning ${returning}) select coalesce(json_agg(m), '[]'::json) as body, count(*)::int as n from m`;
        representation = prefer.return === 'representation';
        status = representation ? 200 : 204;
      } else {
        throw restError(405, 'PGRST117', `Unsupported HTTP method: ${m}`);
      }

      const client = await db.connect();
      let result;
      try {
        await client.query('begin');
        await client.query("select set_config('role', $1, true), set_config('request.jwt.claims', $2, true)",
          [role, JSON.stringify(claims)]);
        result = (await client.query(sql, query.params)).rows[0];
        if (single && representation && result.n !== 1) {
          // A single-row answer of a write that touched another number of rows undoes it.
          await client.query('rollback');
          throw restError(406, 'PGRST116', 'Cannot coerce the result to a single JSON object',
            `The result contains ${result.n} rows`);
        }
        await client.query('commit');
      } catch (err) {
        await client.query('rollback').catch(() => {});
        throw err;
      } finally {
        client.release();
      }

      const headers = {};
      if (m === 'GET' || m === 'HEAD') {
        headers['Content-Range'] = result.n ? `${rangeStart}-${rangeStart + result.n - 1}/*` : '*/*';
      } else {
        headers['Content-Range'] = '*/*';
      }
      if (!representation) {
        send(res, status === 201 ? 201 : 204, null, headers);
        return;
      }
      const out = single ? result.body[0] : result.body;
      if (single) headers['Content-Type'] = 'application/vnd.pgrst.object+json; charset=utf-8';
      if (m === 'HEAD') send(res, status, null, headers);
      else send(res, status, out, headers);
    } catch (err) {
      if (err instanceof HttpError) {
        send(res, err.status, err.body);
      } else if (err && typeof err.code === 'string' && /^[0-9A-Z]{5}$/.test(err.code)) {
        send(res, statusOf(err.code, role), {
          code: err.code,
          message: err.message,
          details: err.detail ?? null,
          hint: err.hint ?? null,
        });
      } else {
        ctx.log(`rest: ${err?.stack ?? err}`);
        send(res, 500, { code: 'PGRST000', message: 'internal error', details: null, hint: null });
      }
    }
  }

  return { handle };
}
