// The two steps of a hosted import that need the project's secret key: its
// buckets and files copied into the app's own file storage, through the
// app's Backend gateway with the app's own key, so they land where the
// app's storage keeps everything it is given; and two of its sign-in
// settings taken over. A file streams from the hosted download straight
// into the local upload: never onto this computer's disk, never whole in
// memory.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/hex.h"
#include "base/http/client.h"
#include "base/json_value.h"
#include "cmd/qvd/daemon/hosted/import/import.h"
#include "cmd/qvd/daemon/model/record.h"
#include "qvd/signin/conn_server.h"

namespace qv::daemon {

namespace json = base::json;

namespace {

// Both steps below give this for JSON of the wrong shape: a missing or mistyped field ends the
// step rather than being guessed at.
constexpr const char* kNotAPI = "the Supabase project answered something that isn't its Storage API";

base::Err Wrapped(const std::string& what, const base::Err& cause) { return base::Wrap(cause, what); }

// A name from the hosted project that is safe as a path of the app's
// storage: no part of it may be empty or walk up a folder.
bool PlainName(std::string_view name) {
  // Each turn checks one part between slashes. "a/b" gives "a" and "b" and passes; "/a", "a/" and
  // "a//b" each give an empty part and fail, as does "a/../b".
  if (name.empty()) return false;
  size_t from = 0;
  for (;;) {
    const size_t slash = name.find('/', from);
    const std::string_view part = name.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// Uploads into the app's storage through its gateway.
class LocalStorage {
 public:
  LocalStorage(const std::string& gateway, std::string app, std::string key)
      : app_(std::move(app)), key_(std::move(key)) {
    std::string hp = gateway.substr(gateway.find("://") == std::string::npos ? 0 : gateway.find("://") + 3);
    hp = hp.substr(0, hp.find('/'));
    const size_t colon = hp.rfind(':');
    host_ = colon == std::string::npos ? hp : hp.substr(0, colon);
    port_ = colon == std::string::npos ? 80 : std::atoi(hp.c_str() + colon + 1);
    if (host_.size() > 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  }

  // One upload: POST of path under /storage/v1/ with the body from source
  // (of length size, when known).
  base::Status Upload(const base::Context& ctx, const std::string& path, const std::string& content_type,
                      const std::function<base::Result<size_t>(char*, size_t)>& source,
                      std::optional<uint64_t> size, bool is_bucket) {
    // Each upload has a client of its own, so nothing of a failed one carries over except
    // source_err_.
    http::Client client(http::ClientOptions::Tcp(host_, port_));
    http::Request req;
    req.method = "POST";
    req.target = "/storage/v1/" + path;
    req.headers.Add("X-Quorvane-Backend-App", app_);
    req.headers.Add("apikey", key_);
    req.headers.Add("Content-Type", content_type);
    // An object already under this path is overwritten rather than refused.
    req.headers.Add("x-upsert", "true");
    std::string answer;
    http::Client::Streams s;
    s.body = source;
    s.body_size = size;
    s.on_body = [&answer](std::string_view piece) {
      // Keeps the first 4096 bytes of the answer and drops the rest: with 4000 held, a piece of
      // 200 adds 96. The inner min keeps the subtraction from going below zero.
      answer.append(piece.substr(0, std::min(piece.size(), size_t{4096} - std::min(answer.size(), size_t{4096}))));
      return base::Ok();
    };
    auto r = client.Do(ctx, req, s);
    if (!r) {
      // The order picks the truest reason: a cancelled import first, then the download's failure
      // that broke the upload's source, and only then silence from the storage itself.
      if (ctx.Done()) return ctx.Error();
      if (source_err_) return source_err_;
      return base::New("the app's file storage didn't answer");
    }
    if (r->status == 200) return base::Ok();
    // A bucket the app already has counts as made, so its files can still be copied into it.
    if (is_bucket && answer.find("already exists") != std::string::npos) return base::Ok();
    return base::New(fmt::format("the app's file storage answered {}", r->status));
  }

  // Sends a text held in memory. It passes is_bucket as true, so an answer of "already exists" is
  // a success here; a file must not go through it.
  base::Status UploadText(const base::Context& ctx, const std::string& path, const std::string& text) {
    size_t at = 0;
    return Upload(
        ctx, path, "application/json",
        [&](char* buf, size_t n) -> base::Result<size_t> {
          // Hands out at most n bytes from where the last call stopped; once at reaches the end, k
          // is 0, which ends the body.
          const size_t k = std::min(n, text.size() - at);
          std::copy_n(text.data() + at, k, buf);
          at += k;
          return k;
        },
        text.size(), true);
  }

  // A failure of the upload's source, kept so that the download's reason
  // is reported rather than the upload's.
  void SourceFailed(base::Err e) { source_err_ = std::move(e); }

 private:
  std::string app_, key_, host_;
  int port_ = 80;
  // One LocalStorage serves every file of an import, so CopyFile clears this after each upload; a
  // reason left behind would be reported for a later file.
  base::Err source_err_;
};

// One file: the hosted download runs on a thread of its own and its body
// streams through a socket pair into the local upload.
base::Status CopyFile(const base::Context& ctx, HostedClient& hosted, LocalStorage& local, const std::string& url,
                      const std::string& key, const std::string& upload_path) {
  // The thread writes to sv[0] and the upload reads from sv[1]. The socket's buffer bounds what is
  // held: when the upload is slow, the sending side waits.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return base::SysErr("socketpair", errno);
  base::Fd writer(sv[0]), reader(sv[1]);
  auto [dl_ctx, stop_dl] = base::Context::WithCancel(ctx);
  // Set exactly once, by the head callback or, when the call ends without a head, by the thread
  // afterwards, so the wait for it below ends either way.
  std::promise<std::optional<HostedHead>> head_p;
  auto head_f = head_p.get_future();
  bool head_set = false;
  // Written by the thread without a lock, so it may be read only after dl is joined; every read
  // below keeps to that.
  base::Status downloaded = base::Ok();
  std::thread dl([&] {
    downloaded = hosted.Call(
        dl_ctx, "GET", url, key, nullptr,
        [&](const HostedHead& h) {
          head_set = true;
          head_p.set_value(h);
          return base::Ok();
        },
        [&](std::string_view piece) -> base::Status {
          if (!signin::SendAll(writer.Get(), piece)) return base::New("the upload stopped taking it");
          return base::Ok();
        });
    if (!head_set) head_p.set_value(std::nullopt);
    ::shutdown(writer.Get(), SHUT_WR);
  });
  // Ends the thread on every way out, since destroying a thread still joinable ends the program.
  // It is declared after all that the thread uses and so runs before any of that is destroyed. The
  // stop and the shutdown come before the join: a thread blocked sending into a full socket would
  // otherwise never finish.
  struct Join {
    std::thread& t;
    base::Fd& r;
    base::CancelFunc& stop;
    ~Join() {
      stop();
      ::shutdown(r.Get(), SHUT_RDWR);
      if (t.joinable()) t.join();
    }
  } join{dl, reader, stop_dl};

  // The upload can't begin before this, because its content type and length come from the
  // download's head.
  std::optional<HostedHead> head = head_f.get();
  if (!head) {
    dl.join();
    return downloaded ? base::New("the Supabase project didn't answer") : downloaded.error();
  }
  // Set once the source has seen the end and joined the thread; a second join, if the source is
  // asked again, would throw.
  bool ended = false;
  auto source = [&](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      const ssize_t got = ::read(reader.Get(), buf, n);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::SysErr("read the download", errno);
      if (got > 0) return static_cast<size_t>(got);
      // The end of the download: only a whole one ends the upload well.
      if (!ended) {
        ended = true;
        // Reading 0 bytes says only that the thread has shut its side, which it does after a
        // failed download too. The join makes its result readable.
        dl.join();
      }
      // Returning an error instead of 0 keeps a download that broke off from being stored as if it
      // were the whole file.
      if (!downloaded) {
        local.SourceFailed(downloaded.error());
        return downloaded.error();
      }
      return size_t{0};
    }
  };
  const std::string type = head->content_type.empty() ? "application/octet-stream" : head->content_type;
  // Stays unset when the hosted side named no length; the upload then runs until the source
  // returns 0.
  std::optional<uint64_t> size;
  if (head->length) size = static_cast<uint64_t>(*head->length);
  base::Status up = local.Upload(ctx, upload_path, type, source, size, false);
  local.SourceFailed({});
  if (!up) {
    // The upload may have failed with the download still under way, so the thread is cut loose
    // before it is waited for.
    stop_dl();
    ::shutdown(reader.Get(), SHUT_RDWR);
    if (dl.joinable()) dl.join();
    // Only when the source reached the end by itself is the download's failure the cause.
    // Otherwise the stop just above may have made it fail, and the upload's own error is the one
    // to tell.
    if (!downloaded && ended) return downloaded.error();
    return up.error();
  }
  return base::Ok();
}

}  // namespace

// Works bucket by bucket and ends at the first failure. The counts in result rise as each bucket
// or file is done, so after a failure they tell how far the copy came.
base::Status HostedImports::Storage(const base::Context& ctx, const Project& p, const std::string& key,
                                    const ImportSource& src, ImportResult& result) {
  HostedClient hosted(u_.hosted);
  auto own = u_.secret_key ? u_.secret_key(p.id) : base::Result<std::string>(base::New("none"));
  if (!own || own->empty()) return base::New("the app's own keys aren't here");
  if (u_.storage_up)
    if (base::Status st = u_.storage_up(ctx, p.id); !st) {
      // The start's error text may hold secrets of the app, so it goes through mask before it
      // becomes part of a message.
      const std::string why = u_.mask ? u_.mask(p.id, st.error().Message()) : st.error().Message();
      return base::New("the app's file storage didn't start: " + why);
    }
  const std::string gateway = u_.gateway_url ? u_.gateway_url() : "";
  if (gateway.empty()) return base::New("the app's gateway isn't running");
  LocalStorage local(gateway, p.id, *own);
  const int page_size = u_.page > 0 ? u_.page : 1000;

  json::Value buckets;
  QV_TRY(hosted.JSON(ctx, "GET", src.base + "/storage/v1/bucket", key, nullptr, &buckets));
  if (!buckets.is_array()) return base::New(kNotAPI);
  for (const json::Value& b : buckets) {
    if (!b.is_object() || !b.contains("id") || !b["id"].is_string() || !b.contains("name") || !b["name"].is_string())
      return base::New(kNotAPI);
    const std::string id = b["id"].get<std::string>();
    // The id becomes a single part of the paths below, so unlike a file's name it may hold no
    // slash at all.
    if (!PlainName(id) || id.find('/') != std::string::npos)
      return base::New(fmt::format("bucket {}: not a name the app's storage takes", id));
    // The limits begin as null and are replaced only by hosted values of the expected type; a
    // bucket is public only when the hosted answer says true.
    json::Value made = {{"id", id},
                        {"name", b["name"]},
                        {"public", b.contains("public") && b["public"].is_boolean() && b["public"].get<bool>()},
                        {"file_size_limit", nullptr},
                        {"allowed_mime_types", nullptr}};
    if (b.contains("file_size_limit") && b["file_size_limit"].is_number_integer())
      made["file_size_limit"] = b["file_size_limit"];
    if (b.contains("allowed_mime_types") && b["allowed_mime_types"].is_array())
      made["allowed_mime_types"] = b["allowed_mime_types"];
    if (base::Status st = local.UploadText(ctx, "bucket", json::Marshal(made)); !st)
      return Wrapped("bucket " + id, st.error());
    result.buckets++;

    // Breadth first: a folder's entries all come before the folders in it.
    std::deque<std::string> prefixes = {""};
    while (!prefixes.empty()) {
      const std::string prefix = prefixes.front();
      prefixes.pop_front();
      // Pages by offset until a short page. With a page size of 1000 and 2300 entries, the offsets
      // are 0, 1000 and 2000, and the last page's 300 end it; exactly 2000 entries take a third,
      // empty page. The fixed sort by name keeps entries from moving between pages.
      for (int offset = 0;; offset += page_size) {
        json::Value body = {{"prefix", prefix},
                            {"limit", page_size},
                            {"offset", offset},
                            {"sortBy", {{"column", "name"}, {"order", "asc"}}}};
        json::Value page;
        QV_TRY(hosted.JSON(ctx, "POST", src.base + "/storage/v1/object/list/" + base::PercentEscape(id), key, &body,
                           &page));
        if (!page.is_array()) return base::New(kNotAPI);
        for (const json::Value& e : page) {
          if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) return base::New(kNotAPI);
          const std::string name = e["name"].get<std::string>();
          // The listing marks a folder by an id that is null or left out; only entries with an id
          // are copied.
          const bool folder = !e.contains("id") || e["id"].is_null();
          const std::string path = prefix + name;
          if (!PlainName(path) || name.find('/') != std::string::npos)
            return base::New(fmt::format("{}/{}: not a name the app's storage takes", id, path));
          if (folder) {
            // The closing slash lets prefix + name form the full path one level down: "a/" and
            // "b.png" give "a/b.png".
            prefixes.push_back(path + "/");
            continue;
          }
          // The same escaped path serves the download and the upload, so a file keeps its bucket
          // and name.
          const std::string object = ObjectPath(id, path);
          if (base::Status st = CopyFile(ctx, hosted, local, src.base + "/storage/v1/object/authenticated/" + object,
                                         key, "object/" + object);
              !st)
            return Wrapped(id + "/" + path, st.error());
          result.files++;
        }
        if (page.size() < static_cast<size_t>(page_size)) break;
      }
    }
  }
  return base::Ok();
}

// All of the answer is checked before the app is touched, so one of the wrong shape changes
// nothing, and result is filled in only once confirm_email has succeeded.
base::Status HostedImports::Auth(const base::Context& ctx, const Project& p, const std::string& key,
                                 const ImportSource& src, ImportResult& result) {
  HostedClient hosted(u_.hosted);
  json::Value settings;
  QV_TRY(hosted.JSON(ctx, "GET", src.base + "/auth/v1/settings", key, nullptr, &settings));
  if (!settings.is_object()) return base::New(kNotAPI);
  // A setting left out is off, as the hosted service leaves out what is.
  bool autoconfirm = false;
  if (settings.contains("mailer_autoconfirm")) {
    if (!settings["mailer_autoconfirm"].is_boolean()) return base::New(kNotAPI);
    autoconfirm = settings["mailer_autoconfirm"].get<bool>();
  }
  // The hosted setting says the reverse: mailer_autoconfirm true means new sign-ups need no
  // confirmation, so confirm is false.
  const bool confirm = !autoconfirm;
  std::vector<std::string> again, missing;
  if (settings.contains("external")) {
    if (!settings["external"].is_object()) return base::New(kNotAPI);
    // Sorts the providers switched on into two lists. With email, google and apple true and github
    // false, again gets google and missing gets apple; email is left out of both.
    for (const auto& [name, on] : settings["external"].items()) {
      if (!on.is_boolean() || !on.get<bool>() || name == "email") continue;
      (name == "google" || name == "github" ? again : missing).push_back(name);
    }
  }
  QV_TRY(u_.confirm_email(ctx, p.id, confirm));
  std::sort(again.begin(), again.end());
  std::sort(missing.begin(), missing.end());
  result.confirm_email = confirm;
  result.paste_again = std::move(again);
  result.not_here = std::move(missing);
  return base::Ok();
}

}  // namespace qv::daemon
