// The channel-logo cache. Inert for now: reading the stored logo addresses of
// the space's database and the public logo repository fill it later.

export async function initLogoCache(): Promise<void> {}
