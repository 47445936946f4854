module.exports = (who) => "hello from " + who + "\n";
