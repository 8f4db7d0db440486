-- Schema of the local stand-in of the hosted account service.
--
-- The accounts live in the schema "auth", reached only by the service's own
-- connection. The page's tables live in "public" and are reached through the
-- table interface as the role "authenticated" (signed-in users, anonymous ones
-- included) or "anon" (no session); row-level security keeps each user to the
-- rows whose user_id is the "sub" claim of the request's token. Unique keys
-- and size checks are the database's own, so a refused write carries the
-- SQLSTATE "23505" or "23514" as its code.

create role anon nologin;
create role authenticated nologin;

create schema auth;

create table auth.users (
  id uuid primary key default gen_random_uuid(),
  email text unique,
  encrypted_password text,
  email_confirmed_at timestamptz,
  confirmation_sent_at timestamptz,
  recovery_sent_at timestamptz,
  new_email text,
  email_change_sent_at timestamptz,
  last_sign_in_at timestamptz,
  is_anonymous boolean not null default false,
  user_metadata jsonb not null default '{}'::jsonb,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table auth.sessions (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null references auth.users (id) on delete cascade,
  created_at timestamptz not null default now(),
  refreshed_at timestamptz
);

-- Only hashes of refresh tokens and mail tokens are kept.
create table auth.refresh_tokens (
  token_hash text primary key,
  session_id uuid not null references auth.sessions (id) on delete cascade,
  revoked_at timestamptz,
  created_at timestamptz not null default now()
);

create table auth.mail_tokens (
  token_hash text primary key,
  user_id uuid not null references auth.users (id) on delete cascade,
  kind text not null check (kind in ('signup', 'recovery', 'email_change')),
  email text not null,
  created_at timestamptz not null default now()
);

-- The request's token claims, set per transaction by the service.
create function auth.jwt() returns jsonb
  language sql stable
  as $$ select coalesce(nullif(current_setting('request.jwt.claims', true), ''), '{}')::jsonb $$;

create function auth.uid() returns uuid
  language sql stable
  as $$ select nullif(auth.jwt() ->> 'sub', '')::uuid $$;

grant usage on schema auth to anon, authenticated;
grant execute on function auth.jwt(), auth.uid() to anon, authenticated;

-- The service sets added_at (unless given) and updated_at of My List rows.
create function public.stamp_watchlist() returns trigger
  language plpgsql
  as $$
begin
  new.updated_at := now();
  if tg_op = 'UPDATE' then
    new.added_at := coalesce(new.added_at, old.added_at);
  else
    new.added_at := coalesce(new.added_at, now());
  end if;
  return new;
end
$$;

create table public.user_profiles (
  id text primary key default gen_random_uuid()::text,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  display_name text not null check (char_length(display_name) <= 50),
  avatar_color text not null default '#F4A8A8' check (avatar_color ~ '^#[0-9A-Fa-f]{6}$'),
  is_active boolean not null default false,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  -- Two devices creating the default profile at once: the second is refused.
  constraint user_profiles_user_name_key unique (user_id, display_name)
);
create index user_profiles_user_created on public.user_profiles (user_id, created_at);

create table public.app_heartbeat (
  user_id uuid primary key default auth.uid() references auth.users (id) on delete cascade,
  app_version text not null check (char_length(app_version) <= 64),
  platform text not null check (char_length(platform) <= 32),
  last_seen_at timestamptz not null default now()
);

create table public.user_preferences (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  key text not null check (char_length(key) between 1 and 128),
  value text check (octet_length(value) <= 65536),
  updated_at timestamptz not null default now(),
  primary key (user_id, key)
);

create table public.user_watchlist (
  id bigint generated always as identity primary key,
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  tmdb_id integer not null default 0 check (tmdb_id >= 0),
  media_type text not null check (media_type in ('movie', 'series')),
  stream_id bigint not null,
  provider_hash text check (provider_hash ~ '^[0-9A-Fa-f]{64}$'),
  added_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  constraint user_watchlist_user_stream_key unique (user_id, stream_id, media_type)
);
create trigger user_watchlist_stamp before insert or update on public.user_watchlist
  for each row execute function public.stamp_watchlist();

create table public.user_playback_progress (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  stream_id bigint not null,
  content_type text not null check (content_type in ('movie', 'episode')),
  tmdb_id integer not null default 0 check (tmdb_id >= 0),
  title text check (char_length(title) <= 500),
  poster_url text check (octet_length(poster_url) <= 1024),
  series_id text check (octet_length(series_id) <= 128),
  season_number integer,
  episode_number integer,
  next_episode_id text check (octet_length(next_episode_id) <= 128),
  next_season integer,
  next_episode_number integer,
  time_seconds double precision check (time_seconds >= 0),
  duration_seconds double precision check (duration_seconds >= 0),
  container_extension text check (octet_length(container_extension) <= 16),
  updated_at timestamptz not null default now(),
  provider_hash text check (provider_hash ~ '^[0-9A-Fa-f]{64}$'),
  primary key (user_id, stream_id)
);

create table public.user_livetv_bookmarks (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  bookmark_type text not null check (bookmark_type in ('favorite', 'pinned_category')),
  item_id text not null check (octet_length(item_id) between 1 and 128),
  provider_hash text check (provider_hash ~ '^[0-9A-Fa-f]{64}$'),
  created_at timestamptz not null default now(),
  primary key (user_id, bookmark_type, item_id)
);

create table public.user_hidden_categories (
  user_id uuid not null default auth.uid() references auth.users (id) on delete cascade,
  category_id text not null check (octet_length(category_id) between 1 and 128),
  category_type text not null check (category_type in ('movie', 'series', 'live')),
  provider_hash text check (provider_hash ~ '^[0-9A-Fa-f]{64}$'),
  created_at timestamptz not null default now(),
  primary key (user_id, category_id, category_type)
);

-- Each user reaches only their own rows; "anon" reaches none.
do $$
declare
  t text;
begin
  foreach t in array array['user_profiles', 'app_heartbeat', 'user_preferences', 'user_watchlist',
                           'user_playback_progress', 'user_livetv_bookmarks', 'user_hidden_categories']
  loop
    execute format('alter table public.%I enable row level security', t);
    execute format('alter table public.%I force row level security', t);
    execute format('create policy own_rows on public.%I for all to authenticated '
                   'using (user_id = auth.uid()) with check (user_id = auth.uid())', t);
    execute format('grant select, insert, update, delete on public.%I to authenticated', t);
  end loop;
end
$$;

grant usage on schema public to anon, authenticated;
revoke all on schema auth from public;
grant usage on schema auth to anon, authenticated;
