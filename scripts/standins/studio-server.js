// Stands in for Studio's own server, which Studio's router loads into its
// process once it listens: it answers Studio's health path on PORT.
'use strict';
const http = require('http');
http
  .createServer((req, res) => {
    const known = (req.url || '/').split('?')[0] === '/api/profile';
    res.writeHead(known ? 200 : 404, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(known ? { standin: 'studio', healthy: true } : { standin: 'studio', message: 'not here' }));
  })
  .listen(Number(process.env.PORT || 3000), '0.0.0.0', () => process.stdout.write('qv-standin: serving studio\n'));
