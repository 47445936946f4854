// Reads one JSON object on standard input and checks the daemon's tokens
// with the jose package, an implementation of its own:
//   jwks, es256, hs256, secret: tokens to verify and what to verify them with
//   bad: tokens that must be refused
//   private_jwk, kid: a key to sign a new ES256 token with, given back
// Prints one JSON object: the verified payloads, which bad tokens passed,
// and the token it signed.
import * as jose from 'jose';

const input = JSON.parse(await new Promise((resolve) => {
  let s = '';
  process.stdin.on('data', (d) => { s += d; });
  process.stdin.on('end', () => resolve(s));
}));

const jwks = jose.createLocalJWKSet(input.jwks);
const secret = new TextEncoder().encode(input.secret);
const out = { es256: null, hs256: null, passed: [], signed: null };

out.es256 = (await jose.jwtVerify(input.es256, jwks, { algorithms: ['ES256'] })).payload;
out.hs256 = (await jose.jwtVerify(input.hs256, secret, { algorithms: ['HS256'] })).payload;
for (const bad of input.bad) {
  let ok = false;
  try {
    await jose.jwtVerify(bad, jwks, { algorithms: ['ES256'] });
    ok = true;
  } catch { /* refused, as it should be */ }
  try {
    await jose.jwtVerify(bad, secret, { algorithms: ['HS256'] });
    ok = true;
  } catch { /* likewise */ }
  if (ok) out.passed.push(bad);
}
const key = await jose.importJWK(input.private_jwk, 'ES256');
out.signed = await new jose.SignJWT({ role: 'service_role' })
  .setProtectedHeader({ alg: 'ES256', kid: input.kid, typ: 'JWT' })
  .sign(key);
process.stdout.write(JSON.stringify(out));
