// A dependency that lives beside the site, so installing needs no registry.
module.exports = (who) => `Hello from ${who}`;
