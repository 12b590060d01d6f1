// Runs the client script that an "initialize" reply carries, the way a page's loader does,
// and checks what it adds to the page's KXSigner, under a clock held still so that no check
// depends on when it runs. Usage: node client-script-check.js <reply file> <from> <until>, where
// from and until (local time, yyyyMMddHHmmss) bound the time the reply was made.
// Prints one line per failed check; exits 1 when any failed.
"use strict";

const fs = require("fs");
const vm = require("vm");

const failures = [];
function check(condition, what) {
    if (!condition) failures.push(what);
}
function equal(actual, expected, what) {
    const a = JSON.stringify(actual), e = JSON.stringify(expected);
    if (a !== e) failures.push(what + ": got " + a + ", expected " + e);
}

// ---- The page's clock, held still -----------------------------------------------------------
let heldAt = 0;
class HeldDate extends Date {
    constructor(...args) { super(...(args.length ? args : [heldAt])); }
    static now() { return heldAt; }
}
// A local time given as yyyyMMddHHmmss.
function localTime(digits) {
    const part = (from, to) => Number(digits.slice(from, to));
    return new Date(part(0, 4), part(4, 6) - 1, part(6, 8), part(8, 10), part(10, 12), part(12, 14));
}
function holdClockAt(digits) {
    heldAt = localTime(digits).getTime();
}

// ---- Unmask the script with the reply's nonce ----------------------------------------------
const reply = JSON.parse(fs.readFileSync(process.argv[2], "utf8"))[0];
const nonce = reply.nonce;
const masked = Buffer.from(reply.nonce2, "base64").toString("utf8");
let script = "";
for (let i = 0; i < masked.length; i++) {
    let b = masked.charCodeAt(i);
    if (b >= 0xff00) b -= 0xff00;
    script += String.fromCharCode(b ^ nonce.charCodeAt(i % nonce.length));
}
check(script.indexOf("KXSigner.prototype") >= 0, "unmasked text is not the client script");
check(!/\beval\s*\(|\bFunction\s*\(/.test(script), "the script evaluates text");

// ---- The page side: constructor, instance, connector, Base64 ------------------------------
const sent = [];
const context = {
    Date: HeldDate,
    console: { log: () => {} },
    Base64: { encode: (text) => Buffer.from(text, "utf8").toString("base64") },
    sent: sent,
};
vm.createContext(context);
vm.runInContext(`
    function KXSigner() {
        this.transactions = {};
        this.counter = 0;
        this.inDebugMode = false;
        this.connector = { send: function () { sent.push(Array.prototype.slice.call(arguments)); } };
    }
    KXSigner.prototype.registerCallback = function (callback) {
        var uuid = "uuid-" + (++this.counter);
        this.transactions[uuid] = callback;
        this.lastTransaction = callback;
        return uuid;
    };
`, context);
vm.runInContext(script, context, { filename: "TolvaneJS-2.2.1.js" });
vm.runInContext("var kxsigner = new KXSigner();", context);
const kx = context.kxsigner;

// ---- Tables ----------------------------------------------------------------------------------
equal(Object.entries(kx.actions), [
    ["TASK_INITIALIZE", "initialize"],
    ["TASK_LIST_SMART_CARDS", "listCardTypeAndSlots"],
    ["TASK_LIST_CERTIFICATES", "listSignerCertificatesAsJSON"],
    ["TASK_SIGN_PKCS1", "signPKCS1Padding1.5"],
    ["TASK_SIGN_CADES_BES", "signCAdES_BES"],
    ["TASK_SIGN_CADES_BES_DIGEST", "signCAdES_BES_Digest"],
    ["TASK_SIGN_XADES_BES_ENVELOPING", "signXaDES_BES_Enveloping"],
    ["TASK_SIGN_XADES_BES_ENVELOPED", "signXaDES_BES_Enveloped"],
    ["TASK_LIST_TCKK_READERS", "listTCKKReaders"],
    ["TASK_RETRIEVE_TCKK_CERTIFICATE", "retrieveTCKKCertificate"],
    ["TASK_SIGN_WITH_TCKK_CERTIFICATE", "signRSA_PSS_WithTCKKCertificate"],
    ["TASK_MONITOR_CARD_ACTIVITY", "monitorSmartCardActivity"],
], "actions");

const codeTable = [
    ["RESPONSE_SUCCESSFUL", 0], ["ERROR_BROWSER_NOT_SUPPORTED_PLEASE_REFRESH", 901], ["ERROR_NO_CLIENT", 1],
    ["ERROR_TASK_TIMEOUT", 61], ["ERROR_CANNOT_INITIALIZE_SIGNER", 2], ["ERROR_CANNOT_START_KXSIGNER_CLIENT", 4],
    ["ERROR_INVALID_CERTIFICATE", 5], ["ERROR_INVALID_CERTIFICATE_SERIAL_NUMBER", 6],
    ["ERROR_NO_SIGNING_CERTIFICATE_FOUND", 7], ["ERROR_NO_TERMINAL_FOUND", 8],
    ["ERROR_NO_TERMINAL_FOR_PROVIDED_SLOT_ID_AND_CARD_TYPE", 9], ["ERROR_SIGNER_IS_NOT_INITIALIZED", 10],
    ["ERROR_SMART_CARD_EXCEPTION", 11], ["ERROR_UNDEFINED_SIGNER_EXCEPTION", 12], ["ERROR_CANNOT_LOAD_POLICY_FILE", 13],
    ["ERROR_INVALID_CMS_CONTENT_TO_SIGN", 14], ["ERROR_CANNOT_SET_SIGNING_TIME", 15],
    ["ERROR_CANNOT_LOGIN_TO_THE_SIGNER", 16], ["ERROR_CANNOT_SIGN_CMS_DOCUMENT", 17], ["ERROR_CANNOT_LOGOUT_SIGNER", 18],
    ["ERROR_CANNOT_VALIDATE_CERTIFICATE", 19], ["ERROR_CERTIFICATE_REVOCATION_CHECK_FAILURE", 21],
    ["ERROR_CERTIFICATE_SELF_CHECK_FAILURE", 22], ["ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND", 23],
    ["ERROR_CERTIFICATE_PATH_VALIDATION_FAILURE", 24], ["ERROR_CERTIFICATE_NOT_CHECKED", 25],
    ["ERROR_NO_DRIVER_FOUND", 28], ["ERROR_NO_EXTENSION", 29], ["ERROR_INVALID_SLOT_ID", 30],
    ["ERROR_KXSIGNER_CANNOT_LOAD_PKCS11_DRIVER", 31], ["ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE", 32],
    ["ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES", 33], ["ERROR_CANNOT_PARSE_CERTIFICATE_INFORMATION", 34],
    ["ERROR_CANNOT_CLOSE_CERTIFICATE_STORAGE", 35], ["ERROR_CANNOT_LOAD_DRIVER", 37], ["ERROR_INVALID_PIN", 27],
    ["ERROR_PIN_LOCKED", 38], ["ERROR_PIN_EXPIRED", 39], ["ERROR_CANNOT_LOGIN_TO_SMARTCARD", 40],
    ["ERROR_INVALID_DIGEST", 41], ["ERROR_NO_PUBLIC_KEY_FOUND", 42], ["ERROR_UNDEFINED_ACTION", 43],
    ["ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY", 44], ["ERROR_INVALID_XML_FORMAT", 51],
    ["ERROR_INVALID_XML_SIGNATURE_TARGET", 52], ["ERROR_INVALID_SIGNATURE_STRUCTURE", 53], ["ERROR_INVALID_NONCE", 62],
    ["ERROR_SIGNATURE_INVALID", 192], ["ERROR_NOT_BROWSER_CHROME", 900], ["ERROR_DISCONNECT", 1001], ["ERROR_UNDEFINED", 1000],
];
equal(Object.entries(kx.codes), codeTable, "codes");
equal(Array.from(kx.criticalErrorCodes), [1, 2, 4, 5, 6, 7, 9, 10, 11, 12, 13, 27, 900, 1001, 1000], "criticalErrorCodes");

// ---- Nonces ------------------------------------------------------------------------------------
function timeDigits(text) {
    const step = Number(text.charAt(0));
    let out = "";
    for (let x = 1; x <= 14; x++) out += String(9 - Number(text.charAt(x * step)));
    return out;
}
const fixed = kx.nonce(new Date(2024, 2, 5, 14, 7, 9), 0);
equal(timeDigits(fixed), "20240305140709", "time digits of nonce(2024-03-05 14:07:09)");
check(/^[2-8][0-9a-z]+$/.test(fixed), "nonce alphabet: " + fixed);

// The reply's nonce carries the time it was made at, and the page takes it then.
const [madeFrom, madeUntil] = [process.argv[3], process.argv[4]];
const replyTime = timeDigits(nonce);
check(/^\d{14}$/.test(madeFrom) && /^\d{14}$/.test(madeUntil), "bounds of the reply's time: " + madeFrom + " " + madeUntil);
check(madeFrom <= replyTime && replyTime <= madeUntil,
      "the reply's nonce time " + replyTime + " lies from " + madeFrom + " to " + madeUntil);
holdClockAt(replyTime);
check(kx.isnonce(nonce), "the reply's nonce is valid for the page");
check(kx.isnonce(kx.nonce()), "a fresh page nonce is valid");
check(kx.isnonce(kx.nonce(new HeldDate(), -5)), "a page nonce 5 behind is valid");
check(!kx.isnonce(kx.nonce(new HeldDate(HeldDate.now() - 3600 * 1000))), "an hour-old page nonce is refused");

// The offsets 0..-9 go to the 14-digit number, not to the clock: a turn of the minute, day or
// year refuses a nonce made a second before it.
const nonceRows = [
    ["20261213115959", "20261213120000", false],
    ["20261213120000", "20261213120005", true],
    ["20261213120000", "20261213120009", true],
    ["20261213120000", "20261213120010", false],
    ["20261213120005", "20261213120000", false],
    ["20261213120150", "20261213120159", true],
    ["20261213235959", "20261214000000", false],
    ["20261231235959", "20270101000000", false],
];
for (const [made, checkedAt, valid] of nonceRows) {
    const madeNonce = kx.nonce(localTime(made), 0);
    holdClockAt(checkedAt);
    equal(kx.isnonce(madeNonce), valid, "nonce of " + made + " checked at " + checkedAt);
}
holdClockAt(replyTime);
equal(kx.cypher("AB", "\u0003"), Buffer.from("BA", "utf8").toString("base64"), "cypher");

// ---- Requests ----------------------------------------------------------------------------------
function lastRequest() {
    const call = sent[sent.length - 1];
    return { args: call.length, body: JSON.parse(Buffer.from(call[0], "base64").toString("utf8")) };
}
const full = { library: "softhsm2", slotId: "3", certSerialNumber: "123", pincode: "1111", dataBase64: "AAAA" };
const requests = [
    ["smartCard.monitor", {}, "monitorSmartCardActivity"],
    ["smartCard.listCertificates", { library: "akisp11", slotId: "1" }, "listSignerCertificatesAsJSON"],
    ["smartCard.listTerminals", {}, "listCardTypeAndSlots"],
    ["smartCard.signPKCS1Padding1", full, "signPKCS1Padding1.5"],
    ["tckk.listReaders", {}, "listTCKKReaders"],
    ["tckk.retrieveCertificate", { slotId: "2" }, "retrieveTCKKCertificate"],
    ["tckk.signRSA_PSS", { slotId: "2", dataBase64: "AAAA" }, "signRSA_PSS_WithTCKKCertificate"],
    ["cades.sign", full, "signCAdES_BES"],
    ["cades.signDigest", full, "signCAdES_BES_Digest"],
    ["xades.signEnveloping", full, "signXaDES_BES_Enveloping"],
    ["xades.signEnveloped", full, "signXaDES_BES_Enveloped"],
];
for (const [path, config, action] of requests) {
    const [group, name] = path.split(".");
    const before = sent.length;
    const given = Object.assign({ jobUUID: "job-1" }, config);
    kx[group][name](function () {}, given);
    if (sent.length !== before + 1) { failures.push(path + " sent nothing"); continue; }
    const { args, body } = lastRequest();
    equal(args, 1, path + " connector arguments");
    equal(body.action, action, path + " action");
    check(kx.transactions[body.transactionUUID] !== undefined, path + " transaction registered");
    check(kx.isnonce(body.nonce), path + " nonce");
    equal(body.jobUUID, "job-1", path + " jobUUID");
    for (const key of Object.keys(config)) equal(body[key], config[key], path + " " + key);
}
const countBefore = sent.length;
kx.cades.counterSign(function () {}, full);
equal(sent.length, countBefore, "cades.counterSign sends nothing");

// Library "mobile": no PIN needed and a longer wait, except for XAdES.
const mobile = { library: "mobile", slotId: "1", certSerialNumber: "5", dataBase64: "AAAA" };
for (const path of ["smartCard.signPKCS1Padding1", "cades.sign", "cades.signDigest"]) {
    const [group, name] = path.split(".");
    kx[group][name](function () {}, Object.assign({}, mobile));
    const call = sent[sent.length - 1];
    equal(call.slice(1), [60], path + " mobile connector arguments");
}

function thrown(action) {
    try { action(); } catch (e) { return e; }
    return undefined;
}
const missing = [
    [() => kx.smartCard.signPKCS1Padding1(() => {}, {}), "no library is provided"],
    [() => kx.cades.sign(() => {}, { library: "x" }), "no slotId is provided"],
    [() => kx.cades.signDigest(() => {}, { library: "x", slotId: 0 }), "no slotId is provided"],
    [() => kx.cades.sign(() => {}, { library: "x", slotId: "1" }), "no certSerialNumber is provided"],
    [() => kx.cades.sign(() => {}, { library: "x", slotId: "1", certSerialNumber: "2" }), "no pinCode is provided"],
    [() => kx.xades.signEnveloping(() => {}, mobile), "no pinCode is provided"],
    [() => kx.cades.sign(() => {}, { library: "mobile", slotId: "1", certSerialNumber: "2" }), "no dataBase64 is provided"],
    [() => kx.tckk.retrieveCertificate(() => {}, {}), "no slotId is provided"],
    [() => kx.tckk.signRSA_PSS(() => {}, { slotId: "1", dataBase64: "" }), "no dataBase64 is provided"],
];
for (const [action, text] of missing) {
    const registered = kx.counter;
    equal(thrown(action), text, "missing key");
    equal(kx.counter, registered + 1, "callback registered before the check (" + text + ")");
}

// ---- Replies -----------------------------------------------------------------------------------
const calls = [];
const uuid = kx.registerCallback(function (code, text) { calls.push([this === kx, code, text]); });
const replyText = JSON.stringify([{ responseCode: "0", transactionUUID: uuid, nonce: nonce }]);
kx.processResponse(replyText);
equal(calls, [[true, "0", replyText]], "callback of a reply");
check(!(uuid in kx.transactions) && kx.lastTransaction === undefined, "transaction and lastTransaction deleted");

const noCode = kx.registerCallback(function (code) { calls.push(["noCode", code]); });
kx.processResponseObject([{ transactionUUID: noCode }]);
equal(calls[calls.length - 1], ["noCode", 1], "a reply without responseCode reaches the callback as 1");

kx.lastTransaction = function (code) { calls.push(["last", code]); };
kx.processResponse('[{"responseCode":"12","transactionUUID":"unknown"}]');
equal(calls[calls.length - 1], ["last", "12"], "unknown transaction goes to lastTransaction");
check(kx.lastTransaction === undefined, "lastTransaction deleted");

// Replies are parsed as JSON, never run.
context.pwned = false;
const hostile = kx.registerCallback(function () { calls.push(["hostile"]); });
const error = thrown(() => kx.processResponse('[{"responseCode":"0","transactionUUID":"' + hostile + '"}].map(function(){pwned=true})'));
check(error instanceof Error || (error && error.name === "SyntaxError"), "a reply that is code is refused");
check(context.pwned === false, "a reply was evaluated");

if (failures.length) {
    for (const f of failures) console.log("FAIL: " + f);
    process.exit(1);
}
console.log("all checks passed");
