import "./style.css";
import { isOnline, redeem, session, ticketIn } from "./session";
import { frame } from "./views/frame";
import { signInForm } from "./views/signin";
import { connectSignIn } from "./views/connect";
import { route } from "./router";

async function start(): Promise<void> {
  const root = document.getElementById("app")!;
  document.title = "Quorvane";
  // The fonts are part of the page; waiting for them keeps the first paint steady.
  try {
    await Promise.all([document.fonts.load("1em 'Source Sans 3'"), document.fonts.load("1em Fraunces")]);
  } catch {
    // a font that does not load leaves the fallback
  }
  const online = isOnline();
  document.body.classList.toggle("online", online);
  if (online) {
    if (!session()) {
      const r = route();
      root.replaceChildren(r.screen === "authorize" ? connectSignIn(r.id) : signInForm());
      return;
    }
  } else {
    // A failed redemption stores nothing: the first call shows the signed-out line.
    const ticket = ticketIn(location.hash);
    if (ticket) await redeem(ticket);
  }
  frame(root, route);
}

void start();
