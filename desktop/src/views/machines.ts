// Machines: this computer and the paired ones, pairing, backups kept for
// others, updating them all, and the health charts.
import { api, ApiError } from "../api";
import { button, errorLine, field, h, isAbort, when } from "../ui";
import type { Ctx } from "./frame";

interface Card {
  host_id?: string;
  name?: string;
  version?: string;
  update?: string;
  update_error?: { id: string; sentence: string };
  free_addresses?: number;
  memory_free_mb?: number;
  disk_free_mb?: number;
  apps_fit?: number;
  apps?: { id: string; name: string; state: string; address?: string }[];
}
interface Paired {
  name: string;
  host_id?: string;
  address?: string;
  elsewhere?: boolean;
  paired?: string;
  last_seen?: string;
  reachable?: boolean;
  card?: Card;
  error?: { id: string; sentence: string };
}
interface Machines {
  this?: Card;
  machines?: Paired[];
  stored?: { host_id: string; name?: string; bytes?: number }[];
}
interface Series {
  points?: { t: number; v: number }[];
}
export interface Health {
  name?: string;
  range?: string;
  fit_line?: string;
  machine?: {
    cpu_pct?: Series;
    memory_used_mb?: Series;
    disk_used_mb?: Series;
    temp_c?: Series;
  };
}

const enc = encodeURIComponent;
const mb = (n?: number) => (n === undefined ? "" : n >= 1000 ? `${Math.round(n / 100) / 10} GB` : `${n} MB`);
const bytes = (n?: number) => (n === undefined ? "" : mb(Math.round(n / 1e6)));

export const ranges: [string, string][] = [
  ["24h", "24 hours"],
  ["7d", "7 days"],
  ["30d", "30 days"],
];

function cardFacts(c: Card): Node {
  const rows: [string, string][] = [
    ["Version", c.version ?? ""],
    ["Memory free", mb(c.memory_free_mb)],
    ["Disk free", mb(c.disk_free_mb)],
    ["Room for more apps", c.apps_fit === undefined ? "" : String(c.apps_fit)],
  ];
  return h("dl", { class: "facts" }, rows.filter(([, v]) => v).flatMap(([k, v]) => [h("dt", {}, k), h("dd", {}, v)]));
}

export async function machinesScreen(ctx: Ctx): Promise<Node> {
  const out = h("section", { class: "machines", "aria-labelledby": "m-h" }, h("h1", { id: "m-h" }, "Machines"));
  const said = h("div", { "aria-live": "polite" });
  const list = h("div", {});
  const show = (v: Machines) => {
    const paired = v.machines ?? [];
    const stored = v.stored ?? [];
    list.replaceChildren(
      h("h2", {}, "This computer"),
      ...(v.this ? [h("p", {}, h("strong", {}, v.this.name ?? "")), cardFacts(v.this)] : []),
      h("h2", {}, "Paired machines"),
      h(
        "ul",
        { class: "rows", "aria-label": "Paired machines" },
        paired.length
          ? paired.map((m) =>
              h(
                "li",
                {},
                h("strong", {}, m.name),
                h("span", { class: `chip ${m.reachable ? "ok" : "idle"}` }, m.reachable ? "Reachable" : "Not answering"),
                m.address ? h("span", { class: "addr" }, m.address) : null,
                m.last_seen ? h("small", {}, `seen ${when(m.last_seen)}`) : null,
                m.card?.update ? h("small", {}, `update ${m.card.update}`) : null,
                m.error ? errorLine(new ApiError(422, m.error)) : null,
                button(`Remove ${m.name}`, async () => {
                  try {
                    await api.call("DELETE", `/machines/${enc(m.name)}`, undefined, ctx.signal);
                    ctx.refresh();
                  } catch (e) {
                    if (!isAbort(e)) said.replaceChildren(errorLine(e));
                  }
                }, "quiet"),
              ),
            )
          : h("li", { class: "why" }, "No machines are paired with this computer."),
      ),
      h("h2", {}, "Backups kept for other machines"),
      h(
        "ul",
        { class: "rows", "aria-label": "Backups kept for others" },
        stored.length
          ? stored.map((s) =>
              h(
                "li",
                {},
                h("strong", {}, s.name ?? s.host_id),
                h("small", {}, bytes(s.bytes)),
                button(`Delete the backups of ${s.name ?? s.host_id}`, async () => {
                  try {
                    await api.call("DELETE", `/stored-backups/${enc(s.host_id)}`, undefined, ctx.signal);
                    ctx.refresh();
                  } catch (e) {
                    if (!isAbort(e)) said.replaceChildren(errorLine(e));
                  }
                }, "quiet"),
              ),
            )
          : h("li", { class: "why" }, "None."),
      ),
    );
  };
  const read = () => api.get<Machines>("/machines", ctx.signal);
  let listed = true;
  try {
    show(await read());
  } catch (e) {
    if (isAbort(e)) throw e;
    listed = false;
    list.replaceChildren(h("h2", {}, "Paired machines"), errorLine(e));
  }
  out.append(said, list);

  // Pairing: a code here, or another machine's code typed in.
  const code = h("div", { "aria-live": "polite" });
  const address = h("input", { type: "url", name: "address", autocomplete: "off", placeholder: "https://" });
  const theirs = h("input", { type: "text", name: "code", autocomplete: "off", placeholder: "XXXX-XXXX" });
  const joinSaid = h("div", { "aria-live": "polite" });
  const join = h("form", { "aria-label": "Join another machine" }, h("h3", {}, "Join another machine"), field("Its address", address), field("Its pairing code", theirs), h("button", { type: "submit" }, "Pair"), joinSaid);
  join.addEventListener("submit", async (e) => {
    e.preventDefault();
    try {
      const m = await api.call<Paired>("POST", "/machines/join", { address: address.value.trim(), code: theirs.value.trim() }, ctx.signal);
      joinSaid.replaceChildren(h("p", { role: "status", class: "ok-line" }, `Paired with ${m.name}.`));
      ctx.refresh();
    } catch (err) {
      if (!isAbort(err)) joinSaid.replaceChildren(errorLine(err));
    }
  });
  out.append(
    h("h2", {}, "Pair a machine"),
    button("Make a pairing code", async () => {
      try {
        const c = await api.call<{ code: string; line?: string; expires?: string }>("POST", "/machines/code", undefined, ctx.signal);
        code.replaceChildren(
          h("p", {}, "Code: ", h("code", { class: "key" }, c.code), c.expires ? h("small", {}, ` until ${when(c.expires)}`) : null),
          c.line ? h("p", {}, "On the other machine: ", h("code", {}, c.line)) : "",
        );
      } catch (e) {
        if (!isAbort(e)) code.replaceChildren(errorLine(e));
      }
    }),
    code,
    join,
  );

  // Updating every machine; their states are read every 5 seconds for at
  // most 10 minutes.
  const upSaid = h("div", { "aria-live": "polite" });
  out.append(
    h("h2", {}, "Updates"),
    button("Update all machines", async () => {
      try {
        const u = await api.call<{ newest?: string; machines?: { name: string; state: string; error?: { id: string; sentence: string } }[] }>("POST", "/machines/update", undefined, ctx.signal);
        upSaid.replaceChildren(
          h("p", { role: "status" }, u.newest ? `Updating to ${u.newest}.` : "Updating."),
          h("ul", { class: "rows", "aria-label": "Updates" }, (u.machines ?? []).map((m) => h("li", {}, h("strong", {}, m.name), " ", m.state, m.error ? errorLine(new ApiError(422, m.error)) : null))),
        );
        if (!listed) return;
        const until = Date.now() + 10 * 60_000;
        while (Date.now() < until && !ctx.signal.aborted) {
          await new Promise((r) => setTimeout(r, 5000));
          try {
            show(await read());
          } catch {
            // the next reading tries again
          }
        }
      } catch (e) {
        if (!isAbort(e)) upSaid.replaceChildren(errorLine(e));
      }
    }),
    upSaid,
    h("p", {}, h("a", { href: "#/machines/health" }, "Health of this computer")),
  );
  return out;
}

// A line chart of one series; its text says the latest and the highest value.
export function chart(label: string, unit: string, s: Series | undefined): Node {
  const pts = s?.points ?? [];
  const box = h("figure", { class: "chart" }, h("figcaption", {}, label));
  if (!pts.length) {
    box.append(h("p", { class: "why" }, "No readings yet."));
    return box;
  }
  const w = 600;
  const ht = 120;
  const t0 = pts[0].t;
  const t1 = pts[pts.length - 1].t;
  const top = Math.max(...pts.map((p) => p.v), 1);
  const x = (t: number) => (t1 === t0 ? w / 2 : ((t - t0) / (t1 - t0)) * w);
  const y = (v: number) => ht - (v / top) * (ht - 4) - 2;
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("viewBox", `0 0 ${w} ${ht}`);
  svg.setAttribute("preserveAspectRatio", "none");
  svg.setAttribute("role", "img");
  const last = pts[pts.length - 1].v;
  const summary = `${label}: now ${last}${unit}, highest ${top}${unit}`;
  svg.setAttribute("aria-label", summary);
  // One reading is a short tick; the chart is stretched, so a dot would not stay round.
  const drawn = pts.length === 1 ? [{ t: -1, v: pts[0].v }, { t: 1, v: pts[0].v }] : pts;
  const xs = pts.length === 1 ? (t: number) => w / 2 + t * 8 : x;
  const line = document.createElementNS(ns, "polyline");
  line.setAttribute("points", drawn.map((p) => `${xs(p.t).toFixed(1)},${y(p.v).toFixed(1)}`).join(" "));
  line.setAttribute("vector-effect", "non-scaling-stroke");
  svg.append(line);
  box.append(svg, h("p", { class: "why" }, `Now ${last}${unit} · highest ${top}${unit}`));
  return box;
}

export async function healthScreen(ctx: Ctx): Promise<Node> {
  const out = h("section", { class: "health", "aria-labelledby": "hh-h" }, h("h1", { id: "hh-h" }, "Health of this computer"));
  const body = h("div", { "aria-live": "polite" });
  const pick = h("div", { class: "actions", role: "group", "aria-label": "Time range" });
  const load = async (range: string) => {
    for (const b of pick.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.range === range));
    try {
      const v = await api.get<Health>(`/health?range=${enc(range)}`, ctx.signal);
      const m = v.machine ?? {};
      body.replaceChildren(
        v.fit_line ? h("p", {}, v.fit_line) : "",
        chart("Processor", "%", m.cpu_pct),
        chart("Memory used", " MB", m.memory_used_mb),
        chart("Disk used", " MB", m.disk_used_mb),
        (m.temp_c?.points ?? []).length ? chart("Temperature", " °C", m.temp_c) : "",
      );
    } catch (e) {
      if (!isAbort(e)) body.replaceChildren(errorLine(e));
    }
  };
  for (const [r, label] of ranges) {
    const b = button(label, () => void load(r));
    b.dataset.range = r;
    pick.append(b);
  }
  out.append(h("p", {}, h("a", { href: "#/machines" }, "Back to machines")), pick, body);
  await load("24h");
  return out;
}
