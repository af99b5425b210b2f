// Loaded with `node --require` in front of the conformance suite: every server
// it starts on a port without a host listens on 127.0.0.1 instead of every
// interface. The socket is bound before listen() returns, because the suite
// reads the port from address() right after calling listen(0); a listen with a
// host string would bind only after a lookup, too late for it.
"use strict";
const net = require("node:net");
const { TCP, constants } = process.binding("tcp_wrap");
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  const numeric = typeof port === "number" || (typeof port === "string" && /^\d+$/.test(port));
  if (numeric && typeof args[1] !== "string") {
    const handle = new TCP(constants.SERVER);
    const err = handle.bind("127.0.0.1", Number(port));
    if (err) throw new Error(`cannot bind 127.0.0.1:${port} (error ${err})`);
    return listen.apply(this, [handle, ...args.slice(1)]);
  }
  return listen.apply(this, args);
};
