// Loaded with `node --require` in front of a test peer that listens on a TCP
// port: the peer listens on loopback only, on the port it was given (0: one the
// system picks), and announces the port on standard error for the test.
"use strict";
const net = require("node:net");
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  if (typeof args[0] === "number" || (typeof args[0] === "string" && /^\d+$/.test(args[0]))) {
    if (typeof args[1] !== "string") args.splice(1, 0, "127.0.0.1");
    else args[1] = "127.0.0.1";
    this.once("listening", () => {
      process.stderr.write(`tev-peer listening on 127.0.0.1:${this.address().port}\n`);
    });
  }
  return listen.apply(this, args);
};
