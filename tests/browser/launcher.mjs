// Runs the real test launcher in interface mode for the page tests: a temporary HOME with a
// planted app-window browser that only sleeps (so the launcher opens no real window), the
// launcher's URL read from its standard output, and everything ended and removed afterwards.
import {spawn} from "node:child_process";
import {once} from "node:events";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

const URL_PATTERN = /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/;

export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/// Whether a process runs; a zombie left to a parent that never reaps it counts as ended.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch (_) {
    return false;
  }
}

function plantFakeBrowser(home) {
  const folder = path.join(home, "Applications", "Google Chrome.app", "Contents", "MacOS");
  fs.mkdirSync(folder, {recursive: true});
  const pidFile = path.join(home, "browser.pid");
  const script = path.join(folder, "Google Chrome");
  // exec keeps the pid, so the launcher's kill reaches the sleeping process itself.
  fs.writeFileSync(script, `#!/bin/sh\necho $$ > '${pidFile}'\nexec sleep 600\n`, {mode: 0o755});
  return pidFile;
}

/// A started launcher: `url` is the page, `gameRoot` the game folder under the temporary HOME.
export class Launcher {
  static async start(program, env = {}) {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), "talmor-page-"));
    const pidFile = plantFakeBrowser(home);
    const child = spawn(program, [], {
      cwd: home,
      env: {...process.env, HOME: home, ...env},
      stdio: ["ignore", "pipe", "pipe"],
    });
    const launcher = new Launcher(child, home, pidFile);
    try {
      launcher.url = await withTimeout(launcher.#readUrl(), 15000, "the launcher's URL");
    } catch (error) {
      await launcher.stop();
      throw new Error(`${error.message}; stderr: ${launcher.stderr}`);
    }
    return launcher;
  }

  constructor(child, home, pidFile) {
    this.child = child;
    this.home = home;
    this.pidFile = pidFile;
    this.gameRoot = path.join(home, "Library", "Application Support", "Talmor");
    this.stderr = "";
    this.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => resolve({code, signal}));
      child.on("error", (error) => {
        this.stderr += `cannot start ${child.spawnfile}: ${error.message}`;
        resolve({code: null, signal: null});
      });
    });
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text) => {
      this.stderr += text;
    });
  }

  async #readUrl() {
    const lines = readline.createInterface({input: this.child.stdout});
    const ended = this.exited.then(({code, signal}) => {
      throw new Error(`the launcher ended (status ${code}, signal ${signal}) before its URL`);
    });
    const found = (async () => {
      for await (const line of lines) {
        if (URL_PATTERN.test(line.trim())) return line.trim();
      }
      throw new Error("the launcher closed its output before printing a URL");
    })();
    return Promise.race([found, ended]);
  }

  get origin() {
    return new URL(this.url).origin;
  }

  /// Sends one route the way the page does, from outside the browser; resolves to
  /// {status, body} once the launcher has answered.
  post(route) {
    const url = new URL(route, this.url);
    return new Promise((resolve, reject) => {
      const request = http.request(url, {
        method: "POST",
        headers: {"Origin": this.origin, "X-Talmor": "1", "Content-Length": "0"},
      }, (reply) => {
        let body = "";
        reply.setEncoding("utf8");
        reply.on("data", (text) => {
          body += text;
        });
        reply.on("end", () => resolve({status: reply.statusCode, body}));
      });
      request.on("error", reject);
      request.end();
    });
  }

  /// The pid of the planted browser, once the launcher has started it.
  browserPid() {
    try {
      return Number(fs.readFileSync(this.pidFile, "utf8").trim()) || null;
    } catch (_) {
      return null;
    }
  }

  async waitForExit(ms) {
    return withTimeout(this.exited, ms, "the launcher's exit");
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
    const pid = this.browserPid();
    if (pid !== null && alive(pid)) process.kill(pid, "SIGKILL");
    fs.rmSync(this.home, {recursive: true, force: true});
  }
}

export {alive};

/// A random address in 127.0.0.0/8, so parallel tests do not meet on the game server's fixed
/// port.
function randomLoopbackAddress() {
  const octet = () => 1 + Math.floor(Math.random() * 254);
  return `127.${octet()}.${octet()}.${octet()}`;
}

/// The stand-in game server (talmor-gameserver) on port 44406 of a free loopback address.
export class GameServer {
  static async start(program) {
    for (let attempt = 0; attempt < 20; ++attempt) {
      const address = randomLoopbackAddress();
      const child = spawn(program, ["--listen", address, "--channels", "3"], {
        stdio: ["ignore", "pipe", "pipe"],
      });
      const lines = readline.createInterface({input: child.stdout});
      const [line] = await Promise.race([
        once(lines, "line"),
        once(child, "exit").then(() => [null]),
      ]);
      if (line === `listening on ${address}:44406`) return new GameServer(child, address);
      child.kill("SIGKILL");
    }
    throw new Error("the stand-in game server found no free loopback address");
  }

  constructor(child, address) {
    this.child = child;
    this.address = address;
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill("SIGKILL");
      await once(this.child, "exit");
    }
  }
}

/// A TCP server on a free loopback port that accepts connections and never answers: a mirror
/// that keeps the launcher's request (and so its operation lock) waiting until it is stopped.
export class SilentServer {
  static async start() {
    const server = new SilentServer();
    server.server.listen(0, "127.0.0.1");
    await once(server.server, "listening");
    return server;
  }

  get port() {
    return this.server.address().port;
  }

  constructor() {
    this.sockets = new Set();
    this.connected = new Promise((resolve) => {
      this.server = net.createServer((socket) => {
        this.sockets.add(socket);
        socket.on("error", () => {});
        resolve();
      });
    });
  }

  async stop() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
