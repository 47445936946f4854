// The seven help groups, in the order help prints them. Every help text and
// every usage error of the client is computed from these lines, so a
// command's forms are written here and nowhere else.
#include "cmd/qv/helpgroups/helpgroups.h"

namespace qv::helpgroups::detail {

const std::vector<Group>& Table() {
  static const std::vector<Group> groups = {
    {"publish", "Publish",
     R"grp(  publish [--name <name>] <folder, page.html or site.zip> | preview   (put a folder, a page or a zip online; default:
                   this folder; preview: run this folder's app on this computer only)
  publish [--ref <branch or tag>] [--name <name>] <https git link>   (this computer fetches the link and publishes it;
                   default: the repository's main branch)
  new <name>   (an app with no code yet, to publish into later)
  publish <folder, page.html, site.zip or https git link> --app <app>   (publish into that app: a new release of it)
  publish <folder, page.html, site.zip or https git link> --new   (a new app even when this source is published already)
  undo [<app>]   (put an app's previous release back online; default: this folder's; with --to <name>: on that server)
  updates [<app>] on|off   (publish a git app again whenever its branch moves)
  git-token add <host> --app <app> | git-token list | git-token remove --app <app>   (an app's own token for its
                   private repository; it asks for the token, never on the command line)
  notice | notice accept   (what putting apps on this computer means; accept it once, before the first publish)
)grp"},
    {"apps", "Apps",
     R"grp(  status | events [--since <seq>]   (every app, its state and address, and the room left on this computer; events:
                   what happens, as it happens)
  offline [<app>] | online [<app>]   (take an app off its public addresses, or put it back; default: this folder's)
  delete [--yes] [<app>]   (delete an app with its releases and data; it asks first unless --yes)
  logs [<app>] [--tail <n>] | logs selftest [--tail <n>]   (an app's last log lines, 200 unless --tail, at most 1000;
                   selftest: the log of the last sandbox check)
  jobs [<app>]   (an app's scheduled jobs from its quorvane.json: schedule, next run, last run, last exit; times in UTC)
  keys list | keys set <NAME> [--public] | keys remove <NAME>   (each with [--app <app>]: the app's keys; it asks for
                   the value, never on the command line; --public: also put into the website code, only for a value
                   meant to be seen; recommended: leave it off)
  password on | password off   (ask the visitors of this folder's app for a password, or stop asking)
  domain <domain> [<app>]   (put an app on your own domain through your Cloudflare account; default: this folder's)
  domain list [<app>] | domain approve <domain> [<app>] | domain approve --tunnel <tunnel>   (an app's own domains;
                   approve: move a name here from another machine; --tunnel: every name of a dead machine's tunnel)
  domain remove [--yes] <app> <domain>   (take an own domain off an app; it asks first unless --yes)
  tailscale off [<app>] | tailscale on [<app>]   (an app's own Tailscale address: give it up, or take it back)
  resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] [--copies N | --copies LEAST-MOST]
                   (an app's CPU, memory, disk and copies; LEAST-MOST: more copies while it is busy)
  resources default [small|standard|large|--cpus …]   (the size that new apps get)
  database [<app>] [postgres|redis on|off]   (the app's own Postgres or Redis)
  db connect <app> [--port N]   (the app's own Postgres on this computer's 127.0.0.1, for psql, Prisma, Drizzle or
                   supabase db push; open until Ctrl-C)
  backend [<app>] [on|off]   (the app's Backend: database, sign-in, file storage, live updates and functions;
                   recommended: off until the app uses supabase-js)
  backend [<app>] keys [--show-secret] | backend [<app>] keys rotate publishable|secret|s3   (the Backend's URL and
                   keys; rotate: replace one key)
  backend [<app>] storage [on|off]   (the Backend's file storage)
  backend [<app>] realtime [on|off]   (the Backend's live updates)
  backend [<app>] functions [on|off]   (the Backend's functions)
  backend [<app>] studio [--port N]   (the Backend's Studio on this computer's 127.0.0.1; open until Ctrl-C)
  backend [<app>] import   (bring an app on hosted Supabase into its Backend; Supabase's connection string and key
                   are asked for, never on the command line)
  backend [<app>] auth [confirm-email on|off | redirect add|remove <url> | redirect list | google|github on|off]
                   (the Backend's sign-in; a provider's client ID and secret are asked for, never on the command line)
  shield <app> on|off | blocked <app> | unblock <app> <address>   (turn away visitors that act like bots; the
                   addresses it blocked; let one in again)
  host-service <app> <address:port> | host-service <app> off   (let an app reach one service of this computer or its
                   network, like a database at 192.168.1.10:5432; off: stop)
  lan on [--address <ip>] [--domain <name> [--cert <file> --key <file>]] [--main <app>] | lan off | lan status | lan ca
                   (apps on this computer's local network, under this computer's own certificate authority; ca: the
                   certificate to trust on your devices)
  lan mount <app> <path> 127.0.0.1:<port> [--strip] | lan unmount <app> <path>   (send a path of an app's LAN address
                   to a port of this computer)
)grp"},
    {"backups", "Backups",
     R"grp(  backups [<app>] | backups check [<app>]   (an app's backups: what they protect against and the last check; check:
                   open the last backup to make sure it can be restored)
  backups remove <app> [--yes]   (remove an app's old backups from the places; it asks first unless --yes)
  backup [<app>] | restore [<app>] [--backup <id>] [--yes]   (back up now; put back an app's data from the last backup
                   or the one named; it asks first unless --yes)
  protection [<app>] [on|off] [--places all|<id>,…]   (an app's nightly backups and the places they go to)
  places | places add <folder> | places add-bucket | places add-machine <name> | places remove <id>   (where backups
                   go: a folder or disk, a storage bucket, a paired machine; it asks for the bucket's secret)
  recovery-key   (the key that opens your backups; keep it somewhere other than this computer)
  recovery-key enter | restore --list | restore --from <backup id or app name> [--name <name>] [--yes]   (on a new
                   computer: enter the recovery key, list the backups at the places, bring an app back from one)
)grp"},
    {"ai", "AI tools & tokens",
     R"grp(  mcp [--agent <id>] | agents add claude-code   (the AI-tool connection on stdin and stdout; agents add: register it
                   with Claude Code)
  agents prompt   (a prompt that tells an AI agent how to connect itself)
  tokens | tokens create --name <name> | tokens revoke <name>   (access tokens for scripts, other devs and AI tools;
                   a new token is shown once)
  tokens create --name <name> --app <app> [--app <app>]   (a token limited to those apps)
  tokens create --name <name> --codev [--apps <N>] [--memory <size>]   (a co-developer's token: apps of their own, at
                   most N, within that memory)
  tokens create --name <name> --server [--ask-first] [--expires 1d|7d|30d|90d|never]   (a token for publishing here
                   from another computer; --ask-first: risky actions wait for your yes)
  tokens create --name <name> --server --limit read|deploy|admin [--expires 1d|7d|30d|90d|never]   (a Server token
                   that may only read, also publish, or also manage)
  tokens create --name <name> --origin <https://site>   (a token that a website at that origin may use)
  tokens create --name <name> --scope read|deploy|admin --expires 1d|7d|30d|90d|never   (a token with that scope, for
                   that long)
  tokens create --name <name> --master [--ask-first] [--expires 1d|7d|30d|90d|never]   (a full-control token;
                   recommended: --ask-first)
  tokens revoked [--dismiss]   (the tokens an update revoked; --dismiss: stop mentioning them)
  approvals | approve <id> | refuse <id>   (what AI tools wait for you to allow, and your answer)
  activity [--since 1h|1d|7d] [--token <name>]   (what tokens and AI tools did here; default: the last day)
)grp"},
    {"machines", "Machines",
     R"grp(  machines | machines add | machines join <address> <code>   (the machines paired with this one; add: show a
                   one-time code; join: pair with the machine that showed it)
  machines remove <name> | machines elsewhere <name> on|off   (unpair a machine; elsewhere: let it keep this
                   computer's backups)
  machines pairing on|off   (whether other machines may pair with this one)
  health [<app>]   (this computer's health, or one app's: CPU and memory now and the 24-hour highs)
  publish|status|logs|delete|offline|online|backups|backup|restore … --on <machine|any>   (run it on a paired machine;
                   any: where the app already is, else one with a free address and the most free memory)
  update --all   (update this computer and every paired machine)
)grp"},
    {"computer", "This computer",
     R"grp(  open [--print]   (the dashboard in your browser; --print: only print its one-time address)
  dashboard | dashboard on | dashboard off   (the online dashboard, where you sign in with a user name and a password;
                   on asks for them)
  dashboard domain <name> | dashboard domain --remove | dashboard domain approve <name>   (the online dashboard's own
                   domain; approve: move it here from another machine)
  update   (update this computer to the latest release)
  notify   (show alerts as desktop notifications while you are signed in)
  email | email set [--to <address>] | email test | email off   (where alerts are e-mailed; it asks for the e-mail
                   service's key, never on the command line)
  email domain | email domain add <domain> | email domain remove <domain>   (the domains that apps send mail from)
  email domain --app <app> [<domain>|--clear]   (the domain one app sends its mail from)
  alerts | alerts test | alerts <kind> on|off   (what you are told about; test: send a test alert now)
  alert send [--level error|warning|info] <line>   (email one line to the alert address now, for your own scripts on
                   this computer; error when no level is given; exits 1 when it wasn't sent)
  watch status | watch on | watch off   (a watcher in your Cloudflare account that e-mails you when this computer
                   stops answering)
  frontdoor | frontdoor setup | frontdoor signout <provider>   (the public addresses: Tailscale, Cloudflare, the LAN;
                   setup: take the step one of them waits for)
  cloudflare connect | cloudflare disconnect   (your Cloudflare account, for own domains; it asks for the API key)
  tailscale-key   (a reusable Tailscale auth key, so that no Tailscale sign-in comes due; it asks for the key)
)grp"},
    {"laptop", "From a laptop (no quorvane-daemon needed there)",
     R"grp(  remote add <name> <address>   (a home server: its address; it asks for the token `quorvane tokens create` made there at a
                   hidden prompt, or reads it from stdin)
  remote list | remote remove <name>
  publish [--name <name>] <folder, page.html or site.zip> [--app <app>] --to <name>   (publish on that server;
                   --app: into that app there)
  publish [--ref <branch or tag>] [--name <name>] <https git link> [--app <app>] --to <name>   (that server fetches
                   it; --app: points that app there at the link and branch)
  new <name> --to <name>   (an app with no code there yet)
  tokens | tokens create --name <name> --app <app> [--scope read|full] [--expires 1d|7d|30d|90d] |
                   tokens revoke <name>   (each with --to <name>: tokens for your apps there, for other devs)
  git-token add <host> --app <app> | git-token list | git-token remove --app <app>   (each with --to <name>: an
                   app's own token for its private repository there; it asks for the token, never on the command line)
  keys list | keys set <NAME> [--public] | keys remove <NAME>   (each with [--app <app>] --to <name>: the app's
                   keys there; it asks for the value, which never goes on the command line; --public: also put into
                   the website code, only for a value meant to be seen; recommended: leave it off)
  backups [<app>] | backups check [<app>] | backup [<app>] | protection [<app>] [on|off]   (each with --to <name>:
                   that app's backups there: what they protect against, the last check, back up now)
  restore [<app>] [--backup <id>] [--yes] --to <name>   (put back an app's data there; it asks first unless --yes)
  places | places add-bucket [--endpoint <address>] [--bucket <name>] [--prefix <folder>] [--region <region>]
                   [--access-key-id <id>] | places add-machine <name>   (each with --to <name>: that server's backup
                   places; it asks for the bucket's secret, never on the command line; a disk is added there itself)
  database [<app>] [postgres|redis|postgis on|off] --to <name>   (the app's own Postgres, Redis or PostGIS there)
  db connect <app> [--port N] --to <name>   (the app's own Postgres there on this computer's 127.0.0.1, for psql,
                   Prisma, Drizzle or supabase db push; open until Ctrl-C)
  backend [<app>] [on|off] | backend [<app>] keys [--show-secret] | backend [<app>] keys rotate publishable|secret|s3 |
                   backend [<app>] auth [confirm-email on|off | redirect add|remove <url> | redirect list |
                   google|github on|off] | backend [<app>] storage [on|off] | backend [<app>] realtime [on|off] |
                   backend [<app>] functions [on|off] | backend [<app>] studio [--port N] | backend [<app>] import
                   (each with --to <name>: an app's or website's Backend there: on or off (recommended: off until the app
                   uses supabase-js), its URL and keys, sign-in, file storage, live updates, functions, Studio on this
                   computer's 127.0.0.1, an app on hosted Supabase brought into it; a provider's client ID and secret,
                   Supabase's connection string and key are asked for, never on the command line)
  status | logs [<app>] [--tail <n>] | delete [--yes] <app> | offline <app> | online <app>   (each with --to <name>)
  undo <app> --to <name>   (put the app's previous release back online there)
  jobs [<app>] --to <name>   (an app's scheduled jobs there: schedule, next run, last run, last exit)
  health [<app>] --to <name>   (the server's health, or one app's there: CPU and memory now and the 24-hour highs)
  domain <domain> [<app>] | domain list [<app>]   (each with --to <name>: an app's own domain there, through
                   that server's Cloudflare account)
  resources [<app>] [small|standard|large] [--cpus N] [--memory 1g] [--disk 8g] [--copies N | --copies LEAST-MOST] --to <name>   (an
                   app's CPU, memory, disk, copies there)
  domain approve --tunnel <tunnel> --to <name>   (with a full-control Server token: move every name from a dead
                   machine's tunnel to that server; it asks first)
  mcp --remote <name>   (the AI-tool connection, publishing to that server)
)grp"},
  };
  return groups;
}

}  // namespace qv::helpgroups::detail
