/*
 * Tolvane client script 2.2.1.
 * Extends the page's KXSigner with the action names, the response codes, the nonce
 * functions, one request function per command and the processing of replies.
 * The page provides: the KXSigner constructor and its instance `kxsigner` (registerCallback,
 * transactions, lastTransaction, inDebugMode, connector.send) and a Base64 object with encode.
 */
(function () {
    "use strict";

    var proto = KXSigner.prototype;

    proto.actions = {
        TASK_INITIALIZE: "initialize",
        TASK_LIST_SMART_CARDS: "listCardTypeAndSlots",
        TASK_LIST_CERTIFICATES: "listSignerCertificatesAsJSON",
        TASK_SIGN_PKCS1: "signPKCS1Padding1.5",
        TASK_SIGN_CADES_BES: "signCAdES_BES",
        TASK_SIGN_CADES_BES_DIGEST: "signCAdES_BES_Digest",
        TASK_SIGN_XADES_BES_ENVELOPING: "signXaDES_BES_Enveloping",
        TASK_SIGN_XADES_BES_ENVELOPED: "signXaDES_BES_Enveloped",
        TASK_LIST_TCKK_READERS: "listTCKKReaders",
        TASK_RETRIEVE_TCKK_CERTIFICATE: "retrieveTCKKCertificate",
        TASK_SIGN_WITH_TCKK_CERTIFICATE: "signRSA_PSS_WithTCKKCertificate",
        TASK_MONITOR_CARD_ACTIVITY: "monitorSmartCardActivity"
    };

    proto.codes = {
        RESPONSE_SUCCESSFUL: 0,
        ERROR_BROWSER_NOT_SUPPORTED_PLEASE_REFRESH: 901,
        ERROR_NO_CLIENT: 1,
        ERROR_TASK_TIMEOUT: 61,
        ERROR_CANNOT_INITIALIZE_SIGNER: 2,
        ERROR_CANNOT_START_KXSIGNER_CLIENT: 4,
        ERROR_INVALID_CERTIFICATE: 5,
        ERROR_INVALID_CERTIFICATE_SERIAL_NUMBER: 6,
        ERROR_NO_SIGNING_CERTIFICATE_FOUND: 7,
        ERROR_NO_TERMINAL_FOUND: 8,
        ERROR_NO_TERMINAL_FOR_PROVIDED_SLOT_ID_AND_CARD_TYPE: 9,
        ERROR_SIGNER_IS_NOT_INITIALIZED: 10,
        ERROR_SMART_CARD_EXCEPTION: 11,
        ERROR_UNDEFINED_SIGNER_EXCEPTION: 12,
        ERROR_CANNOT_LOAD_POLICY_FILE: 13,
        ERROR_INVALID_CMS_CONTENT_TO_SIGN: 14,
        ERROR_CANNOT_SET_SIGNING_TIME: 15,
        ERROR_CANNOT_LOGIN_TO_THE_SIGNER: 16,
        ERROR_CANNOT_SIGN_CMS_DOCUMENT: 17,
        ERROR_CANNOT_LOGOUT_SIGNER: 18,
        ERROR_CANNOT_VALIDATE_CERTIFICATE: 19,
        ERROR_CERTIFICATE_REVOCATION_CHECK_FAILURE: 21,
        ERROR_CERTIFICATE_SELF_CHECK_FAILURE: 22,
        ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND: 23,
        ERROR_CERTIFICATE_PATH_VALIDATION_FAILURE: 24,
        ERROR_CERTIFICATE_NOT_CHECKED: 25,
        ERROR_NO_DRIVER_FOUND: 28,
        ERROR_NO_EXTENSION: 29,
        ERROR_INVALID_SLOT_ID: 30,
        ERROR_KXSIGNER_CANNOT_LOAD_PKCS11_DRIVER: 31,
        ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE: 32,
        ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES: 33,
        ERROR_CANNOT_PARSE_CERTIFICATE_INFORMATION: 34,
        ERROR_CANNOT_CLOSE_CERTIFICATE_STORAGE: 35,
        ERROR_CANNOT_LOAD_DRIVER: 37,
        ERROR_INVALID_PIN: 27,
        ERROR_PIN_LOCKED: 38,
        ERROR_PIN_EXPIRED: 39,
        ERROR_CANNOT_LOGIN_TO_SMARTCARD: 40,
        ERROR_INVALID_DIGEST: 41,
        ERROR_NO_PUBLIC_KEY_FOUND: 42,
        ERROR_UNDEFINED_ACTION: 43,
        ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY: 44,
        ERROR_INVALID_XML_FORMAT: 51,
        ERROR_INVALID_XML_SIGNATURE_TARGET: 52,
        ERROR_INVALID_SIGNATURE_STRUCTURE: 53,
        ERROR_INVALID_NONCE: 62,
        ERROR_SIGNATURE_INVALID: 192,
        ERROR_NOT_BROWSER_CHROME: 900,
        ERROR_DISCONNECT: 1001,
        ERROR_UNDEFINED: 1000
    };

    var codes = proto.codes;
    proto.criticalErrorCodes = [
        codes.ERROR_NO_CLIENT,
        codes.ERROR_CANNOT_INITIALIZE_SIGNER,
        codes.ERROR_CANNOT_START_KXSIGNER_CLIENT,
        codes.ERROR_INVALID_CERTIFICATE,
        codes.ERROR_INVALID_CERTIFICATE_SERIAL_NUMBER,
        codes.ERROR_NO_SIGNING_CERTIFICATE_FOUND,
        codes.ERROR_NO_TERMINAL_FOR_PROVIDED_SLOT_ID_AND_CARD_TYPE,
        codes.ERROR_SIGNER_IS_NOT_INITIALIZED,
        codes.ERROR_SMART_CARD_EXCEPTION,
        codes.ERROR_UNDEFINED_SIGNER_EXCEPTION,
        codes.ERROR_CANNOT_LOAD_POLICY_FILE,
        codes.ERROR_INVALID_PIN,
        codes.ERROR_NOT_BROWSER_CHROME,
        codes.ERROR_DISCONNECT,
        codes.ERROR_UNDEFINED
    ];

    // The text with r written over it from position i.
    String.prototype.ra = function (i, r) {
        return this.substr(0, i) + r + this.substr(i + r.length);
    };

    // yyyyMMddHHmmss of the local time as a number, plus the offset.
    function timeNumber(date, offset) {
        return date.getFullYear() * 10000000000 + (date.getMonth() + 1) * 100000000 +
            date.getDate() * 1000000 + date.getHours() * 10000 + date.getMinutes() * 100 +
            date.getSeconds() + offset;
    }

    proto.nonce = function (date, offset) {
        date = date || new Date();
        offset = offset || 0;
        var random = "";
        for (var part = 0; part < 28; part++) {
            random += Math.random().toString(36).substr(2, 5);
        }
        var time = String(timeNumber(date, offset));
        var step = Math.floor(Math.random() * 7) + 2;
        var nonce = String(step) + random;
        for (var x = 0; x < time.length; x++) {
            nonce = nonce.ra((x + 1) * step, String(9 - Number(time.charAt(x))));
        }
        return nonce;
    };

    proto.isnonce = function (nonce) {
        nonce = String(nonce || "");
        var step = Number(nonce.charAt(0));
        var time = "";
        for (var x = 0; x < 14; x++) {
            time += String(9 - Number(nonce.charAt((x + 1) * step)));
        }
        var now = new Date();
        for (var offset = 0; offset >= -9; offset--) {
            if (time === String(timeNumber(now, offset))) {
                return true;
            }
        }
        return false;
    };

    proto.cypher = function (text, key) {
        var out = "";
        for (var i = 0; i < text.length; i++) {
            out += String.fromCharCode(text.charCodeAt(i) ^ key.charCodeAt(i % key.length));
        }
        return Base64.encode(out);
    };

    proto.processResponse = function (text) {
        if (kxsigner.inDebugMode) {
            console.log("response text: " + text);
        }
        // Replies are data: parsed, never evaluated.
        kxsigner.processResponseObject(JSON.parse(text), text);
    };

    proto.processResponseObject = function (jsonObj, text) {
        text = text || JSON.stringify(jsonObj);
        var first = (jsonObj && jsonObj[0]) || {};
        var responseCode = first.responseCode;
        var transactionUUID = first.transactionUUID;
        var nonce = first.nonce;
        if (kxsigner.inDebugMode) {
            console.log("nonce valid", kxsigner.isnonce(nonce));
        }
        if (!responseCode) {
            responseCode = codes.ERROR_NO_CLIENT;
        }
        var callback = kxsigner.transactions[transactionUUID];
        if (callback) {
            callback.call(kxsigner, responseCode, text);
            delete kxsigner.transactions[transactionUUID];
            delete kxsigner.lastTransaction;
        } else {
            if (kxsigner.inDebugMode) {
                console.log("Warning - No callback for the transaction UUID " + transactionUUID);
            }
            if (typeof kxsigner.lastTransaction === "function") {
                kxsigner.lastTransaction.call(kxsigner, responseCode, text);
            }
            delete kxsigner.lastTransaction;
        }
    };

    var missingTexts = {
        library: "no library is provided",
        slotId: "no slotId is provided",
        certSerialNumber: "no certSerialNumber is provided",
        pincode: "no pinCode is provided",
        dataBase64: "no dataBase64 is provided"
    };
    var signingKeys = ["library", "slotId", "certSerialNumber", "pincode", "dataBase64"];

    // mobileAware: no PIN is asked for library "mobile", whose signing may take 60 seconds.
    function request(action, required, mobileAware) {
        return function (callback, config) {
            var uuid = kxsigner.registerCallback(callback);
            config = config || {};
            var mobile = mobileAware && config.library === "mobile";
            for (var i = 0; i < required.length; i++) {
                var key = required[i];
                if (key === "pincode" && mobile) {
                    continue;
                }
                if (!config[key]) {
                    throw missingTexts[key];
                }
            }
            config.action = action;
            config.transactionUUID = uuid;
            config.nonce = kxsigner.nonce();
            var text = Base64.encode(JSON.stringify(config));
            if (mobile) {
                if (kxsigner.inDebugMode) {
                    console.log("Extended signing duration for mobile certificate");
                }
                kxsigner.connector.send(text, 60);
            } else {
                kxsigner.connector.send(text);
            }
        };
    }

    var actions = proto.actions;
    proto.smartCard = {
        monitor: request(actions.TASK_MONITOR_CARD_ACTIVITY, [], false),
        listCertificates: request(actions.TASK_LIST_CERTIFICATES, [], false),
        listTerminals: request(actions.TASK_LIST_SMART_CARDS, [], false),
        signPKCS1Padding1: request(actions.TASK_SIGN_PKCS1, signingKeys, true)
    };
    proto.tckk = {
        listReaders: request(actions.TASK_LIST_TCKK_READERS, [], false),
        retrieveCertificate: request(actions.TASK_RETRIEVE_TCKK_CERTIFICATE, ["slotId"], false),
        signRSA_PSS: request(actions.TASK_SIGN_WITH_TCKK_CERTIFICATE, ["slotId", "dataBase64"], false)
    };
    proto.cades = {
        counterSign: function () {},
        sign: request(actions.TASK_SIGN_CADES_BES, signingKeys, true),
        signDigest: request(actions.TASK_SIGN_CADES_BES_DIGEST, signingKeys, true)
    };
    proto.xades = {
        signEnveloping: request(actions.TASK_SIGN_XADES_BES_ENVELOPING, signingKeys, false),
        signEnveloped: request(actions.TASK_SIGN_XADES_BES_ENVELOPED, signingKeys, false)
    };
})();
