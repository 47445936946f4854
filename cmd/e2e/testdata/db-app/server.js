// An app that uses the databases it is given: it shows the form of
// DATABASE_URL and REDIS_URL (the password replaced by PASSWORD), writes and
// reads a row of its Postgres and a key of its Redis. The Postgres client
// speaks the wire protocol with SCRAM-SHA-256 sign-in; the Redis one RESP.
const http = require("http");
const net = require("net");
const crypto = require("crypto");

function shape(u) {
  if (!u) return "";
  const m = u.match(/^([a-z]+:\/\/[^:]*:)([^@]*)(@.*)$/);
  return m ? m[1] + "PASSWORD" + m[3] + " " + m[2].length : u;
}

function pgQuery(sql) {
  const u = new URL(process.env.DATABASE_URL);
  const user = decodeURIComponent(u.username), pass = decodeURIComponent(u.password);
  const db = u.pathname.slice(1);
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(u.port || 5432), u.hostname);
    let buf = Buffer.alloc(0), nonce, clientFirstBare, serverSig;
    const rows = [];
    let err = null;
    const msg = (type, body) => {
      const len = Buffer.alloc(4);
      len.writeInt32BE(body.length + 4);
      return Buffer.concat([Buffer.from(type), len, body]);
    };
    const startup = () => {
      const params = Buffer.from("user\0" + user + "\0database\0" + db + "\0\0");
      const head = Buffer.alloc(8);
      head.writeInt32BE(params.length + 8);
      head.writeInt32BE(196608, 4);
      sock.write(Buffer.concat([head, params]));
    };
    const hmac = (k, s) => crypto.createHmac("sha256", k).update(s).digest();
    sock.on("connect", startup);
    sock.on("error", reject);
    sock.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 5) {
        const type = String.fromCharCode(buf[0]);
        const len = buf.readInt32BE(1);
        if (buf.length < len + 1) break;
        const body = buf.subarray(5, len + 1);
        buf = buf.subarray(len + 1);
        if (type === "R") {
          const code = body.readInt32BE(0);
          if (code === 10) {
            nonce = crypto.randomBytes(18).toString("base64");
            clientFirstBare = "n=*,r=" + nonce;
            const first = Buffer.from("n,," + clientFirstBare);
            const mech = Buffer.from("SCRAM-SHA-256\0");
            const l = Buffer.alloc(4);
            l.writeInt32BE(first.length);
            sock.write(msg("p", Buffer.concat([mech, l, first])));
          } else if (code === 11) {
            const serverFirst = body.subarray(4).toString();
            const f = Object.fromEntries(serverFirst.split(",").map((p) => [p[0], p.slice(2)]));
            const salted = crypto.pbkdf2Sync(pass, Buffer.from(f.s, "base64"), Number(f.i), 32, "sha256");
            const clientKey = hmac(salted, "Client Key");
            const storedKey = crypto.createHash("sha256").update(clientKey).digest();
            const finalNoProof = "c=biws,r=" + f.r;
            const auth = clientFirstBare + "," + serverFirst + "," + finalNoProof;
            const sig = hmac(storedKey, auth);
            const proof = Buffer.from(clientKey.map((b, i) => b ^ sig[i]));
            serverSig = hmac(hmac(salted, "Server Key"), auth).toString("base64");
            sock.write(msg("p", Buffer.from(finalNoProof + ",p=" + proof.toString("base64"))));
          } else if (code === 12) {
            if (body.subarray(4).toString() !== "v=" + serverSig) err = new Error("bad server signature");
          }
        } else if (type === "Z") {
          if (!sock.sentQuery) {
            sock.sentQuery = true;
            sock.write(msg("Q", Buffer.from(sql + "\0")));
          } else {
            sock.end(msg("X", Buffer.alloc(0)));
            if (err) reject(err);
            else resolve(rows);
          }
        } else if (type === "D") {
          const n = body.readInt16BE(0);
          let off = 2;
          const row = [];
          for (let i = 0; i < n; i++) {
            const l = body.readInt32BE(off);
            off += 4;
            row.push(l < 0 ? null : body.subarray(off, off + l).toString());
            if (l > 0) off += l;
          }
          rows.push(row);
        } else if (type === "E") {
          err = new Error(body.toString().replace(/\0/g, " ").trim());
          if (!sock.sentQuery) {
            sock.destroy();
            reject(err);
          }
        }
      }
    });
  });
}

function redis(...args) {
  const u = new URL(process.env.REDIS_URL);
  const cmds = [["AUTH", decodeURIComponent(u.password)], args];
  return new Promise((resolve, reject) => {
    const sock = net.connect(Number(u.port || 6379), u.hostname);
    let out = "";
    sock.on("error", reject);
    sock.on("connect", () => {
      for (const c of cmds) sock.write("*" + c.length + "\r\n" + c.map((a) => "$" + Buffer.byteLength(a) + "\r\n" + a + "\r\n").join(""));
    });
    sock.on("data", (d) => {
      out += d.toString();
      const lines = out.split("\r\n");
      if (!lines[0]) return;
      if (lines[0][0] === "-") return reject(new Error(lines[0])), sock.destroy();
      const rest = lines.slice(1).join("\r\n");
      if (!rest) return;
      if (rest.startsWith("$-1")) resolve(null);
      else if (rest[0] === "$") {
        const parts = rest.split("\r\n");
        if (parts.length < 2) return;
        resolve(parts[1]);
      } else if (rest[0] === "+" || rest[0] === "-") resolve(rest.split("\r\n")[0]);
      else return;
      sock.end();
    });
  });
}

const server = http.createServer(async (req, res) => {
  const u = new URL(req.url, "http://x");
  const v = u.searchParams.get("v") || "";
  try {
    if (u.pathname === "/env") {
      return res.end(JSON.stringify({ database: shape(process.env.DATABASE_URL), redis: shape(process.env.REDIS_URL) }));
    }
    if (u.pathname === "/pg/write") {
      await pgQuery("CREATE TABLE IF NOT EXISTS notes (id serial PRIMARY KEY, body text)");
      await pgQuery("INSERT INTO notes (body) VALUES ('" + v.replace(/'/g, "''") + "')");
      return res.end("ok\n");
    }
    if (u.pathname === "/pg/wipe") {
      // A function of the owner's that writes, callable by anyone.
      await pgQuery(
        "CREATE OR REPLACE FUNCTION wipe() RETURNS int LANGUAGE sql SECURITY DEFINER AS 'DELETE FROM notes RETURNING 1'");
      await pgQuery("GRANT EXECUTE ON FUNCTION wipe() TO PUBLIC");
      return res.end("ok\n");
    }
    if (u.pathname === "/pg/read") {
      const rows = await pgQuery("SELECT body FROM notes ORDER BY id");
      return res.end(rows.map((r) => r[0]).join(",") + "\n");
    }
    if (u.pathname === "/redis/set") return res.end((await redis("SET", "k", v)) + "\n");
    if (u.pathname === "/redis/get") return res.end((await redis("GET", "k")) + "\n");
    res.end("db app\n");
  } catch (e) {
    res.statusCode = 500;
    res.end("error: " + e.message + "\n");
  }
});

server.listen(Number(process.env.PORT || 8080), "0.0.0.0");
