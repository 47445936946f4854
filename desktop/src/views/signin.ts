// The online address's sign-in: user name and password, nothing else shown.
import { login } from "../session";
import { field, h } from "../ui";

// alone: the whole page; otherwise just the form, for the connect screen.
export function signInForm(alone = true): Node {
  const user = h("input", { type: "text", name: "username", autocomplete: "username", required: true });
  const pass = h("input", { type: "password", name: "password", autocomplete: "current-password", required: true });
  const said = h("div", { "aria-live": "assertive" });
  const submit = h("button", { type: "submit", class: "primary" }, "Sign in");
  const f = alone
    ? h("form", { class: "signin", "aria-labelledby": "si-h" }, h("h1", { id: "si-h" }, "Quorvane"), h("p", {}, "Sign in to this computer's dashboard."), field("User name", user), field("Password", pass), submit, said)
    : h("form", { class: "signin", "aria-label": "Sign in with the password" }, field("User name", user), field("Password", pass), submit, said);
  f.addEventListener("submit", async (e) => {
    e.preventDefault();
    if (!user.value || !pass.value) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, "Fill in both the user name and the password."));
      return;
    }
    submit.disabled = true;
    const r = await login(user.value, pass.value);
    submit.disabled = false;
    if (!r.ok) {
      said.replaceChildren(h("p", { class: "error", role: "alert" }, r.message));
      pass.select();
      return;
    }
    // Reload at "/" with the screen the visitor asked for.
    if (location.pathname === "/") location.reload();
    else location.replace("/" + location.hash);
  });
  if (!alone) return f;
  queueMicrotask(() => user.focus());
  return h("main", { class: "lone" }, f);
}
