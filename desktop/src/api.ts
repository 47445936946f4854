// The daemon's API as the page calls it: one bearer session, no cookies, no
// cache, and errors that carry the catalogue's sentence when there is one.
import { COMMAND, PRODUCT, dropSession, isOnline, session, ticketWasRefused } from "./session";

export interface Catalogued {
  id: string;
  sentence: string;
}

export class ApiError extends Error {
  status: number;
  catalogued: Catalogued | null;
  noticeRequired: unknown;
  exists: unknown;
  // A 401 of a call made with the stored session means it has ended;
  // elsewhere (a token pasted on the connect screen) it is a refusal.
  readonly signedOut: boolean;
  constructor(status: number, body: unknown, session = true) {
    const o = (body && typeof body === "object" ? body : {}) as Record<string, unknown>;
    const cat =
      typeof o.id === "string" && typeof o.sentence === "string" ? { id: o.id, sentence: o.sentence } : null;
    super(cat ? cat.sentence : status === 0 ? "The request could not be sent." : `The call failed (${status}).`);
    this.status = status;
    this.catalogued = cat;
    this.noticeRequired = o.notice_required;
    this.exists = o.exists;
    this.signedOut = status === 401 && session;
  }
  // The words shown for this error; a 401 is the signed-out line.
  get line(): string {
    if (this.signedOut) return signedOutLine();
    return this.message;
  }
}

export function signedOutLine(): string {
  if (isOnline()) return "You were signed out. Reload the page to sign in again.";
  if (ticketWasRefused()) {
    return `This link was used already: each link of ${COMMAND} open opens ${PRODUCT} once, within a minute. Run ${COMMAND} open in a terminal for a new one.`;
  }
  return `This page lost its connection to ${PRODUCT}. Run ${COMMAND} open in a terminal to open it again.`;
}

export class Api {
  // bearer: a session for this client only, instead of the stored one (the
  // connect page's session for one sign-in request, never stored).
  constructor(
    readonly prefix = "/v1",
    readonly bearer: string | null = null,
  ) {}

  // The same calls, forwarded to a paired machine.
  onMachine(name: string): Api {
    return new Api(`/v1/machines/${encodeURIComponent(name)}/v1`, this.bearer);
  }

  withSession(bearer: string): Api {
    return new Api(this.prefix, bearer);
  }

  headers(body: boolean, type = "application/json"): Record<string, string> {
    const h: Record<string, string> = {};
    const s = this.bearer ?? session();
    if (s) h.Authorization = `Bearer ${s}`;
    if (body) h["Content-Type"] = type;
    return h;
  }

  async call<T = unknown>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    let r: Response;
    try {
      r = await fetch(this.prefix + path, {
        method,
        headers: this.headers(body !== undefined),
        body: body === undefined ? undefined : JSON.stringify(body),
        credentials: "omit",
        cache: "no-store",
        signal,
      });
    } catch (e) {
      if (signal?.aborted) throw e;
      throw new ApiError(0, null);
    }
    return answer<T>(r.status, await r.text(), this.bearer === null);
  }

  get<T = unknown>(path: string, signal?: AbortSignal): Promise<T> {
    return this.call<T>("GET", path, undefined, signal);
  }

  // The tar upload, through XMLHttpRequest since fetch reports no upload
  // progress; progress gets the share sent, 0 to 1.
  upload<T = unknown>(tar: Blob, progress: (share: number) => void, signal?: AbortSignal): Promise<T> {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open("POST", this.prefix + "/uploads");
      x.withCredentials = false;
      for (const [k, v] of Object.entries(this.headers(true, "application/x-tar"))) x.setRequestHeader(k, v);
      x.upload.onprogress = (e) => {
        if (e.lengthComputable && e.total > 0) progress(e.loaded / e.total);
      };
      x.onload = () => {
        try {
          resolve(answer<T>(x.status, x.responseText, this.bearer === null));
        } catch (e) {
          reject(e);
        }
      };
      x.onerror = () => reject(new ApiError(0, null));
      x.onabort = () => reject(new DOMException("aborted", "AbortError"));
      signal?.addEventListener("abort", () => x.abort());
      x.send(tar);
    });
  }
}

// stored: the call went with the stored session, which a 401 online drops.
export function answer<T>(status: number, text: string, stored = true): T {
  let v: unknown = null;
  if (text !== "") {
    try {
      v = JSON.parse(text);
    } catch {
      v = null;
    }
  }
  if (status < 200 || status > 299) {
    if (status === 401 && stored && isOnline()) dropSession();
    throw new ApiError(status, v, stored);
  }
  return v as T;
}

export const api = new Api();
