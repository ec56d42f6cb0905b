// The status panel as a person sees it: a real agent serves /panel, headless Chromium loads it,
// and the test reads the page the way the browser drew it. Chromium is driven through the
// DevTools protocol over a pipe (no packages needed); it resolves no name and talks only to
// loopback.
//
//   node panel_browser_test.mjs --corvane <corvane binary> --out <folder for screenshots>
//
// Exit codes: 0 all checks passed, 1 a check failed, 77 no Chromium on this machine (skipped).

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const CHROMIUM = process.env.CORVANE_CHROMIUM || "/usr/bin/chromium";

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    throw new Error(`falta ${name}`);
  }
  return process.argv[i + 1];
}

const corvane = arg("--corvane");
const outDir = arg("--out");

let passed = 0;
let failed = 0;
function check(ok, what, detail = "") {
  if (ok) {
    passed++;
    console.log(`ok    ${what}`);
  } else {
    failed++;
    console.log(`FAIL  ${what}${detail ? `\n      ${detail}` : ""}`);
  }
}
function checkEq(got, want, what) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  check(g === w, what, `got ${g}\n      want ${w}`);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(fn, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) {
        return last;
      }
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`temps esgotat esperant ${what} (últim: ${last})`);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function httpGet(url) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: 2000 }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.on("timeout", () => req.destroy(new Error("timeout")));
  });
}

// ---- The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON messages, the
// browser reading on its descriptor 3 and writing on 4.
class Browser {
  constructor(userDataDir) {
    this.proc = spawn(
      CHROMIUM,
      [
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication",
        "--no-pings",
        // Names resolve to nothing: the only reachable place is the loopback address literal.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        "--hide-scrollbars",
        "--force-device-scale-factor=1",
        `--user-data-dir=${userDataDir}`,
        "--remote-debugging-pipe",
        "about:blank",
      ],
      { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] },
    );
    this.stderr = "";
    this.proc.stdio[2].on("data", (d) => (this.stderr += d));
    this.out = this.proc.stdio[3];
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buf = Buffer.alloc(0);
    this.proc.stdio[4].on("data", (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      let end;
      while ((end = buf.indexOf(0)) >= 0) {
        const msg = JSON.parse(buf.subarray(0, end).toString("utf8"));
        buf = buf.subarray(end + 1);
        this.dispatch(msg);
      }
    });
    this.exited = new Promise((r) => this.proc.on("exit", r));
  }

  dispatch(msg) {
    if (msg.id !== undefined && this.pending.has(msg.id)) {
      const { resolve, reject } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (msg.error) {
        reject(new Error(`${msg.error.message} (${msg.error.code})`));
      } else {
        resolve(msg.result);
      }
      return;
    }
    for (const l of this.listeners) {
      l(msg);
    }
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) {
      msg.sessionId = sessionId;
    }
    this.out.write(JSON.stringify(msg) + "\0");
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  on(fn) {
    this.listeners.push(fn);
  }

  async close() {
    try {
      await Promise.race([this.send("Browser.close"), sleep(3000)]);
    } catch {
      // already gone
    }
    await Promise.race([this.exited, sleep(3000)]);
    this.proc.kill("SIGKILL");
  }
}

class Page {
  constructor(browser, sessionId) {
    this.b = browser;
    this.s = sessionId;
  }
  send(method, params = {}) {
    return this.b.send(method, params, this.s);
  }
  async eval(expression) {
    const r = await this.send("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      throw new Error(`excepció a la pàgina: ${JSON.stringify(r.exceptionDetails)}`);
    }
    return r.result.value;
  }
  // Reloads and waits until the new document (not the old one) satisfies `ready`.
  async reload(ready, what) {
    await this.eval(`window.__old = true`);
    await this.send("Page.reload", { ignoreCache: true });
    return waitFor(() => this.eval(`!window.__old && document.readyState === "complete" && (${ready})`), what);
  }
  async screenshot(file) {
    const m = await this.send("Page.getLayoutMetrics");
    const size = m.cssContentSize || m.contentSize;
    const r = await this.send("Page.captureScreenshot", {
      format: "png",
      captureBeyondViewport: true,
      clip: { x: 0, y: 0, width: Math.ceil(size.width), height: Math.ceil(size.height), scale: 1 },
    });
    fs.writeFileSync(file, Buffer.from(r.data, "base64"));
    console.log(`      captura: ${file}`);
  }
}

// ---- The agent.

class Agent {
  constructor(env, logFile) {
    this.log = fs.openSync(logFile, "a");
    this.proc = spawn(corvane, ["debug"], { env, stdio: ["ignore", this.log, this.log] });
    this.exited = new Promise((r) => this.proc.on("exit", (code, sig) => r({ code, sig })));
  }
  async stop() {
    if (this.stopped) {
      return this.stopped;
    }
    this.stopped = this.stopNow();
    return this.stopped;
  }
  async stopNow() {
    this.proc.kill("SIGTERM");
    const timeout = sleep(30000).then(() => null);
    const r = await Promise.race([this.exited, timeout]);
    if (r === null) {
      this.proc.kill("SIGKILL");
      await this.exited;
    }
    fs.closeSync(this.log);
    return r;
  }
}

// What the page shows in its grid of rows: [label, value] pairs in order.
const ROWS = `Array.from(document.querySelectorAll("#rows > div")).reduce((acc, el, i, all) => {
  if (el.classList.contains("k")) { acc.push([el.textContent, all[i + 1].textContent]); }
  else if (el.classList.contains("full")) { acc.push(["", el.textContent]); }
  return acc;
}, [])`;

let debugPage = null;

async function main() {
  if (!fs.existsSync(CHROMIUM)) {
    console.log(`sense ${CHROMIUM}: prova omesa (scripts/setup-deps.sh l'instal·la)`);
    process.exit(77);
  }
  fs.mkdirSync(outDir, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-panel-"));
  const install = path.join(tmp, "Corvane");
  const cleanup = [];

  try {
    // A public-address service on loopback that answers with markup instead of an address: its
    // text reaches the page through the status, and must be shown, never interpreted.
    const hostile = `<b id="injected">"&amp;'x</b>`;
    const ipServer = http.createServer((req, res) => {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(hostile);
    });
    await new Promise((r) => ipServer.listen(0, "127.0.0.1", r));
    cleanup.push(() => ipServer.close());

    const panelPort = await freePort();
    const deadPort = await freePort(); // no gateway listens there
    const apiPort = await freePort(); // never the default one, which another program may hold
    fs.mkdirSync(path.join(install, "config"), { recursive: true });
    fs.writeFileSync(
      path.join(install, "config", "agent.json"),
      JSON.stringify({
        send_interval_seconds: 1,
        gateway_fallback: [{ host: "127.0.0.1", port: deadPort }],
        tls_ca_cert: "insecure",
        grpc_max_retries: 1,
        grpc_retry_backoff_s: 0.05,
        grpc_timeout_s: 1,
        public_ip_enabled: true,
        public_ip_url: `http://127.0.0.1:${ipServer.address().port}/`,
        panel_port: panelPort,
        api_port: apiPort,
        yara_mode: "off",
        self_update_enabled: false,
        rules_update_enabled: false,
      }),
    );
    const env = { ...process.env, ProgramFiles: tmp };
    const panelURL = `http://127.0.0.1:${panelPort}/panel`;
    const agentLog = path.join(outDir, "agent-stderr.log");
    fs.rmSync(agentLog, { force: true });

    // First run: the agent names and creates its logs.
    let agent = new Agent(env, agentLog);
    await waitFor(async () => (await httpGet(`${panelURL}/status`)).status === 200, "el primer tauler", 30000);
    await agent.stop();

    // Add history an earlier life would have left, with damage: broken lines, then a sample line
    // over 1 MiB, after which nothing more is read from the main log.
    const logs = path.join(install, "logs");
    const mainLog = path.join(logs, fs.readdirSync(logs).find((f) => /^CORVANE_.*\.log$/.test(f)));
    const detLog = path.join(logs, fs.readdirSync(logs).find((f) => /^DETECCIONS_.*\.txt$/.test(f)));
    let main = "";
    const cpu = [1.5, 3.25, 2, 6, 4.5, 7.5];
    cpu.forEach((c, i) => {
      main += `time=2026-03-01T10:${String(i * 5).padStart(2, "0")}:00.000+01:00 level=INFO msg="mostra periòdica" cpu_percent=${c} memory_mb=${40 + i} rules_version=<nil> rules_count=<nil> quarantine_count=0\n`;
      if (i === 2) {
        main += `time=ahir level=INFO msg="mostra periòdica" cpu_percent=50 memory_mb=500\n`;
        main += `time=2026-03-01T10:12:00Z msg="mostra periòdica" cpu_percent=abc memory_mb=\n`;
      }
    });
    main += `time=2026-03-01T11:00:00.000+01:00 level=INFO msg="mostra periòdica" cpu_percent=99 x=${"a".repeat(1100000)}\n`;
    main += `time=2026-03-01T11:05:00.000+01:00 level=INFO msg="mostra periòdica" cpu_percent=98 memory_mb=900\n`;
    fs.appendFileSync(mainLog, main);
    const det = [
      "2026-02-27 09:00:00  ACTUALITZA aplicant actualització a la v2.23.0",
      "trencada sense data",
      "2026-02-30 09:00:00  ACTUALITZA aplicant actualització impossible",
      "2026-02-28 09:00:00  ACTUALITZA aplicant actualització a la v2.24.0",
      "\u0000\u0001\u00ff brossa",
      "2026-02-28 10:00:00  ACTUALITZA aplicant actualització a la v2.25.0",
      "2026-02-28 11:00:00  ACTUALITZA aplicant actualització a la v2.26.0",
      "2026-02-28 12:00:00  ACTUALITZA aplicant actualització a la v2.27.0",
      `2026-03-01 08:00:00  ACTUALITZA aplicant actualització ${hostile}`,
      "2026-03-01 08:30:00  MALWARE    C:\\x.exe: posat en quarantena automàticament (regla X)",
      "2026-03-01 08:40:00  QUARANTENA fitxer restaurat: C:\\x.exe (regla original: X)",
      "2026-03-01 08:50:00  QUARANTENA restauració FALLIDA (abc): no trobat",
      "2026-03-01 0",
    ];
    fs.appendFileSync(detLog, det.join("\n") + "\n");

    // Second run: the panel a person opens.
    agent = new Agent(env, agentLog);
    cleanup.push(() => agent.stop());
    await waitFor(async () => (await httpGet(`${panelURL}/status`)).status === 200, "el tauler", 30000);
    const status = JSON.parse((await httpGet(`${panelURL}/status`)).body);

    const userData = fs.mkdtempSync(path.join(os.tmpdir(), "corvane-chromium-"));
    cleanup.push(() => fs.rmSync(userData, { recursive: true, force: true }));
    const browser = new Browser(userData);
    cleanup.push(() => browser.close());
    const { targetId } = await browser.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await browser.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(browser, sessionId);
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    await page.send("Emulation.setDeviceMetricsOverride", { width: 900, height: 1000, deviceScaleFactor: 1, mobile: false });
    const outside = [];
    browser.on((msg) => {
      if (msg.method === "Runtime.exceptionThrown") {
        console.log(`      excepció a la pàgina: ${JSON.stringify(msg.params.exceptionDetails)}`);
      }
      if (msg.method === "Runtime.consoleAPICalled" || msg.method === "Log.entryAdded") {
        console.log(`      consola: ${JSON.stringify(msg.params).slice(0, 400)}`);
      }
    });
    browser.on((msg) => {
      if (msg.method === "Network.requestWillBeSent" && !msg.params.request.url.startsWith(`http://127.0.0.1:${panelPort}/`)) {
        outside.push(msg.params.request.url);
      }
    });
    await page.send("Network.enable");
    await page.send("Page.navigate", { url: panelURL });
    debugPage = page;

    // ---- Estat.
    await waitFor(() => page.eval(`document.querySelectorAll("#rows .k").length > 10`), "les files");
    // The spool takes the first batch a second after the start, while no gateway answers, and
    // keeps it; the page shows it at its next poll. Checked once both have happened, so the rows
    // and the status they are compared with agree.
    await waitFor(
      async () =>
        JSON.parse((await httpGet(`${panelURL}/status`)).body).spool.files > 0 &&
        (await page.eval(ROWS)).some((r) => r[0] === "Cua persistent"),
      "la cua persistent al tauler",
    );
    checkEq(await page.eval(`document.title`), "Corvane — Estat", "títol");
    checkEq(await page.eval(`document.documentElement.lang`), "ca", "idioma");
    checkEq(await page.eval(`document.getElementById("dot").className`), "dot green", "punt verd amb yara_active");
    checkEq(await page.eval(`document.getElementById("ver").textContent`), "v2.28.0", "versió a la capçalera");
    checkEq(await page.eval(`getComputedStyle(document.body).backgroundColor`), "rgb(26, 26, 26)", "fons fosc");
    check(!(await page.eval(`!!document.getElementById("stale")`)), "cap avís de pàgina antiga amb la mateixa versió");

    const rows = await page.eval(ROWS);
    const labels = rows.map((r) => r[0]);
    // Rows that depend on what this machine and this run have: the spool fills while no gateway
    // answers, and the addresses are the machine's.
    const expected = ["Versió", "Host", "Agent ID", "Nom d'equip", "Gateway", "Logs enviats", "Batches OK",
      "Batches ERR", "Últim batch", "Pendents", "Motor YARA", "Escanejats", "Sysmon", "Contenció autònoma"];
    const spoolNow = JSON.parse((await httpGet(`${panelURL}/status`)).body).spool;
    if (labels.includes("Cua persistent") || spoolNow.files > 0) {
      expected.push("Cua persistent");
    }
    expected.push("Vigilant de fitxers", "Regles externes", "Auto-actualització");
    if ((status.network.private_ips || []).length > 0) {
      expected.push("IP privada");
    }
    expected.push("IP pública");
    if ((status.network.macs || []).length > 0) {
      expected.push("MAC");
    }
    checkEq(labels, expected, "files de l'Estat, en ordre");
    const value = Object.fromEntries(rows.filter((r) => r[0]));
    checkEq(value["Versió"], "2.28.0 · Dusk Finch", "Versió");
    checkEq(value["Agent ID"], status.agent_id, "Agent ID");
    checkEq(value["Host"], status.host_name || "—", "Host");
    checkEq(value["Nom d'equip"], status.host_name || "—", "Nom d'equip");
    check(["descobrint...", `127.0.0.1:${deadPort}`].includes(value["Gateway"]), "Gateway", value["Gateway"]);
    check(/^(—|\d\d:\d\d:\d\d)$/.test(value["Últim batch"]), "Últim batch", value["Últim batch"]);
    checkEq(value["Motor YARA"], "desactivat", "Motor YARA");
    checkEq(value["Escanejats"], "0 (coincidències: 0)", "Escanejats");
    checkEq(value["Sysmon"], "no instal·lat — sense detecció de processos de vida curta", "Sysmon");
    checkEq(value["Contenció autònoma"], "desactivada (per defecte)", "Contenció autònoma");
    checkEq(value["Vigilant de fitxers"], "desactivat", "Vigilant de fitxers");
    checkEq(value["Regles externes"], "desactivades (només regles pròpies)", "Regles externes");
    checkEq(value["Auto-actualització"], "desactivada", "Auto-actualització");
    if (value["Cua persistent"] !== undefined) {
      check(/^\d+ tandes al disc \(\d+\.\d MB\) pendents d'enviar$/.test(value["Cua persistent"]), "Cua persistent", value["Cua persistent"]);
    }
    checkEq(value["IP pública"], `no disponible (resposta no és una adreça IP: ${hostile})`, "text amb <\"& mostrat literalment");
    checkEq(await page.eval(`document.querySelector("#card b, #injected")`), null, "cap etiqueta injectada al DOM");
    checkEq(
      await page.eval(`getComputedStyle(Array.from(document.querySelectorAll("#rows .k")).find(e => e.textContent === "Contenció autònoma").nextElementSibling.firstChild).color`),
      "rgb(136, 136, 136)",
      "contenció desactivada en gris",
    );
    const consum = await page.eval(`Array.from(document.querySelectorAll("#consum .k")).map(e => e.textContent)`);
    checkEq(consum, ["CPU", "Memòria", "Processos", "En marxa des de fa"], "secció de consum");
    check(
      /^1 \(\d+ fils\)$/.test(await page.eval(`document.querySelectorAll("#consum .v")[2].textContent`)),
      "un procés sense safata",
    );
    check(/ min$|h$/.test(await page.eval(`document.querySelectorAll("#consum .v")[3].textContent`)), "temps en marxa");
    // YARA off queues a degraded-capability record, which is an alert.
    checkEq(
      await page.eval(`document.querySelector("#alerts .alert .sev") && document.querySelector("#alerts .alert .sev").textContent`),
      "high",
      "alerta amb la severitat",
    );
    await page.screenshot(path.join(outDir, "panel-estat.png"));

    // ---- Estadístiques.
    await page.eval(`document.getElementById("tab-stats").click()`);
    await waitFor(() => page.eval(`!!document.getElementById("history")`), "la pestanya d'estadístiques");
    const headings = await page.eval(`Array.from(document.querySelectorAll("#card h2")).map(e => e.textContent)`);
    checkEq(
      headings.slice(0, 4),
      ["CPU (%) — últimes 24 h", "Memòria (MB) — últimes 24 h", "Escanejats per interval — últimes 24 h",
        "Deteccions per categoria — últimes 24 h"],
      "gràfics de les últimes 24 h",
    );
    // Just started: at most one five-minute bucket, so no chart can be drawn yet.
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll(".nodata")).map(e => e.textContent)`),
      Array(3).fill("Encara no hi ha prou dades (cal que passi una mica de temps des de l'arrencada)."),
      "«no hi ha prou dades» a cada gràfic de 24 h",
    );
    check(
      await page.eval(`Array.from(document.querySelectorAll("#detections .bar span:first-child")).some(e => e.textContent === "CAPACITAT")`),
      "barra de deteccions per categoria",
    );
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#history .chart h2")).map(e => e.textContent)`),
      ["CPU (%) — des de l'última rotació del registre", "Memòria (MB) — des de l'última rotació del registre"],
      "gràfics de l'historial ampliat",
    );
    checkEq(await page.eval(`document.querySelectorAll("#history svg polyline").length`), 2, "línies SVG dibuixades");
    checkEq(
      await page.eval(`document.querySelector("#history .caption").textContent`),
      "màx 7.5 % · últim 7.5 %",
      "mostres fins a la línia de més d'1 MiB, les posteriors no",
    );
    const hist = await page.eval(`Object.fromEntries(Array.from(document.querySelectorAll("#history .grid .k")).map(e => [e.textContent, e.nextElementSibling.textContent]))`);
    checkEq(
      hist,
      {
        "Arrencades registrades": "2",
        "Actualitzacions aplicades": "6",
        "Quarantenes (totals)": "1",
        "Restaurades": "1",
        "Restauracions fallides": "1",
      },
      "comptadors de l'historial ampliat",
    );
    const updates = await page.eval(`Array.from(document.querySelectorAll("#history .qitem")).map(e => e.textContent)`);
    checkEq(
      updates,
      [
        `2026-03-01T08:00:00Z aplicant actualització ${hostile}`,
        "2026-02-28T12:00:00Z aplicant actualització a la v2.27.0",
        "2026-02-28T11:00:00Z aplicant actualització a la v2.26.0",
        "2026-02-28T10:00:00Z aplicant actualització a la v2.25.0",
        "2026-02-28T09:00:00Z aplicant actualització a la v2.24.0",
      ],
      "les cinc últimes actualitzacions, la més nova primer, amb el text literal",
    );
    checkEq(await page.eval(`document.querySelector("#card b, #injected")`), null, "cap etiqueta injectada a les estadístiques");
    await page.screenshot(path.join(outDir, "panel-estadistiques.png"));

    // ---- Answers rewritten on their way to the page: an older page kept by the browser, and
    // status dictionaries this agent cannot produce yet (components it does not have).
    const intercept = { oldPage: false, status: null };
    browser.on(async (msg) => {
      if (msg.method !== "Fetch.requestPaused" || msg.sessionId !== sessionId) {
        return;
      }
      const { requestId, request, responseHeaders } = msg.params;
      try {
        if (request.url.endsWith("/panel/status") && intercept.status) {
          const { code, body } = intercept.status;
          await page.send("Fetch.fulfillRequest", {
            requestId,
            responseCode: code,
            responseHeaders: [{ name: "Content-Type", value: "application/json" }],
            body: Buffer.from(body, "utf8").toString("base64"),
          });
        } else if (request.url.endsWith("/panel") && responseHeaders && intercept.oldPage) {
          const got = await page.send("Fetch.getResponseBody", { requestId });
          const html = (got.base64Encoded ? Buffer.from(got.body, "base64").toString("utf8") : got.body)
            .replace('var PAGE_BUILD = "2.28.0"', 'var PAGE_BUILD = "2.27.0"');
          await page.send("Fetch.fulfillRequest", {
            requestId,
            responseCode: 200,
            responseHeaders,
            body: Buffer.from(html, "utf8").toString("base64"),
          });
        } else {
          await page.send("Fetch.continueRequest", { requestId });
        }
      } catch (e) {
        console.log(`interceptació: ${e.message}`);
      }
    });
    await page.send("Fetch.enable", {
      patterns: [
        { urlPattern: "*/panel", requestStage: "Response" },
        { urlPattern: "*/panel/status", requestStage: "Request" },
      ],
    });

    intercept.oldPage = true;
    await page.reload(`!!document.getElementById("stale")`, "l'avís de pàgina antiga");
    const stale = await page.eval(`document.getElementById("stale").textContent`);
    checkEq(
      stale,
      "⚠ Aquesta pàgina és de la v2.27.0 però l'agent és la v2.28.0. El navegador l'ha cachejada: recarrega amb Ctrl+F5.",
      "avís de pàgina antiga, primer a l'Estat",
    );
    checkEq(await page.eval(`document.querySelector("#card > *").id`), "stale", "l'avís va primer");
    checkEq(await page.eval(`document.getElementById("tab-estat").classList.contains("active")`), true, "la recàrrega torna a l'Estat");
    await page.screenshot(path.join(outDir, "panel-pagina-antiga.png"));
    intercept.oldPage = false;

    // Shows `st` as the agent's answer and returns the rows (or the error line) the page drew.
    const base = { ...status, resources: { ...status.resources }, alerts: [] };
    async function show(st, code = 200) {
      intercept.status = { code, body: typeof st === "string" ? st : JSON.stringify(st) };
      await page.reload(`!!document.getElementById("rows") || !!document.getElementById("error")`, "el tauler amb l'estat preparat");
      return Object.fromEntries((await page.eval(ROWS)).filter((r) => r[0]));
    }
    const consumValue = (i) => page.eval(`document.querySelectorAll("#consum .v")[${i}].textContent`);

    let v = await show({ ...base, yara_active: undefined, spool: { enabled: true, files: 0, bytes: 0 } });
    checkEq(await page.eval(`document.getElementById("dot").className`), "dot amber", "punt ambre sense yara_active");
    checkEq(v["Cua persistent"], undefined, "cap fila de cua persistent amb 0 fitxers");
    checkEq(v["Motor YARA"], "desactivat", "Motor YARA sense la clau");

    for (const [secs, text] of [[90061, "1d 1h"], [3720, "1h 2min"], [59, "0 min"]]) {
      await show({ ...base, resources: { ...base.resources, uptime_seconds: secs } });
      checkEq(await consumValue(3), text, `${secs} s en marxa`);
    }

    v = await show({
      ...base,
      yara_active: true,
      last_batch: "",
      scan_queue: { scanned: 10, matched: 2, skipped: 4, last_skip: "C:\\a<b>.tmp: massa gran" },
      spool: { enabled: true, files: 3, bytes: 1572864 },
      sysmon: { enabled: false, installed: true, managed: true, service: "Sysmon64", note: "nota <i>x</i>" },
      fswatch: { enabled: true, dirs_total: 3, dirs_active: 0 },
      rules: { external_enabled: true, files: 12, rules: 812, version: "2026-03-01", state: "error",
        source: "https://codeload.example.org/yara-org/rules-<x>/zip/refs/heads/master" },
      update: { enabled: true, state: "descarregat", available: "2.29.0" },
      autonomous_containment: true,
      network: { private_ips: ["10.0.0.5", "fd00::5"], macs: ["00:1a:2b:3c:4d:5e"], public_ip: "203.0.113.9" },
      quarantine_items: [
        { original_path: "C:\\Users\\ana\\Downloads\\factura.exe", sha256: "aa", rule: "Troia_X", quarantined_at: "2026-03-01T09:00:00Z" },
        { original_path: "/home/ana/b<c>.sh", sha256: "bb", quarantined_at: "2026-03-01T10:00:00Z" },
      ],
      alerts: [
        { seq: 1, time: "09:00:00", severity: "high", ioa: "c2_communication", message: "primera", source: "s" },
        { seq: 2, time: "10:00:00", severity: "critical", ioa: "credential_access", message: "segona <&>", source: "s" },
      ],
    });
    checkEq(await page.eval(`document.getElementById("dot").className`), "dot green", "punt verd");
    checkEq(v["Últim batch"], "—", "un text buit es mostra com a guió");
    checkEq(v["Motor YARA"], "actiu", "Motor YARA actiu");
    checkEq(v["Escanejats"], "10 (coincidències: 2)", "Escanejats");
    checkEq(v["Descartats"], "4 descartats — últim: C:\\a<b>.tmp: massa gran", "Descartats");
    checkEq(v["Cua persistent"], "3 tandes al disc (1.5 MB) pendents d'enviar", "Cua persistent en MB amb un decimal");
    checkEq(v["Sysmon"], "instal·lat i actiu, però la gestió està DESACTIVADA (servei Sysmon64)", "Sysmon gestionat sense gestió");
    const notes = (await page.eval(ROWS)).filter((r) => r[0] === "").map((r) => r[1]);
    checkEq(
      notes,
      ["El servei segueix corrent i les deteccions de processos continuen arribant. Per treure el controlador del nucli cal executar «Sysmon64.exe -u» com a administrador.",
        "nota <i>x</i>"],
      "files sense etiqueta de Sysmon",
    );
    checkEq(v["Contenció autònoma"], "ACTIVA — pot matar processos automàticament", "Contenció activa");
    checkEq(v["Vigilant de fitxers"], "cap directori actiu (de 3)", "Vigilant sense directoris");
    checkEq(v["Regles externes"], "812 regles en 12 fitxers · v2026-03-01 (última actualització fallida)", "Regles externes");
    checkEq(v["Repositori"], "yara-org/rules-<x>", "Repositori com a propietari/repositori");
    checkEq(
      await page.eval(`(() => { const a = document.querySelector("#rows a"); return [a.getAttribute("href"), a.target, a.rel]; })()`),
      ["https://example.org/yara-org/rules-%3Cx%3E", "_blank", "noopener noreferrer"],
      "enllaç al repositori en una finestra nova",
    );
    checkEq(v["Auto-actualització"], "v2.29.0 disponible (descarregat)", "Auto-actualització disponible");
    checkEq(v["IP privada"], "10.0.0.5, fd00::5", "IP privada");
    checkEq(v["IP pública"], "203.0.113.9", "IP pública");
    checkEq(v["MAC"], "00:1a:2b:3c:4d:5e", "MAC");
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#quarantine .qitem")).map(e => e.textContent)`),
      ["2026-03-01T10:00:00Z b<c>.sh", "2026-03-01T09:00:00Z factura.exe (Troia_X)"],
      "quarantena, la més nova primer, amb el nom del fitxer",
    );
    checkEq(await page.eval(`document.querySelector("#quarantine h2").textContent`), "Quarantena (2)", "capçalera de la quarantena");
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#alerts .alert")).map(e => e.textContent)`),
      ["10:00:00criticalsegona <&>", "09:00:00highprimera"],
      "alertes, la més nova primer",
    );
    checkEq(await page.eval(`document.querySelector("#card i, #card b")`), null, "cap marca interpretada");
    await page.screenshot(path.join(outDir, "panel-estat-complet.png"));

    v = await show({ ...base, rules: { external_enabled: true, state: "descarregant" },
      update: { enabled: true, state: "signatura invàlida" }, sysmon: { enabled: true, downloaded: true } });
    checkEq(v["Regles externes"], "descarregant…", "regles descarregant");
    checkEq(v["Auto-actualització"], "⚠ signatura invàlida — no s'ha aplicat", "signatura invàlida");
    checkEq(v["Sysmon"], "descarregat, pendent d'instal·lar", "Sysmon descarregat");
    checkEq(v["Repositori"], undefined, "cap repositori sense fitxers");

    v = await show({ ...base, rules: { external_enabled: true, state: "inactiu" },
      update: { enabled: true, state: "inactiu", never_checked: true }, sysmon: { enabled: true } });
    checkEq(v["Regles externes"], "pendent (comença 15 s després d'arrencar)", "regles pendents");
    checkEq(v["Auto-actualització"], "activada — pendent de la primera comprovació", "mai comprovada");
    checkEq(v["Sysmon"], "activat, pendent de descarregar", "Sysmon activat");

    await show({ ...base, stat_history: [{ start: "2026-03-01T10:00:00Z", cpu_avg: 1, mem_avg_mb: 2, scanned: 0, matched: 0, dropped: 0 }],
      log_history: { resource_samples: null, restart_count: 0, updates_applied: null, quarantine: { Quarantined: 0, Restored: 0, RestoreFailed: 0 } } });
    await page.eval(`document.getElementById("tab-stats").click()`);
    await waitFor(() => page.eval(`!!document.getElementById("history")`), "les estadístiques");
    checkEq(await page.eval(`document.querySelectorAll(".nodata").length`), 3, "un sol interval: cap gràfic");
    checkEq(await page.eval(`document.querySelector("#detections p").textContent`), "Cap detecció en el període mostrat.", "cap detecció");
    checkEq(await page.eval(`document.querySelectorAll("#history .chart").length`), 0, "sense mostres, cap gràfic ampliat");
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#history .grid .k")).map(e => e.textContent)`),
      ["Arrencades registrades", "Actualitzacions aplicades", "Quarantenes (totals)", "Restaurades"],
      "cap fila de restauracions fallides amb 0",
    );

    const snaps = [3, 1, 0, 2].map((c, i) => ({ start: `2026-03-01T10:${i}5:00Z`, cpu_avg: c * 1.5, mem_avg_mb: 40 + c,
      scanned: c * 10, matched: 0, dropped: 0, detections: { C2: c, "FORÇA-BRUTA": 1, "<x>": 0 } }));
    await show({ ...base, stat_history: snaps });
    await page.eval(`document.getElementById("tab-stats").click()`);
    await waitFor(() => page.eval(`!!document.getElementById("detections")`), "les estadístiques");
    checkEq(await page.eval(`document.querySelectorAll("#card > .chart svg polyline").length`), 3, "tres gràfics de línia");
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#card > .chart .caption")).map(e => e.textContent)`),
      ["màx 4.5 % · últim 3.0 %", "màx 43.0 MB · últim 42.0 MB", "màx 30.0 · últim 20.0"],
      "peus dels gràfics",
    );
    checkEq(
      await page.eval(`Array.from(document.querySelectorAll("#detections .bar")).map(e => [e.firstChild.textContent, e.querySelector(".fill").style.width, e.lastChild.textContent])`),
      [["C2", "100%", "6"], ["FORÇA-BRUTA", "67%", "4"]],
      "barres per categoria, ordenades, amplada relativa",
    );
    await page.screenshot(path.join(outDir, "panel-estadistiques-grafics.png"));

    await show("{}", 503);
    checkEq(await page.eval(`document.getElementById("error").textContent`), "⚠ L'agent no respon: HTTP 503", "error HTTP");
    checkEq(await page.eval(`document.getElementById("dot").className`), "dot red", "punt vermell amb un error HTTP");

    intercept.status = null;
    await page.send("Fetch.disable");
    await page.reload(`document.querySelectorAll("#rows .k").length > 10`, "la pàgina actual");

    // ---- The agent stops: red dot and the error line at the next poll.
    await agent.stop();
    const error = await waitFor(() => page.eval(`document.getElementById("error") && document.getElementById("error").textContent`), "la línia d'error", 15000);
    check(error.startsWith("⚠ L'agent no respon: "), "línia d'error quan l'agent s'atura", error);
    checkEq(await page.eval(`document.getElementById("dot").className`), "dot red", "punt vermell");
    checkEq(await page.eval(`getComputedStyle(document.getElementById("dot")).backgroundColor`), "rgb(244, 67, 54)", "vermell #f44336");
    await page.screenshot(path.join(outDir, "panel-agent-aturat.png"));

    checkEq(outside, [], "cap petició fora del tauler");
  } catch (e) {
    if (debugPage) {
      try {
        console.log(`      pàgina: ${await debugPage.eval("location.href + ' ' + document.body.innerHTML.slice(0, 1500)")}`);
        await debugPage.screenshot(path.join(outDir, "panel-fallada.png"));
      } catch (e2) {
        console.log(`      sense pàgina: ${e2.message}`);
      }
    }
    throw e;
  } finally {
    for (const fn of cleanup.reverse()) {
      try {
        await fn();
      } catch (e) {
        console.log(`neteja: ${e.message}`);
      }
    }
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  failed++;
  console.log(`FAIL  ${e.stack || e}`);
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
