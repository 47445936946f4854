// The outside watcher: runs every minute in the owner's own Cloudflare
// account, asks this computer's alive address whether it answers, and mails
// the owner after 3 misses in a row and again when it is back. It holds no
// address and no secret of its own: everything comes from its bindings.

const MISSES = 3;
const CHECK_MS = 10000;
const SEND_URL = "https://api.resend.com/emails";

function text(v) {
  return typeof v === "string" ? v : "";
}

// One alive check: only a 200 whose whole body is "ok" counts. A redirect
// (a sign-in page, say), a slow answer or a failed request is a miss.
async function alive(env) {
  const headers = {};
  headers[text(env.WATCH_HEADER)] = text(env.WATCH_TOKEN);
  try {
    const res = await fetch(text(env.ALIVE_URL), {
      method: "GET",
      headers,
      redirect: "manual",
      signal: AbortSignal.timeout(CHECK_MS),
    });
    if (res.status !== 200) return false;
    return (await res.text()) === "ok";
  } catch (e) {
    return false;
  }
}

// One mail; true when the service took it. Without a key or an address
// e-mail is off and nothing is sent.
async function mail(env, subject, body) {
  const key = text(env.RESEND_KEY);
  const to = text(env.EMAIL_TO);
  if (key === "" || to === "") return false;
  try {
    const res = await fetch(SEND_URL, {
      method: "POST",
      headers: { "Authorization": "Bearer " + key, "Content-Type": "application/json" },
      body: JSON.stringify({ from: text(env.EMAIL_FROM), to: [to], subject, text: body }),
    });
    return res.status >= 200 && res.status < 300;
  } catch (e) {
    return false;
  }
}

async function readState(env) {
  let raw = null;
  try {
    raw = await env.STATE.get("state");
  } catch (e) {
    raw = null;
  }
  let s = {};
  if (typeof raw === "string") {
    try {
      s = JSON.parse(raw);
    } catch (e) {
      s = {};
    }
  }
  if (s === null || typeof s !== "object") s = {};
  let misses = Number.isInteger(s.misses) ? s.misses : 0;
  if (misses < 0) misses = 0;
  if (misses > MISSES) misses = MISSES;
  return { misses, down: Boolean(s.down) };
}

async function run(env) {
  const was = await readState(env);
  const now = { misses: was.misses, down: was.down };
  const machine = text(env.MACHINE);
  const brand = text(env.BRAND);
  if (await alive(env)) {
    if (now.down) {
      await mail(env, "It's back: your server " + machine + " is answering again",
        brand + " on " + machine + " answers from outside again.\n");
    }
    now.misses = 0;
    now.down = false;
  } else {
    now.misses = Math.min(now.misses + 1, MISSES);
    if (now.misses >= MISSES && !now.down) {
      now.down = await mail(env, "Your server " + machine + " is not answering",
        brand + " on " + machine + " has not answered from outside for 3 minutes in a row; it was tried every " +
        "minute from your Cloudflare account.\n\nIt may be off, without internet, or stuck. One more email " +
        "comes when it answers again.\n");
    }
  }
  // A healthy computer costs one read a minute and no writes.
  if (now.misses !== was.misses || now.down !== was.down) {
    await env.STATE.put("state", JSON.stringify(now));
  }
}

export default {
  async scheduled(event, env, ctx) {
    await run(env);
  },
};
