// Where the page keeps its sign-in: session storage only, gone with the tab.

export const SESSION_KEY = "quorvane-session";
export const PUT_OFF_KEY = "quorvane-welcome-put-off";
export const PRODUCT = "Quorvane";
export const COMMAND = "quorvane";

export function isOnline(host = location.hostname): boolean {
  return host !== "127.0.0.1" && host !== "localhost";
}

export function session(): string | null {
  try {
    return sessionStorage.getItem(SESSION_KEY);
  } catch {
    return null;
  }
}

export function storeSession(token: string): void {
  try {
    sessionStorage.setItem(SESSION_KEY, token);
  } catch {
    // A browser that refuses storage leaves the page signed out.
  }
}

export function dropSession(): void {
  try {
    sessionStorage.removeItem(SESSION_KEY);
  } catch {
    // nothing stored then
  }
}

// The ticket that `quorvane open` puts in the fragment, or null when the
// fragment is anything else.
export function ticketIn(hash: string): string | null {
  const m = /^#t=([A-Za-z0-9_-]{16,128})$/.exec(hash);
  return m ? m[1] : null;
}

// Whether the daemon refused the ticket this page came with: one that opened
// another tab already, or that is past its minute. The signed-out line then
// says so instead of reading like a lost connection.
let ticketRefused = false;

export function ticketWasRefused(): boolean {
  return ticketRefused;
}

// Trades the ticket for a session. Failure stores nothing: the first API
// call then shows the signed-out line.
export async function redeem(ticket: string): Promise<boolean> {
  history.replaceState(null, "", location.pathname + location.search);
  try {
    const r = await fetch("/ui/session", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded", Accept: "application/json" },
      body: new URLSearchParams({ ticket }).toString(),
      credentials: "omit",
      cache: "no-store",
    });
    if (!r.ok) {
      ticketRefused = r.status === 403;
      return false;
    }
    const v = (await r.json()) as { session?: unknown };
    if (typeof v.session !== "string" || v.session === "") return false;
    storeSession(v.session);
    return true;
  } catch {
    return false;
  }
}

export type LoginResult = { ok: true } | { ok: false; message: string };

export async function login(username: string, password: string): Promise<LoginResult> {
  let r: Response;
  try {
    r = await fetch("/ui/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username, password }),
      credentials: "omit",
      cache: "no-store",
    });
  } catch {
    return { ok: false, message: `${PRODUCT} can't be reached right now. Is its computer on?` };
  }
  if (r.status === 429) return { ok: false, message: "Too many tries from here. Try again in 15 minutes." };
  if (r.status !== 200) return { ok: false, message: "Wrong username or password." };
  try {
    const v = (await r.json()) as { session?: unknown };
    if (typeof v.session === "string" && v.session !== "") {
      storeSession(v.session);
      return { ok: true };
    }
  } catch {
    // fall through
  }
  return { ok: false, message: "Wrong username or password." };
}
