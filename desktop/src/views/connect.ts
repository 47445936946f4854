// Connecting an AI tool: who asks, and what the owner lets it do. Signed in
// to the dashboard the request is shown at once; online without a session
// the visitor first signs in with the password or pastes an access token,
// whose session serves this one request and is never stored.
import { Api, ApiError, answer } from "../api";
import { button, errorLine, field, h, isAbort, when } from "../ui";
import { signInForm } from "./signin";

export interface OAuthRequest {
  id: string;
  client_name: string;
  client_host?: string;
  redirect_host?: string;
  scope?: string;
  name?: string;
  expires_at?: string;
  machine?: string;
  scopes?: string[];
  expiries?: string[];
  ends_by?: string;
  token?: { name: string; kind: string; apps?: { id: string; name?: string }[] };
}

const scopeWords: Record<string, string> = {
  read: "Read: see apps, logs and settings",
  deploy: "Deploy: also publish and change apps",
  admin: "Admin: also manage this computer",
};
const lifeWords: Record<string, string> = { "1d": "1 day", "7d": "7 days", "30d": "30 days", "90d": "90 days" };

// The owner's choice as the daemon takes it.
export function choiceOf(r: OAuthRequest, scope: string, expires: string, name: string, apps: string[], full: boolean): Record<string, unknown> {
  const c: Record<string, unknown> = { scope: (r.scopes ?? []).length ? scope : "", expires, name: name.trim() };
  if (apps.length) c.apps = apps;
  if (full) c.full_control = true;
  return c;
}

// Step 2: the request and the owner's answer.
export async function consentScreen(signal: AbortSignal, id: string, on: Api): Promise<Node> {
  const path = `/oauth/requests/${encodeURIComponent(id)}`;
  const out = h("section", { class: "connect", "aria-labelledby": "c-h" }, h("h1", { id: "c-h" }, "Connect an AI tool"));
  let r: OAuthRequest;
  try {
    r = await on.get<OAuthRequest>(path, signal);
  } catch (e) {
    if (isAbort(e)) throw e;
    out.append(errorLine(e));
    return out;
  }
  out.append(
    h("p", { class: "ask" }, h("strong", {}, r.client_name || "An AI tool"), ` wants to connect to ${r.machine || "this computer"}.`),
    h(
      "dl",
      { class: "facts" },
      r.client_host ? [h("dt", {}, "From"), h("dd", {}, r.client_host)] : null,
      r.redirect_host ? [h("dt", {}, "Goes back to"), h("dd", {}, r.redirect_host)] : null,
      r.token ? [h("dt", {}, "Signed in with"), h("dd", {}, `the access token ${r.token.name} (${r.token.kind})`)] : null,
      r.expires_at ? [h("dt", {}, "Answer before"), h("dd", {}, when(r.expires_at))] : null,
    ),
  );
  const scopes = r.scopes ?? [];
  const scope = h("select", { name: "scope" }, scopes.map((s) => h("option", { value: s }, scopeWords[s] ?? s)));
  if (r.scope && scopes.includes(r.scope)) scope.value = r.scope;
  const lives = r.expiries ?? [];
  const life = h("select", { name: "expires" }, lives.map((x) => h("option", { value: x }, lifeWords[x] ?? x)));
  if (lives.includes("30d")) life.value = "30d";
  const name = h("input", { type: "text", name: "name", value: r.name ?? "", maxlength: "40", autocomplete: "off", required: true });
  const full = h("input", { type: "checkbox", name: "full_control", id: "c-full" });
  const apps = (r.token?.kind === "app" ? (r.token.apps ?? []) : []).map((a) => {
    const box = h("input", { type: "checkbox", name: "apps", value: a.id, id: `c-app-${a.id}` });
    return { box, row: h("div", { class: "check" }, box, h("label", { for: box.id }, a.name || a.id)) };
  });
  const said = h("div", { "aria-live": "polite" });
  const go = async (word: "approve" | "refuse", body?: unknown) => {
    try {
      const a = await on.call<{ redirect: string }>("POST", `${path}/${word}`, body, signal);
      said.replaceChildren(h("p", { role: "status" }, word === "approve" ? "Allowed. Going back to the AI tool…" : "Refused. Going back to the AI tool…"));
      location.assign(a.redirect);
    } catch (e) {
      if (!isAbort(e)) said.replaceChildren(errorLine(e));
    }
  };
  const f = h(
    "form",
    { "aria-label": "What it may do" },
    scopes.length
      ? field("What it may do", scope)
      : h("div", { class: "check" }, full, h("label", { for: full.id }, "Full control, as the token it signed in with")),
    apps.length ? h("fieldset", {}, h("legend", {}, "Apps it may reach (none chosen: all the token's apps)"), apps.map((a) => a.row)) : null,
    field("For how long", life),
    field("Name of the connection", name),
    h("div", { class: "actions" }, h("button", { type: "submit", class: "primary" }, "Allow"), button("Don\u2019t allow", () => void go("refuse"))),
    said,
  );
  f.addEventListener("submit", (e) => {
    e.preventDefault();
    if (!scopes.length && !full.checked) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, "Tick full control to allow it, or don\u2019t allow it."));
      return;
    }
    const chosen = apps.filter((a) => a.box.checked).map((a) => a.box.value);
    void go("approve", choiceOf(r, scope.value, life.value, name.value, chosen, full.checked));
  });
  out.append(f);
  return out;
}

// Step 1, online without a session: the password, or an access token.
export function connectSignIn(id: string): Node {
  const box = h("main", { class: "lone connect" });
  const who = h("p", {});
  box.append(h("h1", {}, "Connect an AI tool"), who);
  void fetch(`/ui/connect/${encodeURIComponent(id)}`, { credentials: "omit", cache: "no-store" })
    .then(async (r) => answer<{ app?: string; machine?: string }>(r.status, await r.text(), false))
    .then((v) => who.replaceChildren(h("strong", {}, v.app || "An AI tool"), ` wants to connect to ${v.machine || "this computer"}. Sign in to answer.`))
    .catch((e) => who.replaceChildren(errorLine(e instanceof ApiError ? e : new ApiError(0, null))));

  const pass = signInForm(false);
  const token = h("input", { type: "password", name: "token", autocomplete: "off", spellcheck: "false" });
  const said = h("div", { "aria-live": "assertive" });
  const viaToken = h("form", { "aria-label": "Sign in with an access token" }, h("h2", {}, "Or use an access token"), field("Access token", token), h("button", { type: "submit" }, "Use the token"), said);
  viaToken.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!token.value.trim()) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, "Paste an access token of this computer."));
      return;
    }
    let session: string;
    try {
      const r = await fetch(`/ui/connect/${encodeURIComponent(id)}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token: token.value.trim() }),
        credentials: "omit",
        cache: "no-store",
      });
      session = answer<{ session: string }>(r.status, await r.text(), false).session;
    } catch (err) {
      said.replaceChildren(errorLine(err instanceof ApiError ? err : new ApiError(0, null)));
      return;
    }
    token.value = "";
    const ac = new AbortController();
    box.replaceChildren(await consentScreen(ac.signal, id, new Api().withSession(session)));
  });
  box.append(h("h2", {}, "Sign in with the dashboard's password"), pass, viaToken);
  return box;
}
